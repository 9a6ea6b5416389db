"""How fast unzip extracts real archives, against zipfile.extractall, the unzip command and the floor.

    python bench/unzip_speed.py [--runs N] [--cpus 1,4] [--archives big,photos,django,site-packages]
                                [--baseline REV] [--burst-rounds N]

The archives, written once into a temporary folder:
- big: 40 members of 3.9 MiB (164 MB inflated, about 78 MB deflated), half
  text-like (words drawn from a vocabulary with Zipf's frequencies), half
  sparse binary (4 KiB blocks, 62 % of them random, the rest zeros);
- photos: 200 members of random bytes, 64 KiB to 1.5 MiB, half stored and
  half deflated (to about their own size), as a folder of photos zips;
- django: the installed Django package's folder, zipped here as it is;
- site-packages: the folder the running interpreter's packages are in.
For each CPU count a real worker (`celery -A quop worker --concurrency=1`,
the embedded broker) runs under `taskset` on that many CPUs, with the
default thread count and, beside it on more than one CPU, another with
QUOP_UNZIP_THREADS=1; so do zipfile.extractall and the unzip command. They
alternate, N runs each (5), and each figure is a median: the task's own run
time from the worker's log, extractall's from its own clock, the unzip
command's from its start to its exit. The floor, on one CPU, at each run
beside the others, so that it sees the machine as they do: inflating every
member in one call (ISA-L where it is installed, as the task), plus making
each folder once and creating and writing each file (open, write, close),
timed apart, each the median of 5 in one process. Targets: see TARGETS.

A machine with fewer CPUs than asked for measures on those it has, and says so.

Then the burst of 200 small unzips of `make bench-tasks` (bench/tasks.py,
embedded broker), A/B against the tree of REV (main by default, taken with
git archive, its module built for this interpreter unless its source is
this tree's): the two alternate, N rounds each (3), and the burst's median rate
here must be within 5 % of REV's.
"""
import argparse
import itertools
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from project_helpers import project_env  # noqa: E402

MEMBERS = 40
MEMBER_BYTES = int(3.9 * (1 << 20))
BLOCK = 4096
# The most the task may take, as a share of extractall's time, per archive and CPU count.
TARGETS = {"big": {1: 0.55, 4: 0.25}, "django": {1: 0.85, 4: 0.6}, "site-packages": {4: 0.6}}
# The most the task may take on one CPU, as a share of the floor.
FLOOR_TARGETS = {"django": 1.25}
BURST_TOLERANCE = 0.05
# Enough for a site-packages.
WORKER_LIMITS = {"QUOP_UNZIP_MAX_MEMBERS": 100_000, "QUOP_UNZIP_MAX_FOLDERS": 100_000,
                 "QUOP_UNZIP_MAX_NAME_BYTES": 1 << 24, "QUOP_UNZIP_MAX_BYTES": 1 << 32}


def text_like(seed):
    """Lines of words drawn from a vocabulary of 5,000 with Zipf's frequencies, as in prose."""
    rng = random.Random(seed)
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10)))
             for _ in range(5000)]
    frequencies = list(itertools.accumulate(1 / rank for rank in range(1, len(words) + 1)))
    lines, size = [], 0
    while size < MEMBER_BYTES:
        line = " ".join(rng.choices(words, cum_weights=frequencies, k=12)) + "\n"
        lines.append(line)
        size += len(line)
    return "".join(lines).encode()[:MEMBER_BYTES]


def sparse_binary(seed, share=0.62):
    """Blocks of random bytes among blocks of zeros."""
    rng = random.Random(seed)
    data = bytearray(MEMBER_BYTES)
    for start in range(0, MEMBER_BYTES, BLOCK):
        if rng.random() < share:
            size = min(BLOCK, MEMBER_BYTES - start)
            data[start:start + size] = rng.getrandbits(8 * size).to_bytes(size, "little")
    return bytes(data)


