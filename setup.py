"""Builds quop/celery<EXT_SUFFIX> from the C++ sources.

The module must not depend on the C++ runtime library and must export only
its entry point, so the flags below matter as much as the sources.
From CPython 3.12 the module is built once against the stable ABI of 3.12
(quop/celery.abi3.so, in a cp312-abi3 wheel), which every later CPython
loads; 3.8 to 3.11 get a build of their own.

Environment switches: QUOP_WERROR=1 turns warnings into errors (CI),
QUOP_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer,
QUOP_DEBUG=1 keeps the debug information (the shipped build has none), and
QUOP_VERSION_BUILD=1 builds for this interpreter alone even from 3.12 (what
the import-cost benchmark compares the stable-ABI module with).
"""
import os
import sys
import sysconfig
import tempfile

from setuptools import Extension, find_packages, setup
from setuptools.command.build_ext import build_ext
from setuptools.errors import CompileError, LinkError

RUNTIME_SOURCES = ["runtime/names.cpp", "runtime/calls.cpp", "runtime/traceback.cpp",
                   "runtime/entry_frames.cpp"]
SOURCES = ["quop/celery.cpp"] + RUNTIME_SOURCES
# Headers whose change must rebuild whatever compiles the runtime sources.
RUNTIME_HEADERS = ["runtime/owned.hpp", "runtime/state.hpp", "runtime/compat.hpp",
                   "runtime/names.hpp", "runtime/calls.hpp", "runtime/traceback.hpp",
                   "runtime/entry_frames.hpp"]

UNIX_COMPILE = [
    "-std=c++17",
    "-O2",
    "-Wall",
    "-Wextra",
    "-fno-exceptions",
    "-fno-rtti",
    "-fno-threadsafe-statics",
    "-fvisibility=hidden",
    "-fvisibility-inlines-hidden",
]
# Drop libstdc++ from the needed libraries, as nothing of it is used; each is
# passed only to a linker that takes it (Apple's refuses --as-needed).
# glibc is named all the same, though the module may call nothing of it:
# tools that tell a wheel's platform (auditwheel) read it there.
UNIX_LINK_IF_TAKEN = [["-Wl,--no-as-needed", "-l:libc.so.6"], ["-Wl,--as-needed"]]
SANITIZE = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-g", "-O1"]
# The interpreter's own flags carry -g; the shipped module goes without.
NO_DEBUG_INFO = ["-g0"]
DEBUG_INFO = ["-g"]

# The oldest interpreter whose stable ABI the module is built against.
STABLE_ABI_VERSION = (3, 12)
STABLE_ABI_MACRO = ("Py_LIMITED_API", "0x030C0000")


def stable_abi_build():
    """Whether this interpreter builds the stable-ABI module."""
    return (sys.version_info[:2] >= STABLE_ABI_VERSION
            and os.environ.get("QUOP_VERSION_BUILD") != "1")


def stable_abi_options():
    """Extension keywords for the build this interpreter makes."""
    if not stable_abi_build():
        return {}
    return {"py_limited_api": True, "define_macros": [STABLE_ABI_MACRO]}

MSVC_COMPILE = ["/std:c++17", "/O2", "/W4", "/EHs-c-", "/GR-", "/D_HAS_EXCEPTIONS=0"]


def linker_takes(compiler, flags):
    """Whether a shared object links with flags, tried on an empty one."""
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "link_check.c")
        with open(source, "w") as file:
            file.write("int quop_link_check(void) { return 0; }\n")
        try:
            objects = compiler.compile([source], output_dir=folder)
            compiler.link_shared_object(objects, os.path.join(folder, "link_check.so"),
                                        extra_postargs=flags)
        except (CompileError, LinkError):
            return False
    return True


class BuildExtension(build_ext):
    def build_extensions(self):
        msvc = self.compiler.compiler_type == "msvc"
        compile_args = list(MSVC_COMPILE if msvc else UNIX_COMPILE)
        link_args = [] if msvc else [
            flag for flags in UNIX_LINK_IF_TAKEN if linker_takes(self.compiler, flags)
            for flag in flags]
        if os.environ.get("QUOP_WERROR") == "1":
            compile_args.append("/WX" if msvc else "-Werror")
        if not msvc:
            compile_args += DEBUG_INFO if os.environ.get("QUOP_DEBUG") == "1" else NO_DEBUG_INFO
        if os.environ.get("QUOP_SANITIZE") == "1" and not msvc:
            compile_args += SANITIZE
            link_args += SANITIZE
        for extension in self.extensions:
            extension.extra_compile_args = compile_args
            extension.extra_link_args = link_args
        super().build_extensions()


def build_beside(name, extensions, build_lib, build_temp):
    """Builds extensions that never ship (the tests' probe, the benchmark's
    helpers) with the module's own flags, run from the project folder."""
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    setup(
        name=name,
        packages=[],
        py_modules=[],
        ext_modules=extensions,
        cmdclass={"build_ext": BuildExtension},
        script_args=["--quiet", "build_ext", "--build-lib", str(build_lib),
                     "--build-temp", str(build_temp)],
    )


# Guarded so that the probe and the benchmark can import the flags.
if __name__ == "__main__":
    setup(
        packages=find_packages(include=["quop", "quop.*"]),
        package_data={"quop": ["celery.pyi", "py.typed"], "quop.files": ["py.typed"]},
        # The C++ sources build the module; the wheel carries only the result.
        exclude_package_data={"quop": ["*.cpp", "*.hpp"]},
        ext_modules=[
            Extension(
                "quop.celery",
                sources=SOURCES,
                include_dirs=["."],
                depends=["quop/celery.hpp"] + RUNTIME_HEADERS,
                language="c++",
                **stable_abi_options(),
            )
        ],
        cmdclass={"build_ext": BuildExtension},
        # Wheels for several interpreters may be built from this tree at once:
        # each keeps its staging folder apart, as build_ext keeps its own.
        options={"bdist_wheel": {
            "bdist_dir": os.path.join(
                "build", f"bdist.{sysconfig.get_platform()}-{sys.implementation.cache_tag}"),
            **({"py_limited_api": "cp%d%d" % STABLE_ABI_VERSION} if stable_abi_build() else {}),
        }},
    )
