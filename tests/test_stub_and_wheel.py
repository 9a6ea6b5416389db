"""The type stub as mypy sees it, and the wheel installed into a fresh virtual environment."""
import concurrent.futures
import json
import os
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

from conftest import MODULE_SUFFIX, STABLE_ABI
from project_helpers import OWN_SETTINGS, ROOT, build_wheel, output_until, own_project, project_env, snapshot

USER_CODE = textwrap.dedent("""\
    from celery import Celery
    from quop import celery_app
    from quop.celery import app

    def application() -> Celery:
        return app

    reveal_type(app)
    reveal_type(celery_app)
    app.send_task("unzip", args=["photos.zip"]).get(timeout=10)
    wrong: int = app
    app.no_such_method()
    """)

MYPY_SAYS = [
    'use.py:8: note: Revealed type is "celery.app.base.Celery"',
    'use.py:9: note: Revealed type is "celery.app.base.Celery"',
    'use.py:11: error: Incompatible types in assignment (expression has type "Celery", '
    'variable has type "int")  [assignment]',
    'use.py:12: error: "Celery" has no attribute "no_such_method"  [attr-defined]',
]


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    return build_wheel(tmp_path_factory.mktemp("build"))


@pytest.mark.slow
def test_wheels_built_at_once_do_not_share_their_staging_folders(tmp_path):
    folders = [tmp_path / str(n) for n in range(4)]
    with concurrent.futures.ThreadPoolExecutor(len(folders)) as pool:
        wheels = list(pool.map(build_wheel, folders))
    assert len({sorted_names(path) for path in wheels}) == 1


def sorted_names(path):
    return tuple(sorted(zipfile.ZipFile(path).namelist()))


@pytest.fixture(scope="module")
def fresh_python(wheel, tmp_path_factory):
    """A new virtual environment with only the wheel installed; its dependencies are borrowed
    from the project's environment through a .pth file, so nothing is downloaded."""
    venv = tmp_path_factory.mktemp("fresh") / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, timeout=120)
    python = venv / "bin" / "python"
    installed = subprocess.run(
        [sys.executable, "-m", "pip", "--python", str(python), "install", "--no-deps", "--no-index",
         "--quiet", str(wheel)],
        capture_output=True, text=True, timeout=300,
    )
    assert installed.returncode == 0, installed.stderr
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(site, "project-dependencies.pth"), "w") as pth:
        pth.write(sysconfig.get_paths()["purelib"] + "\n")
    return python, site


def run_mypy(folder, env, *options):
    (folder / "use.py").write_text(USER_CODE)
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(folder / "cache"),
         "--python-version", "%d.%d" % sys.version_info[:2], *options, "use.py"],
        cwd=str(folder), env=env, capture_output=True, text=True, timeout=300,
    )
    # Newer celery-types make Celery generic in its task class; mypy then
    # shows the default it takes for a bare `Celery`.
    said = [line.replace("Celery[celery.app.task.Task[Any, Any]]", "Celery")
            .replace("Celery[Task[Any, Any]]", "Celery") for line in completed.stdout.splitlines()]
    return said[:-1], completed.stdout


def test_mypy_sees_app_as_a_celery_application_in_the_source_tree(tmp_path):
    env = {**os.environ, "MYPYPATH": str(ROOT)}
    said, output = run_mypy(tmp_path, env)
    assert said == MYPY_SAYS, output


def test_mypy_sees_the_stub_of_the_installed_wheel(tmp_path, fresh_python):
    python, site = fresh_python
    env = {name: value for name, value in os.environ.items() if name not in ("MYPYPATH", "PYTHONPATH")}
    said, output = run_mypy(tmp_path, env, "--python-executable", str(python))
    assert said == MYPY_SAYS, output


TASKS_CODE = textwrap.dedent("""\
    from quop.files.tasks import delete_path, download, unzip

    download.delay("https://example.org/photos.zip", "in/photos.zip")
    unzip.delay("in/photos.zip", destination="photos")
    reveal_type(download)
    gone: bool = delete_path("in")
    """)


def test_mypy_takes_the_typed_tasks_of_the_installed_wheel(tmp_path, fresh_python):
    python, site = fresh_python
    (tmp_path / "tasks.py").write_text(TASKS_CODE)
    env = {name: value for name, value in os.environ.items() if name not in ("MYPYPATH", "PYTHONPATH")}
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--python-version", "%d.%d" % sys.version_info[:2], "--python-executable", str(python), "tasks.py"],
        cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=300,
    )
    assert completed.stdout.splitlines() == [
        'tasks.py:5: note: Revealed type is "quop.files.taskbase.FileTask"',
        "Success: no issues found in 1 source file",
    ], completed.stdout


