"""The parallel suite: each pytest-xdist worker has a network of its own (see conftest.py at the
top of the repository).

Two tests on two workers bind the same lab address and port, 127.0.0.2:22, and hold it until both
hold it: in a shared namespace the second bind would fail. Each also checks that a process it
starts is in its namespace and that it has a tmux directory of its own.
"""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path

import pytest
from runkit import run_process

REPO = Path(__file__).resolve().parents[1]

MEETING_TESTS = """\
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

MEETING = Path(os.environ["NETSWEEP_MEETING"])
CHILD = "import os; print(os.readlink('/proc/self/ns/net'))"


def hold_the_lab_address(name):
    with socket.socket() as sock:
        sock.bind(("127.0.0.2", 22))
        sock.listen()
        namespace = os.readlink("/proc/thread-self/ns/net")
        child = subprocess.run(
            [sys.executable, "-c", CHILD], capture_output=True, text=True, check=True, timeout=60
        )
        assert child.stdout.strip() == namespace
        (MEETING / name).write_text(namespace + "\\n" + os.environ["TMUX_TMPDIR"])
        deadline = time.monotonic() + 60
        while len(list(MEETING.iterdir())) < 2:
            if time.monotonic() > deadline:
                pytest.fail("the other test never held the address at the same time")
            time.sleep(0.02)


def test_one():
    hold_the_lab_address("one")


def test_two():
    hold_the_lab_address("two")
"""


@pytest.mark.timeout(180)
def test_two_workers_hold_the_same_lab_address_at_once(tmp_path: Path):
    suite = tmp_path / "suite"
    suite.mkdir()
    shutil.copy(REPO / "conftest.py", suite / "conftest.py")
    (suite / "pytest.ini").write_text("[pytest]\n")
    (suite / "test_meeting.py").write_text(MEETING_TESTS)
    meeting = tmp_path / "meeting"
    meeting.mkdir()

    done = run_process(
        [sys.executable, "-m", "pytest", "-n", "2", "--dist", "load", "-p", "no:cacheprovider"],
        cwd=suite,
        capture_output=True,
        text=True,
        env=dict(os.environ, NETSWEEP_MEETING=str(meeting)),
        timeout=150,
    )

    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert "2 passed" in done.stdout
    seen = {path.name: path.read_text().split("\n") for path in meeting.iterdir()}
    assert sorted(seen) == ["one", "two"]
    (one, one_tmux), (two, two_tmux) = seen["one"], seen["two"]
    assert one != two
    assert os.readlink("/proc/thread-self/ns/net") not in (one, two)
    assert one_tmux != two_tmux
    # Each worker removes its tmux directory when it ends.
    assert not Path(one_tmux).exists() and not Path(two_tmux).exists()
