"""One measured import in a fresh interpreter.

    python child.py TARGET [PRELOAD ...]

Imports each PRELOAD module first, then runs `import TARGET` (quop or
quop.celery) through importcost_marker.measure, and prints the statement's
wall-clock time in nanoseconds, the file of the quop.celery it got and the
file of the celery package it used, separated by tabs.

Garbage collection is off while the statement runs: a generation-0
collection falls wherever the allocation count crosses its threshold, and
one landing in the window of one variant and not another would swamp the
difference between them. What the statement allocated is collected after.
"""
import gc
import sys
import time

# The script's own folder is no part of what is measured.
del sys.path[0]

import importcost_marker  # noqa: E402

for name in sys.argv[2:]:
    __import__(name)

if sys.argv[1] == "quop":
    def statement():
        import quop  # noqa: F401
else:
    def statement():
        import quop.celery  # noqa: F401

gc.disable()
start = time.perf_counter_ns()
importcost_marker.measure(statement)
elapsed = time.perf_counter_ns() - start
gc.enable()

module = sys.modules.get("quop.celery")
celery = sys.modules.get("celery")
print(elapsed, getattr(module, "__file__", None), getattr(celery, "__file__", None), sep="\t")
