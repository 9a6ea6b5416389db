"""Celery's own integration suite on the embedded broker, with Redis results and with the file store.

    python tools/celery_suite/run.py [--arms A,B,...] [--parallel] [-- PYTEST_ARGS]

Fetches the sdist of the Celery this interpreter runs (pip download
--no-binary :all: --no-deps celery==X) into .celery-suite/, copies its t/
into a folder of each arm, and runs `pytest t/integration` there against the
installed Celery, with the worker the suite starts itself
(celery.contrib.pytest), a Redis server of the arm's own on loopback where
its results are in Redis, and the plugin arm.py choosing its broker and
result store. The arms:

  embedded-redis     the project's embedded broker, Redis results
  embedded-file      the project's embedded broker, the project's file store
  kombu-redis        Kombu's filesystem transport, Redis results (stock parts)
  kombu-celery-file  Kombu's filesystem transport, Celery's FilesystemBackend

By default the first two. Printed for each arm: passed, failed, skipped,
xfailed and errors, and its minutes; then, for each of the project's arms run
beside its stock arm, the tests that fail on one of them only.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from importlib.metadata import version
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
CACHE = ROOT / ".celery-suite"
sys.path.insert(0, str(HERE.parent))
from peer_suite import sdist, start_redis, stop  # noqa: E402

ARMS = {
    "embedded-redis": ("embedded", "redis"),
    "embedded-file": ("embedded", "file"),
    "kombu-redis": ("kombu", "redis"),
    "kombu-celery-file": ("kombu", "celery-file"),
}
STOCK = {"embedded-redis": "kombu-redis", "embedded-file": "kombu-celery-file"}
OUTCOMES = ("passed", "failed", "skipped", "xfailed", "errors")


def prepare(arm, source, scratch):
    """The arm's folder (the suite's t/ and pyproject.toml), its environment and its Redis server."""
    broker_kind, results_kind = ARMS[arm]
    folder = scratch / arm
    shutil.copytree(source / "t", folder / "t")
    shutil.copy(source / "pyproject.toml", folder)
    # var/ holds what the project's own app would use, should a test reach it;
    # control/, data_in/ and data_out/ are Kombu's default folders, which the
    # suite's own `celery -b filesystem://` subprocesses use.
    for name in ("broker/control", "results", "var/results", "var/broker/control", "control", "data_in",
                 "data_out"):
        (folder / name).mkdir(parents=True)
    broker = folder / "broker"
    # Read by the suite's own celery_config fixture.
    (folder / "integration-tests-config.json").write_text(json.dumps({"broker_transport_options": {
        "data_folder_in": str(broker), "data_folder_out": str(broker), "control_folder": str(broker / "control"),
        "polling_interval": 1.0}}))
    env = dict(os.environ, QUOP_SUITE_BROKER=broker_kind, QUOP_SUITE_RESULTS=results_kind,
               QUOP_VAR_DIR=str(folder / "var"),
               PYTHONPATH=os.pathsep.join([str(folder), str(ROOT), str(HERE)]),
               # The suite runs `celery` itself: this environment's.
               PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]),
               TEST_BROKER="quop://" if broker_kind == "embedded" else "filesystem://")
    redis = None
    if results_kind == "redis":
        redis, port = start_redis(folder)
        env.update(TEST_BACKEND=f"redis://127.0.0.1:{port}/0", REDIS_HOST="127.0.0.1", REDIS_PORT=str(port))
    else:
        env["TEST_BACKEND"] = f"file://{folder / 'results'}"
    return folder, env, redis


def start(arm, source, scratch, pytest_args):
    folder, env, redis = prepare(arm, source, scratch)
    log = open(folder / "pytest.log", "w")
    # celery.contrib.pytest registers the suite's "celery" marker; the Azure
    # backend's tests import the Azure SDK before they can skip without it.
    command = [sys.executable, "-m", "pytest", "t/integration", "-p", "celery.contrib.pytest", "-p", "arm",
               "-p", "no:cacheprovider", "--ignore", "t/integration/test_backend.py",
               "--junitxml", str(folder / "junit.xml"), "-q", "-rfE", *pytest_args]
    process = subprocess.Popen(command, cwd=str(folder), env=env, stdout=log, stderr=subprocess.STDOUT)
    return {"arm": arm, "folder": folder, "process": process, "log": log, "redis": redis,
            "started": time.monotonic()}


def finish(run):
    run["process"].wait()
    run["minutes"] = (time.monotonic() - run["started"]) / 60
    run["log"].close()
    if run["redis"] is not None:
        stop(run["redis"])
    run["outcomes"] = outcomes(run["folder"] / "junit.xml")
    return run


def outcomes(junit):
    """{test id: outcome} from pytest's JUnit XML."""
    found = {}
    if not junit.exists():
        return found
    for case in ET.parse(junit).getroot().iter("testcase"):
        test = f"{case.get('classname')}::{case.get('name')}"
        if case.find("failure") is not None:
            found[test] = "failed"
        elif case.find("error") is not None:
            found[test] = "errors"
        elif (skipped := case.find("skipped")) is not None:
            found[test] = "xfailed" if skipped.get("type") == "pytest.xfail" else "skipped"
        else:
            found[test] = "passed"
    return found


