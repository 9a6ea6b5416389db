"""call_no_args, call_object and eval_in_new_frame, reached through the probe.

Each case runs in a fresh interpreter, so a crash on one kind of callee is a
failed case, not a lost run.
"""
import sys

import pytest

from conftest import run_python


def interpreters_message(call):
    """What this interpreter says when call() fails: its wording of a
    builtin's argument errors changes across versions."""
    try:
        call()
    except TypeError as error:
        return str(error)
    raise AssertionError("no TypeError")

from probe_snippets import BOUND_PROBE

# (callee set-up, expression reported after the call, expected report).
# `result` is what call_no_args returned.
NO_ARGS_CALLEES = {
    "plain function": (
        "def callee(): return 1",
        "result", {"value": 1}),
    "lambda": (
        "callee = lambda: 'from lambda'",
        "result", {"value": "from lambda"}),
    "one defaulted parameter": (
        "def callee(a=5): return a",
        "result", {"value": 5}),
    "defaults in their order": (
        "def callee(a=1, b='two', c=None): return [a, b, c]",
        "result", {"value": [1, "two", None]}),
    "the default object itself": (
        "marker = []\n"
        "def callee(a=marker): return a",
        "result is marker", {"value": True}),
    "locals beside the defaulted parameters": (
        "def callee(a=2):\n"
        "    b = a * 10\n"
        "    return [a, b, sorted(locals())]",
        "result", {"value": [2, 20, ["a", "b"]]}),
    "the function's own globals": (
        "namespace = {}\n"
        "exec('def callee(): return where', {'where': 'its own globals'}, namespace)\n"
        "callee = namespace['callee']",
        "result", {"value": "its own globals"}),
    "positional-only parameters with defaults": (
        "def callee(a=3, b=4, /): return [a, b]",
        "result", {"value": [3, 4]}),
    "a parameter without a default": (
        "def callee(a, b=2): return a",
        "result", {"error": "TypeError",
                   "message": "callee() missing 1 required positional argument: 'a'"}),
    "keyword-only parameter with a default": (
        "def callee(*, k=7): return k",
        "result", {"value": 7}),
    "defaulted positional and keyword-only parameters": (
        "def callee(a=1, *, k=2): return [a, k]",
        "result", {"value": [1, 2]}),
    "keyword-only parameter without a default": (
        "def callee(*, k): return k",
        "result", {"error": "TypeError",
                   "message": "callee() missing 1 required keyword-only argument: 'k'"}),
    "star parameters": (
        "def callee(*args, **kwargs): return [list(args), kwargs]",
        "result", {"value": [[], {}]}),
    "generator function": (
        "def callee():\n"
        "    yield 1\n"
        "    yield 2",
        "[type(result).__name__, list(result)]", {"value": ["generator", [1, 2]]}),
    "coroutine function": (
        "async def callee(): return 9",
        "[type(result).__name__, attempt(lambda: result.send(None))]",
        {"value": ["coroutine", {"error": "StopIteration", "message": "9"}]}),
    # What the call makes is named after the function, as an ordinary call names it.
    "nested generator function's names": (
        "def outer():\n"
        "    def callee(): yield 1\n"
        "    return callee\n"
        "callee = outer()",
        "[result.__name__, result.__qualname__]",
        {"value": ["callee", "outer.<locals>.callee"]}),
    "coroutine function's names": (
        "class Owner:\n"
        "    async def callee(): return 9\n"
        "callee = Owner.callee\n"
        "callee.__name__ = 'renamed'",
        "[result.__name__, result.__qualname__, result.close()]",
        {"value": ["renamed", "Owner.callee", None]}),
    "async generator function's names": (
        "def outer():\n"
        "    async def callee(): yield 1\n"
        "    return callee\n"
        "callee = outer()",
        "[result.__name__, result.__qualname__]",
        {"value": ["callee", "outer.<locals>.callee"]}),
    "closure": (
        "def outer():\n"
        "    captured = 'captured'\n"
        "    def callee(): return captured\n"
        "    return callee\n"
        "callee = outer()",
        "result", {"value": "captured"}),
    "function with a cell of its own": (
        "def callee():\n"
        "    cell = 4\n"
        "    return (lambda: cell)()",
        "result", {"value": 4}),
    "function that raises": (
        "raised = ValueError('from the callee')\n"
        "def callee(): raise raised",
        "result", {"error": "ValueError", "message": "from the callee"}),
    "builtin method without arguments": (
        "items = [1, 2]\n"
        "callee = items.clear",
        "[result, items]", {"value": [None, []]}),
    "module-level builtin without arguments": (
        "callee = sys.getdefaultencoding",
        "result", {"value": "utf-8"}),
    "native function bound to an object": (
        "callee = probe.native_noargs('its self', False)",
        "result", {"value": "its self"}),
    "native static function gets no self": (
        "callee = probe.native_noargs('its self', True)",
        "result", {"value": "null self"}),
    "builtin method taking one argument": (
        "callee = [].append",
        "result", {"error": "TypeError",
                   "message": interpreters_message(lambda: [].append())}),
    "method descriptor without its object": (
        "callee = list.clear",
        "result", {"error": "TypeError",
                   "message": interpreters_message(lambda: list.clear())}),
    "bound method": (
        "class Owner:\n"
        "    def method(self): return type(self).__name__\n"
        "callee = Owner().method",
        "result", {"value": "Owner"}),
    "class": (
        "class Made:\n"
        "    pass\n"
        "callee = Made",
        "type(result).__name__", {"value": "Made"}),
    "callable instance": (
        "class Callable:\n"
        "    def __call__(self, *args, **kwargs): return [list(args), kwargs]\n"
        "callee = Callable()",
        "result", {"value": [[], {}]}),
    "partial": (
        "import functools\n"
        "callee = functools.partial(lambda a, b=0: [a, b], 'first')",
        "result", {"value": ["first", 0]}),
    "native callable type": (
        "callee = probe.CallProbe()",
        "[result[0] == (), result[1]]", {"value": [True, None]}),
    "not callable": (
        "callee = 42",
        "result", {"error": "TypeError", "message": "'int' object is not callable"}),
    "native function returning null without an error": (
        "callee = probe.null_without_error",
        "result", {"error": "SystemError",
                   "message": "NULL result without error in PyObject_Call"}),
    "call hook returning null without an error": (
        "callee = probe.CallProbe(True)",
        "result", {"error": "SystemError",
                   "message": "NULL result without error in PyObject_Call"}),
}


