"""The Django settings as the application sees them, each read in a fresh interpreter."""
import json
import os
import ssl
import subprocess
import sys

import pytest

from project_helpers import ROOT, celery, project_env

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
    "quop_queue_arguments": app.amqp.queues["quop"].queue_arguments,
    "detect_quorum_queues": conf.worker_detect_quorum_queues,
    "worker_consumer": conf.worker_consumer,
    "broker_use_ssl": conf.broker_use_ssl and {k: v if isinstance(v, str) else int(v) for k, v in conf.broker_use_ssl.items()},
    "events": [conf.worker_send_task_events, conf.task_send_sent_event],
    "task limits": [conf.task_soft_time_limit, conf.task_time_limit, settings.QUOP_TASK_MAX_STARTS],
    "secret_key": settings.SECRET_KEY,
    "storage_root": str(settings.QUOP_STORAGE_ROOT),
    "limits": [settings.QUOP_UNZIP_MAX_BYTES, settings.QUOP_UNZIP_MAX_MEMBERS,
               settings.QUOP_DOWNLOAD_MAX_BYTES, settings.QUOP_DOWNLOAD_TIMEOUT],
    "downloads": [settings.QUOP_DOWNLOAD_DEADLINE, [str(n) for n in settings.QUOP_DOWNLOAD_ALLOWED_NETWORKS]],
}))
"""


def read_configuration(env, cwd=ROOT, status=0):
    """The configuration as JSON; with status=1, the lines start-up wrote when it stopped."""
    completed = subprocess.run([sys.executable, "-c", READ_CONFIGURATION], cwd=str(cwd), env=env,
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == status, completed.stderr
    return json.loads(completed.stdout) if status == 0 else completed.stderr.splitlines()


def test_defaults_are_the_embedded_broker_and_result_folders_with_json_and_late_acks(tmp_path):
    var = tmp_path / "var"
    env = project_env(var)
    del env["QUOP_DOWNLOAD_ALLOWED_NETWORKS"]
    conf = read_configuration(env)

    assert conf["broker_url"] == "filesystem://localhost"
    assert conf["transport"] == "quop.broker.transport:Transport"
    assert conf["broker_transport_options"] == {
        "data_folder_in": str(var / "broker"),
        "data_folder_out": str(var / "broker"),
        "control_folder": str(var / "broker" / "control"),
        "polling_interval": 1.0,
    }
    assert conf["result_backend"] == f"file://{var / 'results'}"
    # Reading the settings makes no folder: the worker does (see test_start_up).
    assert not var.exists()
    assert conf["storage_root"] == str(var / "storage")
    assert [conf["task_serializer"], conf["result_serializer"]] == ["json", "json"]
    assert conf["accept_content"] == conf["result_accept_content"] == ["json"]
    # The embedded broker holds a message until it is acknowledged, and gives it
    # back when its worker dies: late acknowledgement as on every broker.
    assert conf["task_acks_late"] is conf["task_reject_on_worker_lost"] is True
    assert conf["prefetch_multiplier"] == 1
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
    # The project's Redis transport, which needs no visibility timeout: a lease instead.
    assert conf["broker_transport_options"] == {"lease_seconds": 30.0}
    assert conf["transport"] == "quop.broker.redis.transport:Transport"
    # A broker that redelivers gets the task back when its worker dies.
    assert conf["task_acks_late"] is conf["task_reject_on_worker_lost"] is True
    assert conf["prefetch_multiplier"] == 1
    assert conf["events"] == [True, True]
    assert not var.exists()


@pytest.mark.parametrize("url, transport", [
    ("amqp://guest:guest@127.0.0.1:9//", "Transport"),
    ("amqps://quop:secret@rabbit-1.example:5671//;amqps://quop:secret@rabbit-2.example:5671//",
     "SSLTransport"),
])
def test_on_rabbitmq_the_task_queue_is_a_quorum_queue_and_sends_are_confirmed(tmp_path, url, transport):
    var = tmp_path / "var"
    conf = read_configuration(project_env(var, CELERY_BROKER_URL=url))

    assert conf["broker_url"] == url
    # Kombu's py-amqp transport, checking each node's name (see quop.broker.tls).
    assert conf["transport"] == f"quop.broker.tls:{transport}"
    assert conf["quop_queue_arguments"] == {"x-queue-type": "quorum"}
    assert conf["detect_quorum_queues"] is True
    # Without native delayed delivery, which stalls a reconnection on a lost node.
    assert conf["worker_consumer"] == "quop.broker.rabbitmq_consumer:Consumer"
    assert conf["broker_transport_options"] == {"confirm_publish": True}
    assert conf["task_acks_late"] is conf["task_reject_on_worker_lost"] is True
    assert conf["prefetch_multiplier"] == 1
    # Results stay in the file store unless CELERY_RESULT_BACKEND says otherwise.
    assert conf["result_backend"] == f"file://{var / 'results'}"
    # Reading the settings makes no folder: the worker does.
    assert not var.exists()


def test_a_ca_file_for_the_rabbitmq_nodes_is_required_to_vouch_for_them(tmp_path):
    ca = tmp_path / "ca.pem"
    ca.write_text("-----BEGIN CERTIFICATE-----\n")
    env = project_env(tmp_path / "var", CELERY_BROKER_URL="amqps://rabbit.example//",
                      QUOP_BROKER_CA_FILE=str(ca))
    assert read_configuration(env)["broker_use_ssl"] == {
        "ca_certs": str(ca), "cert_reqs": int(ssl.CERT_REQUIRED)}

    env["QUOP_BROKER_CA_FILE"] = str(tmp_path / "missing.pem")
    assert read_configuration(env, status=1) == [
        "django.core.exceptions.ImproperlyConfigured: QUOP_BROKER_CA_FILE must name a file of "
        f"PEM certificates, got {str(tmp_path / 'missing.pem')!r}, which is not a file"
    ]


@pytest.mark.parametrize("overrides, shown", [
    ({"CELERY_BROKER_URL": "redis://:Sekr1t@127.0.0.1:9/0", "CELERY_RESULT_BACKEND": "redis://:Sekr1t@127.0.0.1:9/1"},
     ["CELERY_BROKER_URL: 'redis://***@127.0.0.1:9/0'"]),
    ({"CELERY_BROKER_URL": "amqp://quop:Sekr1t-1@rabbit-1:5672//;amqps://quop:Sekr1t-2@rabbit-2:5671//"},
     ["'amqp://***@rabbit-1:5672//'"]),
], ids=["redis", "amqp failover list"])
def test_celery_report_shows_the_settings_without_a_broker_password(tmp_path, overrides, shown):
    # `celery inspect conf` and Flower's worker page show the same table (test_monitor.py).
    reported = celery(project_env(tmp_path / "var", **overrides), "report")
    assert reported.returncode == 0, reported.stderr
    assert "Sekr1t" not in reported.stdout + reported.stderr
    # The settings that hold the URLs are still there, masked (Celery 5.5 shows a list's first URL only).
    assert all(text in reported.stdout for text in shown), reported.stdout


def test_elsewhere_the_task_queue_stays_classic(tmp_path):
    conf = read_configuration(project_env(tmp_path / "var", CELERY_BROKER_URL="redis://127.0.0.1:9/0"))
    assert conf["quop_queue_arguments"] is None
    assert conf["worker_consumer"] == "celery.worker.consumer:Consumer"


@pytest.mark.parametrize("url", [
    "redis://127.0.0.1:9/0;redis://127.0.0.1:10/0",
    "amqp://127.0.0.1:9//;redis://127.0.0.1:10/0",
    "filesystem://;amqp://127.0.0.1:9//",
    " ; ",
])
def test_a_failover_list_of_anything_but_rabbitmq_nodes_is_refused(tmp_path, url):
    listed = len([part for part in url.split(";") if part.strip()])
    assert read_configuration(project_env(tmp_path / "var", CELERY_BROKER_URL=url), status=1) == [
        "django.core.exceptions.ImproperlyConfigured: CELERY_BROKER_URL may list several URLs "
        "separated by ';' only as RabbitMQ nodes of one cluster, each amqp:// or amqps://, "
        f"or as the sentinels of one Redis master, each sentinel://; got {listed} URLs, "
        "neither all amqp nor all sentinel"
    ]


SENTINEL_MASTER_UNSET = ("QUOP_REDIS_SENTINEL_MASTER must name the Redis master that the sentinels of {} watch, "
                         "such as mymaster (their sentinel monitor line names it); it is not set")
IN_THE_QUERY = ("CELERY_BROKER_URL gives {!r} in its query, which Kombu does not take there (only "
                "connect_timeout, {}heartbeat, insist, login_method, ssl and ssl_...); remove it")


@pytest.mark.parametrize("overrides, said", [
    ({"CELERY_BROKER_URL": "sentinel://127.0.0.1:9/0"}, SENTINEL_MASTER_UNSET.format("CELERY_BROKER_URL")),
    ({"CELERY_BROKER_URL": "sentinel://127.0.0.1:9/0;sentinel://127.0.0.1:10/0"},
     SENTINEL_MASTER_UNSET.format("CELERY_BROKER_URL")),
    ({"CELERY_RESULT_BACKEND": "sentinel://127.0.0.1:9/1"}, SENTINEL_MASTER_UNSET.format("CELERY_RESULT_BACKEND")),
    ({"CELERY_BROKER_URL": "redis://127.0.0.1:9/0?password=Sekr1t"},
     "CELERY_BROKER_URL gives 'password' in its query, which Kombu takes only from before the host; write "
     "scheme://user:password@host:port/..., such as redis://:PASSWORD@host:6379/0"),
    ({"CELERY_BROKER_URL": "amqp://127.0.0.1:9//?userid=me&password=Sekr1t"},
     "CELERY_BROKER_URL gives 'userid' in its query, which Kombu takes only from before the host; write "
     "scheme://user:password@host:port/..., such as redis://:PASSWORD@host:6379/0"),
    ({"CELERY_BROKER_URL": "redis://:Sekr1t@127.0.0.1:9/0?virtual_host=1"}, IN_THE_QUERY.format("virtual_host", "")),
    ({"CELERY_BROKER_URL": "redis://127.0.0.1:9/0?socket_timeout=Sekr1t"}, IN_THE_QUERY.format("socket_timeout", "")),
    ({"CELERY_BROKER_URL": "sentinel://127.0.0.1:9/0?master_name=mymaster", "QUOP_REDIS_SENTINEL_MASTER": "mymaster"},
     "CELERY_BROKER_URL gives 'master_name' in its query, which Kombu does not take there; "
     "set QUOP_REDIS_SENTINEL_MASTER to the name of the master instead"),
], ids=["sentinel", "sentinels", "sentinel results", "?password=", "?userid=", "?virtual_host=", "?socket_timeout=",
        "?master_name="])
def test_a_sender_given_what_kombu_cannot_connect_with_says_what_to_set(tmp_path, overrides, said):
    completed = celery(project_env(tmp_path / "var", **overrides), "call", "delete_path", "--args", '["x"]')
    assert completed.returncode == 1
    # Kombu 5.7 takes a credential provider too.
    lines = [line.replace("credential_provider, ", "") for line in completed.stderr.splitlines()]
    assert lines == [f"django.core.exceptions.ImproperlyConfigured: {said.format('')}"]
    assert "Sekr1t" not in completed.stderr + completed.stdout


@pytest.mark.parametrize("url", ["redis://127.0.0.1:9/0?heartbeat=5&connect_timeout=2&ssl_cert_reqs=required",
                                 "amqp://u:p@127.0.0.1:9//?heartbeat=5&login_method=PLAIN"])
def test_the_query_keys_kombu_takes_are_taken(tmp_path, url):
    assert read_configuration(project_env(tmp_path / "var", CELERY_BROKER_URL=url))["broker_url"] == url


@pytest.mark.parametrize("value, expected", [("0.005", 0.005), ("60", 60.0), (None, 1.0)])
def test_the_embedded_broker_polls_as_often_as_the_environment_says(tmp_path, value, expected):
    overrides = {} if value is None else {"QUOP_BROKER_POLLING_INTERVAL": value}
    conf = read_configuration(project_env(tmp_path / "var", **overrides))
    assert conf["broker_transport_options"]["polling_interval"] == expected


def test_the_storage_root_and_the_limits_come_from_the_environment(tmp_path):
    (tmp_path / "files").mkdir()
    relative = os.path.relpath(tmp_path / "files", ROOT)
    conf = read_configuration(project_env(
        tmp_path / "var", QUOP_STORAGE_ROOT=relative, QUOP_UNZIP_MAX_BYTES="1000",
        QUOP_UNZIP_MAX_MEMBERS="7", QUOP_DOWNLOAD_MAX_BYTES="2000", QUOP_DOWNLOAD_TIMEOUT="2.5",
        QUOP_DOWNLOAD_DEADLINE="60", QUOP_DOWNLOAD_ALLOWED_NETWORKS=" 10.0.0.0/8, ::1/128,",
        QUOP_TASK_EVENTS="off", QUOP_TASK_SOFT_TIME_LIMIT="90", QUOP_TASK_MAX_STARTS="5"), cwd=tmp_path)

    # A relative root is taken from the project folder, wherever the process runs.
    assert conf["storage_root"] == str(tmp_path / "files")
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
    ("QUOP_UNZIP_MAX_FOLDERS", "none", "a whole number greater than 0"),
    ("QUOP_UNZIP_THREADS", "0", "a whole number greater than 0 and at most 256"),
    ("QUOP_UNZIP_THREADS", "257", "a whole number greater than 0 and at most 256"),
    ("QUOP_DOWNLOAD_MAX_BYTES", "1.5", "a whole number greater than 0"),
    ("QUOP_DOWNLOAD_TIMEOUT", "0", "a number greater than 0 and at most 3600"),
    ("QUOP_DOWNLOAD_TIMEOUT", "nan", "a number greater than 0 and at most 3600"),
    # Past the socket's range these would overflow at the first download.
    ("QUOP_DOWNLOAD_TIMEOUT", "inf", "a number greater than 0 and at most 3600"),
    ("QUOP_DOWNLOAD_TIMEOUT", "1e12", "a number greater than 0 and at most 3600"),
    ("QUOP_DOWNLOAD_DEADLINE", "soon", "a number greater than 0 and at most 86400"),
    ("QUOP_DOWNLOAD_DEADLINE", "inf", "a number greater than 0 and at most 86400"),
    ("QUOP_BROKER_POLLING_INTERVAL", "0", "a number greater than 0 and at most 60"),
    ("QUOP_BROKER_POLLING_INTERVAL", "61", "a number greater than 0 and at most 60"),
    ("QUOP_DOWNLOAD_ALLOWED_NETWORKS", "10.0.0.1/8", "networks in CIDR form"),
    ("QUOP_DOWNLOAD_ALLOWED_NETWORKS", "localhost", "networks in CIDR form"),
    ("QUOP_TASK_SOFT_TIME_LIMIT", "nan", "a number greater than 0 and at most 604800"),
    ("QUOP_TASK_SOFT_TIME_LIMIT", "1e6", "a number greater than 0 and at most 604800"),
    ("QUOP_TASK_TIME_LIMIT", "-1", "a number greater than 0 and at most 604800"),
    ("QUOP_TASK_TIME_LIMIT", "inf", "a number greater than 0 and at most 604800"),
    ("QUOP_TASK_MAX_STARTS", "0", "a whole number greater than 0"),
    ("QUOP_REDIS_VISIBILITY_TIMEOUT", "never", "a number greater than 0 and at most 604800"),
    ("QUOP_REDIS_TRANSPORT", "fast", "quop or kombu"),
    ("QUOP_REDIS_LEASE", "0", "a number greater than 0 and at most 3600"),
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


KOMBU_TIMEOUT = {"QUOP_REDIS_VISIBILITY_TIMEOUT": "30", "QUOP_TASK_SOFT_TIME_LIMIT": "20",
                 "QUOP_TASK_TIME_LIMIT": "25"}


@pytest.mark.parametrize("broker, overrides, transport, options", [
    ("redis://127.0.0.1:9/0", {}, "quop.broker.redis.transport:Transport", {"lease_seconds": 30.0}),
    # An old visibility timeout, even one below the time limit, neither stops start-up nor applies.
    ("rediss://127.0.0.1:9/0", {"QUOP_REDIS_VISIBILITY_TIMEOUT": "30", "QUOP_REDIS_LEASE": "12.5"},
     "quop.broker.redis.transport:Transport", {"lease_seconds": 12.5}),
    ("redis://127.0.0.1:9/0", {"QUOP_REDIS_TRANSPORT": "kombu", **KOMBU_TIMEOUT}, "kombu.transport.redis:Transport",
     {"visibility_timeout": 30.0}),
    ("sentinel://127.0.0.1:9", {**KOMBU_TIMEOUT, "QUOP_REDIS_SENTINEL_MASTER": "mymaster"},
     "kombu.transport.redis:SentinelTransport", {"visibility_timeout": 30.0, "master_name": "mymaster"}),
    # Kombu takes a Unix socket's transport from the scheme, whatever the application names.
    ("redis+socket:///tmp/redis.sock", KOMBU_TIMEOUT, "kombu.transport.redis:Transport",
     {"visibility_timeout": 30.0}),
])
def test_redis_urls_go_to_the_projects_transport_unless_kombus_own_is_chosen(tmp_path, broker, overrides,
                                                                               transport, options):
    conf = read_configuration(project_env(tmp_path / "var", CELERY_BROKER_URL=broker, **overrides))
    assert (conf["broker_url"], conf["transport"]) == (broker, transport)
    assert conf["broker_transport_options"] == options


SAME_PROCESS = r"""
import json
import kombu
from kombu.transport import TRANSPORT_ALIASES
before = dict(TRANSPORT_ALIASES)
from quop.celery import app
app.loader.import_default_modules()  # Django's settings read, the tasks found
name = lambda connection: "{0.__module__}:{0.__name__}".format(type(connection.transport))
with app.pool.acquire() as pooled:
    print(json.dumps({
        "aliases unchanged": TRANSPORT_ALIASES == before,
        "app": name(app.connection_for_write()),
        "pooled": name(pooled),
        "plain": name(kombu.Connection("redis://127.0.0.1:9/0")),
        "tls": app.connection_for_write().ssl and sorted(app.connection_for_write().ssl),
    }))
