"""The progress helper, in this process, on tasks traced as a worker traces them.

A stand-in clock moves time forward by hand, and the result backend records
every state it is given, so the reports' timing is exact.
"""
import logging

import pytest
from celery import Celery
from celery.app.trace import build_tracer
from celery.exceptions import SoftTimeLimitExceeded

from quop.files import progress
from quop.files.progress import EVERY, FIRST_AFTER, Progress


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(progress, "monotonic", clock)
    return clock


@pytest.fixture
def app(monkeypatch):
    app = Celery("progress-test", set_as_current=False, backend="cache+memory://")
    app.stored = []

    def store_result(task_id, result, state, **kwargs):
        if state == "PROGRESS" and app.fail_with is not None:
            raise app.fail_with
        app.stored.append((state, result))

    app.fail_with = None
    monkeypatch.setattr(app.backend, "store_result", store_result)
    return app


def chunked_task(app, clock, steps, step_seconds, total=None):
    """A task that adds 100 bytes a step while the clock moves on, noting when each report went out."""
    @app.task(name="chunked", shared=False)
    def chunked():
        done = Progress(total)
        for _ in range(steps):
            clock.now += step_seconds
            reported = len(app.stored)
            done.add(100)
            if len(app.stored) > reported:
                app.stored[-1] += (clock.now,)
        return done.done

    return chunked


def run_in_worker(task, task_id="t-1"):
    """Run `task` the way a worker does: traced, with a request and its id."""
    return build_tracer(task.name, task, app=task.app)(task_id, (), {}, {"id": task_id})


def progress_reports(app):
    return [entry for entry in app.stored if entry[0] == "PROGRESS"]


def test_long_work_reports_after_a_while_and_then_at_a_bounded_rate(app, clock):
    start = clock.now
    # Three seconds of work in 300 chunks.
    run_in_worker(chunked_task(app, clock, steps=300, step_seconds=0.01, total=30_000))

    reports = progress_reports(app)
    times = [when for _, _, when in reports]
    assert times[0] - start >= FIRST_AFTER
    assert all(later - earlier >= EVERY - 1e-9 for earlier, later in zip(times, times[1:]))
    assert len(reports) >= (3.0 - FIRST_AFTER) / EVERY - 1
    assert len(reports) <= 3.0 * 4
    # Each report tells how far the work was at that moment.
    assert [meta["done"] for _, meta, _ in reports] == [round((t - start) / 0.01) * 100 for t in times]
    assert {meta["total"] for _, meta, _ in reports} == {30_000}
    # The task's own result comes last.
    assert app.stored[-1] == ("SUCCESS", 30_000)


def test_an_unknown_total_is_reported_as_none(app, clock):
    run_in_worker(chunked_task(app, clock, steps=20, step_seconds=0.1))
    reports = progress_reports(app)
    assert reports and all(meta == {"done": meta["done"], "total": None} for _, meta, _ in reports)


def test_short_work_reports_nothing(app, clock):
    # Many chunks, but all within the first moments.
    run_in_worker(chunked_task(app, clock, steps=1000, step_seconds=FIRST_AFTER / 1001, total=100_000))
    assert app.stored == [("SUCCESS", 100_000)]


@pytest.mark.parametrize("how", ["called directly", "applied eagerly", "outside any task"])
def test_without_a_worker_request_nothing_is_reported(app, clock, how):
    task = chunked_task(app, clock, steps=100, step_seconds=0.1)
    if how == "called directly":
        assert task() == 10_000
    elif how == "applied eagerly":
        assert task.apply().get() == 10_000
    else:
        done = Progress(None)
        clock.now += 60
        done.add(5)
        assert done.done == 5
    assert progress_reports(app) == []


def test_a_failing_backend_never_stops_the_work_and_is_logged_once(app, clock, caplog):
    app.fail_with = ConnectionError("result backend went away")
    with caplog.at_level(logging.WARNING, logger="quop.files.progress"):
        run_in_worker(chunked_task(app, clock, steps=300, step_seconds=0.01), task_id="t-down")

    assert app.stored == [("SUCCESS", 30_000)]
    warnings = [record.getMessage() for record in caplog.records if record.name == "quop.files.progress"]
    assert warnings == [
        "task t-down: progress not reported (ConnectionError: result backend went away); the work goes on"
    ]


def test_a_soft_time_limit_during_a_report_still_stops_the_task(app, clock):
    app.fail_with = SoftTimeLimitExceeded()
    run_in_worker(chunked_task(app, clock, steps=300, step_seconds=0.01))
    [(state, error)] = app.stored
    assert state == "FAILURE" and isinstance(error, SoftTimeLimitExceeded)
