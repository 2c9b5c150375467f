"""A huge output on the operator's terminal: a whole run on a real pseudo-terminal, read through
a terminal emulator (pyte), in which one device sends an output big enough that its panel goes
out in several writes while the other devices print their panels and the live display runs:
the spinner of a run without options, and the counts of a run with options, whose line is wider
than half the terminal.

The run must end, and the terminal must show every panel whole and in one piece: the huge
panel's rows one after another, each as the panel of its markup string draws it, with no row of
another panel and no frame of the display among them, and every other panel likewise.

The huge panel's writes hold the display's lock and the console's. Without the display's lock
they deadlock against the display's refresh, which holds that lock while it waits for the
console's: the run never ends, and the bounded wait fails the test with every thread's
traceback. A missing console lock hardly shows here: while the display is drawn, every print
takes the display's lock in rich's render hook before it renders (the refresh and the error
stream take it first too), so while the huge panel holds it, only a print that was rendering
already when the panel took it can come between two of its writes. test_large_outputs shows
that case deterministically.
"""

from __future__ import annotations

import io
import re
import signal
import subprocess
from pathlib import Path

import pytest
from labfixtures import prepare_run, running_lab
from netsweep_lab import Device, Lab
from rich.console import Console
from rich.markup import escape
from rich.panel import Panel
from runkit import (
    PseudoTerminal,
    child_env,
    netsweep_argv,
    plain_run_argv,
    reaped,
    spawn,
    terminal_view,
    wait_for,
)

pytestmark = [pytest.mark.lab, pytest.mark.slow]

COLUMNS, ROWS = 100, 40
PASSWORD = "pw-huge-terminal-Hq61"
SECRET = "en-huge-terminal-Tb27"
PROMPT = b"Enter the numbers of the devices you want to manage"

