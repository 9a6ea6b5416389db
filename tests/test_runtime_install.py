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
import subprocess
import sys
import textwrap

import pytest

from project_helpers import ROOT, Worker, build_wheel, client, project_env, runtime_venv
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