@pytest.mark.parametrize("setup, shown, expected", NO_ARGS_CALLEES.values(),
                         ids=list(NO_ARGS_CALLEES))
def test_call_no_args_calls_each_kind_of_callee_like_the_interpreter(setup, shown, expected):
    run = run_python(BOUND_PROBE + setup + f"""
def call():
    result = probe.call_no_args(callee)
    return {shown}
report(attempt(call))
""")
    assert run.result == expected


def test_call_no_args_passes_the_callees_own_exception_through():
    run = run_python(BOUND_PROBE + """
raised = KeyError("mine")
def plain(): raise raised
def keyword_only(*, k=1): raise raised
class Owner:
    def method(self): raise raised
report([passes_through(lambda: probe.call_no_args(callee), raised)
        for callee in (plain, keyword_only, Owner().method)])
""")
    assert run.result == [True, True, True]


# Measures recursion by how many nested Python frames still leave room for a
# call: the interpreter guards C calls too, so a probe call that does nothing
# but return marks the depth where exactly one level is left.
RECURSION_ROOM = BOUND_PROBE + """
def nested(levels, action):
    return action() if levels == 0 else nested(levels - 1, action)

def deepest(action):
    levels = 0
    while "value" in attempt(lambda: nested(levels + 1, action)):
        levels += 1
    return levels

# Called from the same frame depth as deepest, so that its levels compare.
def at_nesting(levels, action):
    return attempt(lambda: nested(levels, action))

sys.setrecursionlimit(400)
if sys.version_info >= (3, 12):
    # From 3.12 the guard counts native depth apart from Python frames, and
    # the limit above bounds only those: room is counted in levels of the
    # guard itself, which the probe enters before it calls the action.
    def deepest(action):
        low, high = 0, 1
        while "value" in attempt(lambda: probe.in_guards(high, action)):
            low, high = high, high * 2
        while high - low > 1:
            middle = (low + high) // 2
            if "value" in attempt(lambda: probe.in_guards(middle, action)):
                low = middle
            else:
                high = middle
        return low

    def at_nesting(levels, action):
        return attempt(lambda: probe.in_guards(levels, action))

# Probe calls with no guard of their own inside, taking their arguments as the
# one under test does (a varargs call costs the interpreter one more level).
baseline = deepest(lambda: probe.get_builtin("len"))
varargs_baseline = deepest(lambda: probe.get_attribute(probe, "bind"))
"""

