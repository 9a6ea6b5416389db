"""The built library as the dynamic loader sees it, and the wheel that ships it."""
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

from conftest import MODULE_SUFFIX, ROOT, STABLE_ABI, WHEEL_TAGS, run_python
from project_helpers import copy_of_the_sources


def defined_symbols(library, *options):
    """nm's lines for the symbols the library defines, split in fields."""
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm is not installed")
    listed = subprocess.run([nm, *options, "--defined-only", str(library)],
                            capture_output=True, text=True, check=True).stdout
    return [line.split(None, 2) for line in listed.splitlines() if line.strip()]


def exported_functions(library):
    return [fields[-2:] for fields in defined_symbols(library, "-D")]


def test_the_library_exports_only_its_entry_point(extension_path):
    assert exported_functions(extension_path) == [["T", "PyInit_celery"]]


def needed_libraries(library):
    ldd = shutil.which("ldd")
    if not ldd:
        pytest.skip("ldd is not installed")
    return subprocess.run([ldd, str(library)], capture_output=True, text=True, check=True).stdout


def test_the_library_does_not_load_the_cpp_runtime(extension_path):
    needed = needed_libraries(extension_path)
    if "libasan" in needed:
        pytest.skip("a sanitized build: the sanitizer runtimes load libstdc++ themselves")
    assert "libstdc++" not in needed, needed


def test_the_shipped_library_carries_no_debug_information(extension_path):
    if "libasan" in needed_libraries(extension_path):
        pytest.skip("a sanitized build keeps its debug information for the reports")
    readelf = shutil.which("readelf")
    if not readelf:
        pytest.skip("readelf is not installed")
    sections = subprocess.run([readelf, "-W", "-S", str(extension_path)], capture_output=True,
                              text=True, check=True).stdout
    assert not re.findall(r"\.debug_\w+", sections)
    # About 200 KB with the interpreter's -g, under 40 KB without.
    assert extension_path.stat().st_size < 64 * 1024


def test_code_that_only_the_test_probe_reaches_is_not_linked_into_the_module(extension_path):
    functions = {fields[2].split("(")[0] for fields in defined_symbols(extension_path, "-C")
                 if len(fields) == 3}
    # The module's own functions are listed, hidden as they are.
    assert {"add_traceback_entry", "call_no_args", "get_module_global"} <= functions
    probe_only = {"native_line_for_traceback"}
    if sys.version_info >= (3, 9):
        probe_only.add("eval_in_new_frame")  # the call paths of 3.8 only
    assert not probe_only & functions


@pytest.mark.skipif(not STABLE_ABI, reason="3.8 to 3.11 have a build of their own")
def test_from_3_12_the_stable_abi_module_is_the_one_imported(extension_path):
    run = run_python("import quop.celery; report(quop.celery.__file__)")
    assert run.result == str(ROOT / "quop" / "celery.abi3.so")
    # A version build beside it would be imported in its place.
    assert not list((ROOT / "quop").glob("celery.cpython-31[2-9]-*"))


def found_python(version):
    """The command of CPython version (say "3.11"), or None."""
    candidates = [shutil.which(f"python{version}")]
    if shutil.which("pyenv"):
        prefix = subprocess.run(["pyenv", "prefix", version], capture_output=True, text=True)
        if prefix.returncode == 0:
            candidates.append(str(Path(prefix.stdout.strip()) / "bin" / f"python{version}"))
    for candidate in filter(None, candidates):
        if subprocess.run([candidate, "-c", "import sys; assert sys.version_info[:2] == %r"
                           % (tuple(map(int, version.split("."))),)],
                          capture_output=True).returncode == 0:
            return candidate
    return None


@pytest.mark.skipif(not STABLE_ABI, reason="3.8 to 3.11 have a build of their own")
def test_cpython_3_11_refuses_the_stable_abi_module_itself(extension_path, tmp_path):
    # Why the stable-ABI build checks no version: no older CPython loads it.
    python = found_python("3.11")
    if not python:
        pytest.skip("CPython 3.11 is not installed")
    package = tmp_path / "quop"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy2(extension_path, package / extension_path.name)
    ran = subprocess.run([python, "-c", "import quop.celery"], cwd=str(tmp_path),
                         capture_output=True, text=True, timeout=60)
    assert ran.returncode == 1
    assert ran.stderr.splitlines()[-1] == (
        f"ImportError: {package / extension_path.name}: undefined symbol: PyErr_GetRaisedException")


