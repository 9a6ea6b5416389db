"""The prelude of every child that reaches the runtime through the probe.

It binds a throwaway module as if it were quop.celery, so lookups, imports
and calls run against a dictionary the snippet changes at will.
"""

BOUND_PROBE = """
import builtins, sys, types
import runtime_probe as probe
target = types.ModuleType("bound_target")
probe.bind(target)
g = vars(target)

def attempt(call):
    try:
        return {"value": call()}
    except BaseException as error:
        return {"error": type(error).__name__, "message": str(error)}

def passes_through(call, raised):
    \"\"\"Whether call() raises that very exception object.\"\"\"
    try:
        call()
    except BaseException as error:
        return error is raised
    return False
"""