# Levels a Python callee takes: the guard's, then its frame's. From 3.12 the
# interpreter's entry into a Python function called from native code takes
# two levels of the native guard, where it took one of the shared count.
PYTHON_CALLEE_LEVELS = 2 if sys.version_info < (3, 12) else 3

# (callee set-up, how to tell it ran, levels the call takes below the probe's).
RECURSION_CALLEES = {
    "plain function": (
        "def callee():\n"
        "    global entered\n"
        "    entered = True",
        "entered", PYTHON_CALLEE_LEVELS),
    "keyword-only function": (
        "def callee(*, k=1):\n"
        "    global entered\n"
        "    entered = True",
        "entered", PYTHON_CALLEE_LEVELS),
    "bound method": (
        "class Owner:\n"
        "    def method(self):\n"
        "        global entered\n"
        "        entered = True\n"
        "callee = Owner().method",
        "entered", PYTHON_CALLEE_LEVELS),
    "builtin method without arguments": (
        "items = [1]\n"
        "callee = items.clear",
        "not items", 1),
    "native callable type": (
        "callee = probe.CallProbe()",
        "False", 1),
}


@pytest.mark.parametrize("setup, entered, levels", RECURSION_CALLEES.values(),
                         ids=list(RECURSION_CALLEES))
def test_call_no_args_guards_recursion_before_entering_the_callee(setup, entered, levels):
    run = run_python(RECURSION_ROOM + setup + f"""
entered = False
at_limit = at_nesting(baseline, lambda: probe.call_no_args(callee))
entered_at_limit = {entered}
levels = baseline - deepest(lambda: probe.call_no_args(callee))
report({{"at_limit": at_limit, "entered": entered_at_limit, "levels": levels}})
""")
    at_limit = run.result["at_limit"]
    assert at_limit["error"] == "RecursionError"
    assert at_limit["message"] == "maximum recursion depth exceeded while calling a Python object"
    assert run.result["entered"] is False
    assert run.result["levels"] == levels


def test_call_object_guards_recursion_before_calling_the_hook():
    run = run_python(RECURSION_ROOM + """
hook = probe.CallProbe()
def call():
    return probe.call_object(hook, (1,), {"k": 2})
report({"at_limit": at_nesting(varargs_baseline, call),
        "levels": varargs_baseline - deepest(call)})
""")
    assert run.result == {
        "at_limit": {"error": "RecursionError",
                     "message": "maximum recursion depth exceeded while calling a Python object"},
        "levels": 1,
    }


def test_recursion_through_call_no_args_stops_with_the_interpreters_error():
    run = run_python(BOUND_PROBE + """
def recurse(): return probe.call_no_args(recurse)
outcome = attempt(recurse)
# Afterwards the depth is back where it was: a deep plain recursion still fits.
def down(n): return 0 if n == 0 else down(n - 1)
report([outcome["error"], outcome["message"].startswith("maximum recursion depth exceeded"),
        attempt(lambda: down(sys.getrecursionlimit() - 50))])
""")
    assert run.result == ["RecursionError", True, {"value": 0}]


def test_every_call_path_leaves_the_recursion_depth_as_it_found_it():
    # A path that forgets to leave the guard, or leaves it twice, moves the
    # depth on each call: thousands of calls then shift the room measured.
    run = run_python(RECURSION_ROOM + """
def plain(a=1): return a
def keyword_only(*, k=1): return k
def raising(): raise ValueError
class Owner:
    def method(self): return 0
def deep(): return probe.call_no_args(deep)
callees = [plain, keyword_only, raising, Owner().method, [].clear, probe.null_without_error,
           probe.CallProbe(), probe.CallProbe(True), 42]
for _ in range(3000):
    for callee in callees:
        attempt(lambda: probe.call_no_args(callee))
    attempt(lambda: probe.call_object(probe.CallProbe(), (), None))
    attempt(lambda: probe.call_object(probe.CallProbe(True), (), None))
for _ in range(20):
    attempt(deep)
report([baseline, deepest(lambda: probe.get_builtin("len"))])
""")
    before, after = run.result
    assert after == before


