"""What every test of the repository shares, tests/ and lab/tests alike: a network of its own per
pytest-xdist worker.

`make test` runs pytest inside one private network namespace, and every lab serves its devices on
127.0.x.y port 22 there. Workers that shared that namespace would bind the same addresses, so each
worker moves into a fresh namespace of its own (loopback up) before it collects a test; the lab
servers, SSH sessions and subprocesses its tests start live there too. A worker also keeps its
own tmux server (TMUX_TMPDIR), since the panes of a server started by one worker would run in that
worker's namespace. A run without workers (`-n 0`, `-p no:xdist`) is left as it is.

Every process of the suite also starts from a settled inheritance (`settle_inheritance`), however
the suite itself was started: in the foreground of a terminal, as a background job, under nohup
or from a CI runner.
"""

from __future__ import annotations

import atexit
import locale
import os
import shutil
import signal
import tempfile

import pytest
from netsweep_lab import netns

# What rich reads from the environment to decide a console's size, colours and terminal: the
# tests decide these per process (runkit.child_env) or per console, never the caller's shell.
TERMINAL_VARIABLES = (
    "TERM",
    "COLORTERM",
    "FORCE_COLOR",
    "NO_COLOR",
    "TTY_COMPATIBLE",
    "TTY_INTERACTIVE",
    "COLUMNS",
    "LINES",
    "JUPYTER_COLUMNS",
    "JUPYTER_LINES",
)
# The locale of the suite and of every process it starts: the records are written in the
# interpreter's default text encoding, which the tests read back as UTF-8.
LOCALE = "C.UTF-8"


def settle_inheritance() -> None:
    """The environment that the suite and every process it starts share, the same however the
    suite was started: a UTF-8 locale, no terminal settings, umask 022, an empty HOME of the
    suite's own (a test that needs a HOME, with a known_hosts say, makes its own), and SIGCHLD
    at its default (inherited as ignored, the kernel would reap the children before their exit
    status is read), and the other signals settled (`settle_signals`). Runs at import, in
    pytest's main process and in each worker, before any console exists, any thread starts or
    the module is imported; the workers keep the main process's HOME."""
    for name in TERMINAL_VARIABLES:
        os.environ.pop(name, None)
    os.environ.pop("LANGUAGE", None)
    os.environ["LC_ALL"] = os.environ["LANG"] = LOCALE
    locale.setlocale(locale.LC_ALL, LOCALE)
    os.umask(0o022)
    if os.environ.get("NETSWEEP_SUITE_HOME") != os.environ.get("HOME"):
        home = tempfile.mkdtemp(prefix="netsweep-suite-home-")
        atexit.register(shutil.rmtree, home, ignore_errors=True)
        os.environ["HOME"] = os.environ["NETSWEEP_SUITE_HOME"] = home
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    settle_signals()


# Ignored by the interpreter itself whatever it inherited; subprocess gives them back to every
# child at their defaults (restore_signals).
INTERPRETER_IGNORES = {signal.SIGPIPE, signal.SIGXFSZ}
SETTLED = set(signal.valid_signals()) - {
    signal.SIGKILL,
    signal.SIGSTOP,
    signal.SIGCHLD,
    *INTERPRETER_IGNORES,
}


def unanswered(signum: int, frame: object) -> None:
    """The suite's answer to a signal it was started with ignored or blocked: none."""


def settle_signals() -> None:
    """A signal that the suite was started with ignored or blocked (a background job of a
    non-interactive shell has SIGINT and SIGQUIT ignored, nohup SIGHUP, some CI runners block
    signals) stays unanswered by the suite, through a handler that does nothing, and nothing is
    left blocked. A caught signal goes back to its default at exec, where an ignored one survives
    exec and a blocked one survives fork and exec: so every process the suite starts, by any
    means, starts with every signal at its default and none blocked, as from an interactive
    shell, and no code runs between fork and exec (in a process with threads, code there can
    deadlock on a lock that another thread held at the fork).

    An interpreter started with SIGINT ignored keeps it so: a netsweep started with it ignored
    would never see the Ctrl-C that a test sends it."""
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, ())
    for signum in SETTLED:
        if signum in blocked or signal.getsignal(signum) == signal.SIG_IGN:
            signal.signal(signum, unanswered)
    signal.pthread_sigmask(signal.SIG_SETMASK, ())


settle_inheritance()


def worker_id(config: pytest.Config) -> str | None:
    """The pytest-xdist worker this process is (gw0, gw1, ...), or None outside a worker."""
    workerinput = getattr(config, "workerinput", None)
    return None if workerinput is None else workerinput["workerid"]


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config: pytest.Config) -> None:
    worker = worker_id(config)
    if worker is None:
        return
    try:
        # The worker's other threads (execnet's receiver) only move bytes over its pipes; the
        # main thread, which runs the tests, and everything it starts from now on are in the
        # new namespace.
        netns.enter_private_netns()
    except netns.NetnsError as exc:
        raise pytest.UsageError(
            f"pytest-xdist worker {worker}: {exc}; run the parallel suite as root or inside "
            "'python -m netsweep_lab.netns -- python -m pytest ...' (as `make test` does), "
            "or without workers (-n 0)"
        ) from exc
    tmux_dir = tempfile.mkdtemp(prefix=f"netsweep-tmux-{worker}-")
    os.environ["TMUX_TMPDIR"] = tmux_dir
    config.add_cleanup(lambda: shutil.rmtree(tmux_dir, ignore_errors=True))
