"""The file tasks: unzip, delete_path and download.

Registered under explicit names because the application routes these exact
names to the queue "quop". Every path is relative to the storage root (see
quop.files.storage); every error is one of quop.files.errors or a built-in exception,
with a message that says what to change.
"""
from typing import Dict, List, Optional, Union

from celery import shared_task

from .archives import extract
from .download import fetch
from . import attempts, errors
from .storage import Root, remove, storage_errors
from .taskbase import FileTask

# Refusals are answers to bad input, not worker faults: the worker logs them
# without a traceback.
EXPECTED = (
    errors.ArchiveRefused,
    errors.DestinationExists,
    errors.DownloadFailed,
    errors.DownloadRefused,
    errors.PathRefused,
    errors.StorageChanged,
    errors.StorageUnwritable,
    errors.TaskAbandoned,
    errors.TaskTimedOut,
    errors.TimeLimitRefused,
    FileNotFoundError,
    IsADirectoryError,
    NotADirectoryError,
)


# unzip

@shared_task(name="unzip", base=FileTask, throws=EXPECTED)
def unzip(archive: str, destination: Optional[str] = None) -> List[str]:
    """Extract the zip file `archive` into the folder `destination`.

    The destination defaults to the archive's path without its suffix and must
    not exist yet. Returns the extracted files' paths relative to the storage
    root, sorted.
    """
    with storage_errors(f"unzipping {archive!r}"):
        return extract(archive, destination, attempts.of(unzip.request))


# delete_path

@shared_task(name="delete_path", base=FileTask, throws=EXPECTED)
def delete_path(path: str) -> bool:
    """Remove the file or folder `path`; True if something was removed, False if nothing was there."""
    with storage_errors(f"deleting {path!r}"), Root() as root:
        try:
            place = root.locate(path, "path")
        except (FileNotFoundError, NotADirectoryError):
            return False  # a folder on the way is missing, or is a file
        with place:
            return remove(place)


# download

@shared_task(name="download", base=FileTask, throws=EXPECTED)
def download(url: str, destination: str) -> Dict[str, Union[str, int]]:
    """Fetch the http or https `url` into the file `destination`.

    An existing file there is replaced only once the download is complete.
    Returns {"path", "bytes", "sha256"}, the path relative to the storage root.
    """
    with storage_errors(f"downloading into {destination!r}"):
        return fetch(url, destination, attempts.of(download.request))
