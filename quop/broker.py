"""The embedded broker: Kombu's filesystem transport, with messages that appear whole.

Kombu's own writer creates a message file under its final name and fills it
afterwards. A worker polling the folder can take the file in between: it
reads nothing, the message is lost, and the worker's consumer stops on the
empty JSON ("Unrecoverable error: JSONDecodeError"). The faster a worker
polls, and the larger the message, the likelier. Here a message is written
under a name the readers skip and renamed into place when complete: a rename
within one folder is atomic, so a reader sees all of it or nothing.

Kombu's reader takes a message by moving it to the system's temporary
folder; where that is another file system (a tmpfs /tmp) the move is a copy
under one shared name, so two workers on one folder could read each other's
half-copied files. Here a reader takes a message by renaming it into a
hidden folder beside the messages: one reader wins, the others move on.

Kombu never removes a binding from its exchange files, so a monitor that
stopped (`celery events`, Flower) or a `celery inspect` that ended leaves its
queue bound, and every later heartbeat or event writes one more file that no
one reads, while every poll lists them all. Here a deleted queue (auto-delete
on its last consumer's cancel, queue_delete) loses its bindings and its
messages. A queue declared with an expiry (Celery's event, reply and worker
control queues) gets a marker in the control folder, "<queue>.queue", that
its reader touches as it polls; a writer that finds the marker older than the
expiry, and the reader's process gone, drops the queue instead of writing to
it. Readers discard the messages of such queues that are older than their
time to live. Queues without an expiry, the task queue among them, keep
every message.
"""
import os
import re
import socket
import time
import uuid
from queue import Empty
from time import monotonic

from kombu.exceptions import ChannelError
from kombu.transport import filesystem
from kombu.transport.base import to_rabbitmq_queue_arguments
from kombu.utils.encoding import bytes_to_str, str_to_bytes
from kombu.utils.json import dumps, loads

# Where a reader puts a message it has taken; its leading dot keeps the
# folder out of every queue.
TAKEN = ".taken"
# A reader refreshes its queue's marker at most this often (seconds).
TOUCH_EVERY = 1.0
# How long a process trusts what it read of a queue's marker (seconds), and
# how many it keeps: one-off queues (each inspect's replies) come and go.
MARKER_CACHE = 5.0
MARKER_CACHE_SIZE = 1024
# Queue names that make a marker file; others simply never expire.
MARKER_NAME = re.compile(r"[\w@:-][\w@.:-]*\Z", re.ASCII)


def write_whole(folder, name, content):
    """Write `content` as JSON to `folder`/`name`, which appears only when complete."""
    # A leading dot and no ".msg": no queue's reader takes it.
    partial = os.path.join(folder, f".{uuid.uuid4().hex}.part")
    try:
        with open(partial, "xb") as out:
            out.write(str_to_bytes(dumps(content)))
        os.replace(partial, os.path.join(folder, name))
    except OSError:
        try:
            os.unlink(partial)
        except OSError:
            pass
        raise


