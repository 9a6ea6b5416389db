"""What monitors are shown of task arguments: masked strings, and texts built from them.

Each case runs the project's own message builder in a fresh interpreter.
The processes that show the arguments (events, inspect, Flower) are tested
in test_events.py and test_monitor.py.
"""
import json
import secrets
import shutil
import sys
import time

import pytest

from conftest import run_python
from project_helpers import ROOT, Worker, celery, free_port, output_until, project_env, wait_for
from test_monitor import Flower, monitor_env
from test_redis_owners import redis_server

SECRET = "Sekr1t"

MASKS = r"""
import json, os
from quop.monitor.redact import mask
report([mask(text) for text in json.loads(os.environ["CASES"])])
"""

MASKED = [
    # (text, as it is shown)
    ("http://user:Sekr1t@example.org/x", "http://***@example.org/x"),
    ("https://me:s3cr@t-Sekr1t@example.org/y", "https://***@example.org/y"),
    ("https://Sekr1t@example.org/x", "https://***@example.org/x"),
    # A password with /, # or ? not percent-encoded: the parser ends the host there.
    ("https://user:Sek/r1t@example.org/x", "https://***@example.org/x"),
    ("https://user:Sek#r1t@example.org/x", "https://***@example.org/x"),
    ("https://user:Sek?r1t@example.org/x", "https://***@example.org/x"),
    ("https://user:12#Sekr1t@example.org/x", "https://***@example.org/x"),
    # ... and with a space, which the parser keeps in the userinfo.
    ("https://user:Sek r1t@example.org/x y", "https://***@example.org/x y"),
    # Scheme-relative, and the forms a browser reads as https://.
    ("//user:Sekr1t@example.org/x", "//***@example.org/x"),
    ("https:/user:Sekr1t@example.org/x", "https:/***@example.org/x"),
    ("https:\\\\user:Sekr1t@example.org/x", "https:\\\\***@example.org/x"),
    ("HTTPS://user:Sekr1t@example.org", "HTTPS://***@example.org"),
    # A URL inside another's query, and two in one string.
    ("http://127.0.0.1:9/x?next=https://me:Sekr1t@example.org/", "http://***@example.org/"),
    ("a http://u:Sekr1t@h1/ b //v:Sekr1t@h2/", "a http://***@h1/ b //***@h2/"),
    # A transport named by its class, as Kombu writes it; a scheme with no slashes.
    ("quop.broker:Transport://:Sekr1t@localhost//", "quop.broker:Transport://***@localhost//"),
    ("https:user:Sekr1t@example.org", "https:***@example.org"),
    ("https:user://Sekr1t@example.org", "https:user://***@example.org"),
    # A lone token before the host, as Redis URLs may carry one.
    ("redis://Sekr1t@127.0.0.1:6379/1", "redis://***@127.0.0.1:6379/1"),
    # A secret in the query, under any name that says so, decoded as a parser decodes it,
    # up to where a parser ends the value.
    ("redis://h:6379/1?password=Sekr1t", "redis://h:6379/1?password=***"),
    ("redis://h/1?db=1&p%61ss+word=Sekr1t&timeout=5", "redis://h/1?db=1&p%61ss+word=***&timeout=5"),
    ("https://b.example/x?X-Amz-Signature=Sekr1t#part", "https://b.example/x?X-Amz-Signature=***#part"),
    ("https://h/x?access_token=Sekr1t&api_key=Sekr1t", "https://h/x?access_token=***&api_key=***"),
    ("redis://h/1?password=Sek;r1t'x", "redis://h/1?password=***"),
    # Masked again, as a printed value: the same.
    ("'redis://h/1?password=***'", "'redis://h/1?password=***'"),
    # Nothing to hide.
    ("https://example.org/a?b=c#d", "https://example.org/a?b=c#d"),
    ("https://example.org/?page=2&sort=name&key=", "https://example.org/?page=2&sort=name&key="),
    ("in/pack.zip", "in/pack.zip"),
    ("write to bob@example.org", "write to bob@example.org"),
    # An error's own words after a colon: no scheme's slashes, no userinfo.
    ("Unrecoverable error: NotFound(404, \"NOT_FOUND - no queue 'one@vm.celery.pidbox' in vhost '/x'\")",
     "Unrecoverable error: NotFound(404, \"NOT_FOUND - no queue 'one@vm.celery.pidbox' in vhost '/x'\")"),
    ("Queue.declare: (405) RESOURCE_LOCKED - locked queue 'one@vm.celery.pidbox' in vhost '/x' https://u:Sekr1t@h/",
     "Queue.declare: (405) RESOURCE_LOCKED - locked queue 'one@vm.celery.pidbox' in vhost '/x' https://***@h/"),
]


def test_each_userinfo_is_masked_however_a_parser_or_a_reader_takes_it(tmp_path):
    shown = run_python(MASKS, fixture=None, env={
        "QUOP_VAR_DIR": str(tmp_path / "var"), "CASES": json.dumps([text for text, _ in MASKED])}).result
    assert dict(zip([text for text, _ in MASKED], shown)) == dict(MASKED)


TEXTS = r"""
import json, os
from quop.celery import app

outcomes = []
for args, kwargs in json.loads(os.environ["CASES"]):
    message = app.amqp.as_task_v2("0" * 32, "download", args, kwargs, create_sent_event=True)
    outcomes.append([message.headers["argsrepr"], message.headers["kwargsrepr"],
                     message.sent_event["args"], message.sent_event["kwargs"],
                     json.dumps(message.body)])
report(outcomes)
"""

