"""Workers installed as a user installs them: the runtime packages alone, no test tools.

The test environment holds pytest, setuptools and mypy, which bring packages
(`packaging` among them) that a user's environment lacks; a transport that
imports one of them works in the tests and dies in the user's worker. So
each environment here is made afresh, once per test file: one from
requirements.txt (what `make worker` installs), one from the built wheel
with its redis extra (what `pip install "quop[redis]"` installs). A worker of
each serves each broker, and a sender of the same environment gets a result.

A worker on each broker runs on 3.8 and 3.13 alone, the oldest and the
newest pins (3.10 to 3.12 share 3.13's): the servers and the six workers
cost some 40 seconds a version, and what can break here comes with a range's
packages. Every version checks the lighter half, the same two environments
importing what each broker and result store needs.
"""
import re
import subprocess
import sys
import textwrap

import pytest

from project_helpers import (
    OWN_SETTINGS, ROOT, Worker, build_wheel, client, member, own_project, project_env, runtime_venv,
    write_zip,
)
from conftest import run_python
from test_start_up import said_besides_running_as_root
from test_worker_rabbitmq import rabbitmq  # noqa: F401 (a fixture)
from test_worker_redis import redis_url  # noqa: F401 (a fixture)

pytestmark = pytest.mark.slow


@pytest.fixture(scope="module")
def from_requirements(tmp_path_factory):
    return runtime_venv(tmp_path_factory.mktemp("requirements") / "venv", "-r", str(ROOT / "requirements.txt"))


@pytest.fixture(scope="module")
def from_the_wheel(tmp_path_factory):
    wheel = build_wheel(tmp_path_factory.mktemp("wheel"))
    return runtime_venv(tmp_path_factory.mktemp("installed") / "venv", f"{wheel}[redis]")


def installed_env(request, install, tmp_path, **settings):
    """(interpreter, folder to run in, environment) of a process of `install`."""
    env = project_env(tmp_path / "var", **settings)
    if install == "requirements":
        return request.getfixturevalue("from_requirements"), ROOT, env
    # The installed package, and no checkout on the path or in the current folder.
    del env["PYTHONPATH"]
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    return request.getfixturevalue("from_the_wheel"), elsewhere, env


def broker_settings(request, broker, install):
    """The environment that chooses `broker`, apart for each installation."""
    if broker == "redis":
        base = request.getfixturevalue("redis_url")
        number = 2 if install == "requirements" else 4
        return {"CELERY_BROKER_URL": f"{base}/{number}", "CELERY_RESULT_BACKEND": f"{base}/{number + 1}"}
    if broker == "rabbitmq":
        return {"CELERY_BROKER_URL": request.getfixturevalue("rabbitmq").add_vhost(f"runtime-{install}")}
    return {}


SERVERS = pytest.mark.servers
OLDEST_AND_NEWEST = pytest.mark.skipif(
    sys.version_info[:2] not in ((3, 8), (3, 13)),
    reason="run on 3.8 and 3.13, the oldest and the newest pins; test_every_broker_imports_from_the_runtime_"
           "packages_alone covers this version")

# Each transport the settings may choose, and the result stores a user may name.
IMPORTS = textwrap.dedent("""\
    import django
    import quop.celery  # noqa: F401 (names the settings)
    from celery.app.backends import by_url
    from kombu.transport import resolve_transport

    django.setup()
    for transport in ("quop.broker:Transport", "redis", "rediss", "sentinel", "amqp", "amqps"):
        resolve_transport(transport)
    for backend in ("redis://", "rediss://", "rpc://"):
        by_url(backend)
    print("imported")
    """)


# What each interpreter version can change, as the module's tests: on every version.
@pytest.mark.module
@pytest.mark.parametrize("install", ["requirements", "wheel"])
def test_every_broker_imports_from_the_runtime_packages_alone(request, tmp_path, install):
    python, cwd, env = installed_env(request, install, tmp_path)
    completed = subprocess.run([str(python), "-c", IMPORTS], cwd=str(cwd), env=env,
                               capture_output=True, text=True, timeout=120)
    assert completed.stdout == "imported\n", completed.stderr


@OLDEST_AND_NEWEST
@pytest.mark.parametrize("install", ["requirements", "wheel"])
@pytest.mark.parametrize("broker", ["embedded", pytest.param("redis", marks=SERVERS),
                                    pytest.param("rabbitmq", marks=SERVERS)])
def test_a_worker_of_the_runtime_packages_alone_serves_each_broker(request, tmp_path, install, broker):
    python, cwd, env = installed_env(request, install, tmp_path, **broker_settings(request, broker, install))
    with Worker(env, tmp_path / "worker.log", pool="prefork", python=python, cwd=cwd) as worker:
        [outcome] = client(env, [("delete_path", ["nothing-here"])], python=python, cwd=cwd)
        assert outcome.get("result") is False, (outcome, worker.log_text())


