"""Kombu's Redis transport, with a take that no kill can lose and owners that leases keep.

Kombu takes a message with BRPOP and records it as unacknowledged with a
second command (a worker killed between the two loses it), and gives an
unacknowledged message out again only after the visibility timeout, even
while its task still runs. Here a take is one script: it pops from the
first queue list that has a message and pushes into this consumer's held
list for that queue. An idle consumer blocks with BRPOP on the wake lists of all its
queues (a send rings the queue's), then takes; a send from a client that
rings no bell is seen within brpop_timeout (1 s), as with Kombu. basic_get
takes the same way. Each take gives the message a delivery tag of its own.
Ack removes the message from its held list; reject with requeue, a warm
shutdown and a sweep put messages back at the head of their queue, marked
redelivered. What a take finds that is no Kombu message is set aside in
the queue's rejected list. Fanout (events, control, inspect) is Kombu's.
"""
import itertools
import logging
import uuid
from time import monotonic

import redis
from kombu.transport import redis as kombu_redis
from kombu.transport import virtual
from kombu.utils.json import dumps
from kombu.utils.objects import cached_property

from . import messages, scripts
from .names import WAKE_BELLS, WAKE_SECONDS, Names, refused_queue
from .owner import Owner

logger = logging.getLogger(__name__)

# The commands whose first key Kombu's client prefixes with global_keyprefix.
KOMBU_PREFIXES = frozenset(kombu_redis.GlobalKeyPrefixMixin.PREFIXED_SIMPLE_COMMANDS)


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

    # An entry is forgotten only once Redis did what was asked: after a failure the
    # message is still held here and there, and the call can be made again.

    def ack(self, delivery_tag):
        entry = self._held.get(delivery_tag)
        if entry is not None:
            self.channel.owner.ack(entry[0], entry[2])
            del self._held[delivery_tag]
        virtual.QoS.ack(self, delivery_tag)

    def reject(self, delivery_tag, requeue=False):
        entry = self._held.get(delivery_tag)
        if entry is not None:
            if requeue:
                self.channel.owner.give_back([entry])
            else:
                self.channel.owner.ack(entry[0], entry[2])
            del self._held[delivery_tag]
        virtual.QoS.ack(self, delivery_tag)

    def restore_unacked(self, client=None):
        # The last delivered goes back first, so the first ends at the head.
        held = [tag for tag in reversed(list(self._delivered)) if tag in self._held]
        if held:
            self.channel.owner.give_back([self._held.pop(tag) for tag in held])
        self._delivered.clear()


