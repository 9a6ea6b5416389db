"""Chords on the file result store, with a real worker: joined by the header's last task, as on Redis.

A header that fails fails its chord's body at once, and through it the
chords chained after it: a sender that sees the header's error finds the
rest of the chain failed too (Celery's own integration tests
test_header_failure_fails_the_chords_after_it and
..._after_a_group_body, on the project's worker). Chords whose headers
succeed still give their bodies the header's results.
"""
import json
import subprocess
import sys

import celery
import pytest

from project_helpers import ROOT, worker_with_test_tasks

# Before 5.7 Celery fails what is chained after a chord's body on no result store, Redis's neither.
FAILS_WHAT_FOLLOWS_A_CHORD = celery.VERSION >= (5, 7)

CLIENT = r"""
import json, sys
from celery import chain, chord, group
from quop.celery import app
from quop_test_tasks import add, fail, tsum

case = sys.argv[1]
if case == "one failing header task":
    inner = chain(chord([add.s(1, 1), fail.s()], tsum.s()), chord([add.s(1), add.s(2)], tsum.s()))
elif case == "every header task failing":
    inner = chain(chord([fail.s(), fail.s()], tsum.s()), chord([add.s(1), add.s(2)], tsum.s()))
elif case == "a failing header before a group body":
    inner = chain(chord([add.s(1, 1), fail.s()], group(add.s(1), add.s(2))), chord([add.s(1), add.s(2)], tsum.s()))
elif case == "succeeding":  # ((1+0) + (1+0)) -> 2, then (2+1) + (2+2) = 7
    inner = chain(chord([add.si(1, 0), add.si(1, 0)], tsum.s()), chord([add.s(1), add.s(2)], tsum.s()))
else:  # a header holding a group in a chain: three tasks to count, not the two the header shows
    inner = chain(add.si(1, 0), group(add.si(1, 100), chain(add.si(1, 200), group(add.si(1, 1000), add.si(1, 2000)))),
                  add.si(1, 10))
result = group(inner, add.s(1, 1))()
try:
    outcome = {"result": result.get(timeout=20)}
except Exception as error:
    outcome = {"error": type(error).__name__, "message": str(error)}
# Read at once, as Celery's tests read it: the chain's last task, failed or done by now.
outcome["last state"] = result.results[0].state
print(json.dumps(outcome))
"""


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    var = tmp_path_factory.mktemp("var")
    with worker_with_test_tasks(var) as (env, worker):
        yield env, var, worker


@pytest.mark.skipif(not FAILS_WHAT_FOLLOWS_A_CHORD, reason="Celery before 5.7 leaves what follows a chord pending")
@pytest.mark.parametrize("case", ["one failing header task", "every header task failing",
                                  "a failing header before a group body"])
def test_a_failing_header_fails_the_chords_chained_after_it_at_once(project, case):
    env, var, worker = project
    outcome = run_client(env, case)
    assert outcome.get("error") in ("ChordError", "ExpectedError"), outcome
    assert "failed on purpose" in outcome["message"], outcome
    assert outcome["last state"] == "FAILURE", outcome


@pytest.mark.parametrize("case, result", [("succeeding", [7, 2]), ("a nested group", [11, 2])])
def test_chords_whose_headers_succeed_give_their_bodies_the_results_and_leave_no_counter(project, case, result):
    env, var, worker = project
    assert run_client(env, case) == {"result": result, "last state": "SUCCESS"}
    # Joined by the header's last task: no chord_unlock polls the header.
    assert "celery.chord_unlock" not in worker.log_text()
    assert sorted(p.name for p in (var / "results").glob("chord-unlock-*")) == []


def run_client(env, case):
    completed = subprocess.run([sys.executable, "-c", CLIENT, case], cwd=str(ROOT), env=env,
                               capture_output=True, text=True, timeout=90)
    assert completed.returncode == 0, completed.stderr[-3000:]
    return json.loads(completed.stdout.strip().splitlines()[-1])