def write_archive(path):
    """The archive of large members above; returns its size."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for n in range(MEMBERS):
            if n % 2:
                zf.writestr(f"data/binary/{n:02}.bin", sparse_binary(n))
            else:
                zf.writestr(f"data/text/{n:02}.txt", text_like(n))
    return os.path.getsize(path)


def write_photos(path):
    """Members that do not deflate, as a folder of photos zips: 200 of 64 KiB to 1.5 MiB, half stored."""
    rng = random.Random(7)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for n in range(200):
            size = rng.randint(1 << 16, 3 << 19)
            zf.writestr(f"photos/{n // 20:02}/{n:03}.jpg", rng.getrandbits(8 * size).to_bytes(size, "little"),
                        compress_type=zipfile.ZIP_STORED if n % 2 else zipfile.ZIP_DEFLATED)


def write_tree(folder, prefix):
    """A zip writer of the tree `folder`, as a user zips it: its files, links left out, folders named."""
    def write(path):
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
            for place, folders, files in os.walk(folder):
                folders.sort()
                for name in sorted(files):
                    file = os.path.join(place, name)
                    if not os.path.islink(file):
                        zf.write(file, os.path.join(prefix, os.path.relpath(file, folder)))
    return write


def django_folder():
    import django
    return os.path.dirname(django.__file__)


def site_packages():
    import django
    return os.path.dirname(django_folder())


ARCHIVES = {
    "big": write_archive,
    "photos": write_photos,
    "django": lambda path: write_tree(django_folder(), "django")(path),
    "site-packages": lambda path: write_tree(site_packages(), "site-packages")(path),
}


def describe(path):
    with zipfile.ZipFile(path) as zf:
        infos = zf.infolist()
    return (f"{len(infos)} members, {sum(info.file_size for info in infos) / 1e6:.0f} MB inflated, "
            f"{os.path.getsize(path) / 1e6:.0f} MB zipped")


def cpu_sets(counts):
    """The first CPUs this process may use, as taskset lists, per count; fewer where fewer are usable."""
    usable = sorted(os.sched_getaffinity(0))
    sets = {}
    for count in counts:
        if count > len(usable):
            print(f"{count} CPUs asked for, {len(usable)} usable here: measuring on {len(usable)} instead "
                  f"(BENCH_ARGS=\"--cpus 1,{len(usable)}\" says so up front)", file=sys.stderr)
            count = len(usable)
        sets[count] = ",".join(str(cpu) for cpu in usable[:count])
    return sets


FLOOR = textwrap.dedent("""
    import os, shutil, statistics, sys, time, zipfile, zlib
    try:
        from isal import igzip_lib
        def inflater():
            return igzip_lib.IgzipDecompressor(igzip_lib.DECOMP_DEFLATE)
    except ImportError:
        def inflater():
            return zlib.decompressobj(-zlib.MAX_WBITS)
    archive, out, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3])
    members = []
    with zipfile.ZipFile(archive) as zf, open(archive, "rb") as raw:
        for info in zf.infolist():  # the compressed data alone, read before the clock starts
            raw.seek(info.header_offset + 26)
            sizes = raw.read(4)
            raw.seek(int.from_bytes(sizes[:2], "little") + int.from_bytes(sizes[2:], "little"), 1)
            members.append((info, raw.read(info.compress_size)))
    members.sort(key=lambda member: member[0].filename)
    inflating, writing = [], []
    for run in range(repeats):
        start = time.perf_counter()
        contents = [inflater().decompress(data, info.file_size + 1) if info.compress_type else data
                    for info, data in members]
        inflating.append(time.perf_counter() - start)
        start = time.perf_counter()
        made = set()
        for (info, _), content in zip(members, contents):
            path = os.path.join(out, info.filename)
            folder = os.path.dirname(path)
            if folder not in made:
                os.makedirs(folder, exist_ok=True)
                made.add(folder)
            if not info.is_dir():
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
                os.write(fd, content)
                os.close(fd)
        writing.append(time.perf_counter() - start)
        shutil.rmtree(out)
    print(statistics.median(inflating), statistics.median(writing))
""")


# Repeats of the floor in one process, at each run of the others.
FLOOR_REPEATS = 5


def run_floor(cpus, archive, out):
    """(inflating, writing), each a median of FLOOR_REPEATS, on the CPUs `cpus`."""
    child = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", FLOOR, str(archive), str(out),
                            str(FLOOR_REPEATS)],
                           capture_output=True, text=True, check=True, timeout=600)
    inflating, writing = map(float, child.stdout.split())
    return inflating, writing


EXTRACTALL = textwrap.dedent("""
    import sys, time, zipfile
    start = time.perf_counter()
    with zipfile.ZipFile(sys.argv[1]) as zf:
        zf.extractall(sys.argv[2])
    print(time.perf_counter() - start)
