"""What every process the suite starts is given instead of inherited, however the suite itself
was started: its signals at their defaults and none blocked (a background job of a
non-interactive shell has SIGINT and SIGQUIT ignored, nohup SIGHUP, and some CI runners block
signals).
"""

from __future__ import annotations

import os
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

# What the suite may have been started with: ignored, and blocked; coreutils' env starts a
# command so, with nothing of Python's between fork and exec.
IGNORED = (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP, signal.SIGUSR1)
BLOCKED = (signal.SIGTERM, signal.SIGUSR2)
STARTED_AS_A_BACKGROUND_JOB = [
    "env",
    "--ignore-signal=" + ",".join(str(int(signum)) for signum in IGNORED),
    "--block-signal=" + ",".join(str(int(signum)) for signum in BLOCKED),
]
# What an interpreter ignores of its own accord, whatever it inherited.
OWN_IGNORED = (1 << (signal.SIGPIPE - 1)) | (1 << (signal.SIGXFSZ - 1))
# The signals a process can set. (The C library keeps two real-time signals for itself and
# refuses to set them; whatever started the suite may have left them ignored.)
SETTABLE = sum(1 << (signum - 1) for signum in SIGNALS)


def mask(signums) -> int:
    return sum(1 << (signum - 1) for signum in signums)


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


@pytest.mark.parametrize("start", [by_spawn, by_run_process, by_scenario])
def test_a_child_starts_with_every_signal_at_its_default(scenario, start):
    ignored, blocked = start(scenario).split()
    assert (int(ignored, 16) & SETTABLE, int(blocked, 16) & SETTABLE) == (OWN_IGNORED, 0)


def test_the_background_start_is_what_the_cases_claim():
    """Without the suite's settling, a child would inherit that start."""
    shown = run_process(
        [*STARTED_AS_A_BACKGROUND_JOB, sys.executable, "-c", SHOW_SIGNALS],
        capture_output=True,
        text=True,
        timeout=60,
    ).stdout
    ignored, blocked = (int(word, 16) for word in shown.split())
    assert ignored & mask(IGNORED) == mask(IGNORED)
    assert blocked & mask(BLOCKED) == mask(BLOCKED)


def test_a_suite_started_as_a_background_job_still_starts_children_at_their_defaults():
    """The cases above, run by a suite of their own started with signals ignored and blocked."""
    root = Path(__file__).resolve().parents[1]
    result = run_process(
        [
            *STARTED_AS_A_BACKGROUND_JOB,
            sys.executable,
            "-m",
            "pytest",
            "-q",
            "-p",
            "no:cacheprovider",
            f"{Path(__file__).resolve()}::test_a_child_starts_with_every_signal_at_its_default",
        ],
        cwd=root,
        env={k: v for k, v in os.environ.items() if k != "PYTEST_XDIST_WORKER"},
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "3 passed" in result.stdout
