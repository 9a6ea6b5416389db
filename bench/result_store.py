"""What storing a large result costs the file result store: the project's against Celery's own.

    python bench/result_store.py [--runs N] [--paths N]

A result as a large unzip returns it (200,000 paths, 3.6 MB of JSON) is
stored over the task's PROGRESS record, as a worker stores it, by Celery's
FilesystemBackend (which rewrites the file in place) and by the project's
FileBackend (which writes beside it and renames), alternately, in one
folder on the same filesystem. Printed: the median and best of the whole
store_result and of the write alone (the record already encoded).
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from celery import Celery  # noqa: E402
from celery.backends.filesystem import FilesystemBackend  # noqa: E402

from quop.results.backend import FileBackend  # noqa: E402


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--paths", type=int, default=200_000)
    options = parser.parse_args()
    result = {"paths": [f"t/{i // 1000:03d}/{i:06d}.z" for i in range(options.paths)]}
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR")) as folder:
        app = Celery(set_as_current=False)
        stores = {"Celery's FilesystemBackend": FilesystemBackend(app=app, url=f"file://{folder}"),
                  "the project's FileBackend": FileBackend(app=app, url=f"file://{folder}")}
        encoded = stores["the project's FileBackend"].encode({"status": "SUCCESS", "result": result})
        print(f"{options.paths} paths, {len(encoded) / 1e6:.1f} MB of JSON, {options.runs} runs each, in {folder}")
        figures = {name: {"store_result": [], "set": []} for name in stores}
        for run in range(options.runs):
            for name, store in stores.items():
                task_id = f"bench-{run}-{len(name)}"
                store.store_result(task_id, {"done": 0, "total": options.paths}, "PROGRESS")
                figures[name]["store_result"].append(timed(lambda: store.store_result(task_id, result, "SUCCESS")))
                key = store.get_key_for_task(task_id)
                figures[name]["set"].append(timed(lambda: store.set(key, encoded)))
                store.delete(key)
    for name, measured in figures.items():
        print(f"{name:28s}" + "".join(
            f"  {what}: median {statistics.median(times) * 1000:6.2f} ms, best {min(times) * 1000:6.2f} ms"
            for what, times in measured.items()))


if __name__ == "__main__":
    main()
