"""The folders of QUOP_VAR_DIR when another user got there first: refused in one line, nothing run.

Another user is `nobody`, in processes of its own (the tests run as root,
so a child can take that user's id); the folders live under a temporary
folder that user can reach.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from project_helpers import ROOT, Worker, client, project_env

NOBODY = 65534


def as_nobody():
    os.setgid(NOBODY)
    os.setgroups([])
    os.setuid(NOBODY)


@pytest.fixture
def reachable():
    """A folder of root's that `nobody` can reach (pytest's own temporary folders are root's alone)."""
    if os.geteuid() != 0:
        pytest.skip("needs root, to act as another user")
    folder = Path(tempfile.mkdtemp(prefix="quop-shared-"))
    folder.chmod(0o755)
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def shared(folder):
    folder.mkdir()
    folder.chmod(0o1777)  # as /tmp
    return folder


def nobody_makes(*folders, mode=0o777):
    for folder in folders:
        subprocess.run(["mkdir", "-m", f"{mode:o}", str(folder)], preexec_fn=as_nobody, check=True)


def nobody_plants_a_message(base, broker, args):
    """A task message as a sender writes it, copied into `broker` by nobody (root's interpreter is not theirs)."""
    scratch = base / "scratch"
    for folder in ("broker/control", "results", "storage"):
        (scratch / folder).mkdir(parents=True)
    client(project_env(scratch), [("delete_path", args)], wait=None)
    [message] = (scratch / "broker").glob("*.msg")
    message.chmod(0o644)
    message.parent.chmod(0o755)
    scratch.chmod(0o755)
    subprocess.run(["cp", str(message), str(broker / message.name)], preexec_fn=as_nobody, check=True)


def a_shared_folder_where_nobody_made_broker_first(base, env):
    var = shared(base / "shared")
    nobody_makes(var / "broker", var / "broker" / "control")
    return var, f"{var} can be written by its group and every user (mode 1777); chmod go-w {var}"


def xdg_state_home_shared_with_a_quop_of_nobodys(base, env):
    # The state folder is the default only outside a checkout: the package alone, as installed.
    site = base / "site"
    shutil.copytree(ROOT / "quop", site / "quop",
                    ignore=shutil.ignore_patterns("*.cpp", "*.hpp", "__pycache__"))
    state = shared(base / "state")
    nobody_makes(state / "quop", mode=0o700)
    del env["QUOP_VAR_DIR"]
    env.update(PYTHONPATH=str(site), XDG_STATE_HOME=str(state))
    var = state / "quop"
    return var, f"{var} belongs to nobody (uid 65534), not to root (uid 0), who runs the worker; remove it"


def a_broker_of_nobodys_in_a_folder_of_roots(base, env):
    var = base / "var"
    (var / "broker").mkdir(parents=True)
    os.chown(var / "broker", NOBODY, NOBODY)
    return var, f"{var}/broker belongs to nobody (uid 65534), not to root"


def a_taken_of_nobodys_in_roots_broker(base, env):
    var = base / "var"
    (var / "broker" / ".taken").mkdir(parents=True)
    os.chown(var / "broker" / ".taken", NOBODY, NOBODY)
    return var, f"{var}/broker/.taken belongs to nobody (uid 65534)"


def results_every_user_may_write(base, env):
    var = base / "var"
    (var / "results").mkdir(parents=True)
    (var / "results").chmod(0o777)
    return var, f"{var}/results can be written by its group and every user (mode 0777); chmod go-w {var}/results"


def owners_a_link(base, env):
    var = base / "var"
    var.mkdir()
    (base / "elsewhere").mkdir()
    (var / "owners").symlink_to(base / "elsewhere")
    return var, f"{var}/owners is a symbolic link; replace it by a folder"


def a_folder_above_of_nobodys(base, env):
    above = base / "theirs"
    above.mkdir()
    os.chown(above, NOBODY, NOBODY)
    var = above / "var"
    return var, f"{above}, above it, belongs to nobody (uid 65534), who could replace it"


CASES = {
    "QUOP_VAR_DIR a shared 1777 folder where nobody made broker/ first": a_shared_folder_where_nobody_made_broker_first,
    "XDG_STATE_HOME shared, with a quop/ of nobody's": xdg_state_home_shared_with_a_quop_of_nobodys,
    "broker/ of nobody's": a_broker_of_nobodys_in_a_folder_of_roots,
    "broker/.taken of nobody's": a_taken_of_nobodys_in_roots_broker,
    "results/ that every user may write": results_every_user_may_write,
    "owners/ a symbolic link": owners_a_link,
    "a folder above QUOP_VAR_DIR of nobody's": a_folder_above_of_nobodys,
}


@pytest.mark.parametrize("case", CASES)
def test_a_worker_refuses_folders_another_user_can_change_and_runs_nothing_planted_there(reachable, case):
    env = project_env(reachable / "unused")
    var, problem = CASES[case](reachable, env)
    if "QUOP_VAR_DIR" in env:
        env["QUOP_VAR_DIR"] = str(var)
    # Root's file, which nobody cannot touch but a task of root's could.
    victim = var / "storage" / "victim.txt"
    if var.is_dir() and os.stat(var).st_uid == 0:
        victim.parent.mkdir(exist_ok=True)
        victim.write_text("root's")
    if (var / "broker" / "control").is_dir():
        nobody_plants_a_message(reachable, var / "broker", ["victim.txt"])

    started = subprocess.run(
        [sys.executable, "-m", "celery", "-A", "quop", "worker", "-Q", "quop", "--pool=solo",
         "--without-mingle", "--without-gossip", "--without-heartbeat"],
        cwd=str(reachable), env=env, capture_output=True, text=True, timeout=60)

    said = started.stdout + started.stderr
    assert started.returncode != 0 and "Traceback" not in said, said
    [line] = [line for line in said.splitlines() if "QUOP_VAR_DIR" in line]
    unset = "is unset, so the folder is" if "QUOP_VAR_DIR" not in env else "names"
    assert line.startswith(f"django.core.exceptions.ImproperlyConfigured: QUOP_VAR_DIR {unset} {var}, but {problem}")
    assert line.endswith("or set QUOP_VAR_DIR to a folder of root's own") or "above it" in line, line
    if victim.parent.is_dir():
        assert victim.read_text() == "root's"


def test_a_storage_root_the_users_group_may_write_to_is_used_as_it_is(tmp_path):
    var = tmp_path / "var"
    (var / "storage").mkdir(parents=True)
    (var / "storage").chmod(0o2770)  # a team's folder
    (var / "storage" / "old.txt").write_text("old")
    env = project_env(var)
    with Worker(env, tmp_path / "worker.log"):
        [outcome] = client(env, [("delete_path", ["old.txt"])])
    assert outcome.get("result") is True, outcome
    assert stat.S_IMODE((var / "storage").stat().st_mode) == 0o2770