class Channel(kombu_redis.Channel):
    QoS = QoS

    owner = None
    # Seconds an owner's lease lasts without renewal (see quop.broker.redis.owner).
    lease_seconds = None
    from_transport_options = kombu_redis.Channel.from_transport_options + ("lease_seconds",)
    _no_ack_queues = frozenset()
    _plan = None      # what the next take tries (a TakePlan)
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

    @cached_property
    def _take_now(self):
        """The take script, run at once on our own client (basic_get)."""
        return self._own_client.register_script(scripts.TAKE)

    @cached_property
    def _takes(self):
        return uuid.uuid4().hex, itertools.count()

    def _next_tag(self):
        """A delivery tag for each take: copies of one message must not share one."""
        prefix, count = self._takes
        return f"{prefix}.{next(count)}"

    # Queue names: none may reach the transport's own keys.

    def _refuse(self, queue):
        line = refused_queue(queue)
        if line is not None:
            raise ValueError(line)

    def _new_queue(self, queue, *args, **kwargs):
        self._refuse(queue)
        return super()._new_queue(queue, *args, **kwargs)

    def _delete(self, queue, *args, **kwargs):
        self._refuse(queue)
        return super()._delete(queue, *args, **kwargs)

    def _purge(self, queue):
        self._refuse(queue)
        return super()._purge(queue)

    def basic_consume(self, queue, *args, **kwargs):
        self._refuse(queue)
        if kwargs.get("no_ack", args[0] if args else False):
            self._no_ack_queues = self._no_ack_queues | {queue}
        return super().basic_consume(queue, *args, **kwargs)

    # Sending: the message, then a bell on its queue's wake list.

    def _for_kombu(self, command, key):
        """`key` (full) as Kombu's client must be given it for `command`: it prefixes some commands' keys."""
        if self.names.prefix and command.upper() in KOMBU_PREFIXES:
            return self.names.unprefixed(key)
        return key

    def _put(self, queue, message, **kwargs):
        self._refuse(queue)
        key = self._q_for_pri(queue, self._get_message_priority(message, reverse=False))
        wake = self.names.wake(key)
        batch = kwargs.pop("_publish_batch", None)
        expires = self._expires.get(queue) if getattr(self, "_expires", None) else None
        commands = [("lpush", self.names.full(key), dumps(message)), ("lpush", wake, 1),
                    ("ltrim", wake, 0, WAKE_BELLS - 1), ("expire", wake, WAKE_SECONDS)]
        if expires:
            commands += [("pexpire", self.names.full(self._q_for_pri(queue, pri)), expires)
                         for pri in self.priority_steps]
        commands = [(name, self._for_kombu(name, key), *args) for name, key, *args in commands]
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

    def _take_plan(self, queues, hold=None):
        """What the next take tries. `hold` None: held unless its queue is consumed without acknowledgement."""
        queues = list(dict.fromkeys(queues))
        holds = [queue not in self._no_ack_queues if hold is None else hold for queue in queues]
        if any(holds):
            if self.owner is None:
                self.owner = Owner(self._own_client, self.names, self.lease_seconds).open()
            # Recorded before anything moves into them, once for each queue.
            new = [queue for queue, held in zip(queues, holds) if held and queue not in self._recorded]
            if new:
                self.owner.hold_from([self._q_for_pri(queue, pri) for queue in new for pri in self.priority_steps])
                self._recorded.update(new)
        return TakePlan(self, queues, holds)

    @cached_property
    def _recorded(self):
        return set()

    def _send(self, awaiting, *command):
        connection = self.client.connection
        self._in_poll = connection
        self._brpop_sent_at = monotonic()
        self._awaiting = awaiting
        connection.send_command(*command)

    def _send_take(self, load=False):
        script = ("EVAL", scripts.TAKE) if load else ("EVALSHA", scripts.TAKE_SHA)
        self._send("take", *script, 0, *self._plan.arguments)

    def _send_wake(self):
        self._send("wake", "BRPOP", *self._plan.wake_lists(), getattr(self, "brpop_timeout", None) or 1)

    def _read_reply(self, connection):
        try:
            return connection.read_response()
        except redis.exceptions.NoScriptError:
            if self._awaiting != "take":
                raise
            # A server new, restarted or flushed has no script cache: EVAL loads it and takes.
            self._send_take(load=True)
            return connection.read_response()

    def _brpop_read(self, **options):
        connection = self.client.connection
        try:
            reply = self._read_reply(connection)
        except self.connection_errors:
            self._idle()
            connection.disconnect()
            raise
        except Exception:
            self._idle()
            raise
        if self._awaiting == "take" and reply:
            self._idle()
            if self._took(reply):
                return True
            self._brpop_start()  # it was set aside: take the next
        elif self._awaiting == "take":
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
        """Deliver a message the take script moved (the moment a kill costs no message); False if set aside."""
        payload, queue = self._accept(self._plan, reply)
        self._queue_cycle.rotate(queue)
        if payload is None:
            return False
        self.connection._deliver(payload, queue)
        return True

    def _accept(self, plan, reply):
        """(message, queue) for a take's reply: the message checked, with a tag of this take, and
        recorded as held where it is; (None, queue) when it was no message and was set aside."""
        position, message = reply
        queue, key, held = plan.taken(position)
        tag = self._next_tag()
        try:
            payload = messages.read(message)
            payload["properties"]["delivery_tag"] = tag
            self.Message(payload, channel=self)  # what Kombu does with it next: a bad body fails here
        except Exception as error:  # noqa: BLE001 (whatever makes it no message)
            self._set_aside(queue, key, held, message, error)
            return None, queue
        if held is not None:
            self.qos.hold(tag, held, key, message)
        return payload, queue

    def _set_aside(self, queue, key, held, message, error):
        rejected = self.names.rejected(key)
        if held is not None:
            self.owner.set_aside(held, rejected, message)
        else:
            self._own_client.lpush(rejected, message)
        reason = error if isinstance(error, messages.NotAMessage) else f"Kombu cannot read it: {error!r:.200}"
        logger.warning("Redis: set aside a message of the queue %r in the list %r: it is %s",
                       queue, rejected, reason)

    def basic_get(self, queue, no_ack=False, **kwargs):
        """Take at once, into the held list as a consumer does, so a reject or a close gives it back."""
        self._refuse(queue)
        plan = self._take_plan([queue], hold=not no_ack)
        payload = None
        while payload is None:
            reply = self._take_now(args=plan.arguments)
            if not reply:
                break
            payload, _ = self._accept(plan, reply)
        expiry = getattr(self, "_maybe_update_queues_expire", None)  # Kombu 5.6 and later
        if expiry is not None:
            with self.conn_or_acquire() as client:
                expiry(client, queue)
        if payload is None:
            return None
        message = self.Message(payload, channel=self)
        if not no_ack:
            self.qos.append(message, message.delivery_tag)
        return message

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


class TakePlan:
    """The queues a take tries, each at every priority step (the first step for all, then the
    next...), and which of them hold what is taken: the take script's arguments, and what a
    reply's position names. Its size is the number of queues; nothing in it tests membership."""

    def __init__(self, channel, queues, holds):
        self.channel = channel
        self.queues = queues
        self.holds = holds
        names = channel.names
        owner = channel.owner
        self.held_prefix = names.held(owner.id, "") if owner is not None else ""
        self.suffixes = [channel._q_for_pri("", pri) for pri in channel.priority_steps]
        self.arguments = [names.prefix, self.held_prefix, len(self.suffixes), *self.suffixes,
                          *(("1" if held else "0") + queue for queue, held in zip(queues, holds))]

    def taken(self, position):
        """(queue, queue list, held list or None) of the list at `position` (from 1)."""
        step, index = divmod(position - 1, len(self.queues))
        queue = self.queues[index]
        key = queue + self.suffixes[step]
        return queue, key, self.held_prefix + key if self.holds[index] else None

    def wake_lists(self):
        wake = self.channel.names.wake
        return [wake(queue + suffix) for suffix in self.suffixes for queue in self.queues]


class Transport(kombu_redis.Transport):
    Channel = Channel
