"""Builds the benchmark's two helper extensions into the folder given.

The bare module is compiled with the project's own flags (setup.py's
BuildExtension), so that it differs from quop.celery only in what it does.
"""
import os
import sys
from pathlib import Path

from setuptools import Extension, setup

ROOT = Path(__file__).resolve().parents[1]
BENCH = Path(__file__).resolve().parent

sys.path.insert(0, str(ROOT))
import setup as project_build  # noqa: E402  (the project's setup.py)

out = Path(sys.argv[1]).resolve()
os.chdir(ROOT)
setup(
    name="importcost_helpers",
    packages=[],
    py_modules=[],
    ext_modules=[
        Extension("floor.quop.celery", sources=["bench/ext/floor.cpp"], language="c++"),
        Extension("importcost_marker", sources=["bench/ext/importcost_marker.cpp"],
                  language="c++"),
    ],
    cmdclass={"build_ext": project_build.BuildExtension},
    script_args=["--quiet", "build_ext", "--build-lib", str(out),
                 "--build-temp", str(out / "tmp")],
)
