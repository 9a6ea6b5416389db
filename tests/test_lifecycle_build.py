"""The built library as the dynamic loader sees it, and the wheel that ships it."""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

from conftest import ROOT


def exported_functions(library):
    nm = shutil.which("nm")
    if not nm:
        pytest.skip("nm is not installed")
    listed = subprocess.run([nm, "-D", "--defined-only", str(library)],
                            capture_output=True, text=True, check=True).stdout
    return [line.split()[-2:] for line in listed.splitlines() if line.strip()]


def test_the_library_exports_only_its_entry_point(extension_path):
    assert exported_functions(extension_path) == [["T", "PyInit_celery"]]


def test_the_library_does_not_load_the_cpp_runtime(extension_path):
    ldd = shutil.which("ldd")
    if not ldd:
        pytest.skip("ldd is not installed")
    needed = subprocess.run([ldd, str(extension_path)], capture_output=True, text=True,
                            check=True).stdout
    if "libasan" in needed:
        pytest.skip("a sanitized build: the sanitizer runtimes load libstdc++ themselves")
    assert "libstdc++" not in needed, needed


@pytest.mark.slow
def test_pip_wheel_gives_this_interpreters_wheel_holding_the_module(tmp_path):
    # Another interpreter's wheel half staged where setuptools stages every
    # interpreter's by default: this build must keep out of its way.
    shared = ROOT / "build" / f"bdist.{sysconfig.get_platform()}"
    (shared / "wheel" / "quop-0.1.0.dist-info").mkdir(parents=True, exist_ok=True)
    try:
        built = subprocess.run(
            [sys.executable, "-m", "pip", "wheel", str(ROOT), "--no-deps", "--no-build-isolation",
             "--no-index", "--quiet", "--wheel-dir", str(tmp_path)],
            cwd=str(ROOT), capture_output=True, text=True, timeout=600)
    finally:
        shutil.rmtree(shared)
    assert built.returncode == 0, built.stderr
    [wheel] = tmp_path.glob("quop-*.whl")
    tag = "cp%d%d" % sys.version_info[:2]
    assert re.fullmatch(rf"quop-0\.1\.0-{tag}-{tag}-[a-z0-9_]+\.whl", wheel.name), wheel.name

    # quop/celery.cpython-313-x86_64-linux-gnu.so for 3.13 here
    module = "quop/celery" + sysconfig.get_config_var("EXT_SUFFIX")
    with zipfile.ZipFile(wheel) as archive:
        assert module in archive.namelist()
        tags = [line for line in archive.read("quop-0.1.0.dist-info/WHEEL").decode().splitlines()
                if line.startswith("Tag:")]
        assert [line.split()[1].split("-")[:2] for line in tags] == [[tag, tag]]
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
