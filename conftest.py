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
    status is read). Runs at import, in pytest's main process and in each worker, before any
    console exists or the module is imported; the workers keep the main process's HOME.

    The signals a child needs at their defaults are given to each child as it starts (see
    runkit.default_signals): changing them here would change how the suite itself answers
    them."""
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
