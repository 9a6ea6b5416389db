"""A real worker on the embedded filesystem broker, in a temporary folder.

One worker for the module, started as plainly as the README starts it
(`celery -A quop worker`, no -Q: the project's default queue is its own);
the tasks are sent by name from other processes, through the command line
and from Python, as the README shows.
"""
import subprocess
import sys

import pytest

from project_helpers import (
    ROOT,
    LocalHTTPServer,
    Worker,
    assert_progress_of_a_slow_download,
    celery,
    client,
    output_until,
    project_env,
    run_the_three_tasks,
)


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    var = tmp_path_factory.mktemp("var")
    env = project_env(var)
    with LocalHTTPServer() as http, Worker(env, var.parent / "worker.log", queues=()) as worker:
        yield env, var, http, worker


def test_the_broker_and_results_live_in_the_var_folder(project):
    env, var, http, worker = project
    assert sorted(p.name for p in var.iterdir()) == ["broker", "owners", "results", "storage"]
    assert (var / "broker" / "control").is_dir()


def test_inspect_registered_lists_the_three_tasks(project):
    env, var, http, worker = project
    inspected = celery(env, "inspect", "registered", "--timeout", "5")
    assert inspected.returncode == 0, inspected.stdout + inspected.stderr
    assert "quop-test@" in inspected.stdout
    for name in ("delete_path", "download", "unzip"):
        assert f"* {name}\n" in inspected.stdout


def test_each_task_sent_by_name_runs_and_its_result_comes_back(project):
    env, var, http, worker = project
    run_the_three_tasks(env, http, var / "storage")


def test_a_refused_task_raises_a_readable_error_from_result_get(project):
    env, var, http, worker = project
    outcomes = client(env, [
        ("unzip", ["../../etc/passwd"]),
        ("download", ["file:///etc/passwd", "passwd"]),
    ])

    assert [(o.get("error"), o.get("message")) for o in outcomes] == [
        ("PathRefused", "the archive '../../etc/passwd' leads outside the storage root"),
        ("DownloadRefused", "the URL 'file:///etc/passwd' is not http or https; only those are downloaded"),
    ]
    assert "raised expected: PathRefused" in worker.log_text()


@pytest.fixture
def read_only_folder(project):
    """A folder of the worker's storage root on a read-only tmpfs holding one file (mounting needs root)."""
    env, var, http, worker = project
    folder = var / "storage" / "frozen"
    folder.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode:
        folder.rmdir()
        pytest.skip(f"a read-only folder needs a tmpfs mount: {mounted.stderr.strip()}")
    try:
        (folder / "kept.txt").write_text("kept")
        subprocess.run(["mount", "-o", "remount,ro", str(folder)], check=True)
        yield folder
    finally:
        subprocess.run(["umount", "--lazy", str(folder)], check=True)
        folder.rmdir()


def test_a_read_only_storage_root_is_said_in_one_line_and_logged_as_expected(project, read_only_folder):
    env, var, http, worker = project
    [outcome] = client(env, [("delete_path", ["frozen/kept.txt"])])

    assert (outcome.get("error"), outcome.get("message")) == (
        "StorageUnwritable", "the storage root (QUOP_STORAGE_ROOT) is on a read-only filesystem while deleting "
        "'frozen/kept.txt'; mount it writable, or set QUOP_STORAGE_ROOT to a writable folder")
    assert "raised expected: StorageUnwritable" in worker.log_text()
    assert (read_only_folder / "kept.txt").read_text() == "kept"


def test_a_download_shows_no_credentials_and_reaches_no_private_address(project):
    env, var, http, worker = project
    outcomes = client(env, [
        ("download", ["http://user:hunter2@127.0.0.1:9/x", "x.bin"]),
        ("download", ["http://10.255.255.1/x", "x.bin"]),
    ])

    assert [(o.get("error"), o.get("message")) for o in outcomes] == [
        ("DownloadRefused", "the URL 'http://***@127.0.0.1:9/x' carries a user name or password; "
                            "downloads send no credentials, so remove them from the URL"),
        ("DownloadRefused", "http://10.255.255.1/x leads to 10.255.255.1 (private), not a public address; "
                            "downloads from such addresses are refused unless QUOP_DOWNLOAD_ALLOWED_NETWORKS "
                            "includes their network"),
    ]
    stored = "".join(path.read_text(errors="replace") for path in (var / "results").iterdir())
    assert "hunter2" not in worker.log_text() + stored
    assert "***@127.0.0.1" in worker.log_text()


def test_the_command_line_sends_a_task_and_reads_its_result(project):
    env, var, http, worker = project
    sent = celery(env, "call", "delete_path", "--args", '["not-there"]')
    assert sent.returncode == 0, sent.stderr
    task_id = sent.stdout.strip()

    read = celery(env, "result", task_id)
    assert read.returncode == 0, read.stderr
    assert read.stdout.strip() == "False"


def test_a_task_name_the_worker_does_not_know_fails_with_not_registered(project):
    env, var, http, worker = project
    sent = celery(env, "call", "nosuch")
    assert sent.returncode == 0, sent.stderr
    task_id = sent.stdout.strip()

    read = celery(env, "result", task_id)
    assert read.returncode == 1
    assert "NotRegistered" in read.stdout + read.stderr and "nosuch" in read.stdout + read.stderr
    assert "Received unregistered task of type 'nosuch'." in worker.log_text()


@pytest.mark.parametrize("arguments, said, stored_traceback", [
    (["unzip", "--args", '["missing.zip"]'], "FileNotFoundError: there is no archive 'missing.zip' in the storage root",
     True),
    # The command line imports no task module: Celery stands in for the task's error class.
    (["unzip", "--args", '["../x.zip"]'],
     "celery.exceptions.PathRefused: the archive '../x.zip' leads outside the storage root", True),
    (["nosuch"], "celery.exceptions.NotRegistered: 'nosuch'", False),
], ids=["missing", "refused", "unknown task"])
def test_celery_result_of_a_failed_task_prints_its_error_in_one_line(project, arguments, said, stored_traceback):
    env, var, http, worker = project
    sent = celery(env, "call", *arguments)
    read = celery(env, "result", sent.stdout.strip())
    assert (read.returncode, read.stdout, read.stderr) == (1, "", said + "\n")
    # The task's own traceback, where one is wanted and the worker stored one.
    shown = celery(env, "result", "--traceback", sent.stdout.strip())
    assert shown.stdout.rstrip().endswith(said.split(": ", 1)[1]) == stored_traceback, shown.stdout


def test_celery_result_says_so_when_no_worker_listens_where_it_waits(project, tmp_path):
    # As a second shell without the worker's variables: another QUOP_VAR_DIR, and no worker there.
    env, var, http, worker = project
    sent = celery(env, "call", "delete_path", "--args", '["not-there"]')
    elsewhere = project_env(tmp_path / "var")
    # Its folders are a worker's to make: one ran there before.
    with Worker(elsewhere, tmp_path / "worker.log"):
        pass
    said = output_until([sys.executable, "-m", "celery", "-A", "quop", "result", sent.stdout.strip()],
                        "still waiting", 10, cwd=str(ROOT), env=elsewhere)
    assert said == (f"task {sent.stdout.strip()} is still pending, and no worker answers on the broker "
                    f"filesystem://localhost with the results in file://{tmp_path}/var/results: start one, or "
                    "give this process the CELERY_BROKER_URL and CELERY_RESULT_BACKEND of the worker that runs "
                    "it; still waiting\n")


def test_a_long_download_shows_its_progress_in_its_state(project):
    env, var, http, worker = project
    assert_progress_of_a_slow_download(env, http, var / "storage")
