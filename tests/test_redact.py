"""What monitors are shown of task arguments: masked strings, and texts built from them.

Each case runs the project's own message builder in a fresh interpreter.
The processes that show the arguments (events, inspect, Flower) are tested
in test_events.py and test_monitor.py.
"""
import json

import pytest

from conftest import run_python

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
    # Nothing to hide.
    ("https://example.org/a?b=c#d", "https://example.org/a?b=c#d"),
    ("in/pack.zip", "in/pack.zip"),
    ("write to bob@example.org", "write to bob@example.org"),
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
