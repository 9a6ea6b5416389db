"""Kombu's Redis transport, with a take that no kill can lose and owners that leases keep.

Kombu takes a message with BRPOP and records it as unacknowledged with a
second command (a worker killed between the two loses it), and gives an
unacknowledged message out again only after the visibility timeout, even
while its task still runs. Here a take is one script: LMOVE from the first
queue list that has a message into this consumer's held list for that
queue. An idle consumer blocks with BRPOP on the wake lists of all its
queues (a send rings the queue's), then takes; a send from a client that
rings no bell is seen within brpop_timeout (1 s), as with Kombu. Ack removes
the message from its held list; reject with requeue, a warm shutdown and a
sweep put messages back at the head of their queue. Fanout (events,
control, inspect) is Kombu's.
"""
from kombu.transport import redis as kombu_redis
from kombu.transport import virtual
from kombu.utils.json import dumps, loads
from kombu.utils.objects import cached_property
from kombu.utils.encoding import bytes_to_str
from time import monotonic

import redis

from . import scripts
from .names import WAKE_BELLS, WAKE_SECONDS, Names
from .owner import Owner


class QoS(kombu_redis.QoS):
    """Unacknowledged messages are those of the held lists, not Kombu's `unacked` hash.

    Kombu's restore_visible stays: it hands out what a worker of Kombu's
    own transport left in that hash.
    """

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._held = {}  # delivery tag -> (held list, queue list, message as taken)

    def hold(self, delivery_tag, held, key, message):
        self._held[delivery_tag] = (held, key, message)

    def append(self, message, delivery_tag):
        virtual.QoS.append(self, message, delivery_tag)

    def ack(self, delivery_tag):
        entry = self._held.pop(delivery_tag, None)
        if entry is not None:
            self.channel.owner.ack(entry[0], entry[2])
        virtual.QoS.ack(self, delivery_tag)

    def reject(self, delivery_tag, requeue=False):
        entry = self._held.pop(delivery_tag, None)
        if entry is not None:
            if requeue:
                self.channel.owner.give_back([entry])
            else:
                self.channel.owner.ack(entry[0], entry[2])
        virtual.QoS.ack(self, delivery_tag)

    def restore_unacked(self, client=None):
        # The last delivered goes back first, so the first ends at the head.
        held = [tag for tag in reversed(list(self._delivered)) if tag in self._held]
        if held:
            self.channel.owner.give_back([self._held.pop(tag) for tag in held])
        # What basic_get took was in no held list: sent again.
        for tag in set(self._delivered) - set(held):
            virtual.Channel._restore(self.channel, self._delivered[tag])
        self._delivered.clear()


