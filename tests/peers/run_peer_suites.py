"""Kombu's Redis integration tests on both transports, then Celery's Redis rows on each.

From the pinned releases' own sdists (pip download, kept in .peers/), against
redis-servers on loopback on free ports that this script starts and stops.
Usage: run_peer_suites.py [--markdown FILE] [kombu|celery]... (both by
default). Kombu's tests run in one pytest run, each test once on each
transport, each transport on a Redis server of its own; printed then: each
test's outcome on both, and the tests that pass on Kombu's transport and not
on the project's (--markdown writes that as a page too). The tests of
kombu_replaced.REPLACED check, on the project's transport, a behaviour it
replaced on purpose: they are expected to fail there, and docs/brokers.md
says which protects what and where the project's own tests show it holds.
Exits non-zero when a Kombu test passes on Kombu's transport and not on the
project's (a replaced one that comes to pass included), or a Celery row fails.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from importlib.metadata import version
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
PEERS = ROOT / ".peers"
HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(ROOT / "tools")]
from kombu_replaced import replaced  # noqa: E402
from peer_suite import sdist, start_redis, stop  # noqa: E402

# Kombu 5.5 has the first only.
KOMBU_TESTS = ["t/integration/test_redis.py", "t/integration/test_redis_brpop_qos.py"]
TRANSPORTS = ("kombu", "quop")


# Celery's integration tests that reach the Redis transport's give-back and control paths.
CELERY_TESTS = [
    "t/integration/test_inspect.py::test_Inspect::test_ping",
    "t/integration/test_inspect.py::test_Inspect::test_query_task",
    "t/integration/test_inspect.py::test_Inspect::test_scheduled",
    "t/integration/test_tasks.py::test_tasks::test_reject_with_requeue_redelivers_and_succeeds",
    "t/integration/test_tasks.py::test_tasks::test_revoke_by_stamped_headers_no_match",
]


def peer_sdist(name):
    """The unpacked sdist of the installed release of `name`."""
    return sdist(name, version(name), PEERS, "t/integration")


def celery_test_packages():
    """A folder with what Celery's integration tests import beyond the project's packages (pydantic)."""
    folder = PEERS / f"site-{sys.version_info[0]}.{sys.version_info[1]}"
    if not (folder / "pydantic").is_dir():
        # The pins of make celery-suite's environment, each with its interpreters.
        pins = [line for line in (ROOT / "requirements-celery-suite.txt").read_text().splitlines()
                if line.startswith("pydantic==")]
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--target", str(folder), *pins],
                       check=True)
    return folder


def present(folder, tests):
    """The tests that this release's suite has (Celery 5.5's lacks the reject-with-requeue test)."""
    return [test for test in tests
            if f"def {test.rpartition('::')[2]}(" in (folder / test.partition("::")[0]).read_text()]


def pytest(folder, tests, env, *options):
    # Not -q: CI's summary reads pytest's closing line, framed by "=".
    command = [sys.executable, "-m", "pytest", "-p", "redis_transport_choice", "-p", "no:cacheprovider",
               "-o", "python_classes=test_*", "-rf", *options, *tests]
    print("+", " ".join(command), flush=True)
    return subprocess.run(command, cwd=str(folder), env=env).returncode


def kombu_suite(scratch, env):
    """{test id: {transport: {"outcome", "message", "used"}}} of Kombu's tests in one run."""
    folder = peer_sdist("kombu")
    outcomes = Path(scratch) / "kombu-outcomes.json"
    servers = {}
    try:
        for name in TRANSPORTS:
            (Path(scratch) / name).mkdir()
            servers[name] = start_redis(Path(scratch) / name)
        ports = ",".join(f"{name}={port}" for name, (_, port) in servers.items())
        pytest(folder, [test for test in KOMBU_TESTS if (folder / test).exists()],
               dict(env, QUOP_PEERS_REDIS_PORTS=ports, QUOP_PEERS_OUTCOMES=str(outcomes)), "--redis-transport=both")
    finally:
        for server, _ in servers.values():
            stop(server)
    if not outcomes.exists():
        raise SystemExit("Kombu's tests wrote no outcomes")
    return json.loads(outcomes.read_text())


