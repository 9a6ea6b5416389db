"""The embedded broker: Kombu's filesystem transport, woken by work and delivering at least once.

Kombu's own writer creates a message file under its final name and fills it
afterwards, so a reader can take it half-written. Here a message is written
under a name the readers skip and renamed into place when complete: a rename
within one folder is atomic, so a reader sees all of it or nothing.

Kombu's reader deletes a message as it takes it, so a worker that dies loses
what it held. Here a reader renames it into an owner folder of its process
and deletes it on acknowledgement; a rejected or unacknowledged one is
renamed back, and so are the messages of an owner found gone (see
quop.broker.folder), each marked redelivered as Kombu's Redis transport
marks it. Files that are no message are set aside. Celery's late
acknowledgement and reject-on-worker-lost therefore work here as on any
broker.

Kombu's transport has no event loop, so a worker polls it in Celery's
blocking loop. Here each consuming connection has a named pipe that senders
ring after each message (quop.broker.bell), and the transport tells Celery
that it runs on its event loop: the worker wakes when a message arrives and
looks on its own only every polling interval, a safety net. A client that
waits for replies (inspect, ping) waits on its pipe the same way.

Kombu creates an exchange's table under its final name and fills it
afterwards, so a reader at a first start can find it empty, and two binds
at once can lose one; it never removes a binding before 5.7, so a monitor
that stopped (`celery events`, Flower) or a `celery inspect` that ended
leaves its queue bound, and every later heartbeat or event writes one more
file that no one reads. Here tables are written whole and changed under a
lock (quop.broker.tables), and a deleted queue (auto-delete on its last
consumer's cancel, queue_delete) loses its bindings and its messages. A
queue declared with an expiry (Celery's event, reply and worker control
queues) gets a marker in the control folder (quop.broker.markers), and a
writer drops such a queue once its reader has been gone for longer than
that; queues without an expiry, the task queue among them, keep every
message. What a channel holds is in its QoS, as in Kombu's Redis transport.
"""
import contextlib
import itertools
import os
import signal
import socket
import time
from functools import cached_property
from queue import Empty
from time import monotonic

from kombu.exceptions import ChannelError
from kombu.transport import filesystem, virtual
from kombu.transport.base import to_rabbitmq_queue_arguments
from kombu.transport.filesystem import exchange_queue_t

from . import tables
from .bell import Bell, Bells, remove_dead_bells
from .folder import MAX_MESSAGE_BYTES, Listing, NotAMessage, Owners, message_name, read_message, set_aside, write_whole
from .markers import Markers

# A sender looks for the messages of dead readers at most this often (seconds).
SENDER_RECOVERS_EVERY = 10.0
# Messages delivered in one turn of the event loop before it looks at its
# other work (a solo pool runs each task inside the delivery).
DELIVERIES_PER_TURN = 64
# Kombu 5.7 checks an exchange's name before it makes its file's path.
KOMBU_CHECKS_EXCHANGES = "_exchange_file" in vars(filesystem.Channel)
# Exchange names whose file's path a channel keeps.
EXCHANGE_FILES_KEPT = 1024


class QoS(virtual.QoS):
    """What a channel holds: the file of each message it took, in its owner folder, until acknowledged.

    Acknowledged (or rejected), the file is deleted; rejected to be requeued,
    or still unacknowledged as the channel closes, it is renamed back into
    its queue.
    """

    def __init__(self, channel, prefetch_count=0):
        super().__init__(channel, prefetch_count)
        self._held = {}  # delivery tag -> path of a message taken and not yet acknowledged

    def hold(self, delivery_tag, path):
        self._held[delivery_tag] = path

    def ack(self, delivery_tag):
        self._remove(delivery_tag)
        super().ack(delivery_tag)

    def reject(self, delivery_tag, requeue=False):
        if requeue:
            self._give_back(delivery_tag, self._delivered[delivery_tag])
        else:
            self._remove(delivery_tag)
        self._quick_ack(delivery_tag)

    def restore_unacked(self):
        self._flush()
        errors = []
        while self._delivered:
            delivery_tag, message = self._delivered.popitem()
            try:
                self._give_back(delivery_tag, message)
            except OSError as error:
                errors.append((error, message))
        return errors

    def _remove(self, delivery_tag):
        path = self._held.pop(delivery_tag, None)
        if path is not None:
            self.channel.connection.owners.remove(path)

    def _give_back(self, delivery_tag, message):
        path = self._held.pop(delivery_tag, None)
        if path is None:
            self.channel._restore(message)  # not taken from the folder: written again
            return
        transport = self.channel.connection
        transport.owners.give_back(path, self.channel.max_message_bytes)
        transport.bells.ring()


