"""The markers of the embedded broker's queues that expire: "<control>/<queue>.queue".

A queue declared with an expiry (Celery's event, reply and worker control
queues) gets a marker holding its expiry, its messages' time to live and
its reader's owner. The reader touches it as it polls; a writer that finds
it older than the expiry, with the owner dead, drops the queue instead of
writing to it, and readers discard the queue's messages older than their
time to live. A marker that is not what it must be is set aside.
"""
import numbers
import os
import re
import time
from time import monotonic

from kombu.exceptions import ChannelError

from .folder import NotAMessage, age, read_json, set_aside, write_whole
from .owner import is_owner, owner_alive

# A reader refreshes its queue's marker at most this often (seconds).
TOUCH_EVERY = 1.0
# How long a process trusts what it read of a queue's marker (seconds), and
# how many it keeps: one-off queues (each inspect's replies) come and go.
MARKER_CACHE = 5.0
MARKER_CACHE_SIZE = 1024
MAX_MARKER_BYTES = 4096
# Queue names that make a marker file; others simply never expire.
MARKER_NAME = re.compile(r"[\w@:-][\w@.:-]*\Z", re.ASCII)


def positive(value):
    return isinstance(value, numbers.Real) and not isinstance(value, bool) and value > 0


def marker_problem(found):
    """Why a queue's marker cannot be trusted, or None."""
    if not isinstance(found, dict):
        return "not a JSON object"
    if not positive(found.get("expires")):
        return "its expires is not a number of seconds"
    if found.get("ttl") is not None and not positive(found["ttl"]):
        return "its ttl is not a number of seconds"
    # Markers written before owners held locks carry a pid instead: judged by their age alone.
    if "owner" in found and not (isinstance(found["owner"], str) and is_owner(found["owner"])):
        return "its owner is not an owner's id"
    return None


class Markers:
    """The markers in `control` of the queues of a broker folder `folder`, as one channel sees them."""

    def __init__(self, folder, control, owner_id):
        self.folder = folder
        self.control = control
        self._owner_id = owner_id  # the channel's owner's id, made on first use
        self._touched = {}  # queue -> when its marker was last touched
        self._read = {}  # queue -> (its marker or None, when read)
        self._expiring = set()  # queues seen with a marker: one that has lost it is deleted

    def path(self, queue):
        if not isinstance(queue, str) or not MARKER_NAME.match(queue):
            return None
        return os.path.join(self.control, f"{queue}.queue")

    def read(self, queue):
        """The marker of `queue` as a dict, or None when it has none (a bad one is set aside)."""
        marker = self.path(queue)
        if marker is None:
            return None
        try:
            found = read_json(marker, MAX_MARKER_BYTES)
            seen = os.lstat(marker).st_mtime
        except FileNotFoundError:
            return None
        except (OSError, NotAMessage) as error:
            set_aside(self.folder, marker, f"a queue's marker that is {error}")
            return None
        problem = marker_problem(found)
        if problem:
            set_aside(self.folder, marker, f"a queue's marker, but {problem}")
            return None
        found["mtime"] = seen
        return found

    def write(self, queue, expires, ttl):
        marker = self.path(queue)
        if marker is None:
            return
        mine = {"expires": expires, "ttl": ttl, "owner": self._owner_id()}
        try:
            write_whole(self.control, os.path.basename(marker), mine)
        except OSError as error:
            raise ChannelError(f"Cannot write the marker of queue {queue!r} in {marker!r}: {error}") from error
        self._touched[queue] = monotonic()

    def touch(self, queue):
        """Show that `queue` still has its reader; False when its marker is gone (a writer dropped it)."""
        last = self._touched.get(queue)
        if last is None or monotonic() - last < TOUCH_EVERY:
            return True
        self._touched[queue] = monotonic()
        try:
            os.utime(self.path(queue), follow_symlinks=False)
        except FileNotFoundError:
            return False
        except OSError:
            pass
        return True

    def known(self, queue):
        """The marker of `queue` as read at most MARKER_CACHE seconds ago."""
        found, read = self._read.get(queue, (None, None))
        if read is None or monotonic() - read > MARKER_CACHE:
            if len(self._read) >= MARKER_CACHE_SIZE:
                self._read.clear()
                self._expiring.clear()
            found = self.read(queue)
            self._read[queue] = (found, monotonic())
            if found is not None:
                self._expiring.add(queue)
        return found

    def deleted(self, queue):
        """True when `queue` was seen with a marker and has none now: deleted, or dropped by a writer."""
        if queue not in self._expiring:
            return False
        return not os.path.lexists(self.path(queue))

    def gone(self, queue):
        """True when `queue` expires and its reader has not been seen for longer than that."""
        def stale(found):
            return found is not None and time.time() - found["mtime"] > found["expires"]

        # A marker only gets newer: one fresh when read is fresh still.
        if not stale(self.known(queue)):
            return False
        found = self.read(queue)
        if not stale(found):
            return False
        # Alive, only busy (a solo worker running a long task), is not gone.
        return not ("owner" in found and owner_alive(self.folder, found["owner"]))

    def expired(self, queue, name):
        """True for the message `name` of `queue` when it is older than the queue's ttl."""
        ttl = (self.known(queue) or {}).get("ttl")
        if ttl is None:
            return False
        written = age(name)
        return written is not None and written > ttl * 1000

    def forget(self, queue):
        """Remove the marker of a deleted or dropped `queue`."""
        marker = self.path(queue)
        if marker is not None:
            try:
                os.unlink(marker)
            except FileNotFoundError:
                pass
        self._touched.pop(queue, None)
        self._read.pop(queue, None)