""")


def run_extractall(cpus, archive, out):
    child = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", EXTRACTALL, str(archive), str(out)],
                           capture_output=True, text=True, check=True, timeout=600)
    return float(child.stdout)


def run_unzip_command(cpus, archive, out):
    start = time.perf_counter()
    subprocess.run(["taskset", "-c", cpus, "unzip", "-q", str(archive), "-d", str(out)], check=True, timeout=600)
    return time.perf_counter() - start


class Worker:
    """A worker with --concurrency=1 on the CPUs `cpus`, on an embedded broker of its own."""

    SEND = "from quop.celery import app; import sys; print(app.send_task('unzip', args=sys.argv[1:]).get(timeout=600))"

    def __init__(self, cpus, var, **settings):
        self.env = project_env(var, QUOP_TASK_EVENTS=0, **WORKER_LIMITS, **settings)
        self.log = var.parent / f"worker-{var.name}.log"
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                ["taskset", "-c", cpus, sys.executable, "-m", "celery", "-A", "quop", "worker", "-Q", "quop",
                 "--concurrency=1", "--loglevel=INFO", "-n", f"speed-{os.getpid()}@%h"],
                cwd=str(ROOT), env=self.env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while " ready." not in self.log.read_text(errors="replace"):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the worker did not start:\n" + self.log.read_text(errors="replace"))
            time.sleep(0.05)

    def unzip(self, archive, destination):
        """The task's own run time, as the worker logs it."""
        before = self.log.read_text(errors="replace").count(" succeeded in ")
        subprocess.run([sys.executable, "-c", self.SEND, archive, destination], cwd=str(ROOT), env=self.env,
                       check=True, capture_output=True, timeout=600)
        runs = re.findall(r"succeeded in ([0-9.]+)s", self.log.read_text(errors="replace"))
        if len(runs) <= before:
            raise RuntimeError("the task's run time is not in the worker's log")
        return float(runs[-1])

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def measure_speed(name, count, cpus, runs, folder, with_floor):
    """Medians and every run's figure, by what was run, for the archive `name` on the CPUs `cpus`.

    `with_floor`: the floor's inflating and writing are measured at each run
    too, so that it sees the machine as the others do.
    """
    workers = {"task": {}}
    if count > 1:
        workers["task, 1 thread"] = {"QUOP_UNZIP_THREADS": 1}
    started = {}
    figures = {what: [] for what in [*workers, "extractall", "unzip command"]}
    if with_floor:
        figures.update({"floor, inflating": [], "floor, writing": []})
    out = folder / "out"
    try:
        for what, settings in workers.items():
            var = folder / f"var-{name}-{count}-{len(started)}"
            (var / "storage").mkdir(parents=True)
            os.link(folder / f"{name}.zip", var / "storage" / "a.zip")
            started[what] = worker = Worker(cpus, var, **settings)
            worker.unzip("a.zip", "warm")  # the pool and the page cache warm
            shutil.rmtree(var / "storage" / "warm")
        for run in range(runs):
            for what, worker in started.items():
                figures[what].append(worker.unzip("a.zip", "out"))
                shutil.rmtree(Path(worker.env["QUOP_VAR_DIR"]) / "storage" / "out")
            figures["extractall"].append(run_extractall(cpus, folder / f"{name}.zip", out))
            shutil.rmtree(out)
            figures["unzip command"].append(run_unzip_command(cpus, folder / f"{name}.zip", out))
            shutil.rmtree(out)
            if with_floor:
                inflating, writing = run_floor(cpus, folder / f"{name}.zip", out)
                figures["floor, inflating"].append(inflating)
                figures["floor, writing"].append(writing)
            print(".", end="", file=sys.stderr, flush=True)
    finally:
        for worker in started.values():
            worker.stop()
    print(file=sys.stderr)
    return {what: statistics.median(times) for what, times in figures.items()}, figures


def baseline_tree(revision, folder):
    """The tree of `revision`, its module built for this interpreter where its source differs from this tree's."""
    tree = folder / "baseline"
    tree.mkdir()
    archive = subprocess.run(["git", "archive", revision], cwd=str(ROOT), capture_output=True, check=True)
    subprocess.run(["tar", "-x", "-C", str(tree)], input=archive.stdout, check=True)
    changed = subprocess.run(["git", "diff", "--quiet", revision, "--", "quop/celery.cpp", "quop/celery.hpp",
                              "runtime", "setup.py"], cwd=str(ROOT))
    if changed.returncode:
        subprocess.run([sys.executable, "setup.py", "--quiet", "build_ext", "--inplace"], cwd=str(tree),
                       check=True, capture_output=True)
    else:
        for built in (ROOT / "quop").glob("celery*.so"):
            shutil.copy2(built, tree / "quop" / built.name)
    return tree


