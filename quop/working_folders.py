"""The folders a worker needs, made or checked as it starts, never by a sender.

Every process reads the settings, a `celery call` on another machine too: if
reading them made folders, a mistyped path to a shared mount would silently
become a new local folder. The worker (and through it `make worker`), and
the monitor, create the folders of var/ they use by default, for their owner
only; a folder given in a variable must exist already.
"""
from django.conf import settings

from .folders import private_folder
from .settings import refuse


def prepare_working_folders():
    """For a worker: the given folders checked (a missing one stops start-up), the default ones made."""
    for name, folder in settings.GIVEN_FOLDERS.items():
        if not folder.is_dir():
            raise refuse(name, f"names the folder {folder}, which does not exist; create it "
                               "(mkdir -p) or correct the path")
    create_default_folders()


def create_default_folders():
    for folder in settings.WORKING_FOLDERS:
        private_folder(folder)


def missing_working_folder():
    """The first default folder that is not there yet, or None."""
    return next((folder for folder in settings.WORKING_FOLDERS if not folder.is_dir()), None)
