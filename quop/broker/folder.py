"""The embedded broker's folder as its readers see it: every file in it is input.

A reader takes a message by renaming it into its owner folder,
".taken/<owner>/", acknowledges it by deleting it there, and gives it back by
renaming it to where it was; whoever finds an owner dead (its lock free, see
quop.owners) renames its messages back. Each step is one rename, so no reader ever sees half a file
or the same message twice at once. A message given back is first replaced,
in the owner folder, by itself marked redelivered (in its headers and its
delivery_info, as Kombu's Redis transport marks it), so that a task can
tell a second delivery: Celery's worker_deduplicate_successful_tasks, and a
task that rejects until it is redelivered, look there.

A file that is no message (not a regular file, too large, not a message's
JSON) is set aside in "rejected/" with one line in the log, and the queue
goes on.
"""
import contextlib
import logging
import os
import shutil
import stat
import time
import uuid
from collections import deque
from time import monotonic

from kombu.utils.encoding import bytes_to_str, str_to_bytes
from kombu.utils.json import dumps, loads

from .owner import TAKEN, is_owner
from .. import owners
from ..folders import PART_SUFFIX, private_folder, replace_file
from ..owners import Owner

logger = logging.getLogger("quop.broker")

REJECTED = "rejected"
# The largest message a reader takes (bytes); Celery's own messages are a few kilobytes.
MAX_MESSAGE_BYTES = 64 << 20
# What a read past a file's known size asks for at a time (bytes).
READ_CHUNK = 64 << 10
# How often a listing looks again at every name it holds (seconds).
SWEEP_EVERY = 1.0
# What a message's name starts with: its stamp is of the wall clock.
WALL = "w"
_last_stamp = 0  # this process's last stamp (microseconds)
# The last stamp given in a folder, so that a sender whose clock is behind
# the others' still names its messages after theirs.
STAMP = ".stamp"
# A folder's last stamp further ahead of the clock than this (µs) is taken
# for garbage, and the clock alone orders.
STAMP_AHEAD_AT_MOST = 7 * 86400 * 10**6
CLOEXEC = getattr(os, "O_CLOEXEC", 0)
READ_FLAGS = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | CLOEXEC


class NotAMessage(Exception):
    """A file in the folder that is no message; its text says why."""