def burst_rate(tree):
    """Tasks per second in bench/tasks.py's burst, with `tree`'s code."""
    child = subprocess.run(
        [sys.executable, str(tree / "bench" / "tasks.py"), "--brokers", "embedded", "--backlogs", "0",
         "--trips", "5", "--idle", "0.5"],
        cwd=str(tree), capture_output=True, text=True, timeout=1800)
    if child.returncode:
        raise RuntimeError(f"bench/tasks.py failed in {tree}:\n{child.stderr[-3000:]}")
    found = re.search(r"\| burst of \d+ unzip tasks[^|]*\| (\d+) tasks/s", child.stdout)
    if not found:
        raise RuntimeError(f"no burst figure in:\n{child.stdout}")
    return int(found.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each extraction per CPU count (5)")
    parser.add_argument("--cpus", default="1,4", help="CPU counts to run on (1,4)")
    parser.add_argument("--archives", default=",".join(ARCHIVES), help=f"which archives ({','.join(ARCHIVES)})")
    parser.add_argument("--baseline", default="main", help="the revision the burst is compared with (main)")
    parser.add_argument("--burst-rounds", type=int, default=3, help="bursts of each tree (3); 0: none")
    options = parser.parse_args()
    for tool in ("taskset", "unzip"):
        if shutil.which(tool) is None:
            raise SystemExit(f"the benchmark needs {tool} (Debian: apt-get install util-linux unzip)")
    names = options.archives.split(",")
    unknown = set(names) - set(ARCHIVES)
    if unknown:
        raise SystemExit(f"no archive {', '.join(sorted(unknown))}; there are {', '.join(ARCHIVES)}")
    sets = cpu_sets([int(n) for n in options.cpus.split(",")])
    with tempfile.TemporaryDirectory(prefix="quop-bench-unzip-") as scratch:
        folder = Path(scratch)
        results, described, floors = {}, {}, {}
        # The baseline first: a revision that cannot be built stops the run before the long part.
        trees = {"this tree": ROOT, options.baseline: baseline_tree(options.baseline, folder)} \
            if options.burst_rounds else {}
        for name in names:
            ARCHIVES[name](folder / f"{name}.zip")
            described[name] = describe(folder / f"{name}.zip")
            for count, cpus in sets.items():
                print(f"{name}, {count} CPU(s) ({cpus}): {options.runs} runs each ...", file=sys.stderr)
                results[name, count] = measure_speed(name, count, cpus, options.runs, folder, count == min(sets))
            medians = results[name, min(sets)][0]
            floors[name] = medians.pop("floor, inflating"), medians.pop("floor, writing")
        bursts = {"this tree": [], options.baseline: []}
        if options.burst_rounds:
            for round_ in range(options.burst_rounds):
                for name, tree in trees.items():
                    print(f"burst {round_ + 1}/{options.burst_rounds}: {name} ...", file=sys.stderr)
                    bursts[name].append(burst_rate(tree))
    report(names, sets, results, described, floors, options)
    if options.burst_rounds:
        here, there = (statistics.median(bursts[name]) for name in bursts)
        ratio = here / there
        verdict = "" if ratio >= 1 - BURST_TOLERANCE else " (missed)"
        print(f"burst of 200 small unzips, tasks/s, median of {options.burst_rounds}: this tree {here:.0f} "
              f"({' '.join(map(str, bursts['this tree']))}), {options.baseline} {there:.0f} "
              f"({' '.join(map(str, bursts[options.baseline]))}): {ratio:.3f} of {options.baseline}'s "
              f"(target: at least {1 - BURST_TOLERANCE:.2f}){verdict}")


def verdict(ratio, target):
    if target is None:
        return ""
    return f"<= {target}" + ("" if ratio <= target else " (missed)")


def report(names, sets, results, described, floors, options):
    print(f"medians of {options.runs} runs, alternating; the floor on one CPU (inflating + writing)")
    for name in names:
        print(f"- {name}: {described[name]}; floor {sum(floors[name]):.3f} s "
              f"({floors[name][0]:.3f} s inflating, {floors[name][1]:.3f} s writing)")
    print("| archive | CPUs | task | task, QUOP_UNZIP_THREADS=1 | zipfile.extractall | unzip command "
          "| task / extractall | target | task / floor |")
    print("|---|--:|--:|--:|--:|--:|--:|--|--:|")
    for name in names:
        for count in sets:
            medians, _ = results[name, count]
            ratio = medians["task"] / medians["extractall"]
            one = medians.get("task, 1 thread")
            shown_one = "" if one is None else f"{one:.3f} s" + (" (task above it)" if medians["task"] > one else "")
            floor = ""
            if count == 1:
                over = medians["task"] / sum(floors[name])
                floor = f"{over:.2f}" + (f" ({verdict(over, FLOOR_TARGETS[name])})" if name in FLOOR_TARGETS else "")
            print(f"| {name} | {count} | {medians['task']:.3f} s | {shown_one} | {medians['extractall']:.3f} s | "
                  f"{medians['unzip command']:.3f} s | {ratio:.2f} | "
                  f"{verdict(ratio, TARGETS.get(name, {}).get(count))} | {floor} |")
    for (name, count), (_, figures) in results.items():
        shown = "; ".join(f"{what} " + " ".join(f"{t:.3f}" for t in times) for what, times in figures.items())
        print(f"{name}, {count} CPU(s), every run (s): {shown}")


if __name__ == "__main__":
    main()
