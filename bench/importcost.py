"""What `import quop.celery` costs, against the pure-Python module and a bare native module.

    python bench/importcost.py [--runs N] [--repeats N] [--jobs N]

Four packages named quop (five from 3.12) are assembled under
bench/out/3.X/packages/ and each is imported in fresh processes by
bench/child.py:

  baseline  an empty __init__.py; the statement is `import quop`
  floor     a native celery module whose exec slot does nothing, built with
            the project's flags: what loading any extension costs
  pure      bench/pure/celery.py, the same six statements in Python, its
            bytecode compiled beforehand
  native    the built quop.celery (from 3.12 the stable-ABI celery.abi3.so)
  version   from 3.12 only: quop.celery built for this interpreter alone
            (QUOP_VERSION_BUILD=1), the build the stable-ABI one replaces

In all but the baseline it is the package's __init__ that imports the
module: with the real packages the project's quop/__init__.py (and the
parts of the project it imports: quop.one_line_errors, some of
quop.monitor), with the stand-in a one-line __init__.

Two settings: "stand-in" puts the recording celery of tests/fixtures on the
path and imports it before the statement in every variant, which leaves the
module's own cost; "real" uses the Celery and Django of the virtual
environment, imported by the statement itself, as a user sees it.

Figures, each above the baseline of its setting:
  - instructions of the statement, inclusive, under callgrind: the child runs
    the statement through importcost_marker.measure, and callgrind dumps its
    counters on entering and on leaving that C function (--dump-before and
    --dump-after), so the middle part is exactly the statement;
  - instructions of the whole process, the sum of the parts: interpreter
    start and exit included, and with it the teardown of what the module
    keeps alive;
  - wall-clock medians of the statement (timed in the child) and of the
    whole process (timed here), with their interquartile ranges;
  - peak resident set size of the process (wait4).
Counts are repeatable: PYTHONHASHSEED is fixed, a first run of every case
writes the bytecode caches, and the child keeps garbage collection off while
the statement runs (see child.py).
"""
import argparse
import compileall
import importlib.machinery
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
# Each interpreter version keeps its own scratch builds and dumps.
OUT = BENCH / "out" / ("%d.%d" % sys.version_info[:2])
CHILD = BENCH / "child.py"
STAND_IN = ROOT / "tests" / "fixtures" / "recording_celery"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MARKER_FUNCTION = "importcost_measured_call"

# From 3.12 the module is built against the stable ABI, and the version
# build it replaces is measured beside it.
STABLE_ABI = sys.version_info >= (3, 12)
VARIANTS = ("baseline", "floor", "pure", "native") + (("version",) if STABLE_ABI else ())
SETTINGS = ("stand-in", "real")

# The bare module has no `app`: importing a name it does have keeps the
# package's __init__ on the same import path as the project's.
FLOOR_INIT = "from .celery import __name__ as celery_app\n"
PROJECT_INIT_FALLBACK = "from .celery import app as celery_app\n"

# Targets for the native module's statement instructions above the baseline.
STAND_IN_MAX_TO_PURE = 0.8
STAND_IN_MAX_TO_FLOOR = 1.2
# The stable-ABI module against the version build it replaces.
STABLE_MAX_TO_VERSION = 1.05


def built_module():
    """The quop.celery this interpreter imports from quop/."""
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        path = ROOT / "quop" / f"celery{suffix}"
        if path.exists():
            return path
    return ROOT / "quop" / f"celery{EXT_SUFFIX}"


def fail(message):
    sys.exit(f"bench: {message}")


# ---------------------------------------------------------------------------
# Set-up


def build_helpers():
    """The bare module and the marker, compiled into bench/out/3.X/helpers."""
    helpers = OUT / "helpers"
    subprocess.run([sys.executable, str(BENCH / "build.py"), str(helpers)], check=True)
    return helpers