def test_call_object_hands_the_hook_its_arguments_and_keywords_as_they_are():
    run = run_python(BOUND_PROBE + """
hook = probe.CallProbe()
args, kwargs = (1, "two"), {"k": 3}
got_args, got_kwargs = probe.call_object(hook, args, kwargs)
no_kwargs = probe.call_object(hook, args, None)
class Recorder:
    def __call__(self, *args, **kwargs): return [list(args), kwargs]
report({"same args": got_args is args, "same kwargs": got_kwargs is kwargs,
        "no kwargs": no_kwargs[1], "python hook": probe.call_object(Recorder(), args, kwargs),
        "type hook": probe.call_object(dict, ((("a", 1),),), {"b": 2})})
""")
    assert run.result == {"same args": True, "same kwargs": True, "no kwargs": None,
                          "python hook": [[1, "two"], {"k": 3}], "type hook": {"a": 1, "b": 2}}


CALL_OBJECT_FAILURES = {
    "not callable": ("42", "TypeError", "'int' object is not callable"),
    "hook returning null without an error": (
        "probe.CallProbe(True)", "SystemError", "NULL result without error in PyObject_Call"),
    "hook raising": ("lambda *args, **kwargs: {}['missing']", "KeyError", "'missing'"),
}


@pytest.mark.parametrize("callee, error, message", CALL_OBJECT_FAILURES.values(),
                         ids=list(CALL_OBJECT_FAILURES))
def test_call_object_failures(callee, error, message):
    run = run_python(BOUND_PROBE + f"""
report(attempt(lambda: probe.call_object({callee}, (1,), {{"k": 2}})))
""")
    assert run.result == {"error": error, "message": message}


def test_eval_in_new_frame_runs_code_with_its_arguments_and_globals():
    run = run_python(BOUND_PROBE + """
def source(a, b):
    c = [a, b]
    return [c, seen_from, sys._getframe().f_back.f_code.co_name, sorted(locals())]
globals_ = {"seen_from": "given globals", "sys": sys, "__builtins__": builtins}
first, second = object(), object()
counts = [sys.getrefcount(first), sys.getrefcount(second)]
def caller():
    return probe.eval_in_new_frame(source.__code__, (first, second), globals_)
(c, seen, back, names) = caller()
# c itself still holds one reference to each; the frame holds none any more.
report({"arguments in order": c[0] is first and c[1] is second, "globals": seen,
        "called from": back, "locals": names,
        "references given back": [sys.getrefcount(first) - 1, sys.getrefcount(second) - 1]
                                 == counts})
""")
    assert run.result == {"arguments in order": True, "globals": "given globals",
                          "called from": "caller", "locals": ["a", "b", "c"],
                          "references given back": True}


def test_eval_in_new_frame_passes_the_codes_exception_through():
    run = run_python(BOUND_PROBE + """
raised = LookupError("from the frame")
def source(): raise raised
report(passes_through(lambda: probe.eval_in_new_frame(
    source.__code__, (), {"raised": raised, "__builtins__": builtins}), raised))
""")
    assert run.result is True


def test_calls_keep_no_references_of_their_own():
    run = run_python(BOUND_PROBE + """
marker = object()
def defaulted(a=marker): return None
def keyword_only(*, k=marker): return None
def closure():
    def inner(): return marker and None
    return inner
inner = closure()
hook = probe.CallProbe()
args, kwargs = (marker,), {"k": marker}
callees = [defaulted, keyword_only, inner, [].clear, probe.null_without_error]
tracked = [marker, args, kwargs, hook] + callees
def calls():
    for _ in range(1000):
        for callee in callees:
            attempt(lambda: probe.call_no_args(callee))
        probe.call_object(hook, args, kwargs)
before = [sys.getrefcount(o) for o in tracked]
calls()
report([sys.getrefcount(o) for o in tracked] == before)
""")
    assert run.result is True