LONG = "S" * 1015
URL = f"https://user:{SECRET}@example.org/x"
TEXT_CASES = [
    # (args, kwargs, what the texts show), the texts cut at 1024 characters.
    # A password longer than the cut.
    pytest.param([f"https://user:{LONG}@example.org/x", "x.bin"], {},
                 "['https://***@example.org/x', 'x.bin']", id="long-password"),
    # A destination before the URL puts the cut anywhere in it.
    *[pytest.param([], {"destination": "d" * length, "url": URL}, "'url': 'https:/",
                   id=f"cut-after-{length}") for length in range(970, 979, 2)],
    pytest.param([[{"deep": [URL]}]], {"nested": {URL: [URL]}},
                 "{'nested': {'https://***@example.org/x': ['https://***@example.org/x']}}", id="nested"),
]


def test_the_argument_texts_are_built_from_masked_strings_then_cut(tmp_path):
    cases = [case.values for case in TEXT_CASES]
    outcomes = run_python(TEXTS, fixture=None, env={
        "QUOP_VAR_DIR": str(tmp_path / "var"), "CASES": json.dumps([case[:2] for case in cases])}).result
    for (args, kwargs, expected), (argsrepr, kwargsrepr, sent_args, sent_kwargs, body) in zip(cases, outcomes):
        assert SECRET not in argsrepr + kwargsrepr and "SSSS" not in argsrepr, (argsrepr, kwargsrepr)
        assert expected in argsrepr + kwargsrepr, (argsrepr, kwargsrepr)
        assert (sent_args, sent_kwargs) == (argsrepr, kwargsrepr)
        # The task still gets what was sent.
        assert json.loads(body)[:2] == [args, kwargs]


def test_no_command_page_or_banner_shows_a_password_in_a_url_query_or_a_lone_token(tmp_path):
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    secret, port = secrets.token_urlsafe(12), free_port()
    login = f"watcher:{secrets.token_urlsafe(12)}"  # Flower's API needs one
    (tmp_path / "redis").mkdir()
    # The result store's password in its query, as Celery and redis-py take it.
    env = monitor_env(tmp_path / "var", CELERY_BROKER_URL=f"redis://:{secret}@127.0.0.1:{port}/0",
                      CELERY_RESULT_BACKEND=f"redis://127.0.0.1:{port}/1?password={secret}",
                      FLOWER_BASIC_AUTH=login)
    shown = {}
    with redis_server(tmp_path / "redis", port, "--requirepass", secret), \
            Worker(env, tmp_path / "worker.log") as worker, Flower(env, tmp_path / "flower.log") as flower:
        for command in ("conf", "report", "stats"):
            said = celery(env, "inspect", command, "--json", "--timeout", "1")
            assert said.returncode == 0, said.stderr
            shown[f"inspect {command}"] = said.stdout
        said = celery(env, "report")
        assert said.returncode == 0, said.stderr
        shown["celery report"] = said.stdout
        [name] = json.loads(shown["inspect stats"])
        wait_for(lambda: flower.status(f"/worker/{name}", login) == 200, 60, flower.log_text)
        shown["worker page"] = flower.get(f"/worker/{name}", login)[1].decode()
        # What Flower has of the worker, the page's replies.
        shown["/api/workers"] = flower.get("/api/workers", login)[1].decode()
        deadline = time.monotonic() + 60
        while "CELERY_RESULT_BACKEND" not in shown["/api/workers"]:
            # On a busy machine an inspection may miss its timeout; only a refresh asks again.
            assert time.monotonic() < deadline, shown["/api/workers"]
            shown["/api/workers"] = flower.get("/api/workers?refresh=1", login)[1].decode()
        shown["banner"] = worker.log_text()
        # A lone token before the host, in another worker's banner.
        token_env = dict(env, CELERY_RESULT_BACKEND=f"redis://{secret}@127.0.0.1:{port}/1")
        shown["token banner"] = output_until([sys.executable, "-m", "celery", "-A", "quop", "worker", "--pool=solo"],
                                             "[queues]", 60, cwd=str(ROOT), env=token_env)

    [conf] = json.loads(shown["inspect conf"]).values()
    # Celery 5.5 drops the query as it hides the password it knows of.
    assert conf["CELERY_RESULT_BACKEND"] in (f"redis://127.0.0.1:{port}/1?password=***",
                                             f"redis://127.0.0.1:{port}/1"), conf
    assert f"results:     redis://***@127.0.0.1:{port}/1" in shown["token banner"], shown["token banner"]
    for where, text in shown.items():
        assert "CELERY_RESULT_BACKEND" in text or "results" in text or "broker" in text, where
        assert secret not in text, (where, text[text.find(secret) - 200:text.find(secret) + 50])


def test_the_log_of_a_worker_retrying_its_broker_shows_no_lone_token(tmp_path):
    token = secrets.token_urlsafe(12)
    env = project_env(tmp_path / "var", CELERY_BROKER_URL=f"redis://{token}@127.0.0.1:{free_port()}/0",
                      CELERY_RESULT_BACKEND="cache+memory://")
    text = output_until([sys.executable, "-m", "celery", "-A", "quop", "worker", "--pool=solo"], "Trying again", 60,
                        cwd=str(ROOT), env=env)
    assert "Cannot connect to" in text and "***@127.0.0.1" in text, text
    assert token not in text


def test_the_monitor_shows_no_lone_token_of_the_broker_url(tmp_path):
    # The URL as the application's connection shows it, which Flower logs as it starts.
    token = secrets.token_urlsafe(12)
    env = monitor_env(tmp_path / "var", CELERY_BROKER_URL=f"redis://{token}@127.0.0.1:{free_port()}/0",
                      CELERY_RESULT_BACKEND="cache+memory://")
    with Flower(env, tmp_path / "flower.log") as flower:
        wait_for(lambda: "Broker:" in flower.log_text(), 30, flower.log_text)
        log = flower.log_text()
    assert "://***@127.0.0.1" in log, log
    assert token not in log
