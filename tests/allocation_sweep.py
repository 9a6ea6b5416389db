"""Allocation-failure sweeps: point n fails the n-th allocation in a window.

Each point runs in its own interpreter, several at a time, so that a crash
is an outcome naming n rather than a lost run.
"""
import os
from concurrent.futures import ThreadPoolExecutor

# The sweep ends after this many points in a row succeed: the import is then
# past its last allocation. Successes also come singly in gaps, where a
# failure is absorbed (a cache that is simply not filled, for one).
SUCCESS_RUN = 100
LAST_POINT = 5000
BATCH = 24
WORKERS = max(2, min(8, os.cpu_count() or 2))


def import_succeeded(outcome):
    return "crashed" not in outcome and outcome["raised"] is None


def sweep(run, success_run=SUCCESS_RUN, last_point=LAST_POINT, succeeded=import_succeeded):
    """Runs points 0, 1, ... in parallel until success_run of them in a row succeed.

    run(point) returns the child's outcome; succeeded(outcome) tells whether
    the run ended as it does with plenty of memory. Returns the outcomes in
    point order.
    """
    outcomes, streak = [], 0
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        while streak < success_run:
            assert len(outcomes) < last_point, f"no run of {success_run} successes by {last_point}"
            start = len(outcomes)
            for outcome in pool.map(run, range(start, start + BATCH)):
                outcomes.append(outcome)
                streak = streak + 1 if succeeded(outcome) else 0
                if streak == success_run:
                    break
    return outcomes


def sweep_through(run, last_point):
    """Runs points 0 to last_point in parallel; the outcomes in point order."""
    with ThreadPoolExecutor(max_workers=WORKERS) as pool:
        return list(pool.map(run, range(last_point + 1)))


def final_run_start(outcomes, succeeded):
    """The first point of the run of successes that ends outcomes."""
    start = len(outcomes)
    while start > 0 and succeeded(outcomes[start - 1]):
        start -= 1
    return start