def ours_only_failures(results):
    """{test id: first line} of the tests that pass on Kombu's transport and not on the project's."""
    return {test: arms["quop"]["message"] or arms["quop"]["outcome"] for test, arms in sorted(results.items())
            if arms.get("kombu", {}).get("outcome") == "passed"
            and arms.get("quop", {}).get("outcome") not in ("passed", "xfailed")}


def kombu_page(results):
    """The outcomes as Markdown: the counts, what fails on the project's only, then every test."""
    def counts(name):
        found = {}
        for arms in results.values():
            outcome = arms.get(name, {}).get("outcome", "not run")
            found[outcome] = found.get(outcome, 0) + 1
        return ", ".join(f"{n} {outcome}" for outcome, n in sorted(found.items()))

    failing = ours_only_failures(results)
    lines = [f"# Kombu {version('kombu')}'s Redis integration tests on Kombu's transport and the project's", "",
             f"Python {sys.version.split()[0]}, each test once on each transport.", "",
             f"- Kombu's transport: {counts('kombu')}", f"- project's transport: {counts('quop')}", "",
             f"## Pass on Kombu's transport, not on the project's: {len(failing)}", ""]
    lines += [f"- `{test.split('::', 1)[1]}`: {message}" for test, message in failing.items()]
    lines += ["", "## Every test", "", "| Kombu test | Kombu's transport | project's transport |", "|---|---|---|"]
    for test, arms in sorted(results.items()):
        ours = arms.get("quop", {})
        note = " (replaced on purpose)" if replaced(test) else ""
        note += "" if ours.get("used", True) else " (Kombu's parts only)"
        lines.append(f"| `{test.split('::', 1)[1]}` | {arms.get('kombu', {}).get('outcome', 'not run')} | "
                     f"{ours.get('outcome', 'not run')}{note} |")
    return "\n".join(lines) + "\n"


def main(which, markdown=None):
    if shutil.which("redis-server") is None:
        raise SystemExit("redis-server is missing (apt-get install redis-server)")
    failed = 0
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), str(ROOT)]), REDIS_HOST="127.0.0.1",
                   QUOP_VAR_DIR=str(Path(scratch) / "var"))
        if "kombu" in which:
            results = kombu_suite(scratch, env)
            page = kombu_page(results)
            print(page, flush=True)
            if markdown:
                Path(markdown).write_text(page)
            failed |= bool(ours_only_failures(results))
        if "celery" in which:
            server, port = start_redis(Path(scratch))
            try:
                url = f"redis://127.0.0.1:{port}"
                celery_env = dict(env, TEST_BROKER=f"{url}/0", TEST_BACKEND=f"{url}/1", REDIS_6379_TCP=str(port),
                                  PYTHONPATH=os.pathsep.join([env["PYTHONPATH"], str(celery_test_packages())]))
                for name in TRANSPORTS:
                    folder = peer_sdist("celery")
                    failed |= pytest(folder, present(folder, CELERY_TESTS), celery_env, "-p", "celery.contrib.pytest",
                                     f"--redis-transport={name}")
            finally:
                stop(server)
    return failed


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markdown", help="write Kombu's outcomes as a Markdown page to this file")
    parser.add_argument("suites", nargs="*", help="kombu, celery (both by default)")
    options = parser.parse_args()
    if set(options.suites) - {"kombu", "celery"}:
        parser.error(f"unknown suite(s) {' '.join(sorted(set(options.suites) - {'kombu', 'celery'}))}; "
                     "choose kombu, celery or both")
    sys.exit(main(options.suites or ["kombu", "celery"], options.markdown))
