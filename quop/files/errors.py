"""Errors the file tasks raise.

Each is a subclass of a built-in exception, defined at module level and
built from one message, so that Celery's JSON result backend can carry it and
``result.get()`` raises it again with the same text. A client that never
imported this module still gets the message, in a class of the same name.
"""


class PathRefused(PermissionError):
    """A path that is absolute, leads outside the storage root, or is the root itself."""


class DestinationExists(FileExistsError):
    """The destination is already there; the tasks do not merge or overwrite folders."""


class ArchiveRefused(ValueError):
    """An archive that is unsafe, too large or not a readable zip file."""


class DownloadRefused(ValueError):
    """A URL or redirect refused before fetching: not http or https, not valid,
    carrying credentials, or leading to an address that is not public."""


class DownloadFailed(OSError):
    """A download that failed or was stopped: server error, invalid HTTP, too
    large, cut short, stalled or past its deadline."""


class StorageChanged(OSError):
    """Another process changed a folder under a task at work; nothing was put in place."""


class StorageUnwritable(OSError):
    """The storage root cannot take what a task writes: its disk or quota is full, it is
    read-only, or a file passes the worker's file-size limit; nothing was put in place."""


class TaskTimedOut(TimeoutError):
    """A task that ran past its soft time limit (QUOP_TASK_SOFT_TIME_LIMIT) and was stopped."""


class TaskAbandoned(RuntimeError):
    """A message whose task started QUOP_TASK_MAX_STARTS times without finishing; it is not run again."""


class TimeLimitRefused(ValueError):
    """A message whose time limits (send_task's time_limit, soft_time_limit) are not numbers
    greater than 0 and at most a week, the bounds of QUOP_TASK_TIME_LIMIT; it is not run."""
