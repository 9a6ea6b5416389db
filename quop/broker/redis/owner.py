"""Owners: who holds which taken message, alive while its lease is renewed.

A thread renews every lease of the process, rather than the worker's event
loop: a solo or threads pool runs a task on the loop's own thread, and a
task longer than the lease would lose its message to a sweep while it
runs. The thread dies with the process, however it dies, and so does the
lease once its period (QUOP_REDIS_LEASE) is over. The same thread sweeps: under a lock it returns
the held messages of every owner whose lease is gone; the script does it
whole, so even two sweepers at once return each message once. At a normal
exit the thread is stopped and joined: a daemon thread still running when
the interpreter ends is never freed, which LeakSanitizer reports.
"""
import atexit
import logging
import os
import threading
import uuid

import redis

from . import messages, scripts
from .names import WAKE_BELLS, WAKE_SECONDS

logger = logging.getLogger(__name__)

LEASE_SECONDS = 10
RENEW_EVERY = 2.0
# The sweep lock is a turn: whoever takes it sweeps and leaves it to expire,
# so all the workers of a server sweep once in this time between them.
SWEEP_LOCK_SECONDS = 2


class Owner:
    """One consuming connection: its id, its lease and where its taken messages wait."""

    def __init__(self, client, names, lease=None):
        self.id = uuid.uuid4().hex
        self.client = client
        self.names = names
        self.lease = lease or LEASE_SECONDS
        self._lease_ms = max(1, round(self.lease * 1000))
        self.held = {}  # queue list (unprefixed) -> its held list
        self._return_one = client.register_script(scripts.RETURN_ONE)
        self._return_owner = client.register_script(scripts.RETURN_OWNER)
        self._set_aside = client.register_script(scripts.SET_ASIDE)

    def open(self):
        """The lease first, then the owner in the set: no sweeper sees an owner without one."""
        with self.client.pipeline(transaction=True) as pipe:
            pipe.set(self.names.lease(self.id), "1", px=self._lease_ms)
            pipe.sadd(self.names.owners, self.id)
            pipe.execute()
        KEEPER.watch(self)
        return self

    def hold_from(self, keys):
        """The held lists for these queue lists, recorded before anything moves into them."""
        new = {key: self.names.held(self.id, key) for key in keys if key not in self.held}
        if new:
            self.client.hset(self.names.held_map(self.id),
                             mapping={self.names.full(key): held for key, held in new.items()})
            self.held.update(new)

    def renew(self):
        """Renew the lease; record the held map again, since a sweep forgets it with the lease."""
        with self.client.pipeline(transaction=True) as pipe:
            pipe.set(self.names.lease(self.id), "1", px=self._lease_ms, get=True)
            pipe.sadd(self.names.owners, self.id)
            if self.held:
                pipe.hset(self.names.held_map(self.id),
                          mapping={self.names.full(key): held for key, held in self.held.items()})
            had_lease = pipe.execute()[0] is not None
        if not had_lease:
            logger.warning("the lease of Redis consumer %s had expired (Redis restarted without it, "
                           "or this process was stopped for %g s or longer): the tasks it held may run twice",
                           self.id, self.lease)

    def ack(self, held, message):
        self.client.lrem(held, -1, message)

    def set_aside(self, held, rejected, message):
        self._set_aside(keys=[held, rejected], args=[message])

    def give_back(self, entries):
        """Put (held list, queue list, message) entries back at their queues' heads, the last
        first, each marked redelivered."""
        with self.client.pipeline(transaction=False) as pipe:
            for held, key, message in entries:
                self._return_one(keys=[held, self.names.full(key), self.names.wake(key)],
                                 args=[message, messages.redelivered(message), WAKE_BELLS, WAKE_SECONDS],
                                 client=pipe)
            pipe.execute()

    def release(self):
        """As the connection closes: all it still holds goes back, and its lease goes."""
        KEEPER.forget(self)
        returned = return_owner(self.client, self.names, self.id, "release", self._return_owner)
        if returned:
            logger.info("returned %d messages this consumer had taken to the heads of their queues",
                        returned)


