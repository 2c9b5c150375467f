"""Runs cut short: killed outright in the middle, or interrupted from the keyboard.

A process killed with SIGKILL gets no chance to tidy up, so what it leaves must already be sound
at every moment: a CSV file of whole rows (each row is written and its file closed under the
lock, before the next one starts), and per-device files that hold whole entries, except the file
of a session that was still running, which ends wherever its writes had got to.

SIGTERM and SIGHUP end a run of the `netsweep` command as Ctrl-C does, and its exit status is
128 + the signal's number; `main` itself installs no handler, so a host program that runs it
without one is ended by them outright.

Ctrl-C (SIGINT) reaches the run while it waits for its sessions: the sessions already submitted
all finish (the queued ones included), the spinner is removed from the terminal, and the
KeyboardInterrupt goes on to the interpreter, which ends with the status of the signal; there is
no completion message.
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
    COMPLETION_LINE,
    PseudoTerminal,
    command_on_terminal,
    complete_rows,
    csv_rows,
    entry,
    executed,
    log_messages,
    panels,
    reaped,
    result_files,
    start_netsweep,
    wait_for,
)

pytestmark = [pytest.mark.lab, pytest.mark.slow]

PASSWORD = "pw-cut-Gz40"
SECRET = "en-cut-Pn17"
COMMANDS = [
    "show version",
    "show ip interface brief",
    "show interfaces",
    "show ip route",
    "show inventory",
]
GROUPS = {"all": COMMANDS}


def devices(subnet: int, count: int, latency: float) -> list[Device]:
    return [
        Device(
            f"d{n:02d}",
            address=f"127.0.{subnet}.{n + 1}",
            password=PASSWORD,
            secret=SECRET,
            latency=latency,
            groups=["all"],
            interfaces=8,
        )
        for n in range(1, count + 1)
    ]


def expected_file(lab: Lab, name: str, order: list[str]) -> str:
    return "".join(entry(cmd, lab.expected_output(name, cmd)) for cmd in order)


# --- Killed -------------------------------------------------------------------------------------

KILL_DEVICES = 20


@pytest.fixture(scope="module")
def kill_lab():
    with running_lab(
        devices(23, KILL_DEVICES, 0.25), groups=GROUPS, default_password=PASSWORD
    ) as lab:
        yield lab


@pytest.mark.parametrize(
    ("kill", "rows_before_kill"),
    [
        pytest.param(signal.SIGKILL, 1, id="SIGKILL-after-the-first-row"),
        pytest.param(signal.SIGKILL, 30, id="SIGKILL-after-30-rows"),
        pytest.param(signal.SIGKILL, 70, id="SIGKILL-after-70-rows"),
        # No handler: the default action ends the process as abruptly.
        pytest.param(signal.SIGTERM, 30, id="SIGTERM-after-30-rows"),
    ],
)
def test_killed_run_leaves_whole_rows_and_entries(
    kill_lab: Lab, tmp_path: Path, kill: signal.Signals, rows_before_kill: int
):
    lab = kill_lab
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    with (tmp_path / "stdout").open("wb") as out, (tmp_path / "stderr").open("wb") as err:
        proc = start_netsweep(workdir, home, stdin=subprocess.PIPE, stdout=out, stderr=err)
        with reaped(proc):
            proc.stdin.write(b"0\n")
            proc.stdin.close()
            wait_for(lambda: complete_rows(workdir) >= rows_before_kill, "rows in the CSV file")
            proc.send_signal(kill)
            proc.wait(60)
    assert proc.returncode == -kill

    messages = log_messages(workdir)
    assert ("INFO", COMPLETION_LINE) not in messages
    (csv_file,) = workdir.glob("command_results_*.csv")
    rows = csv_rows(csv_file)
    total = KILL_DEVICES * len(COMMANDS)
    assert rows_before_kill <= len(rows) < total
    names = {d.address: d.name for d in lab.devices}
    seen = set()
    for address, device_type, cmd, output, _ in rows:
        assert (address, device_type) in {(a, "cisco_ios") for a in names}
        assert cmd in executed(messages, address)
        assert output == lab.expected_output(names[address], cmd)
        assert (address, cmd) not in seen
        seen.add((address, cmd))

    timestamp = csv_file.name.removeprefix("command_results_").removesuffix(".csv")
    files = result_files(workdir)
    cut = 0
    for address, name in names.items():
        order = executed(messages, address)
        file_name = f"{address}_{timestamp}.txt"
        if not order:
            continue
        full = expected_file(lab, name, order)
        content = files[file_name]
        assert full.startswith(content), file_name
        if f"Disconnected from {address}" in [m for _, m in messages]:
            # A session that had ended: its file was closed, whole.
            assert sorted(order) == sorted(COMMANDS)
            assert content == full
        else:
            cut += 1
    assert set(files) <= {f"{address}_{timestamp}.txt" for address in names}
    # Some session was running when the process died.
    assert cut + (KILL_DEVICES - len(files)) > 0
    # The kernel closed the dead process's connections; the lab saw every session end.
    assert lab.wait_idle()
    assert lab.counters()["open_sessions"] == 0


# --- Ctrl-C -------------------------------------------------------------------------------------

INTERRUPT_DEVICES = 12  # two more than the pool runs at once: two sessions wait in its queue
COLUMNS, ROWS = 100, 40
CSI = re.compile(r"\x1b\[([?0-9;]*)([A-Za-z])")
SPINNER = re.compile(r"Executing Commands\.\.\.")


def screen(stream: str) -> list[str]:
    """The lines a terminal shows after `stream`, for the control sequences the console uses:
    carriage return, line feed, cursor up, erase in line; styles and cursor visibility do not
    change the text. Any other sequence fails the test."""
    lines: list[str] = [""]
    row = col = 0
    i = 0
    while i < len(stream):
        ch = stream[i]
        if ch == "\x1b":
            match = CSI.match(stream, i)
            assert match, f"unknown escape sequence {stream[i : i + 12]!r}"
            params, final = match.groups()
            i = match.end()
            if final == "m" or (params.startswith("?") and final in "hl"):
                continue
            if final == "A":
                row = max(0, row - int(params or 1))
            elif final == "K":
                mode = int(params or 0)
                line = lines[row]
                if mode == 2:
                    lines[row] = ""
                elif mode == 0:
                    lines[row] = line[:col]
                else:
                    raise AssertionError(f"erase in line {mode}")
            else:
                raise AssertionError(f"unknown escape sequence {match[0]!r}")
            continue
        if ch == "\r":
            col = 0
        elif ch == "\n":
            row += 1
            if row == len(lines):
                lines.append("")
        elif ch in "\x07\x08":
            col = max(0, col - 1) if ch == "\x08" else col
        else:
            line = lines[row].ljust(col)
            lines[row] = line[:col] + ch + line[col + 1 :]
            col += 1
        i += 1
    return [line.rstrip() for line in lines]


@pytest.fixture(scope="module")
def interrupt_lab():
    fleet = devices(24, INTERRUPT_DEVICES, 0.6)
    with running_lab(fleet, groups={"all": COMMANDS[:3]}, default_password=PASSWORD) as lab:
        yield lab


@pytest.mark.timeout(180)
def test_ctrl_c_lets_the_sessions_finish_removes_the_spinner_and_propagates(
    interrupt_lab: Lab, tmp_path: Path
):
    lab = interrupt_lab
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")

    # Standard output is a terminal, so the spinner is drawn; the answer comes through a pipe.
    terminal = PseudoTerminal(COLUMNS, ROWS)
    with (tmp_path / "stderr").open("wb") as err:
        proc = start_netsweep(
            workdir, home, stdin=subprocess.PIPE, stdout=terminal.slave, stderr=err
        )
    terminal.close_slave()
    with reaped(proc, terminal):
        proc.stdin.write(b"0\n")
        proc.stdin.close()
        # Sessions run: the first login is in. (The selection has been read, the pool is full.)
        wait_for(lambda: sum(lab.counters()["logins"].values()) > 0, "the first login")
        proc.send_signal(signal.SIGINT)
        proc.wait(150)

    # The interrupt went on to the interpreter, which ended by the signal.
    assert proc.returncode == -signal.SIGINT
    stderr = (tmp_path / "stderr").read_text()
    assert stderr.splitlines()[-1] == "KeyboardInterrupt"
    assert re.search(r'^  File ".*", line \d+, in main\.main$', stderr, re.M), stderr

    # Every session submitted ran to its end, the two queued ones too.
    messages = log_messages(workdir)
    assert ("INFO", COMPLETION_LINE) not in messages
    assert [m for level, m in messages if level == "ERROR"] == []
    (csv_file,) = workdir.glob("command_results_*.csv")
    timestamp = csv_file.name.removeprefix("command_results_").removesuffix(".csv")
    rows = csv_rows(csv_file)
    files = result_files(workdir)
    for d in lab.devices:
        order = executed(messages, d.address)
        assert sorted(order) == sorted(COMMANDS[:3])
        assert f"Disconnected from {d.address}" in [m for _, m in messages]
        assert files[f"{d.address}_{timestamp}.txt"] == expected_file(lab, d.name, order)
        assert [row[:4] for row in rows if row[0] == d.address] == [
            [d.address, "cisco_ios", cmd, lab.expected_output(d.name, cmd)] for cmd in order
        ]
    counters = lab.counters()
    assert counters["logins"] == {d.name: 1 for d in lab.devices}
    assert counters["max_open_sessions"] <= 10
    assert lab.wait_idle()

    # The terminal: the spinner was drawn while the sessions ran and is gone at the end, the
    # cursor shown again; the panels of every command stayed; no completion panel.
    stream = terminal.shown.decode("utf-8")
    assert "Executing Commands..." in stream
    assert stream.rfind("\x1b[?25h") > stream.rfind("\x1b[?25l")
    final = screen(stream)
    # No spinner line stayed behind, alone or with a panel printed after it on its line.
    assert [line for line in final if SPINNER.search(line)] == []
    # Below the last panel only the erased line of the spinner.
    while final and final[-1] == "":
        final.pop()
    assert final[-1].startswith("╰")
    assert not any("All tasks completed!" in line for line in final)
    titles = [panel.title for panel in panels("\n".join(final))]
    assert sorted(titles) == sorted(d.address for d in lab.devices for _ in COMMANDS[:3])


# --- SIGTERM and SIGHUP to the netsweep command -------------------------------------------------


@pytest.mark.timeout(180)
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_the_command_ends_on_sigterm_and_sighup_as_on_ctrl_c(
    interrupt_lab: Lab, tmp_path: Path, stop: signal.Signals
):
    """A service manager stops the command with SIGTERM, a closed terminal window sends SIGHUP:
    the sessions already begun finish and close, the spinner goes and the cursor is shown again,
    and the exit status is 128 + the signal's number."""
    lab = interrupt_lab
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    terminal, proc = command_on_terminal(workdir, home, ["--all"], COLUMNS, ROWS)
    with reaped(proc, terminal):
        wait_for(lambda: b"\x1b[?25l" in terminal.shown, "the spinner hiding the cursor")
        wait_for(lambda: sum(lab.counters()["logins"].values()) > 0, "the first login")
        proc.send_signal(stop)
        proc.wait(150)
    assert lab.wait_idle()

    assert proc.returncode == 128 + stop
    stream = terminal.shown.decode("utf-8")
    assert stream.rfind("\x1b[?25h") > stream.rfind("\x1b[?25l")
    assert "Traceback" not in stream and "KeyboardInterrupt" not in stream
    messages = log_messages(workdir)
    assert ("INFO", COMPLETION_LINE) not in messages
    assert [m for level, m in messages if level == "ERROR"] == []
    for device in lab.devices:
        assert ("INFO", f"Disconnected from {device.address}") in messages
    counters = lab.counters()
    assert counters["logins"] == {d.name: 1 for d in lab.devices}
    assert counters["open_sessions"] == 0
