"""Runs cut short: killed outright in the middle, or interrupted from the keyboard.

A process killed with SIGKILL gets no chance to tidy up, so what it leaves must already be sound
at every moment: a CSV file of whole rows (each row is written and its file closed under the
lock, before the next one starts), and per-device files that hold whole entries, except the file
of a session that was still running, which ends wherever its writes had got to.

Ctrl-C (SIGINT) reaches main() while it waits for its sessions: the sessions already submitted
all finish (the queued ones included), the spinner is removed from the terminal, and the
KeyboardInterrupt goes on to the interpreter, which ends with the status of the signal; there is
no completion message.

SIGTERM and SIGHUP end a run of the `netsweep` command as Ctrl-C does, and its exit status is
128 + the signal's number; `main` itself installs no handler, so a host program that runs it
without one is ended by them outright. In a run of the command with options the first interrupt
lets the sessions under way finish and starts no other (those devices are "not started" in the
summary and the JSON document); in any run of the command a second one closes the sessions
under way at once.
"""

from __future__ import annotations

import json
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
    errors,
    executed,
    log_messages,
    panels,
    process_states,
    reaped,
    result_files,
    start_netsweep,
    terminal_view,
    the_csv_rows_in,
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
        wait_for(lambda: b"\x1b[?25l" in terminal.shown, "the display hiding the cursor")
        # The pool's ten sessions are under way, the other two wait in its queue.
        wait_for(lambda: sum(lab.counters()["logins"].values()) >= 10, "ten logins")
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
    counters = lab.counters()
    # The sessions under way finished and closed; those still queued never started (the pool
    # takes them in order, so the ones that started come first).
    started = [d for d in lab.devices if counters["logins"][d.name]]
    assert len(started) >= 10 and started == lab.devices[: len(started)]
    for device in lab.devices:
        if device in started:
            assert counters["logins"][device.name] == 1
            assert ("INFO", f"Disconnected from {device.address}") in messages
        else:
            assert counters["connections"][device.name] == 0
    assert counters["open_sessions"] == 0
    left = len(lab.devices) - len(started)
    lines = terminal_view(bytes(terminal.shown), COLUMNS, ROWS).lines
    # With devices left, the last line is the command that runs them (their file).
    assert lines[-4 if left else -3] == (
        f"Devices: 12 chosen, {len(started)} succeeded, 0 failed"
        + (f", {left} not started" if left else "")
    )
    assert [p.name for p in workdir.glob("not_started_*.txt")] == (
        [lines[-1].rpartition("@")[2]] if left else []
    )
    # No key to press again: the signal came from elsewhere.
    assert re.search(r"\(interrupt\s+again\s+to\s+stop\s+now\)", stream)
    assert "Ctrl-C again" not in stream


# --- Interrupted with every session held under way ----------------------------------------------

HELD_COMMANDS = ["show version", "show clock"]
# Two more than the pool runs at once: two sessions wait in its queue.
HELD_DEVICES = 12
TALL = 200  # rows of the terminal: the whole run stays on its screen
STOPPED = "the run was stopped before this session ended"


@pytest.fixture(scope="module")
def held_lab():
    """Twelve devices whose second command waits until the test releases it: while a test holds
    them, the pool's ten sessions stay under way and the other two stay queued."""
    fleet = [
        Device(
            f"h{n:02d}",
            address=f"127.0.27.{n + 1}",
            password=PASSWORD,
            secret=SECRET,
            latency=0.01,
            groups=["held"],
            hold_on=["show clock"],
            # Held longer than netmiko's 10 s for a command on a loaded machine, never too long.
            config_overrides={"connection_options": {"read_timeout_override": 120}},
        )
        for n in range(1, HELD_DEVICES + 1)
    ]
    with running_lab(fleet, groups={"held": HELD_COMMANDS}, default_password=PASSWORD) as lab:
        yield lab


def shows(lines: list[str], text: str) -> bool:
    """Whether `lines` (of a terminal COLUMNS wide) show `text` on lines of its own, wrapped."""
    rows = [text[i : i + COLUMNS].rstrip() for i in range(0, len(text), COLUMNS)]
    return any(lines[i : i + len(rows)] == rows for i in range(len(lines)))


