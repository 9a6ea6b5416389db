"""The download task's work: fetching an http or https URL into the storage root."""
import hashlib
import http.client
import os
import socket
import urllib.error
import urllib.parse
import urllib.request

from django.conf import settings

from .errors import DownloadFailed, DownloadRefused
from .storage import hidden_name, locate_inside, make_parents, relative_to_root, remove_folders, storage_root

CHUNK = 1 << 16
ALLOWED_SCHEMES = ("http", "https")


def _check_url(url, redirected_from=None):
    if not isinstance(url, str):
        raise DownloadRefused(f"the URL must be text, not {type(url).__name__}")
    parts = urllib.parse.urlsplit(url)
    where = f" (redirected from {redirected_from})" if redirected_from else ""
    if parts.scheme.lower() not in ALLOWED_SCHEMES:
        raise DownloadRefused(
            f"the URL {url!r}{where} is not http or https; only those are downloaded"
        )
    if not parts.hostname:
        raise DownloadRefused(f"the URL {url!r}{where} names no host")


class _CheckedRedirects(urllib.request.HTTPRedirectHandler):
    """Follows a redirect only to http or https, checking every hop."""

    def http_error_302(self, req, fp, code, msg, headers):
        location = headers.get("location") or headers.get("uri")
        if location:
            try:
                _check_url(urllib.parse.urljoin(req.full_url, location), req.full_url)
            except DownloadRefused:
                fp.close()
                raise
        return super().http_error_302(req, fp, code, msg, headers)

    http_error_301 = http_error_303 = http_error_307 = http_error_302


def _opener():
    # Only the http and https handlers: no file:, ftp: or data: behind our back.
    opener = urllib.request.OpenerDirector()
    for handler in (
        urllib.request.ProxyHandler(),
        urllib.request.UnknownHandler(),
        urllib.request.HTTPHandler(),
        urllib.request.HTTPSHandler(),
        urllib.request.HTTPDefaultErrorHandler(),
        _CheckedRedirects(),
        urllib.request.HTTPErrorProcessor(),
    ):
        opener.add_handler(handler)
    return opener


def _stalled(url, timeout):
    return DownloadFailed(f"no data from {url} for {timeout:g} seconds (QUOP_DOWNLOAD_TIMEOUT)")


def _open(url, timeout):
    try:
        return _opener().open(urllib.request.Request(url), timeout=timeout)
    except urllib.error.HTTPError as error:
        error.close()
        raise DownloadFailed(f"{url} answered {error.code} {error.reason}") from None
    except urllib.error.URLError as error:
        if isinstance(error.reason, socket.timeout):
            raise _stalled(url, timeout) from None
        raise DownloadFailed(f"cannot fetch {url}: {error.reason}") from None
    except socket.timeout:
        raise _stalled(url, timeout) from None
    except (OSError, http.client.HTTPException) as error:
        raise DownloadFailed(f"cannot fetch {url}: {error}") from None


def _copy(response, out, url, declared, max_bytes, timeout):
    """Copy the body into `out`; returns (bytes, sha256 hex)."""
    def too_much():
        return DownloadFailed(f"{url} sends more than QUOP_DOWNLOAD_MAX_BYTES={max_bytes} bytes; stopped")

    digest = hashlib.sha256()
    size = 0
    try:
        while True:
            chunk = response.read(CHUNK)
            if not chunk:
                break
            size += len(chunk)
            if size > max_bytes:
                raise too_much()
            digest.update(chunk)
            out.write(chunk)
    except socket.timeout:
        raise _stalled(url, timeout) from None
    except http.client.IncompleteRead as error:
        raise DownloadFailed(f"{url} broke off {error.expected} bytes short of its end") from None
    except (ConnectionError, http.client.HTTPException) as error:
        raise DownloadFailed(f"{url} broke off: {error}") from None
    # Reading by chunks, http.client takes an early close for the end.
    if declared is not None and size < declared:
        raise DownloadFailed(
            f"{url} closed the connection after {size} of the {declared} bytes it announced; "
            "it broke off short"
        )
    return size, digest.hexdigest()


def fetch(url, destination):
    """The download task's work: `url` into the file `destination` beneath the storage root.

    An existing file there is replaced only once the download is complete.
    Returns {"path", "bytes", "sha256"}, the path relative to the storage root.
    """
    _check_url(url)
    root = storage_root()
    target = locate_inside(destination, "destination", root)
    shown = relative_to_root(target, root)
    if os.path.isdir(target) and not os.path.islink(target):
        raise IsADirectoryError(f"the destination {shown!r} is a folder; name a file")
    max_bytes = settings.QUOP_DOWNLOAD_MAX_BYTES
    timeout = settings.QUOP_DOWNLOAD_TIMEOUT
    with _open(url, timeout) as response:
        length = response.headers.get("Content-Length", "")
        declared = int(length) if length.isdigit() else None
        if declared is not None and declared > max_bytes:
            raise DownloadFailed(
                f"{url} is {declared} bytes, more than QUOP_DOWNLOAD_MAX_BYTES={max_bytes}"
            )
        created = make_parents(target, root)
        try:
            partial = hidden_name(os.path.dirname(target), os.path.basename(target) + ".", ".part")
            fd = os.open(partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            try:
                with os.fdopen(fd, "wb") as out:
                    size, sha256 = _copy(response, out, url, declared, max_bytes, timeout)
                os.replace(partial, target)
            except BaseException:
                os.unlink(partial)
                raise
        except BaseException:
            remove_folders(created)
            raise
    return {"path": shown, "bytes": size, "sha256": sha256}
