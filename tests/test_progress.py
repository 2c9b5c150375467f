"""How far a run of the netsweep command is: on a terminal, a display of the counts in place of
the spinner, updated as each device ends, with the panels scrolling above it; elsewhere, a
progress line in the log every few seconds and one at the end; --quiet keeps the panels off the
console.

The lab holds one device in the middle of its session (`hold_on`) until the test releases it,
so that a test sees the run at a known point (three devices ended, one failed, one still busy)
instead of guessing a time.
"""

from __future__ import annotations

import re
import signal
import subprocess
from pathlib import Path

import pytest
from labfixtures import prepare_run, running_lab
from netsweep_lab import Device, Lab
from runkit import (
    LOG_LINE,
    PseudoTerminal,
    log_messages,
    panels,
    start_command,
    the_csv_rows_in,
    wait_for,
)

pytestmark = pytest.mark.lab

PASSWORD = "pw-progress-Lr52"
SECRET = "en-progress-Wd83"
COMMANDS = ["show version", "show clock"]
COLUMNS, ROWS = 100, 50

# The display's line: bar, devices done of chosen, failed, rate, elapsed, left.
BAR = re.compile(
    r"^[━╸╺ ]+ +(?P<done>\d+)/(?P<total>\d+) (?P<failed>\d+) failed \d+\.\d/min "
    r"\d+:\d\d:\d\d elapsed, (?:\d+:\d\d:\d\d|-:--:--) left$"
)
# The same counts wherever a drawing of the display is in the terminal's byte stream.
DRAWN = re.compile(r"(\d+)/4 (\d+) failed")
PROGRESS_LINE = re.compile(
    r"^Progress: (?P<done>\d+)/(?P<total>\d+) devices done, (?P<failed>\d+) failed, "
    r"\d+\.\d devices/min, \d+:\d\d:\d\d elapsed, (?:\d+:\d\d:\d\d|-:--:--) left$"
)


@pytest.fixture(scope="module")
def lab():
    fleet = [
        Device(
            name,
            address=f"127.0.31.{n}",
            password=PASSWORD,
            secret=SECRET,
            groups=["all"],
            latency=0.02,
            **faults,
        )
        for n, (name, faults) in enumerate(
            [
                ("fast1", {}),
                ("fast2", {}),
                ("refuser", {"login_refused": True}),
                ("holder", {"hold_on": ["show clock"]}),
            ],
            start=2,
        )
    ]
    with running_lab(fleet, groups={"all": COMMANDS}, default_password=PASSWORD) as running:
        yield running


def counts(line: str) -> tuple[int, int, int]:
    match = BAR.match(line)
    assert match, line
    return int(match["done"]), int(match["total"]), int(match["failed"])


def bar_lines(lines: list[str]) -> list[str]:
    return [line for line in lines if BAR.match(line)]


def last_counts(terminal: PseudoTerminal) -> tuple[int, int, int] | None:
    bars = bar_lines(terminal.view().lines)
    return counts(bars[-1]) if bars else None


class Run:
    """A netsweep command started on a pseudo-terminal (or with its output into files)."""

    def __init__(self, lab: Lab, tmp_path: Path, args: list[str], terminal: bool):
        self.workdir = tmp_path / "run"
        home = prepare_run(lab, self.workdir, tmp_path / "home")
        self.stdout_path = tmp_path / "stdout"
        self.stderr_path = tmp_path / "stderr"
        self.terminal = PseudoTerminal(COLUMNS, ROWS) if terminal else None
        with self.stdout_path.open("wb") as out, self.stderr_path.open("wb") as err:
            self.proc = start_command(
                self.workdir,
                home,
                args,
                stdin=subprocess.DEVNULL,
                stdout=self.terminal.slave if terminal else out,
                stderr=self.terminal.slave if terminal else err,
            )
        if self.terminal:
            self.terminal.close_slave()

    def wait(self) -> int:
        try:
            return self.proc.wait(120)
        finally:
            self.stop()

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(30)
        if self.terminal and not self.terminal.closed:
            self.terminal.close()


@pytest.fixture
def started(lab: Lab, tmp_path: Path):
    runs: list[Run] = []

    def start(args: list[str], terminal: bool) -> Run:
        runs.append(Run(lab, tmp_path, args, terminal))
        return runs[-1]

    yield start
    for run in runs:
        run.stop()
    lab.release("holder")


def command_panels(lab: Lab, lines: list[str]) -> list[tuple[str, list[str]]]:
    return [(panel.title, panel.body[:1]) for panel in panels("\n".join(lines))]


def expected_panels(lab: Lab) -> list[tuple[str, list[str]]]:
    healthy = [d for d in lab.devices if d.name != "refuser"]
    found = [(d.address, [f"Command: {cmd}"]) for d in healthy for cmd in COMMANDS]
    refuser = lab.device("refuser").address
    return sorted(
        [
            *found,
            ("", ["All tasks completed!"]),
            (refuser, ["Failed to connect or execute commands: Authentication to device failed."]),
        ]
    )


# --- On a terminal ------------------------------------------------------------------------------


