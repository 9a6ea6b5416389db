"""The Django settings as the application sees them, each read in a fresh interpreter."""
import json
import os
import subprocess
import sys

import pytest

from project_helpers import ROOT, project_env

READ_CONFIGURATION = r"""
import json
from quop.celery import app
from django.conf import settings
conf = app.conf
print(json.dumps({
    "broker_url": conf.broker_url,
    "broker_transport_options": conf.broker_transport_options,
    "transport": "{0.__module__}:{0.__name__}".format(type(app.connection_for_write().transport)),
    "result_backend": conf.result_backend,
    "task_serializer": conf.task_serializer,
    "result_serializer": conf.result_serializer,
    "accept_content": list(conf.accept_content),
    "result_accept_content": list(conf.result_accept_content or []),
    "task_acks_late": conf.task_acks_late,
    "task_reject_on_worker_lost": conf.task_reject_on_worker_lost,
    "prefetch_multiplier": conf.worker_prefetch_multiplier,
    "default_queue": conf.task_default_queue,
    "events": [conf.worker_send_task_events, conf.task_send_sent_event],
    "task limits": [conf.task_soft_time_limit, conf.task_time_limit, settings.QUOP_TASK_MAX_STARTS],
    "secret_key": settings.SECRET_KEY,
    "storage_root": str(settings.QUOP_STORAGE_ROOT),
    "limits": [settings.QUOP_UNZIP_MAX_BYTES, settings.QUOP_UNZIP_MAX_MEMBERS,
               settings.QUOP_DOWNLOAD_MAX_BYTES, settings.QUOP_DOWNLOAD_TIMEOUT],
    "downloads": [settings.QUOP_DOWNLOAD_DEADLINE, [str(n) for n in settings.QUOP_DOWNLOAD_ALLOWED_NETWORKS]],
}))
"""