HUGE_COMMAND = "show tech-support"
# Lines of one width, narrower than the panel's room on the terminal: each is one row.
LINE_WIDTH = 80
# The characters of one write of the huge panel's rendered pieces (16 pieces of 64 Ki).
ONE_WRITE = 16 * 65536
HUGE_CHARS = 1_200_000
HUGE_OUTPUT = "\n".join(
    f"{n:07d} " + "abcdefghijklmnopqrstuvwxyz"[n % 26] * (LINE_WIDTH - 8)
    for n in range(HUGE_CHARS // (LINE_WIDTH + 1))
)

# The other devices print panels all along, before, during and after the huge one.
OTHER_DEVICES = 8
OTHER_COMMANDS = [f"show part {n:02d}" for n in range(12)]


def other_output(device: int, command: int) -> str:
    return "\n".join(f"d{device} c{command:02d} line {n:03d} " + "-=" * 20 for n in range(120))


def lab_devices() -> list[Device]:
    attrs = {"password": PASSWORD, "secret": SECRET, "latency": 0.02}
    devices = [
        Device(
            "huge",
            address="127.0.57.2",
            groups=["huge"],
            outputs={HUGE_COMMAND: HUGE_OUTPUT},
            **attrs,
        )
    ]
    for d in range(OTHER_DEVICES):
        devices.append(
            Device(
                f"other{d}",
                address=f"127.0.57.{d + 3}",
                groups=["others"],
                outputs={cmd: other_output(d, c) for c, cmd in enumerate(OTHER_COMMANDS)},
                **attrs,
            )
        )
    return devices


def panel_rows(markup: str, title: str) -> list[str]:
    """The rows of `Panel.fit(markup)` on a terminal of COLUMNS columns, right-trimmed."""
    console = Console(file=io.StringIO(), width=COLUMNS, color_system=None, legacy_windows=False)
    console.print(Panel.fit(markup, title=title, border_style="green"))
    return [row.rstrip() for row in console.file.getvalue().splitlines()]


def command_panel_rows(host: str, cmd: str, output: str) -> list[str]:
    return panel_rows(
        f"Command: [yellow]{escape(cmd)}[/yellow]\n\n{escape(output)}",
        f"[green]{escape(host)}[/green]",
    )


def huge_panel_rows(host: str, lines: list[str]) -> list[str]:
    """The rows of the huge output's panel. Lines of one width that fit the terminal each take
    one row of the same form, so the panel of its first two lines gives every row."""
    two = command_panel_rows(host, HUGE_COMMAND, "\n".join(lines[:2]))
    head, (first, _second), bottom = two[:3], two[3:5], two[5:]
    assert len(bottom) == 1 and lines[0] in first
    return head + [first.replace(lines[0], line) for line in lines] + bottom


def panels_on(rows: list[str]) -> list[list[str]]:
    """Every panel on the terminal: from a row that starts a top border to the next row that
    starts a bottom border."""
    found = []
    top = None
    for y, row in enumerate(rows):
        if row.startswith("╭") and top is None:
            top = y
        elif row.startswith("╰") and top is not None:
            found.append(rows[top : y + 1])
            top = None
    return found


@pytest.fixture(scope="module")
def lab():
    with running_lab(
        lab_devices(),
        groups={"huge": [HUGE_COMMAND], "others": OTHER_COMMANDS},
        default_password=PASSWORD,
    ) as running:
        yield running


def run_on_terminal(lab: Lab, workdir: Path, home: Path, args: list[str]) -> tuple[bytes, int]:
    """netsweep with `args` on a pseudo-terminal, every stream on it; without options every
    device chosen at the prompt. A run that does not end is a failure, with the threads'
    tracebacks (faulthandler) shown."""
    terminal = PseudoTerminal(COLUMNS, ROWS)
    env = child_env(HOME=str(home), TERM="xterm", COLUMNS=str(COLUMNS), LINES=str(ROWS))
    proc = spawn(
        netsweep_argv(*args) if args else plain_run_argv(),
        cwd=workdir,
        env=env,
        stdin=terminal.slave,
        stdout=terminal.slave,
        stderr=terminal.slave,
        start_new_session=True,
    )
    terminal.close_slave()
    hung = False
    with reaped(proc, terminal):
        if not args:
            wait_for(lambda: PROMPT in terminal.shown, "the prompt")
            terminal.type(b"0\n")
        try:
            proc.wait(180)
        except subprocess.TimeoutExpired:
            hung = True
            # faulthandler writes every thread's traceback on the terminal before it ends.
            proc.send_signal(signal.SIGABRT)
            proc.wait(30)
    if hung:
        tail = bytes(terminal.shown[-6000:]).decode("utf-8", "replace")
        pytest.fail(f"netsweep did not end; its last output:\n{tail}", pytrace=False)
    return bytes(terminal.shown), proc.returncode


# The live displays of a run: the spinner of a run without options, the counts of a run with
# any; each matches the display's line.
DISPLAYS = [
    pytest.param([], re.compile(r"Executing Commands\.\.\."), id="spinner"),
    pytest.param(["--all"], re.compile(r"\d+/9 \d+ failed"), id="counts"),
]


@pytest.mark.parametrize(("args", "display"), DISPLAYS)
def test_a_huge_panel_shows_whole_among_other_panels_under_the_live_display(
    lab, tmp_path, args, display
):
    home = prepare_run(lab, tmp_path / "run", tmp_path / "home")
    written, status = run_on_terminal(lab, tmp_path / "run", home, args)
    assert status == 0
    assert lab.wait_idle()
    # The display was drawn while the sessions ran.
    assert display.search(written.decode("utf-8"))
    rows = terminal_view(written, COLUMNS, ROWS).lines

    huge = lab.device("huge")
    huge_output = lab.expected_output("huge", HUGE_COMMAND)
    assert len(huge_output) > ONE_WRITE
    huge_rows = huge_panel_rows(huge.address, huge_output.split("\n"))
    expected = [huge_rows]
    for d in range(OTHER_DEVICES):
        device = lab.device(f"other{d}")
        for cmd in OTHER_COMMANDS:
            output = lab.expected_output(device.name, cmd)
            expected.append(command_panel_rows(device.address, cmd, output))

    # The huge panel's rows, one after another, each whole.
    top = rows.index(huge_rows[0])
    assert rows[top : top + len(huge_rows)] == huge_rows
    # Every other panel likewise, each once; the completion panel last.
    *shown, completion = panels_on(rows)
    assert sorted(shown) == sorted(expected)
    assert "All tasks completed!" in completion[1]
    # No frame of the display stayed behind anywhere.
    assert [row for row in rows if display.search(row)] == []