def test_the_wheel_holds_the_module_the_stub_and_the_project_but_no_sources(wheel):
    names = zipfile.ZipFile(wheel).namelist()
    assert "quop/celery" + MODULE_SUFFIX in names, names
    assert {"quop/celery.pyi", "quop/py.typed", "quop/__init__.py", "quop/settings.py",
            "quop/files/tasks.py", "quop/files/py.typed"} <= set(names)
    assert not [n for n in names if n.startswith("files/")], names
    assert not [n for n in names if n.endswith((".cpp", ".hpp", ".py~")) or n.startswith("tests/")]


# pip's own choice, for an interpreter this machine cannot run, from a folder
# holding only the built wheel: Requires-Python and the wheel's tags decide.
@pytest.mark.skipif(not STABLE_ABI, reason="only the stable-ABI wheel serves later versions")
@pytest.mark.parametrize("version", ["3.12", "3.14", "3.15"])
def test_pip_takes_the_stable_abi_wheel_for_later_versions(wheel, tmp_path, version):
    chosen = subprocess.run(
        [sys.executable, "-m", "pip", "download", "--no-deps", "--only-binary", ":all:",
         "--implementation", "cp", "--python-version", version, "--no-index",
         "--find-links", str(wheel.parent), "--dest", str(tmp_path), "quop"],
        capture_output=True, text=True, timeout=120)
    assert chosen.returncode == 0, chosen.stderr
    assert [path.name for path in tmp_path.iterdir()] == [wheel.name]


def test_import_quop_celery_works_from_the_installed_wheel(tmp_path, fresh_python):
    python, site = fresh_python
    env = project_env(tmp_path / "var")
    del env["PYTHONPATH"]
    completed = subprocess.run([str(python), "-c", textwrap.dedent("""\
        import json
        import django
        import quop.celery
        from celery import Celery
        django.setup()
        quop.celery.app.loader.import_default_modules()
        print(json.dumps({
            "file": quop.celery.__file__,
            "is_celery": isinstance(quop.celery.app, Celery),
            "tasks": sorted(name for name in quop.celery.app.tasks if not name.startswith("celery.")),
        }))
        """)], cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    seen = json.loads(completed.stdout)
    assert seen["file"].startswith(site)
    assert seen["is_celery"] is True
    assert seen["tasks"] == ["delete_path", "download", "unzip"]


def test_an_installed_worker_without_quop_var_dir_keeps_its_folders_in_the_users_state_folder(
        tmp_path, fresh_python):
    python, site = fresh_python
    home, start_in = tmp_path / "home", tmp_path / "elsewhere"
    start_in.mkdir()
    env = project_env(tmp_path / "unused", HOME=home)
    for name in ("PYTHONPATH", "QUOP_VAR_DIR", "XDG_STATE_HOME"):
        env.pop(name, None)
    before = snapshot(site)
    said = output_until(
        [str(python), "-m", "celery", "-A", "quop", "worker", "--pool=solo", "--loglevel=INFO",
         "--without-mingle", "--without-gossip", "--without-heartbeat"],
        " ready.", 120, cwd=str(start_in), env=env)
    assert said.endswith(" ready.\n"), said
    assert snapshot(site) == before
    state = home / ".local" / "state" / "quop"
    assert {"broker", "results", "storage"} <= {path.name for path in state.iterdir()}
    assert not list(start_in.iterdir())


@pytest.mark.parametrize("with_the_defaults", [True, False])
def test_the_installed_wheel_serves_another_django_project_whose_settings_import_the_defaults(
        tmp_path, fresh_python, with_the_defaults):
    python, site = fresh_python
    settings = OWN_SETTINGS if with_the_defaults else OWN_SETTINGS.replace("from quop.defaults import *\n", "")
    env = project_env(tmp_path / "var", **own_project(tmp_path, settings))
    del env["PYTHONPATH"]
    completed = subprocess.run([str(python), "-c", textwrap.dedent("""\
        import django
        from quop.celery import app
        django.setup()
        app.loader.import_default_modules()
        print(app.conf.broker_url, app.conf.task_default_queue, sorted(set(app.tasks) & {"unzip", "download"}))
        """)], cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=120)
    if with_the_defaults:
        assert completed.stdout == "filesystem://localhost quop ['download', 'unzip']\n", completed.stderr
    else:
        assert completed.returncode == 1 and completed.stderr.startswith(
            "django.core.exceptions.ImproperlyConfigured: QUOP_STORAGE_ROOT is not set in mysite.settings"), \
            completed.stderr