def read_configuration(env, cwd=ROOT):
    completed = subprocess.run([sys.executable, "-c", READ_CONFIGURATION], cwd=str(cwd), env=env,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    return json.loads(completed.stdout)


def test_defaults_are_the_embedded_broker_and_result_folders_with_json_and_early_acks(tmp_path):
    var = tmp_path / "var"
    env = project_env(var)
    del env["QUOP_DOWNLOAD_ALLOWED_NETWORKS"]
    conf = read_configuration(env)

    assert conf["broker_url"] == "filesystem://"
    assert conf["transport"] == "quop.broker:Transport"
    assert conf["broker_transport_options"] == {
        "data_folder_in": str(var / "broker"),
        "data_folder_out": str(var / "broker"),
        "control_folder": str(var / "broker" / "control"),
        "polling_interval": 0.02,
    }
    assert conf["result_backend"] == f"file://{var / 'results'}"
    for folder in ("broker/control", "results", "storage"):
        assert (var / folder).is_dir()
    assert conf["storage_root"] == str(var / "storage")
    assert [conf["task_serializer"], conf["result_serializer"]] == ["json", "json"]
    assert conf["accept_content"] == conf["result_accept_content"] == ["json"]
    # The embedded broker deletes a message on fetch: nothing to acknowledge late,
    # and a worker holds enough messages that it never waits for acknowledgements.
    assert [conf["task_acks_late"], conf["prefetch_multiplier"]] == [False, 64]
    assert conf["default_queue"] == "quop"
    assert conf["events"] == [True, True]
    assert conf["limits"] == [1 << 30, 10_000, 1 << 30, 30.0]
    # Downloads reach public addresses only, unless a network is allowed.
    assert conf["downloads"] == [900.0, []]
    assert conf["task limits"] == [1800.0, 1860.0, 3]


def test_without_quop_var_dir_everything_lives_in_var_of_the_project_folder(tmp_path):
    env = project_env(tmp_path / "unused")
    del env["QUOP_VAR_DIR"]
    conf = read_configuration(env, cwd=tmp_path)

    assert conf["broker_transport_options"]["data_folder_in"] == str(ROOT / "var" / "broker")
    assert conf["result_backend"] == f"file://{ROOT / 'var' / 'results'}"
    assert conf["storage_root"] == str(ROOT / "var" / "storage")


def test_the_environment_switches_broker_and_results_and_nothing_of_var_is_made(tmp_path):
    var = tmp_path / "var"
    conf = read_configuration(project_env(
        var, CELERY_BROKER_URL="redis://127.0.0.1:9/0", CELERY_RESULT_BACKEND="redis://127.0.0.1:9/1"))

    assert conf["broker_url"] == "redis://127.0.0.1:9/0"
    assert conf["result_backend"] == "redis://127.0.0.1:9/1"
    assert not conf["broker_transport_options"]
    assert conf["transport"] == "kombu.transport.redis:Transport"
    # A broker that redelivers gets the task back when its worker dies.
    assert conf["task_acks_late"] is conf["task_reject_on_worker_lost"] is True
    assert conf["prefetch_multiplier"] == 1
    assert conf["events"] == [True, True]
    assert sorted(p.name for p in var.iterdir()) == ["storage"]


@pytest.mark.parametrize("value, expected", [("0.005", 0.005), ("2", 2.0), (None, 0.02)])
def test_the_embedded_broker_polls_as_often_as_the_environment_says(tmp_path, value, expected):
    overrides = {} if value is None else {"QUOP_BROKER_POLLING_INTERVAL": value}
    conf = read_configuration(project_env(tmp_path / "var", **overrides))
    assert conf["broker_transport_options"]["polling_interval"] == expected


def test_the_storage_root_and_the_limits_come_from_the_environment(tmp_path):
    relative = os.path.relpath(tmp_path / "files", ROOT)
    conf = read_configuration(project_env(
        tmp_path / "var", QUOP_STORAGE_ROOT=relative, QUOP_UNZIP_MAX_BYTES="1000",
        QUOP_UNZIP_MAX_MEMBERS="7", QUOP_DOWNLOAD_MAX_BYTES="2000", QUOP_DOWNLOAD_TIMEOUT="2.5",
        QUOP_DOWNLOAD_DEADLINE="60", QUOP_DOWNLOAD_ALLOWED_NETWORKS=" 10.0.0.0/8, ::1/128,",
        QUOP_TASK_EVENTS="off", QUOP_TASK_SOFT_TIME_LIMIT="90", QUOP_TASK_MAX_STARTS="5"), cwd=tmp_path)

    # A relative root is taken from the project folder, wherever the process runs.
    assert conf["storage_root"] == str(tmp_path / "files")
    assert (tmp_path / "files").is_dir()
    assert conf["limits"] == [1000, 7, 2000, 2.5]
    assert conf["downloads"] == [60.0, ["10.0.0.0/8", "::1/128"]]
    assert conf["events"] == [False, False]
    # The hard limit follows the soft one unless it is given.
    assert conf["task limits"] == [90.0, 150.0, 5]


def test_the_secret_key_is_generated_per_process_unless_given(tmp_path):
    env = project_env(tmp_path / "var")
    first, second = read_configuration(env)["secret_key"], read_configuration(env)["secret_key"]
    assert first != second and len(first) >= 50

    assert read_configuration({**env, "DJANGO_SECRET_KEY": "from-the-environment"})["secret_key"] \
        == "from-the-environment"


@pytest.mark.parametrize("name, value, wanted", [
    ("QUOP_UNZIP_MAX_BYTES", "lots", "a whole number greater than 0"),
    ("QUOP_UNZIP_MAX_MEMBERS", "-3", "a whole number greater than 0"),
    ("QUOP_DOWNLOAD_MAX_BYTES", "1.5", "a whole number greater than 0"),
    ("QUOP_DOWNLOAD_TIMEOUT", "0", "a number greater than 0 and at most 3600"),
    ("QUOP_DOWNLOAD_TIMEOUT", "nan", "a number greater than 0 and at most 3600"),
    # Past the socket's range these would overflow at the first download.
    ("QUOP_DOWNLOAD_TIMEOUT", "inf", "a number greater than 0 and at most 3600"),
    ("QUOP_DOWNLOAD_TIMEOUT", "1e12", "a number greater than 0 and at most 3600"),
    ("QUOP_DOWNLOAD_DEADLINE", "soon", "a number greater than 0 and at most 86400"),
    ("QUOP_DOWNLOAD_DEADLINE", "inf", "a number greater than 0 and at most 86400"),
    ("QUOP_BROKER_POLLING_INTERVAL", "0", "a number greater than 0 and at most 10"),
    ("QUOP_BROKER_POLLING_INTERVAL", "60", "a number greater than 0 and at most 10"),
    ("QUOP_DOWNLOAD_ALLOWED_NETWORKS", "10.0.0.1/8", "networks in CIDR form"),
    ("QUOP_DOWNLOAD_ALLOWED_NETWORKS", "localhost", "networks in CIDR form"),
    ("QUOP_TASK_SOFT_TIME_LIMIT", "nan", "a number greater than 0 and at most 604800"),
    ("QUOP_TASK_SOFT_TIME_LIMIT", "1e6", "a number greater than 0 and at most 604800"),
    ("QUOP_TASK_TIME_LIMIT", "-1", "a number greater than 0 and at most 604800"),
    ("QUOP_TASK_TIME_LIMIT", "inf", "a number greater than 0 and at most 604800"),
    ("QUOP_TASK_MAX_STARTS", "0", "a whole number greater than 0"),
])
def test_a_bad_limit_stops_start_up_naming_the_variable(tmp_path, name, value, wanted):
    completed = subprocess.run([sys.executable, "-c", READ_CONFIGURATION], cwd=str(ROOT),
                               env=project_env(tmp_path / "var", **{name: value}),
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 1
    [line] = completed.stderr.splitlines()
    assert line.startswith(f"django.core.exceptions.ImproperlyConfigured: {name} must be {wanted}")
    assert repr(value) in line


def test_a_worker_started_with_a_bad_setting_says_only_what_is_wrong(tmp_path):
    completed = subprocess.run(
        [sys.executable, "-m", "celery", "-A", "quop", "worker"], cwd=str(ROOT),
        env=project_env(tmp_path / "var", QUOP_DOWNLOAD_TIMEOUT="inf"),
        capture_output=True, text=True, timeout=120)
    assert completed.returncode == 1
    assert completed.stderr.splitlines() == [
        "django.core.exceptions.ImproperlyConfigured: QUOP_DOWNLOAD_TIMEOUT must be a number "
        "greater than 0 and at most 3600, got 'inf'"
    ]


def test_other_errors_keep_their_traceback(tmp_path):
    completed = subprocess.run(
        [sys.executable, "-c", "import quop\nraise ValueError('not a setting')"], cwd=str(ROOT),
        env=project_env(tmp_path / "var"), capture_output=True, text=True, timeout=120)
    assert completed.returncode == 1
    assert completed.stderr.startswith("Traceback (most recent call last):")
    assert completed.stderr.endswith("ValueError: not a setting\n")


@pytest.mark.parametrize("soft, hard", [("60", "60"), ("60", "30")])
def test_the_hard_time_limit_must_be_above_the_soft_one(tmp_path, soft, hard):
    completed = subprocess.run([sys.executable, "-c", READ_CONFIGURATION], cwd=str(ROOT),
                               env=project_env(tmp_path / "var", QUOP_TASK_SOFT_TIME_LIMIT=soft,
                                               QUOP_TASK_TIME_LIMIT=hard),
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 1
    assert completed.stderr.splitlines() == [
        "django.core.exceptions.ImproperlyConfigured: QUOP_TASK_TIME_LIMIT must be greater than "
        f"QUOP_TASK_SOFT_TIME_LIMIT={soft}, got {hard!r}"
    ]


def test_manage_py_check_is_clean(tmp_path):
    completed = subprocess.run([sys.executable, "manage.py", "check"], cwd=str(ROOT),
                               env=project_env(tmp_path / "var"), capture_output=True, text=True,
                               timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert "System check identified no issues (0 silenced)." in completed.stdout
