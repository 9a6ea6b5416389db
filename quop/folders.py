"""The folders of var/: made for their owner only, and by a worker, never by a sender.

The project's folders hold queued messages (arguments, passwords included),
results and files: none of it is for other local users.

Every process reads the settings, a `celery call` on another machine too: if
reading them made folders, a mistyped path to a shared mount would silently
become a new local folder. The worker (and through it `make worker`), and
the monitor, create the folders of var/ they use by default, for their owner
only; a folder given in a variable must exist already.
"""
import os

PRIVATE = 0o700


def private_folder(path):
    """Create `path` and each missing parent for the owner only; existing ones are left as they are."""
    path = os.fspath(path)
    missing = []
    while path and not os.path.isdir(path):
        missing.append(path)
        parent = os.path.dirname(path)
        if parent == path:
            break
        path = parent
    for folder in reversed(missing):
        try:
            os.mkdir(folder, PRIVATE)
        except FileExistsError:
            if not os.path.isdir(folder):
                raise


def prepare_working_folders():
    """For a worker: the given folders checked (a missing one stops start-up), the default ones made."""
    from django.conf import settings

    from .settings import refuse

    for name, folder in settings.GIVEN_FOLDERS.items():
        if not folder.is_dir():
            raise refuse(name, f"names the folder {folder}, which does not exist; create it "
                               "(mkdir -p) or correct the path")
    create_default_folders()


def create_default_folders():
    from django.conf import settings

    for folder in settings.WORKING_FOLDERS:
        private_folder(folder)


def missing_working_folder():
    """The first default folder that is not there yet, or None."""
    from django.conf import settings

    return next((folder for folder in settings.WORKING_FOLDERS if not folder.is_dir()), None)
