"""How fast unzip extracts a large archive, against zipfile.extractall and the unzip command.

    python bench/unzip_speed.py [--runs N] [--cpus 1,4] [--baseline REV] [--burst-rounds N]

The archive: 40 members of 3.9 MiB (164 MB inflated, about 78 MB deflated),
half text-like (words drawn from a vocabulary with Zipf's frequencies),
half sparse binary (4 KiB blocks, 62 % of them random, the rest zeros), written once into a
temporary folder. For each CPU count a real worker (`celery -A quop worker
--concurrency=1`, the embedded broker) runs under `taskset` on that many
CPUs, and so do zipfile.extractall and the unzip command; the three
alternate, N runs each (5), and each figure is a median: the task's own run
time from the worker's log, extractall's from its own clock, the unzip
command's from its start to its exit. Targets: the task at most 0.55 times
extractall on one CPU and at most 0.35 times on four.

Then the burst of 200 small unzips of `make bench-tasks` (bench/tasks.py,
embedded broker), A/B against the tree of REV (main by default, taken with
git archive, sharing this tree's built module, which must be the same
source): the two alternate, N rounds each (3), and the burst's median rate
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
TARGETS = {1: 0.55, 4: 0.35}
BURST_TOLERANCE = 0.05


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
    """The archive above; returns its size."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for n in range(MEMBERS):
            if n % 2:
                zf.writestr(f"data/binary/{n:02}.bin", sparse_binary(n))
            else:
                zf.writestr(f"data/text/{n:02}.txt", text_like(n))
    return os.path.getsize(path)


def cpu_sets(counts):
    """The first CPUs this process may use, as taskset lists, per count."""
    usable = sorted(os.sched_getaffinity(0))
    sets = {}
    for count in counts:
        if count > len(usable):
            raise SystemExit(f"{count} CPUs asked for, {len(usable)} usable here")
        sets[count] = ",".join(str(cpu) for cpu in usable[:count])
    return sets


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

    def __init__(self, cpus, var):
        self.env = project_env(var, QUOP_TASK_EVENTS=0)
        self.log = var.parent / f"worker-{cpus.replace(',', '_')}.log"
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


def measure_speed(count, cpus, runs, folder):
    var = folder / f"var-{count}"
    storage = var / "storage"
    storage.mkdir(parents=True)
    archive = storage / "speed.zip"
    shutil.copyfile(folder / "speed.zip", archive)
    worker = Worker(cpus, var)
    figures = {"task": [], "extractall": [], "unzip command": []}
    try:
        worker.unzip("speed.zip", "warm")  # the pool and the page cache warm
        shutil.rmtree(storage / "warm")
        for run in range(runs):
            out = folder / "out"
            figures["task"].append(worker.unzip("speed.zip", "out"))
            shutil.rmtree(storage / "out")
            figures["extractall"].append(run_extractall(cpus, archive, out))
            shutil.rmtree(out)
            figures["unzip command"].append(run_unzip_command(cpus, archive, out))
            shutil.rmtree(out)
            print(".", end="", file=sys.stderr, flush=True)
    finally:
        worker.stop()
    print(file=sys.stderr)
    return {name: statistics.median(times) for name, times in figures.items()}, figures


def baseline_tree(revision, folder):
    """The tree of `revision`, with this tree's built module (the same source)."""
    changed = subprocess.run(["git", "diff", "--quiet", revision, "--", "quop/celery.cpp", "quop/celery.hpp",
                              "runtime"], cwd=str(ROOT))
    if changed.returncode:
        raise SystemExit(f"the module's source differs from {revision}'s: build that tree to compare with it")
    tree = folder / "baseline"
    tree.mkdir()
    archive = subprocess.run(["git", "archive", revision], cwd=str(ROOT), capture_output=True, check=True)
    subprocess.run(["tar", "-x", "-C", str(tree)], input=archive.stdout, check=True)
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
    parser.add_argument("--baseline", default="main", help="the revision the burst is compared with (main)")
    parser.add_argument("--burst-rounds", type=int, default=3, help="bursts of each tree (3); 0: none")
    options = parser.parse_args()
    for tool in ("taskset", "unzip"):
        if shutil.which(tool) is None:
            raise SystemExit(f"the benchmark needs {tool} (Debian: apt-get install util-linux unzip)")
    counts = [int(n) for n in options.cpus.split(",")]
    with tempfile.TemporaryDirectory(prefix="quop-bench-unzip-") as scratch:
        folder = Path(scratch)
        archive_bytes = write_archive(folder / "speed.zip")
        results = {}
        for count, cpus in cpu_sets(counts).items():
            print(f"{count} CPU(s) ({cpus}): {options.runs} runs each ...", file=sys.stderr)
            results[count] = measure_speed(count, cpus, options.runs, folder)
        bursts = {"this tree": [], options.baseline: []}
        if options.burst_rounds:
            trees = {"this tree": ROOT, options.baseline: baseline_tree(options.baseline, folder)}
            for round_ in range(options.burst_rounds):
                for name, tree in trees.items():
                    print(f"burst {round_ + 1}/{options.burst_rounds}: {name} ...", file=sys.stderr)
                    bursts[name].append(burst_rate(tree))

    inflated = MEMBERS * MEMBER_BYTES
    print(f"archive: {MEMBERS} members x {MEMBER_BYTES / (1 << 20):.1f} MiB, {inflated / 1e6:.0f} MB inflated, "
          f"{archive_bytes / 1e6:.0f} MB deflated; medians of {options.runs} runs, alternating")
    print(f"| CPUs | task | zipfile.extractall | unzip command | task / extractall | target |")
    print(f"|--:|--:|--:|--:|--:|--|")
    for count, (medians, _) in results.items():
        ratio = medians["task"] / medians["extractall"]
        target = TARGETS.get(count)
        verdict = "" if target is None else f"<= {target}" + ("" if ratio <= target else " (missed)")
        print(f"| {count} | {medians['task']:.2f} s | {medians['extractall']:.2f} s | "
              f"{medians['unzip command']:.2f} s | {ratio:.2f} | {verdict} |")
    for count, (_, figures) in results.items():
        shown = "; ".join(f"{name} " + " ".join(f"{t:.2f}" for t in times) for name, times in figures.items())
        print(f"{count} CPU(s), every run (s): {shown}")
    if options.burst_rounds:
        here, there = (statistics.median(bursts[name]) for name in bursts)
        ratio = here / there
        verdict = "" if ratio >= 1 - BURST_TOLERANCE else " (missed)"
        print(f"burst of 200 small unzips, tasks/s, median of {options.burst_rounds}: this tree {here:.0f} "
              f"({' '.join(map(str, bursts['this tree']))}), {options.baseline} {there:.0f} "
              f"({' '.join(map(str, bursts[options.baseline]))}): {ratio:.3f} of {options.baseline}'s "
              f"(target: at least {1 - BURST_TOLERANCE:.2f}){verdict}")


if __name__ == "__main__":
    main()