@pytest.mark.skipif(not STABLE_ABI, reason="3.8 to 3.11 have a build of their own")
def test_abi3audit_finds_nothing_outside_the_stable_abi_of_3_12(extension_path):
    audit = Path(sys.executable).with_name("abi3audit")
    if not audit.exists():
        pytest.fail("abi3audit is not installed: make build installs requirements-dev.txt")
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # make sanitize: the audit's own interpreter is no part of the test
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    ran = subprocess.run([str(audit), "--assume-minimum-abi3", "3.12", "--strict", "--report",
                          str(extension_path)], capture_output=True, text=True, timeout=120,
                         env=env)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    [spec] = json.loads(ran.stdout)["specs"].values()
    result = spec["object"]["result"]
    assert result == {"is_abi3": True, "is_abi3_baseline_compatible": True, "baseline": "3.12",
                      "computed": result["computed"], "non_abi3_symbols": [],
                      "future_abi3_objects": {}}
    assert tuple(map(int, result["computed"].split("."))) <= (3, 12)


@pytest.mark.slow
def test_pip_wheel_gives_this_interpreters_wheel_holding_the_module(tmp_path):
    # Another interpreter's wheel half staged where setuptools stages every
    # interpreter's by default: this build must keep out of its way. In a
    # copy of the sources, so that another version's run of this test in the
    # same tree never finds, nor removes, this one's.
    source = copy_of_the_sources(tmp_path)
    shared = source / "build" / f"bdist.{sysconfig.get_platform()}"
    (shared / "wheel" / "quop-0.1.0.dist-info").mkdir(parents=True)
    built = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(source), "--no-deps", "--no-build-isolation",
         "--no-index", "--quiet", "--wheel-dir", str(tmp_path / "wheel")],
        cwd=str(source), capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr
    [wheel] = (tmp_path / "wheel").glob("quop-*.whl")
    tags = "-".join(WHEEL_TAGS)
    assert re.fullmatch(rf"quop-0\.1\.0-{tags}-[a-z0-9_]+\.whl", wheel.name), wheel.name

    # quop/celery.cpython-38-x86_64-linux-gnu.so for 3.8, quop/celery.abi3.so from 3.12
    module = "quop/celery" + MODULE_SUFFIX
    with zipfile.ZipFile(wheel) as archive:
        # The one module this interpreter loads, beside its stub.
        assert sorted(name for name in archive.namelist()
                      if name.startswith("quop/celery.")) == sorted([module, "quop/celery.pyi"])
        tags = [line for line in archive.read("quop-0.1.0.dist-info/WHEEL").decode().splitlines()
                if line.startswith("Tag:")]
        assert [line.split()[1].split("-")[:2] for line in tags] == [WHEEL_TAGS]
        archive.extract(module, tmp_path / "unpacked")
    # The shipped library is built as strictly as the one in the tree.
    assert exported_functions(tmp_path / "unpacked" / module) == [["T", "PyInit_celery"]]


@pytest.mark.slow
def test_a_linker_that_refuses_as_needed_still_builds_the_module(tmp_path):
    # Apple's linker, say: the flag is tried first and left out.
    compiler = shutil.which("g++")
    if not compiler:
        pytest.skip("g++ is not installed")
    commands = tmp_path / "commands"
    linker = tmp_path / "refusing-linker"
    linker.write_text(f"""#!/bin/sh
echo "$*" >> '{commands}'
for arg in "$@"; do
    case "$arg" in *--as-needed*) echo "ld: unknown option: --as-needed" >&2; exit 1;; esac
done
exec '{compiler}' "$@"
""")
    linker.chmod(0o755)
    env = dict(os.environ, CC=str(linker), CXX=str(linker), LDSHARED=f"{linker} -shared")
    built = subprocess.run(
        [sys.executable, "setup.py", "--quiet", "build_ext", "--build-lib", str(tmp_path / "lib"),
         "--build-temp", str(tmp_path / "temp")],
        cwd=str(ROOT), env=env, capture_output=True, text=True, timeout=600)
    assert built.returncode == 0, built.stderr
    [library] = (tmp_path / "lib" / "quop").glob("celery*")
    module_link = [line for line in commands.read_text().splitlines() if str(library.name) in line]
    assert module_link and "--as-needed" not in module_link[-1]
    assert exported_functions(library) == [["T", "PyInit_celery"]]