@pytest.mark.parametrize("quiet", [False, True], ids=["panels", "quiet"])
def test_on_a_terminal_the_counts_advance_to_the_end_below_the_panels(lab, started, quiet):
    run = started(["--all", *(["--quiet"] if quiet else [])], terminal=True)
    assert lab.wait_held("holder")
    # Three devices ended, one of them failed; the fourth is held in its session.
    wait_for(lambda: last_counts(run.terminal) == (3, 4, 1), "3/4 with 1 failed on the display")
    assert run.terminal.view().cursor_hidden
    lab.release("holder")
    assert run.wait() == 3

    view = run.terminal.view()
    assert not view.cursor_hidden
    # The refused login's ERROR record, on standard error, went above the display whole: its
    # first line starts a row and (wrapped at the terminal's width) ends one, with no drawing
    # of the display glued to it.
    refused = f"Failed to connect or execute commands on {lab.device('refuser').address}: "
    (at,) = [i for i, line in enumerate(view.lines) if LOG_LINE.match(line) and refused in line]
    first_line = view.lines[at] + view.lines[at + 1]
    assert first_line.endswith(" - ERROR - " + refused + "Authentication to device failed.")
    # Every state drawn on the way, in order: from none done to all, never back; the last one
    # every device done, one failed. Then the display is gone, as the spinner goes.
    drawn = [tuple(map(int, m)) for m in DRAWN.findall(run.terminal.shown.decode())]
    assert drawn[0] == (0, 0) and drawn[-1] == (4, 1) and (3, 1) in drawn
    assert drawn == sorted(drawn)
    assert bar_lines(view.lines) == []
    shown = command_panels(lab, view.lines)
    if quiet:
        assert shown == []
        assert not any("Selected Devices" in line for line in view.lines)
    else:
        # The panels whole, none cut by a drawing of the display, the completion panel last.
        assert sorted(shown) == expected_panels(lab)
        assert shown[-1] == ("", ["All tasks completed!"])
    # The records are the same either way.
    rows = the_csv_rows_in(run.workdir)
    assert sorted((row[0], row[2]) for row in rows) == sorted(
        (d.address, cmd) for d in lab.devices if d.name != "refuser" for cmd in COMMANDS
    )


def test_ctrl_c_removes_the_display_and_shows_the_cursor(lab, started):
    run = started(["--all"], terminal=True)
    assert lab.wait_held("holder")
    wait_for(lambda: last_counts(run.terminal) == (3, 4, 1), "3/4 with 1 failed on the display")
    run.proc.send_signal(signal.SIGINT)
    # Released once the run has answered the interrupt (above the display): the held session
    # then ends, the run does not.
    notice = "netsweep: interrupted: finishing the 1 session under way (Ctrl-C again to stop now)"
    wait_for(lambda: notice in run.terminal.view().lines, "the interrupt answered")
    lab.release("holder")
    assert run.wait() == 130

    view = run.terminal.view()
    assert not view.cursor_hidden
    # The display is gone; the summary follows the last panel, and the shell's prompt it.
    assert bar_lines(view.lines) == []
    at = view.lines.index("Devices: 4 chosen, 3 succeeded, 1 failed")
    assert view.lines[at - 1].startswith("╰")
    assert view.lines[-1].startswith("Re-run the failed devices: netsweep --limit @failed_")
    drawn = [tuple(map(int, m)) for m in DRAWN.findall(run.terminal.shown.decode())]
    assert drawn == sorted(drawn) and drawn[-1][0] >= 3


# --- Not a terminal -----------------------------------------------------------------------------


def progress_lines(workdir: Path) -> list[str]:
    log = workdir / "network_automation.log"
    if not log.exists():
        return []
    return [m for level, m in log_messages(workdir) if m.startswith("Progress: ")]


@pytest.mark.parametrize("quiet", [False, True], ids=["panels", "quiet"])
def test_without_a_terminal_the_log_gets_the_counts_periodically(lab, started, quiet):
    run = started(
        ["--all", "--progress-interval", "0.2", *(["--quiet"] if quiet else [])], terminal=False
    )
    assert lab.wait_held("holder")
    # While nothing ends, the lines go on: the counts are logged on a clock, not per device.
    wait_for(
        lambda: (
            sum("3/4 devices done, 1 failed" in line for line in progress_lines(run.workdir)) >= 3
        ),
        "three progress lines at 3/4",
    )
    lab.release("holder")
    assert run.wait() == 3

    messages = log_messages(run.workdir)
    lines = progress_lines(run.workdir)
    assert all(PROGRESS_LINE.match(line) for line in lines), lines
    done = [int(PROGRESS_LINE.match(line)["done"]) for line in lines]
    assert done == sorted(done)
    # The last line, once every session has ended: the same counts as the display's last state.
    assert lines[-1].startswith("Progress: 4/4 devices done, 1 failed, ")
    last = max(i for i, (_, m) in enumerate(messages) if m.startswith("Disconnected from "))
    assert messages.index(("INFO", lines[-1])) > last
    stdout = run.stdout_path.read_text()
    # No display and no spinner on a console that is not a terminal.
    assert DRAWN.search(stdout) is None and "Executing Commands" not in stdout
    if quiet:
        # Nothing of the run itself: no table, no panel; only the summary.
        assert "╭" not in stdout and "Selected Devices" not in stdout
        summary = stdout.splitlines()
        assert summary[0] == "Devices: 4 chosen, 3 succeeded, 1 failed", summary
        assert summary[1].startswith("Commands: ") and summary[2].startswith("Elapsed: ")
        assert summary[3] == "Failed devices:" and summary[4].startswith("  ")
        assert summary[5].startswith("Re-run the failed devices: netsweep --limit @failed_")
        assert len(summary) == 6, summary
    else:
        assert sorted(command_panels(lab, stdout.splitlines())) == expected_panels(lab)
