"""How long a new user's first `make worker` takes, from a fresh clone to "ready".

    python bench/setup_time.py [--source FOLDER] [--python 3.13] [--keep]

The source folder (this checkout by default; its committed state) is cloned
into a temporary folder, and `make worker` runs there with an empty pip
cache of its own (PIP_CACHE_DIR in a new temporary folder), so every package
comes from the package index as on a new machine. The time runs from the
start of make to the worker's "ready." line; the worker is then stopped with
SIGINT, as Ctrl-C does, and the clone removed (--keep leaves it). Printed: the
total, the time until the worker's banner (the set-up: environments,
packages, the build), and which virtual environments the clone holds.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The banner's first line, whatever the node's name: " -------------- NAME@HOST v5.x ...".
BANNER = re.compile(r"-------------- \S+@\S* v\d")
READY = " ready."
TIMEOUT = 900


def first_worker(clone, python, cache):
    """Run `make worker` in `clone`; (seconds to the banner, seconds to ready, the output)."""
    env = {name: value for name, value in os.environ.items()
           if not name.startswith(("QUOP_", "CELERY_", "DJANGO_", "PIP_CACHE"))}
    env["PIP_CACHE_DIR"] = str(cache)
    arguments = ["make", "--no-print-directory", "worker", f"PYTHON={python}",
                 "WORKER_ARGS=--without-mingle --without-gossip"]
    start = time.monotonic()
    process = subprocess.Popen(arguments, cwd=str(clone), env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, start_new_session=True)
    # Ends the read below should the worker never get ready.
    stop = threading.Timer(TIMEOUT, os.killpg, (process.pid, signal.SIGKILL))
    stop.start()
    said, banner, ready = [], None, None
    try:
        for line in process.stdout:
            said.append(line)
            if banner is None and BANNER.search(line):
                banner = time.monotonic() - start
            if READY in line:
                ready = time.monotonic() - start
                break
    finally:
        stop.cancel()
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGINT)
        try:
            process.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    return banner, ready, "".join(said)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default=str(ROOT), help="the repository to clone")
    parser.add_argument("--python", default="3.13", help="the PYTHON given to make")
    parser.add_argument("--keep", action="store_true", help="keep the clone")
    options = parser.parse_args()

    folder = Path(tempfile.mkdtemp(prefix="quop-setup-"))
    clone, cache = folder / "quop", folder / "pip-cache"
    cache.mkdir()
    try:
        subprocess.run(["git", "clone", "--quiet", options.source, str(clone)], check=True)
        banner, ready, said = first_worker(clone, options.python, cache)
        if ready is None or banner is None:
            sys.stdout.write(said)
            print("error: the worker did not get ready, or printed no banner (see above)", file=sys.stderr)
            return 1
        venvs = sorted(path.name for path in clone.glob(".venv-*"))
        print(f"date           {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
        print(f"set-up         {banner:.1f} s   (make worker until the worker's banner)")
        print(f"to ready       {ready:.1f} s   (make worker until 'ready.')")
        print(f"environments   {', '.join(venvs)}")
        return 0
    finally:
        if options.keep:
            print(f"clone kept in {clone}")
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