def report(runs):
    print(f"\n{'arm':20s}" + "".join(f"{name:>9s}" for name in OUTCOMES) + "  minutes")
    for run in runs:
        counts = [sum(1 for o in run["outcomes"].values() if o == name) for name in OUTCOMES]
        print(f"{run['arm']:20s}" + "".join(f"{n:9d}" for n in counts) + f"  {run['minutes']:7.1f}"
              + ("" if run["process"].returncode in (0, 1) else f"  (pytest exited {run['process'].returncode})"))
    by_arm = {run["arm"]: run["outcomes"] for run in runs}
    bad = {"failed", "errors"}
    for ours, stock in STOCK.items():
        if ours not in by_arm or stock not in by_arm:
            continue
        print(f"\n{ours} against {stock}:")
        differing = sorted(test for test in set(by_arm[ours]) | set(by_arm[stock])
                           if (by_arm[ours].get(test) in bad) != (by_arm[stock].get(test) in bad))
        for test in differing:
            print(f"  {test}: {by_arm[ours].get(test, 'not run')} on ours, {by_arm[stock].get(test, 'not run')} "
                  "on the stock parts")
        if not differing:
            print("  no test fails on one of them only")
    for run in runs:
        failing = sorted(test for test, outcome in run["outcomes"].items() if outcome in bad)
        print(f"\n{run['arm']}: {len(failing)} failing (log: {run['folder'] / 'pytest.log'})")
        for test in failing:
            print(f"  {test}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--arms", default="embedded-redis,embedded-file",
                        help=f"comma-separated, of {', '.join(ARMS)}")
    parser.add_argument("--parallel", action="store_true", help="run the arms at once")
    parser.add_argument("pytest_args", nargs="*", help="after --, passed to pytest")
    options = parser.parse_args()
    arms = [arm.strip() for arm in options.arms.split(",") if arm.strip()]
    unknown = [arm for arm in arms if arm not in ARMS]
    if unknown:
        parser.error(f"unknown arm(s) {', '.join(unknown)}; choose among {', '.join(ARMS)}")
    source = sdist("celery", version("celery"), CACHE, "t/integration")
    scratch = Path(tempfile.mkdtemp(prefix="celery-suite-", dir=CACHE))
    print(f"Celery {version('celery')}'s t/integration, Kombu {version('kombu')}; arms in {scratch}", flush=True)
    if options.parallel:
        runs = [finish(run) for run in [start(arm, source, scratch, options.pytest_args) for arm in arms]]
    else:
        runs = [finish(start(arm, source, scratch, options.pytest_args)) for arm in arms]
    report(runs)


if __name__ == "__main__":
    main()
