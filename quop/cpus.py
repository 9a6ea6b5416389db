"""The CPUs this process may run on: what a worker's pool and an unzip's threads are sized to."""
import os


def usable_cpus():
    """The CPUs of this process's affinity (taskset, cpusets, a container's
    --cpuset-cpus) where the system has one, else every CPU of the machine."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # macOS, Windows
        return os.cpu_count() or 1