"""


@pytest.mark.parametrize("scheme", ["redis", "rediss"])
def test_the_application_names_its_redis_transport_and_the_process_keeps_kombus(tmp_path, scheme):
    """Nothing process-wide: another Connection in the process, whatever the import order, is Kombu's."""
    completed = subprocess.run([sys.executable, "-c", SAME_PROCESS], cwd=str(ROOT), capture_output=True,
                               text=True, timeout=120,
                               env=project_env(tmp_path / "var", CELERY_BROKER_URL=f"{scheme}://127.0.0.1:9/0"))
    assert completed.returncode == 0, completed.stderr
    ours = "quop.broker.redis.transport:Transport"
    assert json.loads(completed.stdout) == {
        "aliases unchanged": True, "app": ours, "pooled": ours, "plain": "kombu.transport.redis:Transport",
        # rediss:// keeps Kombu's TLS without a certificate check unless the URL asks for one.
        "tls": ["ssl_cert_reqs"] if scheme == "rediss" else False}


@pytest.mark.parametrize("broker, overrides, got", [
    # Not above the hard time limit, whether given or by default.
    ("redis://127.0.0.1:9/0", {"QUOP_REDIS_VISIBILITY_TIMEOUT": "1860"}, "got '1860'"),
    ("redis://127.0.0.1:9/0", {"QUOP_REDIS_VISIBILITY_TIMEOUT": "30"}, "got '30'"),
    ("redis://127.0.0.1:9/0", {"QUOP_TASK_SOFT_TIME_LIMIT": "4000", "QUOP_TASK_TIME_LIMIT": "5000"},
     "it is 3600 by default"),
    # Given for another broker, it is still checked: the same environment may meet Redis later.
    ("filesystem://", {"QUOP_REDIS_VISIBILITY_TIMEOUT": "60"}, "got '60'"),
])
def test_kombus_visibility_timeout_not_above_the_time_limit_stops_start_up(tmp_path, broker, overrides, got):
    completed = subprocess.run([sys.executable, "-c", READ_CONFIGURATION], cwd=str(ROOT),
                               env=project_env(tmp_path / "var", CELERY_BROKER_URL=broker,
                                               QUOP_REDIS_TRANSPORT="kombu", **overrides),
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 1
    limit = overrides.get("QUOP_TASK_TIME_LIMIT", "1860")
    assert completed.stderr.splitlines() == [
        "django.core.exceptions.ImproperlyConfigured: QUOP_REDIS_VISIBILITY_TIMEOUT must be greater "
        f"than QUOP_TASK_TIME_LIMIT={limit}, or a task still running is handed out twice; {got}"
    ]


def test_the_visibility_timeout_does_not_bind_the_embedded_broker_by_default(tmp_path):
    conf = read_configuration(project_env(tmp_path / "var", QUOP_TASK_SOFT_TIME_LIMIT="4000",
                                          QUOP_TASK_TIME_LIMIT="5000"))
    assert conf["task limits"][:2] == [4000.0, 5000.0]
    assert "visibility_timeout" not in conf["broker_transport_options"]


def test_manage_py_check_is_clean(tmp_path):
    completed = subprocess.run([sys.executable, "manage.py", "check"], cwd=str(ROOT),
                               env=project_env(tmp_path / "var"), capture_output=True, text=True,
                               timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert "System check identified no issues (0 silenced)." in completed.stdout
