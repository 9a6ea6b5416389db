"""Builds the benchmark's two helper extensions into the folder given.

The bare module is compiled with the project's own flags (setup.py's
BuildExtension), so that it differs from quop.celery only in what it does.
"""
import sys
from pathlib import Path

from setuptools import Extension

ROOT = Path(__file__).resolve().parents[1]

sys.path.insert(0, str(ROOT))
import setup as project_build  # noqa: E402  (the project's setup.py)

out = Path(sys.argv[1]).resolve()
project_build.build_beside(
    "importcost_helpers",
    [
        Extension("floor.quop.celery", sources=["bench/ext/floor.cpp"], language="c++"),
        Extension("importcost_marker", sources=["bench/ext/importcost_marker.cpp"],
                  language="c++"),
    ],
    build_lib=out,
    build_temp=out / "tmp",
)