def version_module():
    """quop.celery built for this interpreter alone, into bench/out/3.X/version-build (once a run)."""
    folder = OUT / "version-build"
    built = folder / "quop" / f"celery{EXT_SUFFIX}"
    if built in _BUILT:
        return built
    _BUILT.add(built)
    subprocess.run([sys.executable, "setup.py", "--quiet", "build_ext", "--build-lib",
                    str(folder), "--build-temp", str(OUT / "version-build-temp")],
                   cwd=str(ROOT), env=dict(os.environ, QUOP_VERSION_BUILD="1"), check=True)
    return built


_BUILT = set()


def assemble_packages(helpers, native, setting):
    """One quop package per variant for `setting`; returns the folder that holds each.

    With the real packages pure and native share the project's __init__ and
    what it imports of the project (its one-line errors, and of quop.monitor
    the masker and the worker's reports), as a user's import runs them. With
    the stand-in they share a one-line __init__ that imports the module: that
    setting is for the module's own cost, and the project's __init__, which
    the stand-in Celery mostly skips, would add the same to both.
    """
    if not native.exists():
        fail(f"{native} is missing: run make build first")
    project = ROOT / "quop"
    project_init = project / "__init__.py"
    if setting == "real" and project_init.exists():
        init = project_init.read_text()
        # What the package's import reads of the project besides the module.
        shared = {name: project / name for name in ("one_line_errors.py", "monitor") if (project / name).exists()}
    else:
        init, shared = PROJECT_INIT_FALLBACK, {}
    contents = {
        "baseline": {"__init__.py": ""},
        "floor": {"__init__.py": FLOOR_INIT,
                  f"celery{EXT_SUFFIX}": helpers / "floor" / "quop" / f"celery{EXT_SUFFIX}"},
        "pure": {"__init__.py": init, "celery.py": BENCH / "pure" / "celery.py", **shared},
        "native": {"__init__.py": init, native.name: native, **shared},
    }
    if "version" in VARIANTS:
        contents["version"] = {"__init__.py": init, f"celery{EXT_SUFFIX}": version_module(), **shared}
    packages = OUT / "packages" / setting
    shutil.rmtree(packages, ignore_errors=True)
    folders = {}
    for variant, files in contents.items():
        package = packages / variant / "quop"
        package.mkdir(parents=True)
        for name, source in files.items():
            if isinstance(source, Path) and source.is_dir():
                shutil.copytree(source, package / name, ignore=shutil.ignore_patterns("__pycache__"))
            elif isinstance(source, Path):
                shutil.copy2(source, package / name)
            else:
                (package / name).write_text(source)
        folders[variant] = packages / variant
    if not compileall.compile_dir(str(packages), quiet=1):
        fail("could not compile the packages' bytecode")
    return folders


class Case:
    """One variant in one setting: its child's command line and what it must load."""

    def __init__(self, setting, variant, folder, helpers, native_name):
        self.setting = setting
        self.variant = variant
        self.name = f"{setting}/{variant}"
        path = [str(folder), str(helpers)] + ([str(STAND_IN)] if setting == "stand-in" else [])
        # Nothing of the caller's Python, Django or Celery configuration leaks in.
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("PYTHON", "DJANGO_", "CELERY_", "STANDIN_", "LD_"))}
        self.env.update(PYTHONPATH=os.pathsep.join(path), PYTHONHASHSEED="0")
        target = "quop" if variant == "baseline" else "quop.celery"
        self.argv = [sys.executable, str(CHILD), target]
        if setting == "stand-in":
            self.argv.append("celery")
        module = {"baseline": None, "pure": folder / "quop" / "celery.py",
                  "native": folder / "quop" / native_name}.get(
            variant, folder / "quop" / f"celery{EXT_SUFFIX}")
        self.expected_module = str(module)
        self.expected_celery = (str(STAND_IN / "celery" / "__init__.py")
                                if setting == "stand-in" else "site-packages")

    def check(self, stdout):
        """The statement's time in ns, once the output shows the right modules were used."""
        fields = stdout.strip().split("\t")
        if len(fields) != 3:
            fail(f"{self.name}: unexpected output {stdout!r}")
        elapsed, module, celery = fields
        if module != self.expected_module:
            fail(f"{self.name}: imported {module}, expected {self.expected_module}")
        if self.variant in ("pure", "native", "version") and self.expected_celery not in celery:
            fail(f"{self.name}: used celery from {celery}, expected {self.expected_celery}")
        return int(elapsed)