def message_name(queue, folder):
    """A fresh name for a message of `queue` in `folder`: "w<stamp>_<uuid>.<queue>.msg".

    The stamp is the wall clock's microseconds, 16 digits, so names sort the
    same as text and by time, across a reboot too (the monotonic clock starts
    again at zero). It is also after the last stamp given in the folder, so
    order by arrival holds when a sender's clock is set back (up to a week).
    Names of the older form, the monotonic clock's milliseconds unpadded,
    sort before every such name and are delivered as they were.
    """
    global _last_stamp
    _last_stamp = after_last_stamp(folder, max(time.time_ns() // 1000, _last_stamp + 1))
    return f"{WALL}{_last_stamp:016d}_{uuid.uuid4()}.{queue}.msg"


def after_last_stamp(folder, now):
    """`now`, or the stamp just after the last one given in `folder` when that is later; recorded there."""
    try:
        fd = os.open(os.path.join(folder, STAMP), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | CLOEXEC,
                     0o600)
    except OSError:
        return now
    try:
        owners.hold_lock(fd, folder)
        last = _stamp_in(os.pread(fd, 17, 0))
        if last is not None and now <= last < now + STAMP_AHEAD_AT_MOST:
            now = last + 1
        os.pwrite(fd, b"%016d" % now, 0)
    except OSError:
        pass  # not a regular file: the clock alone
    finally:
        os.close(fd)
    return now


def _stamp_in(data):
    text = data.decode("ascii", "replace")
    return int(text) if len(text) == 16 and _digits(text) else None


def queue_of(name):
    """The queue of a message named "<stamp>_<uuid>.<queue>.msg", or None."""
    written, _, ending = name.partition(".")
    if not written or not ending.endswith(".msg"):
        return None
    return ending[:-4]


def age(name):
    """The milliseconds since message `name` was written, or None."""
    stamp = name.partition("_")[0]
    if stamp[:1] == WALL and _digits(stamp[1:]):
        return (time.time_ns() // 1000 - int(stamp[1:])) / 1000
    if _digits(stamp):
        return monotonic() * 1000 - int(stamp)  # the older form
    return None


def _digits(text):
    return text.isascii() and text.isdigit()


def set_aside(folder, path, reason):
    """Move `path` into `folder`/rejected, saying so once in the log."""
    rejected = os.path.join(folder, REJECTED)
    target = os.path.join(rejected, os.path.basename(path))
    if not os.path.lexists(path):
        return
    try:
        if os.path.islink(rejected):
            os.unlink(rejected)  # planted: the link goes, and nothing where it points is touched
        private_folder(rejected)
        if os.path.isdir(target) and not os.path.islink(target):
            shutil.rmtree(target, ignore_errors=True)
        os.replace(path, target)
    except FileNotFoundError:
        return
    except OSError as error:
        logger.warning("embedded broker: %s is %s and could not be set aside (%s); "
                       "remove it", path, reason, error)
        return
    logger.warning("embedded broker: set aside %s in %s: %s", os.path.basename(path), rejected, reason)


def read_json(path, limit):
    """The JSON in the regular file `path` of at most `limit` bytes, read without following links."""
    try:
        fd = os.open(path, READ_FLAGS)
    except FileNotFoundError:
        raise
    except OSError as error:
        if os.path.islink(path):
            raise NotAMessage("a symbolic link, not a regular file") from None
        raise NotAMessage(f"not readable ({error.strerror})") from None
    try:
        found = os.fstat(fd)
        if not stat.S_ISREG(found.st_mode):
            raise NotAMessage("not a regular file")
        if found.st_size > limit:
            raise NotAMessage(f"{found.st_size} bytes, more than the {limit} allowed")
        data = read_to_end(fd, found.st_size, limit)
    finally:
        os.close(fd)
    try:
        return loads(bytes_to_str(data))
    except (ValueError, UnicodeDecodeError):
        raise NotAMessage("not JSON" if data.strip() else "empty") from None


def read_to_end(fd, size, limit):
    """What `fd` holds, `size` bytes when it has not grown; NotAMessage past `limit` bytes."""
    # One read of what fstat saw and one to see the end, each into a buffer
    # of its own size: a read allocates all it asks for.
    data = os.read(fd, size + 1)
    while data:
        if len(data) > limit:
            raise NotAMessage(f"more than the {limit} bytes allowed")
        more = os.read(fd, min(limit + 1 - len(data), READ_CHUNK))
        if not more:
            break
        data += more
    return data


def read_message(path, limit=MAX_MESSAGE_BYTES):
    """The JSON of the message file `path`; NotAMessage when it is none."""
    payload = read_json(path, limit)
    if not isinstance(payload, dict):
        raise NotAMessage("JSON but not an object")
    properties = payload.get("properties")
    if not isinstance(properties, dict) or not isinstance(properties.get("delivery_tag"), str):
        raise NotAMessage("an object without the properties of a message")
    if not isinstance(properties.get("delivery_info", {}), dict):
        raise NotAMessage("a message whose delivery_info is not an object")
    if not isinstance(payload.get("headers") or {}, dict):
        raise NotAMessage("a message whose headers are not an object")
    return payload


def write_whole(folder, name, content):
    """Write `content` as JSON to `folder`/`name`, which appears only when complete."""
    # A part file's leading dot and lack of ".msg": no queue's reader takes it.
    replace_file(folder, name, str_to_bytes(dumps(content)))


def mark_redelivered(path, limit=MAX_MESSAGE_BYTES):
    """Replace the held message at `path` by itself marked redelivered.

    One that is no message is left as it is, for its next reader to set
    aside; one that cannot be written again (a full disk) goes back unmarked.
    """
    try:
        payload = read_message(path, limit)
    except (NotAMessage, OSError):
        return
    properties = payload["properties"]
    headers = payload.get("headers") or {}
    delivery_info = properties.get("delivery_info") or {}
    if headers.get("redelivered") is True and delivery_info.get("redelivered") is True:
        return
    payload["headers"] = {**headers, "redelivered": True}
    properties["delivery_info"] = {**delivery_info, "redelivered": True}
    try:
        write_whole(os.path.dirname(path), os.path.basename(path), payload)
    except OSError as error:
        logger.warning("embedded broker: %s goes back unmarked as redelivered (%s)", os.path.basename(path), error)


class Owners:
    """The owner folders under `folder`/.taken: this connection's own, and those of the dead."""

    def __init__(self, folder):
        self.folder = folder
        self.taken = os.path.join(folder, TAKEN)
        self._owner = None

    def owner(self):
        """This connection's owner, made on first use (and anew in a forked child)."""
        if self._owner is None or not self._owner.mine():
            self._check_taken()
            self._owner = Owner(self.taken)
        return self._owner

    def _check_taken(self):
        if os.path.islink(self.taken):
            set_aside(self.folder, self.taken, "a link, where taken messages go (never followed)")
        elif os.path.lexists(self.taken) and not os.path.isdir(self.taken):
            set_aside(self.folder, self.taken, "not a folder, where taken messages go")

    def take(self, name):
        """Rename message `name` into this connection's owner folder; its new path, or None when gone."""
        owner = self.owner()
        source = os.path.join(self.folder, name)
        target = os.path.join(owner.folder, name)
        for _ in range(3):
            try:
                os.rename(source, target)
                return target
            except FileNotFoundError:
                if os.path.isdir(owner.folder):
                    return None  # another reader took it first
                self._hold_again(owner)
            except NotADirectoryError:
                self._hold_again(owner)
        return None

    def _hold_again(self, owner):
        # Someone removed the owner's folder: made again, with a new lock.
        self._check_taken()
        owner.hold()

    def give_back(self, path, limit=MAX_MESSAGE_BYTES):
        """Rename a held message back into its queue, marked redelivered; only its owner does (not a
        forked child)."""
        owner = self._owner
        if owner is None or not owner.mine() or os.path.dirname(path) != owner.folder:
            return
        try:
            mark_redelivered(path, limit)
            os.rename(path, os.path.join(self.folder, os.path.basename(path)))
        except FileNotFoundError:
            pass
        except OSError as error:
            self._set_aside_broken(path, error)

    def remove(self, path):
        """Delete the acknowledged message at `path`, held in an owner folder."""
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError as error:
            self._set_aside_broken(path, error)

    def _set_aside_broken(self, path, error):
        # Someone replaced .taken or the owner's folder (by a file, a link) or
        # the message (by a folder): what is broken goes aside, and the next
        # take makes the owner's folder again.
        self._check_taken()
        folder = os.path.dirname(path)
        if os.path.lexists(folder) and (os.path.islink(folder) or not os.path.isdir(folder)):
            set_aside(self.folder, folder, "not a folder, where a reader's taken messages go")
        elif os.path.lexists(path):
            set_aside(self.folder, path, f"a taken message that cannot be removed ({error.strerror})")

    def forget_mine(self):
        """End this connection's owner; what it still holds is returned by whoever looks next."""
        if self._owner is not None and self._owner.mine():
            self._owner.release()
            self._owner = None

    def recover(self):
        """Return the messages of owners that are gone; the number returned."""
        self._check_taken()
        try:
            names = os.listdir(self.taken)
        except OSError:
            return 0
        given = 0
        for name in names:
            path = os.path.join(self.taken, name)
            if name.startswith("."):
                continue  # an owner being made
            if not is_owner(name) or os.path.islink(path) or not os.path.isdir(path):
                set_aside(self.folder, path, "not an owner's folder of taken messages")
                continue
            with owners.judged_folder(path) as (found, fd):
                # Under the dead owner's lock: one process returns its messages.
                if found != owners.ALIVE:
                    given += self._give_back_all(path, fd)
                    owners.end(path)
        if given:
            logger.warning("embedded broker: %d message(s) whose reader is gone are back in their queues",
                           given)
        return given

    def _give_back_all(self, owner_folder, fd):
        """Rename back what the folder `fd` (at `owner_folder`, never a link) holds."""
        given = 0
        try:
            names = os.listdir(fd)
            queues = os.open(self.folder, owners.FOLDER_FLAGS)
        except OSError:
            return 0
        try:
            for name in names:
                if name == owners.LOCK:
                    continue
                path = os.path.join(owner_folder, name)
                if name.startswith(".") and name.endswith(PART_SUFFIX):
                    # A message being marked when its owner died: the message itself is still there.
                    with contextlib.suppress(OSError):
                        os.unlink(name, dir_fd=fd)
                    continue
                if queue_of(name) is None:
                    set_aside(self.folder, path, "not named like a message")
                    continue
                try:
                    mark_redelivered(path)
                    os.rename(name, name, src_dir_fd=fd, dst_dir_fd=queues)
                    given += 1
                except OSError:
                    pass  # another reader gave it back first
        finally:
            os.close(queues)
        return given


class Listing:
    """The folder's messages from its listings, by queue, oldest first.

    Taking from a listing instead of listing for every take keeps a long
    queue's drain linear; `stale` says the folder may have changed since
    (a ring, a safety poll), and a queue whose names ran out then lists again.
    A listing looks only at the names it has not seen before: a worker's
    empty control queues list again on every ring, and during a burst that
    is one ring per message while the task queue's backlog waits. Every
    name is looked at again at most every SWEEP_EVERY seconds, so that the
    messages of a queue nobody reads still expire.
    """

    def __init__(self, folder):
        self.folder = folder
        self.stale = True
        self._queues = {}
        self._seen = set()  # the last listing's names, but for those handed out since
        self._swept = None

    def next(self, queue, expired):
        """The next name of `queue`, or None; `expired(queue, name)` drops old messages."""
        names = self._queues.get(queue)
        if not names and self.stale:
            self.refresh(expired)
            names = self._queues.get(queue)
        while names:
            name = names.popleft()
            # Seen again if it comes back (given back after another reader took it).
            self._seen.discard(name)
            if not self._dropped(name, queue, expired):
                return name
        return None

    def has(self, queues):
        return any(self._queues.get(queue) for queue in queues)

    def refresh(self, expired):
        self.stale = False
        present = set(os.listdir(self.folder))
        if self._swept is None or monotonic() - self._swept > SWEEP_EVERY:
            self._swept = monotonic()
            self._queues, self._seen = {}, set()
        arrived = {}
        for name in present.difference(self._seen):
            queue = queue_of(name)
            if queue is not None and not self._dropped(name, queue, expired):
                arrived.setdefault(queue, []).append(name)
        self._seen = present
        for queue, names in arrived.items():
            self._add(queue, sorted(names))

    def _add(self, queue, names):
        known = self._queues.setdefault(queue, deque())
        # One older than some known (given back) goes in its place by age.
        out_of_order = known and names[0] < known[-1]
        known.extend(names)
        if out_of_order:
            self._queues[queue] = deque(sorted(known))

    def _dropped(self, name, queue, expired):
        """True when message `name` is older than its queue's time to live; it is deleted."""
        if not expired(queue, name):
            return False
        try:
            os.unlink(os.path.join(self.folder, name))
        except OSError:
            pass  # taken or discarded by another reader
        return True