class Channel(kombu_redis.Channel):
    QoS = QoS

    owner = None
    _no_ack_queues = frozenset()
    _plan = None      # what the next take tries: queue lists, held lists, hold flags
    _awaiting = None  # "take" or "wake": the reply on the consuming connection

    @cached_property
    def names(self):
        return Names(self.global_keyprefix or "")

    @cached_property
    def _own_client(self):
        """A client of the channel's server without Kombu's key prefixing, safe across threads."""
        params = self._connparams()
        params.update(socket_timeout=params.get("socket_timeout") or 10,
                      socket_connect_timeout=params.get("socket_connect_timeout") or 10)
        return redis.Redis(connection_pool=redis.ConnectionPool(**params))

    def basic_consume(self, queue, *args, **kwargs):
        if kwargs.get("no_ack", args[0] if args else False):
            self._no_ack_queues = self._no_ack_queues | {queue}
        return super().basic_consume(queue, *args, **kwargs)

    # Sending: the message, then a bell on its queue's wake list.

    def _put(self, queue, message, **kwargs):
        key = self._q_for_pri(queue, self._get_message_priority(message, reverse=False))
        wake = self.names.wake(key)[len(self.names.prefix):]  # Kombu's client adds the prefix
        batch = kwargs.pop("_publish_batch", None)
        expires = self._expires.get(queue) if getattr(self, "_expires", None) else None
        commands = [("lpush", key, dumps(message)), ("lpush", wake, 1), ("ltrim", wake, 0, WAKE_BELLS - 1),
                    ("expire", wake, WAKE_SECONDS)]
        if expires:
            commands += [("pexpire", self._q_for_pri(queue, pri), expires) for pri in self.priority_steps]
        if batch is not None:
            for command in commands:
                batch.add(*command)
            return
        with self.conn_or_acquire() as client:
            with client.pipeline(transaction=False) as pipe:
                for name, *args in commands:
                    getattr(pipe, name)(*args)
                pipe.execute()

    # Taking: one script moves a message into this owner's held list.

    def _brpop_start(self, timeout=None):
        queues = self._queue_cycle.consume(len(self.active_queues))
        if not queues:
            return
        self._plan = self._take_plan(queues)
        self._send_take()

    def _take_plan(self, queues):
        keys = list(dict.fromkeys(self._q_for_pri(queue, pri) for pri in self.priority_steps
                                  for queue in queues))
        held = [key for key in keys if key.rsplit(self.sep, 1)[0] not in self._no_ack_queues]
        if held:
            if self.owner is None:
                self.owner = Owner(self._own_client, self.names).open()
            self.owner.hold_from(held)
        holds = [self.owner.held[key] if key in held else self.names.full(key) for key in keys]
        flags = ["1" if key in held else "0" for key in keys]
        return keys, holds, flags

    def _send(self, awaiting, *command):
        connection = self.client.connection
        self._in_poll = connection
        self._brpop_sent_at = monotonic()
        self._awaiting = awaiting
        connection.send_command(*command)

    def _send_take(self, load=False):
        keys, holds, flags = self._plan
        script = ("EVAL", scripts.TAKE) if load else ("EVALSHA", scripts.TAKE_SHA)
        self._send("take", *script, 2 * len(keys), *map(self.names.full, keys), *holds, *flags)

    def _send_wake(self):
        keys = self._plan[0]
        self._send("wake", "BRPOP", *(self.names.wake(key) for key in keys),
                   getattr(self, "brpop_timeout", None) or 1)

    def _brpop_read(self, **options):
        connection = self.client.connection
        try:
            reply = connection.read_response()
        except redis.exceptions.NoScriptError:
            # Redis restarted, or flushed its scripts.
            self._send_take(load=True)
            raise virtual.Empty()
        except self.connection_errors:
            self._idle()
            connection.disconnect()
            raise
        except Exception:
            self._idle()
            raise
        if self._awaiting == "take" and reply:
            self._idle()
            return self._took(reply)
        if self._awaiting == "take":
            self._send_wake()
        else:
            # A bell, or brpop_timeout passed: take again, from the queues consumed by now.
            self._idle()
            self._brpop_start()
        raise virtual.Empty()

    def _poll_error(self, type, **options):
        if type == "BRPOP":
            # Read through our own reader: a take's reply may hold a message.
            return self._brpop_read(**options)
        return super()._poll_error(type, **options)

    def _idle(self):
        self._in_poll = None
        self._awaiting = None
        flush = getattr(self, "_flush_brpop_reauth", None)
        if flush is not None:
            flush()

    def _took(self, reply):
        """Deliver a message the take script moved (the moment a kill costs no message)."""
        position, message = reply
        keys, holds, flags = self._plan
        key = keys[position - 1]
        queue = key.rsplit(self.sep, 1)[0]
        self._queue_cycle.rotate(queue)
        payload = loads(bytes_to_str(message))
        tag = payload.get("properties", {}).get("delivery_tag")
        if flags[position - 1] == "1":
            if tag is None:
                # Nothing could acknowledge it: as good as consumed.
                self.owner.ack(holds[position - 1], message)
            else:
                self.qos.hold(tag, holds[position - 1], key, message)
        self.connection._deliver(payload, queue)
        return True

    def close(self):
        if self._in_poll and not self.closed:
            self._drop_pending_reply()
        if self.owner is not None and not self.closed:
            # Unreachable, the server gets the rest back from a sweep once the lease runs out.
            try:
                self.qos.restore_unacked_once()
            except redis.RedisError:
                pass
            try:
                self.owner.release()
            except redis.RedisError:
                pass
            self._own_client.connection_pool.disconnect()
        super().close()

    def _drop_pending_reply(self):
        """A take's reply is read (its message stays held, and is released); a wait is cut."""
        connection = self._in_poll
        try:
            if self._awaiting == "take":
                connection.read_response()
            else:
                connection.disconnect()
        except (redis.RedisError, OSError):
            pass
        self._in_poll = None
        self._awaiting = None


class Transport(kombu_redis.Transport):
    Channel = Channel