# ---------------------------------------------------------------------------
# Wall-clock and peak memory


def run_timed(case):
    """(statement ns, process seconds, peak RSS KiB) of one fresh child."""
    with tempfile.TemporaryFile() as errors:
        start = time.perf_counter()
        process = subprocess.Popen(case.argv, env=case.env, cwd=str(OUT),
                                   stdout=subprocess.PIPE, stderr=errors)
        stdout = process.stdout.read()
        # wait4 rather than wait: it gives this child's own resource use.
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        process.stdout.close()
        process.returncode = status  # reaped here, so Popen must not wait again
        if status != 0:
            errors.seek(0)
            fail(f"{case.name} failed (wait status {status}):\n{errors.read().decode()}")
    return case.check(stdout.decode()), wall, usage.ru_maxrss


def measure_wall(cases, runs):
    """Rounds over all cases in a shuffled order, so drift spreads evenly."""
    samples = {case.name: [] for case in cases}
    shuffle = random.Random(0).shuffle
    order = list(cases)
    for _ in range(runs):
        shuffle(order)
        for case in order:
            samples[case.name].append(run_timed(case))
    return samples


# ---------------------------------------------------------------------------
# Instruction counts


def run_callgrind(case, out_file):
    """Statement and whole-process instruction counts from one run under callgrind."""
    for stale in out_file.parent.glob(out_file.name + "*"):
        stale.unlink()
    command = ["valgrind", "--tool=callgrind", "--quiet",
               f"--callgrind-out-file={out_file}",
               f"--dump-before={MARKER_FUNCTION}", f"--dump-after={MARKER_FUNCTION}"]
    result = subprocess.run(command + case.argv, env=case.env, cwd=str(OUT),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        fail(f"{case.name} under callgrind failed:\n{result.stderr}")
    case.check(result.stdout)
    parts = [Path(f"{out_file}.1"), Path(f"{out_file}.2"), out_file]
    triggers = ["--dump-before=", "--dump-after=", "Program termination"]
    counts = []
    for part, trigger in zip(parts, triggers):
        text = part.read_text() if part.exists() else ""
        found = re.search(r"^desc: Trigger: (.*)$", text, re.MULTILINE)
        total = re.search(r"^(?:summary|totals): (\d+)", text, re.MULTILINE)
        if not found or trigger not in found.group(1) or not total:
            fail(f"{case.name}: callgrind did not dump around {MARKER_FUNCTION} "
                 f"(is valgrind 3.x installed and the marker built with symbols?)")
        counts.append(int(total.group(1)))
    return counts[1], sum(counts)


def measure_instructions(cases, repeats, jobs):
    folder = OUT / "callgrind"
    folder.mkdir(parents=True, exist_ok=True)
    work = [(case, folder / f"{case.setting}-{case.variant}-{n}.out")
            for n in range(repeats) for case in cases]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        results = list(pool.map(lambda item: run_callgrind(*item), work))
    counts = {case.name: [] for case in cases}
    for (case, _), result in zip(work, results):
        counts[case.name].append(result)
    return counts


class CallgrindDump:
    """Inclusive instructions per function and per call edge, from one callgrind dump.

    Read from the dump itself rather than callgrind_annotate's listing, which
    splits a function by the source file of its lines (inlined headers, or
    one file under two spellings) into parts that are hard to add up. Here a
    function is its name: its own instructions plus its calls to others.
    """

    def __init__(self, path):
        self.totals = {}
        self.edges = {}
        names = {}

        def name_of(reference):
            # "(id) name" defines a compressed name, "(id)" refers back to it.
            found = re.match(r"\((\d+)\)(?: (.*))?$", reference.strip())
            if not found:
                return reference.strip()
            if found.group(2):
                names[found.group(1)] = found.group(2)
            return names[found.group(1)]

        current = callee = calling = None
        with open(path) as dump:
            for line in dump:
                if line.startswith("fn="):
                    current = name_of(line[3:])
                elif line.startswith("cfn="):
                    callee = name_of(line[4:])
                elif line.startswith("calls="):
                    calling = callee
                elif line[:1].isdigit() or line[:1] in "+-*":
                    fields = line.split()
                    cost = int(fields[1]) if len(fields) > 1 else 0
                    # The line after calls= is the call's inclusive cost; a call
                    # to itself is already inside that function's own count.
                    if calling is None or calling != current:
                        self.totals[current] = self.totals.get(current, 0) + cost
                    if calling is not None:
                        edge = (current, calling)
                        self.edges[edge] = self.edges.get(edge, 0) + cost
                    calling = None

    def function(self, pattern):
        """The inclusive cost of the costliest function whose name matches."""
        return max((total for name, total in self.totals.items() if re.search(pattern, name)),
                   default=None)

    def calls(self, callers, callees):
        """What the calls from functions matching one pattern to those matching another cost."""
        return sum(cost for (caller, callee), cost in self.edges.items()
                   if re.search(callers, caller) and re.search(callees, callee))


# ---------------------------------------------------------------------------
# Report


def quartiles(values):
    low, median, high = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
    return low, median, high


def ratio(value, reference):
    if reference <= 0:
        return "n/a"
    value = value / reference
    return f"{value:.2f}" if abs(value) < 100 else f"{value:,.0f}"


def summarise(setting, cases, wall, instructions):
    """Per variant: the figures above the baseline (the baseline row: its own)."""
    rows = {}
    for case in (c for c in cases if c.setting == setting):
        samples = wall[case.name]
        statement_ns = [s[0] for s in samples]
        process_s = [s[1] for s in samples]
        rss = [s[2] for s in samples]
        counts = instructions[case.name]
        rows[case.variant] = {
            "statement_ir": counts[0][0],
            "statement_ir_spread": max(c[0] for c in counts) - min(c[0] for c in counts),
            "process_ir": counts[0][1],
            "process_ir_spread": max(c[1] for c in counts) - min(c[1] for c in counts),
            "statement_ms": quartiles([ns / 1e6 for ns in statement_ns]),
            "process_ms": quartiles([s * 1e3 for s in process_s]),
            "rss_kib": statistics.median(rss),
        }
    base = rows["baseline"]
    for variant in VARIANTS[1:]:
        row = rows[variant]
        row["statement_ir_above"] = row["statement_ir"] - base["statement_ir"]
        row["process_ir_above"] = row["process_ir"] - base["process_ir"]
        row["statement_ms_above"] = row["statement_ms"][1] - base["statement_ms"][1]
        row["process_ms_above"] = row["process_ms"][1] - base["process_ms"][1]
        row["rss_kib_above"] = row["rss_kib"] - base["rss_kib"]
    return rows


def table(setting, rows, runs, repeats):
    pure, floor = rows["pure"], rows["floor"]
    lines = [
        f"**{setting}**: instructions under callgrind ({repeats} runs each, ± their spread "
        f"where they differed); wall-clock medians ± half the interquartile range "
        f"({runs} runs each); all above the baseline, whose row gives its own figures",
        "",
        "| variant | statement Ir | x pure | x floor | process Ir | x pure "
        "| statement ms | x pure | process ms | peak RSS KiB |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]

    def ir(value, spread):
        return f"{value:,}" + (f" [±{spread:,}]" if spread else "")

    def ms(value, quarts):
        return f"{value:.2f} ±{(quarts[2] - quarts[0]) / 2:.2f}"

    base = rows["baseline"]
    lines.append(
        f"| baseline (own) | {ir(base['statement_ir'], base['statement_ir_spread'])} | | "
        f"| {ir(base['process_ir'], base['process_ir_spread'])} | "
        f"| {ms(base['statement_ms'][1], base['statement_ms'])} | "
        f"| {ms(base['process_ms'][1], base['process_ms'])} | {base['rss_kib']:,.0f} |")
    for variant in VARIANTS[1:]:
        row = rows[variant]
        lines.append(
            f"| {variant} | {ir(row['statement_ir_above'], row['statement_ir_spread'])} "
            f"| {ratio(row['statement_ir_above'], pure['statement_ir_above'])} "
            f"| {ratio(row['statement_ir_above'], floor['statement_ir_above'])} "
            f"| {ir(row['process_ir_above'], row['process_ir_spread'])} "
            f"| {ratio(row['process_ir_above'], pure['process_ir_above'])} "
            f"| {ms(row['statement_ms_above'], row['statement_ms'])} "
            f"| {ratio(row['statement_ms_above'], pure['statement_ms_above'])} "
            f"| {ms(row['process_ms_above'], row['process_ms'])} "
            f"| {row['rss_kib_above']:+,.0f} |")
    return lines


def half_iqr(row):
    low, _, high = row["statement_ms"]
    return (high - low) / 2


def targets(summaries):
    lines = []

    def verdict(met):
        return "met" if met else "MISSED"

    if "stand-in" in summaries:
        rows = summaries["stand-in"]
        native = rows["native"]["statement_ir_above"]
        to_pure = native / rows["pure"]["statement_ir_above"]
        to_floor = native / rows["floor"]["statement_ir_above"]
        lines.append(f"- stand-in, statement Ir, native / pure = {to_pure:.2f} "
                     f"(target at most {STAND_IN_MAX_TO_PURE:.2f}): "
                     f"{verdict(to_pure <= STAND_IN_MAX_TO_PURE)}")
        lines.append(f"- stand-in, statement Ir, native / floor = {to_floor:.2f} "
                     f"(target at most {STAND_IN_MAX_TO_FLOOR:.2f}): "
                     f"{verdict(to_floor <= STAND_IN_MAX_TO_FLOOR)}")
    if "version" in VARIANTS:
        for setting, rows in summaries.items():
            to_version = rows["native"]["statement_ir_above"] / rows["version"]["statement_ir_above"]
            lines.append(f"- {setting}, statement Ir, stable ABI (native) / version build = "
                         f"{to_version:.3f} (target at most {STABLE_MAX_TO_VERSION:.2f}): "
                         f"{verdict(to_version <= STABLE_MAX_TO_VERSION)}")
    if "real" in summaries:
        rows = summaries["real"]
        native, pure = rows["native"], rows["pure"]
        to_pure = native["statement_ir_above"] / pure["statement_ir_above"]
        lines.append(f"- real, statement Ir, native / pure = {to_pure:.3f} "
                     f"(target at most 1.00): {verdict(round(to_pure, 2) <= 1.0)}")
        # Wall-clock noise: half the interquartile ranges of both, against pure's figure.
        wall = native["statement_ms_above"] / pure["statement_ms_above"]
        noise = (half_iqr(native) + half_iqr(pure)) / pure["statement_ms_above"]
        lines.append(f"- real, statement wall-clock, native / pure = {wall:.2f} ± {noise:.2f} "
                     f"(target at most 1.00 within the noise): {verdict(wall - noise <= 1.0)}")
    return lines


def symbol_relocations(library):
    """How many relocations in a shared library name a symbol the loader must look up."""
    try:
        listing = subprocess.run(["readelf", "--relocs", "--wide", str(library)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 text=True).stdout
    except OSError:
        return None
    return sum(1 for line in listing.splitlines()
               if len(line.split()) >= 6 and line.split()[2].startswith("R_"))


def breakdown(folders, native_name):
    """Where the native module's instructions go, with the stand-in.

    Only there: with the real packages the loader also relocates every
    extension that Celery and Django bring, and the module's share is lost.
    """
    dumps = OUT / "callgrind"
    native = CallgrindDump(dumps / "stand-in-native-0.out.2")
    floor = CallgrindDump(dumps / "stand-in-floor-0.out.2")
    relocation = native.function(r"^_dl_relocate_object$")
    create = native.function(r"::create_module\(")
    execution = native.function(r"::exec_module\(")
    if None in (relocation, create, execution):
        return ["- no breakdown: the dump does not name the module's functions"]
    into_python = native.calls(r"::(exec_module|run_configuration_body)\(",
                               r"^(call_object|call_no_args|import_module)\(")
    lines = [
        f"- opening the library, relocations and symbol binding: {relocation:,} for "
        f"{symbol_relocations(folders['native'] / 'quop' / native_name)} symbol relocations "
        f"(floor: {floor.function(r'^_dl_relocate_object$') or 0:,} for "
        f"{symbol_relocations(folders['floor'] / 'quop' / f'celery{EXT_SUFFIX}')}); "
        f"the interpreter opens "
        f"extensions with RTLD_NOW (sys.getdlopenflags() = {sys.getdlopenflags()}), "
        f"so every one is bound at once",
        f"- create_module: {create:,}",
        f"- exec_module: {execution:,}, of which {into_python:,} in the body's calls and "
        f"imports (the callees' own work, which the pure module pays as well) and "
        f"{execution - into_python:,} in the module's own steps",
    ]
    native_exit = CallgrindDump(dumps / "stand-in-native-0.out")
    pure_exit = CallgrindDump(dumps / "stand-in-pure-0.out")
    finalize = [dump.function(r"^Py_FinalizeEx$") for dump in (native_exit, pure_exit)]
    clear = [dump.function(r"^_PyModule_Clear$") for dump in (native_exit, pure_exit)]
    if None not in finalize + clear:
        lines.append(
            f"- interpreter exit (Py_FinalizeEx): {finalize[0]:,} against the pure module's "
            f"{finalize[1]:,}; of it, emptying modules that outlive their sys.modules entry "
            f"(_PyModule_Clear) {clear[0]:,} against {clear[1]:,}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=41, help="wall-clock runs per case")
    parser.add_argument("--repeats", type=int, default=2, help="callgrind runs per case")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                        help="callgrind runs at once")
    parser.add_argument("--setting", choices=SETTINGS, action="append",
                        help="only this setting (repeatable)")
    parser.add_argument("--native", type=Path, default=built_module(),
                        help="the build of quop.celery to measure (default: the one in quop/)")
    args = parser.parse_args()
    settings = args.setting or list(SETTINGS)
    if shutil.which("valgrind") is None:
        fail("valgrind is not installed")

    OUT.mkdir(parents=True, exist_ok=True)
    helpers = build_helpers()
    folders = {setting: assemble_packages(helpers, args.native.resolve(), setting) for setting in settings}
    native_name = args.native.name
    cases = [Case(setting, variant, folders[setting][variant], helpers, native_name)
             for setting in settings for variant in VARIANTS]

    print("bench: warming up (bytecode caches)", flush=True)
    for case in cases:
        run_timed(case)
    print(f"bench: wall-clock, {args.runs} runs of each of {len(cases)} cases", flush=True)
    wall = measure_wall(cases, args.runs)
    print(f"bench: callgrind, {args.repeats} runs of each case", flush=True)
    instructions = measure_instructions(cases, args.repeats, max(1, args.jobs))

    summaries = {setting: summarise(setting, cases, wall, instructions) for setting in settings}
    report = []
    for setting in settings:
        report += table(setting, summaries[setting], args.runs, args.repeats) + [""]
    report += ["Targets:", ""] + targets(summaries) + [""]
    if "stand-in" in settings:
        report += ["Where the native module's instructions go, with the stand-in:", ""]
        report += breakdown(folders["stand-in"], native_name)
    text = "\n".join(report) + "\n"
    (OUT / "table.md").write_text(text)
    print()
    print(text, end="")


if __name__ == "__main__":
    main()