class Channel(filesystem.Channel):
    QoS = QoS

    def __init__(self, *args, **kwargs):
        self._exchange_files = {}  # exchange -> its table's checked path
        super().__init__(*args, **kwargs)
        self.markers = Markers(self.data_folder_in, str(self.control_folder),
                               lambda: self.connection.owners.owner().id)
        self._auto_delete = set()
        self._takes = itertools.count()
        self._no_ack = set()  # queues consumed without acknowledgements

    # Queues that expire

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
            self.markers.write(queue, expires / 1000, ttl / 1000 if ttl else None)

    def _touch(self, queue):
        """Show that `queue` still has its reader; bind it again if a writer dropped it."""
        if self.markers.touch(queue):
            return
        # Dropped while this reader could not be seen (another machine on
        # the same folder): declare and bind it again.
        found = self.markers.read(queue) or {}
        self.markers.write(queue, found.get("expires", 60.0), found.get("ttl"))
        for exchange, routing_key, args in self.state.queue_bindings(queue):
            self._queue_bind(exchange, *self.typeof(exchange).prepare_bind(queue, exchange, routing_key, args))

    # Exchanges and deleted queues

    @cached_property
    def control_folder(self):
        # Kombu makes the path anew on every publish; a channel's options stay as they are.
        return super().control_folder

    def _exchange_file(self, exchange):
        # Kombu 5.7 checks the exchange's name on every publish: once per name here.
        found = self._exchange_files.get(exchange)
        if found is None:
            if len(self._exchange_files) >= EXCHANGE_FILES_KEPT:
                self._exchange_files.clear()
            found = self._exchange_files[exchange] = super()._exchange_file(exchange)
        return found

    def _table_file(self, exchange):
        # Kombu 5.7 checks the exchange's name; 5.5 and 5.6 take it as it is.
        if KOMBU_CHECKS_EXCHANGES:
            return self._exchange_file(exchange)
        return self.control_folder / f"{exchange}.exchange"

    def _set_table_aside(self, path, error):
        set_aside(self.data_folder_in, str(path), f"an exchange's table that is not a list of bindings ({error})")

    def get_table(self, exchange):
        path = self._table_file(exchange)
        try:
            return tables.read(path)
        except tables.BrokenTable as error:
            with tables.changing(path):
                self._set_table_aside(path, error)
        except OSError as error:
            raise ChannelError(f"Cannot read the table of exchange {exchange!r}: {error}") from error
        # Written again from the bindings this process declared, so that
        # its messages still reach their queues; readers add theirs as they bind.
        for binding in self.state.exchanges.get(exchange, {}).get("table", []):
            self._queue_bind(exchange, *binding)
        return tables.read(path)

    def _queue_bind(self, exchange, routing_key, pattern, queue):
        path = self._table_file(exchange)
        binding = exchange_queue_t(routing_key or "", pattern or "", queue or "")
        try:
            tables.bind(path, binding, self._set_table_aside)
        except OSError as error:
            raise ChannelError(f"Cannot bind queue {queue!r} in the table of exchange {exchange!r}: {error}") \
                from error

    def _unbind(self, exchange, queue):
        """Remove every binding of `queue` from the table of `exchange`."""
        try:
            tables.unbind(self._table_file(exchange), queue)
        except FileNotFoundError:
            pass  # no control folder: no table
        except OSError as error:
            raise ChannelError(f"Cannot unbind queue {queue!r} in the table of exchange {exchange!r}: {error}") \
                from error

    def _forget(self, queue):
        """Remove the marker and the messages of a deleted or dropped `queue`.

        The marker first: a writer looks for it after its message is in
        place, so either it finds the marker gone and removes its message,
        or the purge that follows finds the message.
        """
        self.markers.forget(queue)
        self._purge(queue)

    def _delete(self, queue, exchange=None, *args, **kwargs):
        # Its messages go in queue_delete; Kombu's own unbind rewrites the table in place.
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

    def _restore(self, message):
        # Written again (one not taken from the folder): marked as a message given back is.
        message.headers["redelivered"] = True
        message.delivery_info["redelivered"] = True
        super()._restore(message)

    def basic_consume(self, queue, no_ack, *args, **kwargs):
        if no_ack:
            self._no_ack.add(queue)
        else:
            self._no_ack.discard(queue)
        self.connection.bell()
        return super().basic_consume(queue, no_ack, *args, **kwargs)

    def basic_get(self, queue, no_ack=False, **kwargs):
        # Kombu's basic_get holds what it takes unless no_ack, as the consumers do.
        was = queue in self._no_ack
        if no_ack:
            self._no_ack.add(queue)
        try:
            return super().basic_get(queue, no_ack=no_ack, **kwargs)
        finally:
            if not was:
                self._no_ack.discard(queue)

    def _put(self, queue, payload, **kwargs):
        if self.markers.gone(queue):
            # Its bindings first, so that no writer finds it again.
            exchange = payload.get("properties", {}).get("delivery_info", {}).get("exchange")
            if exchange:
                self._unbind(exchange, queue)
            self._forget(queue)
            return
        folder = self.data_folder_out
        # Readers sort by the leading stamp and pick their queue's messages by the ".<queue>.msg" ending.
        name = message_name(queue, folder)
        try:
            write_whole(folder, name, payload)
        except OSError as error:
            raise ChannelError(f"Cannot add file {name!r} to directory {folder!r}: {error}") from error
        if self.markers.deleted(queue):
            # Deleted while this was written, its purge perhaps done already.
            with contextlib.suppress(FileNotFoundError):
                os.unlink(os.path.join(folder, name))
            return
        self.connection.after_put()

    def _get(self, queue):
        if self.store_processed:
            return super()._get(queue)
        self._touch(queue)
        transport = self.connection
        while True:
            name = transport.listing.next(queue, self.markers.expired)
            if name is None:
                raise Empty()
            path = transport.owners.take(name)
            if path is None:
                continue  # another reader took it first
            payload = self._check(path)
            if payload is None:
                continue
            if queue in self._no_ack:
                transport.owners.remove(path)
            else:
                # A tag of this take's own: copies of one file carry the same tag in it.
                tag = payload["properties"]["delivery_tag"] = f"{transport.owners.owner().id}.{next(self._takes)}"
                self.qos.hold(tag, path)
            return payload

    def _check(self, path):
        """The message at `path`, or None when it is none and was set aside."""
        try:
            payload = read_message(path, self.max_message_bytes)
            # What Kombu does with it next, so that a bad body fails here.
            self.Message(payload, channel=self)
        except NotAMessage as error:
            set_aside(self.data_folder_in, path, str(error))
            return None
        except Exception as error:  # noqa: BLE001 (whatever Kombu finds wrong with it)
            set_aside(self.data_folder_in, path, f"a message Kombu cannot read ({error!r:.200})")
            return None
        return payload

    @property
    def max_message_bytes(self):
        return self.transport_options.get("max_message_bytes", MAX_MESSAGE_BYTES)


