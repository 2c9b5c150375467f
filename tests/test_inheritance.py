"""What every process the suite starts is given instead of inherited, however the suite itself
was started: its signals at their defaults and none blocked (a background job of a
non-interactive shell has SIGINT and SIGQUIT ignored, nohup SIGHUP, and some CI runners block
signals).
"""

from __future__ import annotations

import re
import signal
import sys
from pathlib import Path

import pytest
from runkit import SIGNALS, run_process, spawn

# The signal state of the process that reads this, from the kernel's view of it.
SHOW_SIGNALS = (
    "import re; status = open('/proc/self/status').read();"
    "print(re.search('SigIgn:\\t(.*)', status)[1], re.search('SigBlk:\\t(.*)', status)[1])"
)

# What the suite may have been started with: ignored, and blocked.
IGNORED = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1)
BLOCKED = {signal.SIGTERM, signal.SIGUSR2}
# What an interpreter ignores of its own accord, whatever it inherited.
OWN_IGNORED = (1 << (signal.SIGPIPE - 1)) | (1 << (signal.SIGXFSZ - 1))
# The signals a process can set. (The C library keeps two real-time signals for itself and
# refuses to set them; whatever started the suite may have left them ignored.)
SETTABLE = sum(1 << (signum - 1) for signum in SIGNALS)


def by_spawn(scenario) -> str:
    proc = spawn([sys.executable, "-c", SHOW_SIGNALS], stdout=-1, text=True)
    out, _ = proc.communicate(timeout=60)
    return out


def by_run_process(scenario) -> str:
    return run_process(
        [sys.executable, "-c", SHOW_SIGNALS], capture_output=True, text=True, timeout=60
    ).stdout


def by_scenario(scenario) -> str:
    return scenario(None, SHOW_SIGNALS).stdout


@pytest.fixture
def started_as_a_background_job():
    """This process's signals as a suite started in the background could have them."""
    previous = {signum: signal.signal(signum, signal.SIG_IGN) for signum in IGNORED}
    signal.pthread_sigmask(signal.SIG_BLOCK, BLOCKED)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, BLOCKED)
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@pytest.mark.usefixtures("started_as_a_background_job")
@pytest.mark.parametrize("start", [by_spawn, by_run_process, by_scenario])
def test_a_child_starts_with_every_signal_at_its_default(scenario, start):
    # The parent's own state is what the case claims it is.
    parent = Path("/proc/thread-self/status").read_text()
    assert int(re.search(r"SigIgn:\t(.*)", parent)[1], 16) & (1 << (signal.SIGINT - 1))
    assert int(re.search(r"SigBlk:\t(.*)", parent)[1], 16) & (1 << (signal.SIGTERM - 1))

    ignored, blocked = start(scenario).split()
    assert (int(ignored, 16) & SETTABLE, int(blocked, 16) & SETTABLE) == (OWN_IGNORED, 0)