def sweep(client, names):
    """Return the held messages of every owner whose lease is gone; once, whoever else sweeps."""
    if not client.set(names.sweep_lock, "1", nx=True, ex=SWEEP_LOCK_SECONDS):
        return
    owners = [owner.decode() for owner in client.smembers(names.owners)]
    with client.pipeline(transaction=False) as pipe:
        for owner in owners:
            pipe.exists(names.lease(owner))
        alive = pipe.execute()
    script = client.register_script(scripts.RETURN_OWNER) if not all(alive) else None
    for owner, lives in zip(owners, alive):
        if lives:
            continue
        # The script looks at the lease again: one renewed meanwhile keeps its messages.
        returned = return_owner(client, names, owner, "sweep", script)
        if returned > 0:
            logger.warning("returned %d messages held by Redis consumer %s, whose lease "
                           "expired, to the heads of their queues", returned, owner)


def return_owner(client, names, owner, mode, script):
    """Run RETURN_OWNER on what `owner` holds, each message marked redelivered on its way back."""
    args = [owner, mode, WAKE_BELLS, WAKE_SECONDS]
    for queue, held in client.hgetall(names.held_map(owner)).items():
        taken = client.lrange(held, 0, -1)
        args += [queue, held, names.wake(names.unprefixed(queue.decode())), len(taken)]
        for message in taken:
            args += [message, messages.redelivered(message)]
    return script(keys=[names.owners, names.lease(owner), names.held_map(owner)], args=args)


class Keeper:
    """The thread that renews this process's leases and sweeps, every RENEW_EVERY seconds."""

    def __init__(self):
        self._owners = {}
        self._lock = threading.Lock()
        self._thread = None
        self._stopping = threading.Event()

    def watch(self, owner):
        with self._lock:
            self._owners[owner.id] = owner
            # Past stop(), at exit, a thread started now would outlive the interpreter.
            if self._thread is None and not self._stopping.is_set():
                self._thread = threading.Thread(target=self._run, name="quop-redis-lease", daemon=True)
                self._thread.start()

    def forget(self, owner):
        with self._lock:
            self._owners.pop(owner.id, None)

    def after_fork_in_child(self):
        # The parent's owners are the parent's to renew; the thread did not follow.
        self._owners = {}
        self._lock = threading.Lock()
        self._thread = None
        self._stopping = threading.Event()

    def stop(self):
        """At exit, once the process's own threads are joined: the thread ends before the interpreter."""
        self._stopping.set()
        thread = self._thread
        if thread is not None:
            thread.join(RENEW_EVERY * 2)

    def _run(self):
        while True:
            with self._lock:
                shortest = min((owner.lease for owner in self._owners.values()), default=LEASE_SECONDS)
            # Five renewals a lease at least: one late renewal costs nothing.
            if self._stopping.wait(min(RENEW_EVERY, shortest / 5)):
                return
            with self._lock:
                owners = list(self._owners.values())
            spaces = {}
            for owner in owners:
                try:
                    owner.renew()
                except redis.RedisError as error:
                    logger.debug("could not renew the lease of %s: %s", owner.id, error)
                    continue
                except Exception:  # the thread must outlive any one fault
                    logger.exception("could not renew the lease of %s", owner.id)
                    continue
                spaces.setdefault(_space(owner), owner)
            for owner in spaces.values():
                try:
                    sweep(owner.client, owner.names)
                except redis.RedisError as error:
                    logger.debug("could not sweep: %s", error)
                except Exception:
                    logger.exception("could not sweep")


def _space(owner):
    """Owners in one database of one server share a sweep."""
    kwargs = owner.client.connection_pool.connection_kwargs
    return kwargs.get("host"), kwargs.get("port"), kwargs.get("path"), kwargs.get("db"), owner.names.prefix


KEEPER = Keeper()
os.register_at_fork(after_in_child=KEEPER.after_fork_in_child)
atexit.register(KEEPER.stop)