class Channel(filesystem.Channel):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._auto_delete = set()
        self._touched = {}  # queue -> when its marker was last touched
        self._markers = {}  # queue -> (its marker or None, when read)

    # Queues that expire

    def _marker(self, queue):
        if not isinstance(queue, str) or not MARKER_NAME.match(queue):
            return None
        return os.path.join(str(self.control_folder), f"{queue}.queue")

    def _read_marker(self, queue):
        """The marker of `queue` as a dict, or None when it has none."""
        marker = self._marker(queue)
        if marker is None:
            return None
        try:
            with open(marker, "rb") as f:
                found = loads(bytes_to_str(f.read()))
                seen = os.fstat(f.fileno()).st_mtime
        except (OSError, ValueError):
            return None
        if not isinstance(found, dict):
            return None
        found["mtime"] = seen
        return found

    def _write_marker(self, queue, expires, ttl):
        marker = self._marker(queue)
        if marker is None:
            return
        mine = {"expires": expires, "ttl": ttl, "pid": os.getpid(), "host": socket.gethostname()}
        try:
            write_whole(os.path.dirname(marker), os.path.basename(marker), mine)
        except OSError as error:
            raise ChannelError(f"Cannot write the marker of queue {queue!r} in {marker!r}: {error}") from error
        self._touched[queue] = monotonic()

    def prepare_queue_arguments(self, arguments, **options):
        # Kombu's virtual channels drop a queue's expiry and time to live;
        # here they reach _new_queue as AMQP's x-expires and x-message-ttl.
        return to_rabbitmq_queue_arguments(arguments, **options)

    def _new_queue(self, queue, auto_delete=False, arguments=None, **kwargs):
        super()._new_queue(queue, **kwargs)
        if auto_delete:
            self._auto_delete.add(queue)
        arguments = arguments or {}
        expires = arguments.get("x-expires")  # milliseconds, as AMQP has them
        if expires:
            ttl = arguments.get("x-message-ttl")
            self._write_marker(queue, expires / 1000, ttl / 1000 if ttl else None)

    def _touch(self, queue):
        """Show that `queue` still has its reader; bind it again if a writer dropped it."""
        last = self._touched.get(queue)
        if last is None or monotonic() - last < TOUCH_EVERY:
            return
        self._touched[queue] = monotonic()
        try:
            os.utime(self._marker(queue))
            return
        except FileNotFoundError:
            pass
        except OSError:
            return
        # Dropped while this reader could not be seen (another machine on
        # the same folder): declare and bind it again.
        found = self._read_marker(queue) or {}
        self._write_marker(queue, found.get("expires", 60.0), found.get("ttl"))
        for exchange, routing_key, args in self.state.queue_bindings(queue):
            self._queue_bind(exchange, *self.typeof(exchange).prepare_bind(queue, exchange, routing_key, args))

    def _known_marker(self, queue):
        """The marker of `queue` as read at most MARKER_CACHE seconds ago."""
        found, read = self._markers.get(queue, (None, None))
        if read is None or monotonic() - read > MARKER_CACHE:
            if len(self._markers) >= MARKER_CACHE_SIZE:
                self._markers.clear()
            found = self._read_marker(queue)
            self._markers[queue] = (found, monotonic())
        return found

    def _gone(self, queue):
        """True when `queue` expires and its reader has not been seen for longer than that."""
        def stale(found):
            return found is not None and time.time() - found["mtime"] > found.get("expires", 0)

        # A marker only gets newer: one fresh when read is fresh still.
        if not stale(self._known_marker(queue)):
            return False
        found = self._read_marker(queue)
        if not stale(found):
            return False
        if found.get("host") == socket.gethostname():
            try:
                os.kill(int(found.get("pid")), 0)
                return False  # alive, only busy: a solo worker running a long task
            except (ProcessLookupError, TypeError, ValueError, OverflowError):
                pass
            except PermissionError:
                return False
        return True

    def _table_file(self, exchange):
        # Kombu 5.7 checks the exchange's name; 5.5 takes it as it is.
        checked = getattr(super(), "_exchange_file", None)
        return checked(exchange) if checked else self.control_folder / f"{exchange}.exchange"

    def _unbind(self, exchange, queue):
        """Remove every binding of `queue` from the table of `exchange`."""
        try:
            f = self._table_file(exchange).open("rb+", buffering=0)
        except FileNotFoundError:
            return
        except OSError as error:
            raise ChannelError(f"Cannot open the table of exchange {exchange!r}: {error}") from error
        try:
            filesystem.lock(f, filesystem.LOCK_EX)
            table = loads(bytes_to_str(f.read()))
            kept = [entry for entry in table if entry[2] != queue]
            if len(kept) != len(table):
                f.seek(0)
                f.write(str_to_bytes(dumps(kept)))
                f.truncate()
        finally:
            filesystem.unlock(f)
            f.close()

    def _forget(self, queue):
        """Remove the marker and the messages of a deleted or dropped `queue`."""
        self._purge(queue)
        marker = self._marker(queue)
        if marker is not None:
            try:
                os.unlink(marker)
            except FileNotFoundError:
                pass
        self._touched.pop(queue, None)
        self._markers.pop(queue, None)

    def _delete(self, queue, exchange=None, *args, **kwargs):
        if exchange:
            self._unbind(exchange, queue)

    def queue_delete(self, queue, if_unused=False, if_empty=False, **kwargs):
        if if_empty and self._size(queue):
            return
        super().queue_delete(queue, if_unused=if_unused, **kwargs)
        self._forget(queue)

    def basic_cancel(self, consumer_tag):
        queue = self._tag_to_queue.get(consumer_tag)
        super().basic_cancel(consumer_tag)
        if queue in self._auto_delete and queue not in self._tag_to_queue.values():
            self._auto_delete.discard(queue)
            self.queue_delete(queue)

    # Messages

    def _put(self, queue, payload, **kwargs):
        if self._gone(queue):
            # Its bindings first, so that no writer finds it again.
            exchange = payload.get("properties", {}).get("delivery_info", {}).get("exchange")
            if exchange:
                self._unbind(exchange, queue)
            self._forget(queue)
            return
        folder = self.data_folder_out
        # Kombu's name: readers sort by the leading milliseconds and pick
        # their queue's messages by the ".<queue>.msg" ending.
        name = "{}_{}.{}.msg".format(int(round(monotonic() * 1000)), uuid.uuid4(), queue)
        try:
            write_whole(folder, name, payload)
        except OSError as error:
            raise ChannelError(f"Cannot add file {name!r} to directory {folder!r}: {error}") from error

    def _get(self, queue):
        if self.store_processed:
            return super()._get(queue)
        self._touch(queue)
        folder = self.data_folder_in
        taken = os.path.join(folder, TAKEN)
        wanted = f"{queue}.msg"
        now = int(round(monotonic() * 1000))
        for name in sorted(os.listdir(folder)):
            # "<milliseconds>_<uuid>.<queue>.msg": the queue is all after the first dot.
            written, _, ending = name.partition(".")
            if not ending.endswith(".msg") or not written:
                continue
            ttl = (self._known_marker(ending[:-4]) or {}).get("ttl")
            stamp = written.partition("_")[0]
            if ttl is not None and stamp.isdigit() and now - int(stamp) > ttl * 1000:
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass  # taken or discarded by another reader
                continue
            if ending != wanted:
                continue
            mine = os.path.join(taken, name)
            if not self._take(os.path.join(folder, name), mine, taken):
                continue  # another reader took it first
            try:
                with open(mine, "rb") as message:
                    payload = message.read()
                os.unlink(mine)
            except OSError as error:
                raise ChannelError(f"Cannot read file {mine!r} from queue.") from error
            return loads(bytes_to_str(payload))
        raise Empty()

    @staticmethod
    def _take(source, target, taken):
        """Rename `source` to `target`; False when it is no longer there."""
        for _ in range(2):
            try:
                os.rename(source, target)
                return True
            except FileNotFoundError:
                if os.path.isdir(taken):
                    return False
                # The first take of this folder, or someone removed it.
                os.makedirs(taken, exist_ok=True)
            except OSError as error:
                raise ChannelError(f"Cannot take file {source!r} from queue: {error}") from error
        return False


class Transport(filesystem.Transport):
    Channel = Channel
