"""Builds runtime_probe, the test-only extension, beside this file.

It compiles the module's runtime sources with the module's own flags, and
is never part of the wheel.
"""
import sys
from pathlib import Path

from setuptools import Extension

ROOT = Path(__file__).resolve().parents[2]
PROBE_DIR = Path(__file__).resolve().parent

sys.path.insert(0, str(ROOT))
import setup as project_build  # noqa: E402  (the project's setup.py)

project_build.build_beside(
    "runtime_probe",
    [
        Extension(
            "runtime_probe",
            sources=["tests/probe/runtime_probe.cpp"] + project_build.RUNTIME_SOURCES,
            include_dirs=["."],
            depends=project_build.RUNTIME_HEADERS,
            language="c++",
            # The runtime compiled as the shipped module compiles it.
            **project_build.stable_abi_options(),
        )
    ],
    build_lib=PROBE_DIR,
    # Objects of one version must never be linked into another's probe.
    build_temp=ROOT / "build" / ("probe-" + sys.implementation.cache_tag),
)
