"""The threads that inflate an archive's large members at once, for the task unzip.

The inflaters and the writes release the GIL, so large members inflated on
a few threads take a fraction of the time they take on one. Small members
do not gain: each costs a few calls that need the GIL around little work
without it, so on several threads they spend their time handing the GIL
over. The task's own thread writes them, as it would alone, while the
threads take the large ones (see quop.files.archives). How many threads in
all: QUOP_UNZIP_THREADS, or by default the CPUs this process may use divided by
the worker pool's processes, so that a worker with --concurrency=4 on four
CPUs runs four inflaters, not sixteen; fewer where the large members are
too few or too small to keep them busy.

The threads share one Shared: the bytes inflated (progress is reported from
the task's thread, the only one that may talk to the result backend), the
first failure, which stops the others at their next chunk, and the LZMA
dictionaries, which together stay within QUOP_UNZIP_MAX_LZMA_DICTIONARY.
"""
import collections
import contextlib
import threading

from django.conf import settings

from quop.cpus import usable_cpus

# Less than this many bytes inflated per thread gains less than a thread costs.
BYTES_PER_THREAD = 2 << 20
# How often the task's thread reports progress while it waits (seconds).
WAIT = 0.1

# The worker pool's processes, recorded by the worker before its pool forks
# (see quop.files.worker); 1 where the task runs outside a worker.
_pool_processes = 1


def record_pool_processes(count):
    global _pool_processes
    _pool_processes = max(1, int(count or 1))


def configured_threads():
    threads = getattr(settings, "QUOP_UNZIP_THREADS", None)
    if threads is None:
        threads = usable_cpus() // _pool_processes
    return max(1, threads)


def threads_for(large, inflated, small=0):
    """Threads, the task's own among them, for `large` members that inflate to `inflated` bytes in all.

    `small` members more are written by the task's thread: beside them,
    one large member is worth a thread.
    """
    return max(1, min(configured_threads(), large + (1 if small else 0), inflated // BYTES_PER_THREAD))


class Stopped(Exception):
    """Another thread failed: what this one does is of no use any more."""


class Jobs:
    """Work that threads share, put as it is found: each item goes to one of them.

    Iterating waits for the next item, and ends once the jobs are closed and
    none is left, or once a thread has failed.
    """

    def __init__(self, shared):
        self._items = collections.deque()
        self._closed = False
        self._shared = shared
        self._ready = threading.Condition()
        shared.on_stop(self.close)

    def put(self, item):
        with self._ready:
            self._items.append(item)
            self._ready.notify()

    def close(self):
        with self._ready:
            self._closed = True
            self._ready.notify_all()

    def __iter__(self):
        return self

    def __next__(self):
        with self._ready:
            while not self._items and not self._closed:
                self._ready.wait()
            if self._shared.stopped() or not self._items:
                raise StopIteration
            return self._items.popleft()


class Shared:
    """What the threads of one unzip share.

    `progress` is given where everything runs on the task's own thread:
    then each chunk is reported as it comes.
    """

    def __init__(self, dictionaries, progress=None):
        self.inflated = 0
        self._reported = 0
        self.failure = None
        self._progress = progress
        self._stopped = threading.Event()
        self._lock = threading.Lock()
        self._room = threading.Condition(self._lock)
        self._dictionaries = dictionaries
        self._on_stop = []

    def on_stop(self, call):
        self._on_stop.append(call)

    def stopped(self):
        return self._stopped.is_set()

    def add(self, count):
        """Count `count` bytes inflated; raises Stopped once another thread failed."""
        if self._stopped.is_set():
            raise Stopped()
        with self._lock:
            self.inflated += count
        if self._progress is not None:
            self._progress.add(count)

    def unreported(self):
        """The bytes inflated since the last call (called on the task's thread alone)."""
        with self._lock:
            inflated = self.inflated
        count, self._reported = inflated - self._reported, inflated
        return count

    def fail(self, error):
        with self._lock:
            if self.failure is None:
                self.failure = error
        self.stop()

    def stop(self):
        with self._room:
            self._stopped.set()
            self._room.notify_all()
        for call in self._on_stop:
            call()

    @contextlib.contextmanager
    def dictionary(self, size):
        """Hold `size` bytes of the LZMA dictionaries' budget while the block runs."""
        with self._room:
            while self._dictionaries < size:
                if self._stopped.is_set():
                    raise Stopped()
                self._room.wait()
            self._dictionaries -= size
        try:
            yield
        finally:
            with self._room:
                self._dictionaries += size
                self._room.notify_all()


def _guarded(work, shared):
    try:
        work()
    except Stopped:
        pass
    except BaseException as error:
        shared.fail(error)


def run(count, work, own_work, shared, waiting):
    """own_work() on this thread and work() on `count` - 1 threads more; raises the first failure once all end.

    `waiting` is called on this thread now and then until they end. An
    exception here (a soft time limit, say) stops the threads, and is raised
    once they have ended, so that nothing writes into what the caller then
    removes.
    """
    if count == 1:
        own_work()
        return
    threads = []
    try:
        for number in range(1, count):
            thread = threading.Thread(target=_guarded, args=(work, shared), name=f"unzip-{number}", daemon=True)
            thread.start()
            threads.append(thread)
        try:
            own_work()
        except Stopped:
            pass
        for thread in threads:
            while thread.is_alive():
                thread.join(WAIT)
                waiting()
        waiting()  # what the last chunks added
    except BaseException:
        shared.stop()
        for thread in threads:
            thread.join()
        raise
    if shared.failure is not None:
        raise shared.failure
