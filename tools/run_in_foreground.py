"""Run a command as the terminal's foreground job, so that Ctrl-C stops it and not make.

    python tools/run_in_foreground.py COMMAND [ARGUMENTS...]

On Ctrl-C the terminal sends SIGINT to its foreground process group, make
included, and make always ends itself on SIGINT, after reporting its
recipe's status ("make: *** [...] Error 1": Celery's worker exits 1 after
the warm shutdown that SIGINT starts). Here this process and the command
take a process group of their own and the terminal for as long as the
command runs, and give the terminal back after it: make, left in its own
group, sees only the exit status, which is 0 after a stop by Ctrl-C, the
command's own otherwise. Without a terminal the command runs as it is.
"""
import os
import signal
import subprocess
import sys


def foreground_terminal():
    """The controlling terminal, opened, if this process's group is its foreground group; else None."""
    try:
        terminal = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return None
    if os.tcgetpgrp(terminal) != os.getpgrp():
        os.close(terminal)
        return None
    return terminal


def hand_terminal(terminal, group):
    # Only the foreground group may do this quietly; any other gets SIGTTOU.
    previous = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        os.tcsetpgrp(terminal, group)
    finally:
        signal.signal(signal.SIGTTOU, previous)


def exit_status(returncode, interrupted):
    if returncode < 0:
        return 128 - returncode
    # Celery's warm shutdown after SIGINT exits 1; a stop asked for is a clean end.
    return 0 if interrupted and returncode in (0, 1) else returncode


def main(command):
    interrupted = []
    signal.signal(signal.SIGINT, lambda *_: interrupted.append(True))
    terminal = foreground_terminal()
    make_group = os.getpgrp()
    if terminal is not None:
        os.setpgid(0, 0)
        hand_terminal(terminal, os.getpgrp())
    try:
        # The command starts with SIGINT at its default: a handler does not survive exec.
        child = subprocess.Popen(command)
        returncode = child.wait()
    finally:
        if terminal is not None:
            hand_terminal(terminal, make_group)
    return exit_status(returncode, interrupted)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