# Another Django project with the wheel installed: its settings module, its folder, no checkout.

def project_of_its_own(request, tmp_path, settings=OWN_SETTINGS):
    """(interpreter, the project's folder, environment) for processes of `mysite` run in its folder."""
    python, folder, env = installed_env(request, "wheel", tmp_path)
    env.update(own_project(folder, settings))
    return python, folder, env


CONFIGURATION = """\
import json
from quop.celery import app
print(json.dumps([app.conf.broker_url, app.conf.task_default_queue, app.conf.task_acks_late, str(app.timezone)]))
"""


def test_another_django_project_runs_the_tasks_with_the_projects_settings_from_one_line(request, tmp_path):
    python, folder, env = project_of_its_own(request, tmp_path)
    said = subprocess.run([str(python), "-c", CONFIGURATION], cwd=str(folder), env=env,
                          capture_output=True, text=True, timeout=120)
    # The project's broker, queue and late acknowledgement; the time zone is mysite's own.
    assert said.stdout.splitlines() == ['["filesystem://localhost", "quop", true, "Europe/Paris"]'], said.stderr

    storage = tmp_path / "var" / "storage"
    with Worker(env, tmp_path / "worker.log", queues=(), python=python, cwd=folder) as worker:
        write_zip(storage / "in" / "pack.zip", [member("a.txt", b"alpha")])
        [unpacked] = client(env, [("unzip", ["in/pack.zip"])], python=python, cwd=folder)
        [deleted] = client(env, [("delete_path", ["in"])], python=python, cwd=folder)
    assert unpacked.get("result") == ["in/pack/a.txt"], (unpacked, worker.log_text())
    assert deleted.get("result") is True and not (storage / "in").exists(), deleted


WITHOUT_THE_DEFAULTS = OWN_SETTINGS.replace("from quop.defaults import *\n", "")
MISSING = ("django.core.exceptions.ImproperlyConfigured: QUOP_STORAGE_ROOT is not set in mysite.settings (nor ",
           " more of quop's settings); add `from quop.defaults import *` to it (see docs/configuration.md, "
           "\"In another Django project\")")
WITHOUT_THE_APP = ("django.core.exceptions.ImproperlyConfigured: INSTALLED_APPS of mysite.settings lacks "
                   "'quop.files', the app of the tasks; add it")
PROCESSES = {
    "worker": ["-m", "celery", "-A", "quop", "worker", "--pool=solo"],
    "sender": ["-c", "from quop.celery import app; app.send_task('delete_path', args=['x'])"],
    "celery call": ["-m", "celery", "-A", "quop", "call", "delete_path", "--args=[\"x\"]"],
    # Its web server or manage.py, as they start.
    "django": ["-c", "import django; django.setup()"],
}


@pytest.mark.parametrize("settings, process, said", [
    (WITHOUT_THE_DEFAULTS, "worker", MISSING),
    (WITHOUT_THE_DEFAULTS, "sender", MISSING),
    (WITHOUT_THE_DEFAULTS, "django", MISSING),
    # Nothing of quop's nor of Celery's: the application would be left on Celery's defaults.
    ('SECRET_KEY = "only-for-tests"\n', "celery call", MISSING),
    (OWN_SETTINGS.replace(', "quop.files"', ""), "worker", (WITHOUT_THE_APP, "")),
    (OWN_SETTINGS.replace(', "quop.files"', ""), "sender", (WITHOUT_THE_APP, "")),
], ids=["no defaults-worker", "no defaults-sender", "no defaults-django", "nothing-celery call",
        "no app-worker", "no app-sender"])
def test_another_django_project_without_the_projects_settings_stops_in_one_line(
        request, tmp_path, settings, process, said):
    python, folder, env = project_of_its_own(request, tmp_path, settings)
    completed = subprocess.run([str(python), *PROCESSES[process]], cwd=str(folder), env=env,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 1
    [line] = said_besides_running_as_root(completed.stderr) or [""]
    start, end = said
    assert line.startswith(start) and line.endswith(end), completed.stderr
    assert not (tmp_path / "var").exists()


def test_the_defaults_give_every_setting_the_project_reads(tmp_path):
    # What quop/ reads from Django's settings, but Django's own.
    read = set()
    for source in (ROOT / "quop").rglob("*.py"):
        text = source.read_text()
        read |= set(re.findall(r"\bsettings\.([A-Z][A-Z0-9_]+)", text))
        read |= set(re.findall(r"getattr\(settings, \"([A-Z][A-Z0-9_]+)\"", text))
    given = run_python("import quop.defaults; report(quop.defaults.__all__)", fixture=None,
                       env=project_env(tmp_path / "var")).result
    django_own = {"INSTALLED_APPS", "SETTINGS_MODULE", "TIME_ZONE", "DEBUG", "SECRET_KEY", "ALLOWED_HOSTS"}
    assert read - django_own <= set(given)