def unanswered(terminal: PseudoTerminal, proc: subprocess.Popen) -> str:
    """What a run that has not answered an interrupt shows, and where its threads wait."""
    shown = "\n".join(terminal.view().lines[-30:])
    return f"the terminal's last lines:\n{shown}\nthe run's threads:\n{process_states(proc.pid)}"


def release_all(lab: Lab) -> None:
    for device in lab.devices:
        lab.release(device.name)


def start_held(lab: Lab, tmp_path: Path, argv: list[str]):
    """The command with `argv` on a terminal, once its first ten sessions are held under way."""
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    terminal, proc = command_on_terminal(workdir, home, argv, COLUMNS, TALL)
    try:
        if not argv:
            wait_for(lambda: b"Enter the numbers of the devices" in terminal.shown, "the prompt")
            terminal.type(b"0\n")
        for device in lab.devices[:10]:
            assert lab.wait_held(device.name)
    except BaseException:
        # A start that went wrong leaves no process behind.
        with reaped(proc, terminal):
            release_all(lab)
        raise
    return workdir, terminal, proc


# The same runs with their sessions on worker processes (five sessions on each of two): the
# driver answers the interrupts alone, and the records are its own.
ON_PROCESSES = ["--processes", "2", "--workers", "5"]


@pytest.mark.timeout(180)
@pytest.mark.parametrize(
    "where", [pytest.param([], id="pool"), pytest.param(ON_PROCESSES, id="processes")]
)
def test_the_first_interrupt_finishes_the_sessions_under_way_and_starts_no_other(
    held_lab: Lab, tmp_path: Path, where: list[str]
):
    lab = held_lab
    workdir, terminal, proc = start_held(lab, tmp_path, ["--all", "--json", "report.json", *where])
    notice = (
        "netsweep: interrupted: finishing the 10 sessions under way, not starting the other 2 "
        "(Ctrl-C again to stop now)"
    )
    with reaped(proc, terminal):
        try:
            terminal.type(b"\x03")
            wait_for(
                lambda: shows(terminal.view().lines, notice),
                "the interrupt answered",
                context=lambda: unanswered(terminal, proc),
            )
        finally:
            release_all(lab)
        proc.wait(120)
    assert lab.wait_idle()

    view = terminal.view()
    assert proc.returncode == 130, view.text()[-3000:]
    assert not view.cursor_hidden
    assert "Traceback" not in view.text() and "KeyboardInterrupt" not in view.text()
    # The sessions under way ran to their end and closed; the queued ones never began.
    counters = lab.counters()
    first, queued = lab.devices[:10], lab.devices[10:]
    assert counters["logins"] == {d.name: int(d in first) for d in lab.devices}
    assert all(counters["connections"][d.name] == 0 for d in queued)
    messages = log_messages(workdir)
    assert ("INFO", COMPLETION_LINE) not in messages
    assert [m for level, m in messages if level == "ERROR"] == []
    for device in first:
        assert ("INFO", f"Disconnected from {device.address}") in messages
    assert sorted(row[0] for row in the_csv_rows_in(workdir)) == sorted(
        d.address for d in first for _ in HELD_COMMANDS
    )
    # The summary tells the devices never started apart, and ends the output with the command
    # that runs them: the rest of the run.
    assert view.lines[-4:-2] == [
        "Devices: 12 chosen, 10 succeeded, 0 failed, 2 not started",
        "Commands: 20 succeeded, 0 failed",
    ]
    assert re.fullmatch(r"Elapsed: \d+\.\d s", view.lines[-2])
    assert not list(workdir.glob("failed_*.txt"))
    (rest,) = workdir.glob("not_started_*.txt")
    assert view.lines[-1] == f"Run the devices not started: netsweep --limit @{rest.name}"
    assert rest.read_text() == "".join(f"{d.address}\n" for d in queued)
    doc = json.loads((workdir / "report.json").read_text())
    assert doc["exit_status"] == 130
    assert doc["summary"] == {"chosen": 12, "ok": 10, "failed": 0, "not_started": 2}
    assert [(d["hostname"], d["status"]) for d in doc["devices"]] == [
        (d.address, "ok" if d in first else "not_started") for d in lab.devices
    ]
    for device in doc["devices"][10:]:
        assert (device["attempts"], device["commands"], device["reason"]) == (0, [], None)
    assert doc["failures_file"] is None


