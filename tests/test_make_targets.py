"""The make targets a user runs in a terminal, stopped the way a user stops them: Ctrl-C.

make runs in a session of its own on a pseudo-terminal, and Ctrl-C is typed
on it: the terminal sends SIGINT to its foreground process group.
"""
import fcntl
import os
import re
import select
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

from project_helpers import ROOT, free_port, project_env
from rabbitmq_nodes import missing

CTRL_C = b"\x03"


class Terminal:
    """A command on a new pseudo-terminal that it has as its controlling terminal."""

    def __init__(self, command, env):
        self.master, slave = os.openpty()

        def own_session():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
            # As in a terminal, even where the tests run in the background.
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        self.process = subprocess.Popen(command, cwd=str(ROOT), env=env, stdin=slave, stdout=slave,
                                        stderr=slave, preexec_fn=own_session)
        os.close(slave)
        self.output = b""

    def read_until(self, text, timeout):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.output:
            left = deadline - time.monotonic()
            assert left > 0, self.text()
            if not self._read(left):
                raise AssertionError(f"ended before {text!r}:\n{self.text()}")

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], min(timeout, 1.0))
        if not ready:
            return True
        try:
            data = os.read(self.master, 65536)
        except OSError:  # EIO: every process on the terminal closed it
            return False
        self.output += data
        return bool(data)

    def finish(self, timeout):
        deadline = time.monotonic() + timeout
        while self._read(max(0.0, deadline - time.monotonic())) and time.monotonic() < deadline:
            pass
        self.process.wait(max(1.0, deadline - time.monotonic()))
        os.close(self.master)
        return self.process.returncode

    def type(self, keys):
        os.write(self.master, keys)

    def text(self):
        return self.output.decode(errors="replace")


@pytest.mark.parametrize("target, arguments, ready", [
    ("worker", ["WORKER_ARGS=--concurrency=1 --without-mingle --without-gossip"], " ready."),
    ("monitor", ["FLOWER_ARGS=--port={port}"], "Visit me at"),
    # It needs no package: run as it is, it installs nothing.
    pytest.param("rabbitmq", [], "Ctrl-C stops it", marks=pytest.mark.servers),
])
def test_ctrl_c_ends_the_target_cleanly(tmp_path, target, arguments, ready):
    if target == "rabbitmq" and missing():
        if os.environ.get("CI"):
            pytest.fail(f"{missing()}; .ci/run installs it with apt-get")
        pytest.skip(missing())
    venv = Path(sys.executable).parent.parent
    # The module is built and the packages are installed already: -o keeps
    # make from building or installing again.
    command = ["make", "--no-print-directory", "-o", "module", "-o", f"{venv}/.runtime", "-o", f"{venv}/.monitor",
               target, f"VENV={venv}",
               f"PYTHON={sys.executable}", *(argument.format(port=free_port()) for argument in arguments)]
    env = project_env(tmp_path / "var")
    if target == "monitor" and "ASAN_OPTIONS" in env:
        # Flower exits with its threads running (see test_monitor's Flower).
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    terminal = Terminal(command, env)
    try:
        terminal.read_until(ready, timeout=120)
        terminal.type(CTRL_C)
        returncode = terminal.finish(timeout=60)
    finally:
        if terminal.process.poll() is None:
            terminal.process.kill()
    said = terminal.text()
    assert returncode == 0, said
    assert "make: ***" not in said
    assert "pip install" not in said
    if target == "rabbitmq":
        folder = re.search(r"its folder is (\S+)", said).group(1)
        assert not os.path.exists(folder), said
    # Kombu's warning of a broker URL without a host, which the project's own never is.
    assert "No hostname was supplied" not in said
