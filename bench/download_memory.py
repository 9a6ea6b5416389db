"""What a hostile server can make a download cost: memory, time and bytes.

    python bench/download_memory.py [--flood GIB]

Each case runs in a fresh interpreter: a scripted server on loopback (the
tests' ScriptedHTTPServer) in a thread, and the download task called
directly, on the project's settings with a scratch QUOP_VAR_DIR and
QUOP_DOWNLOAD_MAX_BYTES at its default of 1 GiB. The child
warms up with a small download, resets its peak resident set size (Linux:
/proc/self/clear_refs) and reports the peak's growth over the resident size
before the case, the time it took, what the server managed to send and how
the task ended. The servers' floods go on for --flood GiB unless the client
stops them. A case whose child fails is printed with its error, and the
run then ends with status 1.
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import json, os, sys, tempfile, time
sys.path[:0] = [sys.argv[1], os.path.join(sys.argv[1], "tests")]
# The project's own settings, as a worker has them, with a scratch var/.
os.environ.update(QUOP_VAR_DIR=tempfile.mkdtemp(), QUOP_DOWNLOAD_TIMEOUT="5", QUOP_DOWNLOAD_DEADLINE="120",
                  QUOP_DOWNLOAD_ALLOWED_NETWORKS="127.0.0.0/8", DJANGO_SETTINGS_MODULE="quop.settings")
os.environ.pop("QUOP_DOWNLOAD_MAX_BYTES", None)
import django
django.setup()
from quop.folders import create_default_folders
create_default_folders()
from quop.files.tasks import download
from project_helpers import ScriptedHTTPServer, repeated

flood = int(float(sys.argv[3]) * (1 << 30))
def head(*lines, status="200 OK"):
    return (f"HTTP/1.1 {status}\r\n" + "".join(l + "\r\n" for l in lines) + "\r\n").encode("latin-1")
chunk = b"10000\r\n" + b"c" * 65536 + b"\r\n"
CASES = {
    "legitimate 512 MiB, with a length": [head("Content-Length: 536870912"), repeated(b"b", 1 << 29)],
    "legitimate 512 MiB, chunked": [head("Transfer-Encoding: chunked"),
                                    repeated(chunk, 8192 * len(chunk)),
                                    b"0\r\n\r\n"],
    "302 announcing 1.5 GiB": [head("Location: /small", "Content-Length: 1610612736", status="302 Found"),
                               repeated(b"r", 1610612736)],
    "100 Continue heads, endless": [repeated(b"HTTP/1.1 100 Continue\r\n\r\n", flood)],
    "90 headers of 60 KB": [b"HTTP/1.1 200 OK\r\n", *[f"X-{i}: {'h' * 60000}\r\n".encode() for i in range(90)],
                            b"Content-Length: 5\r\n\r\nhello"],
    "trailers after 5 bytes, endless": [head("Transfer-Encoding: chunked"), b"5\r\nhello\r\n0\r\n",
                                        repeated(b"X-Trailer: y\r\n", flood)],
    "chunk extensions, endless": [head("Transfer-Encoding: chunked"),
                                  repeated(b"1;" + b"e" * 60000 + b"\r\nx\r\n", flood)],
    "negative chunk size, endless": [head("Transfer-Encoding: chunked"), b"-1\r\n", repeated(b"z", flood)],
}

def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024

with ScriptedHTTPServer() as server:
    server.script("small", [head("Content-Length: 5"), b"hello"])
    download(server.url("small"), "warm.bin")
    url = server.script("x", CASES[sys.argv[2]])
    before = rss("VmRSS")
    with open("/proc/self/clear_refs", "w") as reset:
        reset.write("5")
    started = time.monotonic()
    try:
        result = download(url, "got.bin")
        outcome = f"{result['bytes']} bytes"
    except Exception as error:
        outcome = f"{type(error).__name__}: {str(error)[:90]}"
    print(json.dumps({"seconds": time.monotonic() - started, "growth": rss("VmHWM") - before,
                      "sent": server.sent, "outcome": outcome}))
"""

CASE_NAMES = [
    "legitimate 512 MiB, with a length",
    "legitimate 512 MiB, chunked",
    "302 announcing 1.5 GiB",
    "100 Continue heads, endless",
    "90 headers of 60 KB",
    "trailers after 5 bytes, endless",
    "chunk extensions, endless",
    "negative chunk size, endless",
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--flood", type=float, default=8.0, help="GiB an endless flood sends at the most")
    parser.add_argument("--case", action="append", choices=CASE_NAMES, help="only this case (repeatable)")
    options = parser.parse_args()
    print(f"{'case':36} {'peak growth':>12} {'seconds':>8} {'server sent':>14}  outcome")
    failed = []
    for name in options.case or CASE_NAMES:
        completed = subprocess.run([sys.executable, "-c", CHILD, str(ROOT), name, str(options.flood)],
                                   capture_output=True, text=True, timeout=600)
        if completed.returncode != 0:
            print(f"{name:36} failed:\n{completed.stderr}")
            failed.append(name)
            continue
        figures = json.loads(completed.stdout.strip().splitlines()[-1])
        print(f"{name:36} {figures['growth'] / (1 << 20):9.1f} MiB {figures['seconds']:8.2f} "
              f"{figures['sent'] / (1 << 20):10.1f} MiB  {figures['outcome']}")
    if failed:
        print(f"{len(failed)} of {len(options.case or CASE_NAMES)} cases failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