@pytest.mark.timeout(180)
@pytest.mark.parametrize(
    ("argv", "second", "status"),
    [
        pytest.param(["--all"], b"\x03", 130, id="ctrl-c-twice"),
        pytest.param(["--all"], signal.SIGTERM, 143, id="ctrl-c-then-sigterm"),
        # Without options the first interrupt shows nothing (every chosen device still runs,
        # as main() has it): SIGTERM, a signal of its own, cannot merge with it.
        pytest.param([], signal.SIGTERM, 143, id="plain-ctrl-c-then-sigterm"),
        pytest.param(["--all", *ON_PROCESSES], b"\x03", 130, id="processes-ctrl-c-twice"),
        pytest.param(
            ["--all", *ON_PROCESSES], signal.SIGTERM, 143, id="processes-ctrl-c-then-sigterm"
        ),
    ],
)
def test_a_second_interrupt_closes_the_sessions_under_way_at_once(
    held_lab: Lab, tmp_path: Path, argv, second, status
):
    lab = held_lab
    workdir, terminal, proc = start_held(lab, tmp_path, argv)
    stopping = "netsweep: stopping now: closing the 10 sessions under way"
    with reaped(proc, terminal):
        try:
            terminal.type(b"\x03")
            if argv:
                # Answered before the next comes: two Ctrl-C at once are one interrupt.
                wait_for(
                    lambda: any(line.startswith("netsweep: interrupted: ") for line in
                                terminal.view().lines),
                    "the first interrupt answered",
                    context=lambda: unanswered(terminal, proc),
                )  # fmt: skip
            if isinstance(second, bytes):
                terminal.type(second)
            else:
                proc.send_signal(second)
            # The run ends while every session is still held: none was waited for.
            proc.wait(60)
        finally:
            release_all(lab)
    assert lab.wait_idle()

    view = terminal.view()
    text = view.text()
    assert proc.returncode == status, text[-3000:]
    assert not view.cursor_hidden
    assert "Traceback" not in text and "KeyboardInterrupt" not in text
    assert "can't create new thread" not in text
    assert stopping in view.lines
    counters = lab.counters()
    first = lab.devices[:10]
    # The sessions under way were closed (the lab saw each end), the queued ones never began.
    assert counters["logins"] == {d.name: int(d in first) for d in lab.devices}
    assert counters["open_sessions"] == 0
    messages = log_messages(workdir)
    assert ("INFO", COMPLETION_LINE) not in messages
    assert sorted(errors(messages)) == sorted(
        f"Failed to connect or execute commands on {d.address}: {STOPPED}" for d in first
    )
    assert not any(m.startswith("Disconnected from ") for _, m in messages)
    # The records hold what ran, whole: the first command of each session under way.
    rows = the_csv_rows_in(workdir)
    assert sorted(row[:3] for row in rows) == sorted(
        [d.address, "cisco_ios", "show version"] for d in first
    )
    (csv_file,) = workdir.glob("command_results_*.csv")
    timestamp = csv_file.name.removeprefix("command_results_").removesuffix(".csv")
    assert result_files(workdir) == {
        f"{d.address}_{timestamp}.txt": expected_file(lab, d.name, ["show version"]) for d in first
    }
    if argv:
        # The summary: every session under way failed for the stop, the queued ones not started.
        at = view.lines.index("Devices: 12 chosen, 0 succeeded, 10 failed, 2 not started")
        assert view.lines[at + 1] == "Commands: 10 succeeded, 0 failed"
        assert re.fullmatch(r"Elapsed: \d+\.\d s", view.lines[at + 2])
        assert view.lines[at + 3 : at + 14] == [
            "Failed devices:",
            *(f"  {d.address}: {STOPPED}" for d in first),
        ]
        (failures,) = workdir.glob("failed_*.txt")
        (rest,) = workdir.glob("not_started_*.txt")
        assert view.lines[at + 14 :] == [
            f"Re-run the failed devices: netsweep --limit @{failures.name}",
            f"Run the devices not started: netsweep --limit @{rest.name}",
        ]
        assert failures.read_text().splitlines() == [d.address for d in first]
        assert rest.read_text().splitlines() == [d.address for d in lab.devices[10:]]