class Transport(filesystem.Transport):
    """The filesystem transport on Celery's event loop, woken by its bell."""

    Channel = Channel
    implements = filesystem.Transport.implements.extend(asynchronous=True)

    def __init__(self, client, **kwargs):
        super().__init__(client, **kwargs)
        options = client.transport_options
        folder = options.get("data_folder_in", "data_in")
        # Made by the worker as it starts (see quop.folders): a
        # sender makes no folders.
        self.listing = Listing(folder)
        self.owners = Owners(folder)
        self.bells = Bells(options.get("data_folder_out", "data_out"))
        self._folder = folder
        self._bell = None
        self._loop = None
        self._safety = None
        self._own_rings = 0
        self._recovered = None
        self._signals_ring = None

    # Waking

    def bell(self):
        """This connection's own bell, made on first use; the folder's dead readers are seen to first."""
        if self._bell is None:
            self.recover()
            self._bell = Bell(self._folder, self.owners.owner().id)
        return self._bell

    def after_put(self):
        self.bells.ring()
        if self._recovered is None or monotonic() - self._recovered > SENDER_RECOVERS_EVERY:
            self.recover()

    def recover(self):
        """Give back the messages of readers that are gone, and remove their bells."""
        self._recovered = monotonic()
        if self.owners.recover():
            self.listing.stale = True
        remove_dead_bells(self._folder)

    def register_with_event_loop(self, connection, loop):
        self.unregister_from_event_loop(connection, loop)
        bell = self.bell()
        self._loop = loop
        self.listing.stale = True
        loop.add_reader(bell.fileno(), self._on_bell)
        loop.on_tick.add(self._on_tick)
        self._safety = loop.call_repeatedly(self.polling_interval, self._on_safety_poll)
        self._wake_on_signals(bell)

    def _wake_on_signals(self, bell):
        """Let a signal ring the bell, so that SIGTERM stops the loop now and not at its next timeout.

        The interpreter retries a poll that a signal interrupted; only a
        readable descriptor ends it early. Left alone where a wake-up
        descriptor is set already (by an asyncio loop, say).
        """
        try:
            previous = signal.set_wakeup_fd(bell.ringing_fileno(), warn_on_full_buffer=False)
        except ValueError:
            return  # not the main thread
        if previous != -1:
            signal.set_wakeup_fd(previous)
        else:
            self._signals_ring = bell.ringing_fileno()

    def _stop_waking_on_signals(self):
        if self._signals_ring is None:
            return
        try:
            previous = signal.set_wakeup_fd(-1)
            if previous != self._signals_ring:
                signal.set_wakeup_fd(previous)  # set by someone else since: theirs
        except ValueError:
            pass
        self._signals_ring = None

    def unregister_from_event_loop(self, connection, loop):
        self._stop_waking_on_signals()
        if self._safety is not None:
            self._safety.cancel()
            self._safety = None
        if self._bell is not None and self._loop is not None:
            self._loop.remove_reader(self._bell.fileno())
        if self._loop is not None:
            self._loop.on_tick.discard(self._on_tick)
        self._loop = None

    def _on_bell(self):
        rings = self._bell.empty()
        own = min(rings, self._own_rings)
        self._own_rings -= own
        if rings > own:
            self.listing.stale = True
        self._deliver_ready()

    def _on_safety_poll(self):
        self.listing.stale = True
        self.recover()
        self._deliver_ready()

    def _on_tick(self):
        # Ring rather than deliver here: what a delivery schedules on the
        # loop (a solo pool's next step) runs only after the poll that
        # follows the tick, and a ring ends that poll at once.
        if any(self._can_deliver(channel) for channel in self.channels):
            self._ring_myself()

    def _ring_myself(self):
        self._own_rings += 1
        self._bell.ring()

    def _can_deliver(self, channel):
        if not channel._consumers or not channel.qos.can_consume():
            return False
        return self.listing.stale or self.listing.has(channel._active_queues)

    def _deliver_ready(self):
        for _ in range(DELIVERIES_PER_TURN):
            try:
                self.cycle.get(self._deliver)
            except Empty:
                return
        # More may be there: come back on the next turn, not after a poll's timeout.
        self._ring_myself()

    def drain_events(self, connection, timeout=None):
        """Deliver one message, waiting on this connection's bell up to `timeout` seconds."""
        started = monotonic()
        while True:
            try:
                self.cycle.get(self._deliver, timeout=timeout)
                return
            except Empty:
                pass
            left = None if timeout is None else timeout - (monotonic() - started)
            if left is not None and left <= 0:
                raise socket.timeout()
            wait = self.polling_interval if left is None else min(left, self.polling_interval)
            if self._bell is None:
                time.sleep(wait)
            else:
                self._bell.wait(wait)
                self._bell.empty()
            self.listing.stale = True

    def close_connection(self, connection):
        try:
            super().close_connection(connection)
        finally:
            if self._loop is not None:
                self.unregister_from_event_loop(connection, self._loop)
            if self._bell is not None:
                self._bell.close()
                self._bell = None
            self.bells.close()
            self.owners.forget_mine()
