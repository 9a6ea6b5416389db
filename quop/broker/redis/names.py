"""The keys that say who holds what, beside Kombu's queue lists.

A consuming connection is an owner with a random id. It keeps a lease (a
key with a short TTL that it renews); each message it takes moves, in one
Redis command, from its queue into a held list of that owner and that
queue; a map per owner says which held list belongs to which queue, so
whoever finds the lease gone can put every message back where it came
from. A wake list per queue gets a bell from each send, so an idle
consumer blocks on all its queues at once and then takes with a script.
"""
from dataclasses import dataclass

# Every key of the transport's own starts with this; no queue may (see refused_queue).
OWN = "_quop."
OWNERS = "_quop.owners"
SWEEP_LOCK = "_quop.sweep"
LEASE = "_quop.lease."
HELD_MAP = "_quop.held."
WAKE = "_quop.wake."
REJECTED = "_quop.rejected."
# A send adds a bell and keeps the list this short and this young: a bell
# only wakes, and a waiting consumer looks every second all the same.
WAKE_BELLS = 100
WAKE_SECONDS = 60


def refused_queue(queue):
    """The line that refuses `queue` as a queue name, or None: a queue's list must never be one of our keys."""
    if isinstance(queue, str) and queue.startswith(OWN):
        return (f"the queue name {queue!r} is refused: names that start with {OWN!r} are the keys where "
                "the project's Redis transport keeps leases and held messages; choose another name")
    return None


@dataclass(frozen=True)
class Names:
    """Key names in one Redis database under Kombu's global key prefix."""

    prefix: str = ""

    def full(self, key):
        return self.prefix + key

    @property
    def owners(self):
        return self.prefix + OWNERS

    @property
    def sweep_lock(self):
        return self.prefix + SWEEP_LOCK

    def lease(self, owner):
        return f"{self.prefix}{LEASE}{owner}"

    def held_map(self, owner):
        return f"{self.prefix}{HELD_MAP}{owner}"

    def held(self, owner, key):
        """The list of messages that `owner` took from the queue list `key` (unprefixed)."""
        return f"{self.prefix}{HELD_MAP}{owner}.{key}"

    def wake(self, key):
        return f"{self.prefix}{WAKE}{key}"

    def rejected(self, key):
        """Where what was taken from the queue list `key` and is no message is set aside."""
        return f"{self.prefix}{REJECTED}{key}"

    def unprefixed(self, full):
        return full[len(self.prefix):]
