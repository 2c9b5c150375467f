"""Whole runs: `main()` in a fresh interpreter against the simulated lab, the device selection
typed on standard input, and the newcomer's demo (`make demo`).

Every run goes through what a plain `netsweep` runs (`sys.exit(main())`), in a working
directory of its own holding the inventory that the lab writes for its devices, with HOME set to
a directory whose `.ssh/known_hosts` holds the lab's host keys. The lab counts what reached the
devices (connections, logins, sessions open at once), which is how the tests tell which devices
a run contacted.
"""

from __future__ import annotations

import io
import json
import os
import pty
import re
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest
from labfixtures import lab_home, running_lab, settled
from netsweep_lab import Device, Lab, demo
from rich.console import Console
from rich.panel import Panel
from runkit import (
    COMPLETION_LINE,
    RUN,
    csv_rows,
    panels,
    reaped,
    result_files,
    run_process,
    spawn,
    the_csv_rows,
    visible_markup,
)

pytestmark = pytest.mark.lab

PASSWORD = "pw-run-Hq27"
SECRET = "en-run-Vb81"
# Long enough per command line that the sessions of one run overlap.
LATENCY = 0.2
# Commands whose output does not depend on the moment, so results compare exactly.
GROUPS = {
    "core": ["show version", "show ip route"],
    "edge": ["show ip interface brief", "show ip route"],
}
DEVICE_GROUPS = [["core"], ["edge"], ["core", "edge"]]
NAMES = [f"r{n:02d}" for n in range(1, 13)]

PROMPT = "\nEnter the numbers of the devices you want to manage (comma-separated, or 0 for all): "
COMPLETION_MARKUP = (
    "[bold green]All tasks completed![/bold green]\nCheck the 'results' directory, CSV file, and "
    "'network_automation.log' for details."
)
RESULT_SEPARATOR = "\n" + "-" * 80 + "\n"
LOG_PREFIX = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ")

EMPTY_SELECTION_TABLE = """\
              Selected Devices
┏━━━━━━━━┳━━━━━━━━━━┳━━━━━━━━━━━━━┳━━━━━━━━┓
┃ No.    ┃ Hostname ┃ Device Type ┃ Groups ┃
┡━━━━━━━━╇━━━━━━━━━━╇━━━━━━━━━━━━━╇━━━━━━━━┩
└────────┴──────────┴─────────────┴────────┘
"""

# Records what the run driver does with its progress display, into progress.json.
RECORD_PROGRESS = """\
import json
import main
from rich.progress import Progress

class RecordingProgress(Progress):
    calls = []

    def add_task(self, description, *args, **kwargs):
        task = super().add_task(description, *args, **kwargs)
        self.calls.append(["add_task", description, args, kwargs, task])
        return task

    def advance(self, task_id, *args, **kwargs):
        self.calls.append(["advance", task_id, args, kwargs])
        super().advance(task_id, *args, **kwargs)

    def __exit__(self, *exc):
        self.calls.append(["exit", [task.completed for task in self.tasks]])
        with open("progress.json", "w") as fh:
            json.dump(self.calls, fh)
        return super().__exit__(*exc)

main.Progress = RecordingProgress
"""


# --- The lab --------------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def lab():
    # Addresses of their own, so that other labs of the same test session can run beside it.
    devices = [
        Device(
            name,
            address=f"127.0.6.{n}",
            password=PASSWORD,
            secret=SECRET,
            latency=LATENCY,
            groups=DEVICE_GROUPS[n % len(DEVICE_GROUPS)],
        )
        for n, name in enumerate(NAMES, start=1)
    ]
    with running_lab(devices, groups=GROUPS, default_password=PASSWORD) as running:
        yield running


@pytest.fixture(scope="module")
def home(lab: Lab, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """HOME for the runs: its `.ssh/known_hosts` holds the lab's host keys."""
    return lab_home(lab, tmp_path_factory.mktemp("run-home"))


class Run:
    """One finished run: what the interpreter left (`outcome`) and what the lab saw."""

    def __init__(self, lab: Lab, outcome, counters: dict):
        self.lab = lab
        self.outcome = outcome
        self.counters = counters

    @property
    def stdout(self) -> str:
        return self.outcome.stdout

    def timestamp(self) -> str:
        (csv_file,) = self.outcome.csv_files()
        return csv_file.name.removeprefix("command_results_").removesuffix(".csv")

    def result_files(self) -> dict[str, str]:
        return result_files(self.outcome.workdir)

    def csv_rows(self) -> list[list[str]]:
        return the_csv_rows(self.outcome)

    def contacted(self) -> dict[str, int]:
        """Logins per device, for the devices that saw a connection or a login attempt."""
        c = self.counters
        return {
            name: c["logins"][name]
            for name in NAMES
            if c["connections"][name] or c["login_attempts"][name]
        }


@pytest.fixture
def netsweep(scenario, lab: Lab, home: Path):
    """Runs netsweep on an inventory of the named lab devices, `stdin` typed at its prompt."""

    def run(stdin: str, names=None, *, overrides=None, config=None, before="") -> Run:
        workdir = scenario.workdir(config)
        if config is None:
            lab.write_config(workdir / "config.yaml", hosts=names, overrides=overrides)
        settled(lab)
        outcome = scenario.run_in(workdir, before + RUN, stdin=stdin, env={"HOME": str(home)})
        # Every session of the run is over once the lab has seen its connection close.
        assert lab.wait_idle()
        return Run(lab, outcome, lab.counters())

    return run


# --- What a run shows -----------------------------------------------------------------------------


def rendered(renderable) -> str:
    """`renderable` as the child's console prints it: 100 columns, no terminal, no colour."""
    console = Console(
        file=io.StringIO(), width=100, color_system=None, force_terminal=False, legacy_windows=False
    )
    console.print(renderable)
    return console.file.getvalue()


COMPLETION_PANEL = rendered(Panel.fit(COMPLETION_MARKUP))


def failed_task_panel(name: str, text: str) -> str:
    return rendered(
        Panel.fit(
            visible_markup("Task failed: " + text),
            title=f"[red]{visible_markup(name)}[/red]",
            border_style="red",
        )
    )


def table_rows(stdout: str, title: str) -> list[list[str]]:
    """The data rows of the one table with this title, as lists of trimmed cell texts.

    The title may share its line with the prompt: what is typed on standard input is not echoed.
    """
    lines = stdout.splitlines()
    (start,) = [i for i, line in enumerate(lines) if re.search(f"(^| ){title} *$", line)]
    rows = []
    for line in lines[start + 1 :]:
        if line.startswith("└"):
            return rows
        if line.startswith("│"):
            rows.append([cell.strip() for cell in line.split("│")[1:-1]])
    raise AssertionError(f"table {title!r} does not end")


def panel_titles(stdout: str) -> list[str]:
    """The titles of the panels that have one."""
    return [panel.title for panel in panels(stdout) if panel.title]


def assert_completed(run: Run) -> None:
    """A normal end: status 0, the completion line last in the log and nowhere else, the
    completion panel last on standard output, no traceback anywhere."""
    outcome = run.outcome
    assert outcome.returncode == 0, outcome.stderr
    assert outcome.log_messages()[-1] == ("INFO", COMPLETION_LINE)
    assert outcome.stdout.endswith(COMPLETION_PANEL)
    assert outcome.stdout.count("All tasks completed!") == 1
    assert COMPLETION_LINE not in outcome.stdout
    assert "All tasks completed" not in outcome.stderr
    for where, text in [("stdout", outcome.stdout), ("stderr", outcome.stderr)] + [
        (name, content.decode(errors="replace")) for name, content in outcome.files().items()
    ]:
        assert "Traceback" not in text, where


def expected_commands(lab: Lab, name: str) -> dict[str, str]:
    """What each command of the device's groups returns, by command."""
    commands = {cmd for group in lab.device(name).groups for cmd in GROUPS[group]}
    return {cmd: lab.expected_output(name, cmd) for cmd in commands}


def file_entries(text: str) -> dict[str, str]:
    """The entries of a per-device file, output by command; each command once."""
    assert text.endswith(RESULT_SEPARATOR)
    entries = {}
    for entry in text.removesuffix(RESULT_SEPARATOR).split(RESULT_SEPARATOR):
        head, _, output = entry.partition("\nOutput:\n")
        cmd = head.removeprefix("Command: ")
        assert head == "Command: " + cmd and cmd not in entries
        entries[cmd] = output
    return entries


def assert_device_results(run: Run, name: str, sessions: int = 1) -> None:
    """The device's `sessions` files hold one entry per command, and the CSV file one row per
    command and session, each with the device's output."""
    lab, ts = run.lab, run.timestamp()
    address = lab.address(name)
    expected = expected_commands(lab, name)
    names = [f"{address}_{ts}.txt"] + [f"{address}_{ts}_{n}.txt" for n in range(2, sessions + 1)]
    files = run.result_files()
    for file_name in names:
        assert file_entries(files[file_name]) == expected, file_name
    rows = sorted(row[:4] for row in run.csv_rows() if row[0] == address)
    assert rows == sorted(
        [[address, "cisco_ios", cmd, out] for cmd, out in expected.items()] * sessions
    )


# --- Selections -----------------------------------------------------------------------------------

FIVE = NAMES[:5]


@pytest.mark.parametrize(
    ("typed", "chosen"),
    [
        pytest.param("0\n", FIVE, id="zero-is-every-device"),
        pytest.param("3,5\n", ["r03", "r05"], id="third-and-fifth"),
        pytest.param(" 5 , 2 \n", ["r05", "r02"], id="typed-order"),
    ],
)
def test_selection_runs_exactly_the_chosen_devices(netsweep, lab, typed, chosen):
    run = netsweep(typed, FIVE)
    assert_completed(run)
    assert run.outcome.stderr == ""
    assert table_rows(run.stdout, "Available Devices") == [
        [str(n), lab.address(name), "cisco_ios", ", ".join(lab.device(name).groups)]
        for n, name in enumerate(FIVE, start=1)
    ]
    assert table_rows(run.stdout, "Selected Devices") == [
        [str(n), lab.address(name), "cisco_ios", ", ".join(lab.device(name).groups)]
        for n, name in enumerate(chosen, start=1)
    ]
    assert run.contacted() == {name: 1 for name in chosen}
    assert set(run.result_files()) == {
        f"{lab.address(name)}_{run.timestamp()}.txt" for name in chosen
    }
    for name in chosen:
        assert_device_results(run, name)
    assert sorted(panel_titles(run.stdout)) == sorted(
        lab.address(name) for name in chosen for _ in expected_commands(lab, name)
    )


def test_inventory_without_hosts_still_completes(netsweep):
    run = netsweep("0\n", config="credentials: {}\ngroups: {}\nhosts: []\n")
    assert_completed(run)
    assert run.outcome.stderr == ""
    shown = "".join(line.rstrip() + "\n" for line in run.stdout.splitlines())
    assert PROMPT + EMPTY_SELECTION_TABLE in shown
    assert run.result_files() == {}
    assert run.csv_rows() == []
    assert run.counters["max_open_sessions"] == 0


# --- The pool -------------------------------------------------------------------------------------


def test_twelve_hosts_run_at_most_ten_at_once_and_advance_the_task_twelve_times(netsweep, lab):
    run = netsweep("0\n", NAMES, before=RECORD_PROGRESS)
    assert_completed(run)
    assert run.contacted() == {name: 1 for name in NAMES}
    assert 1 < run.counters["max_open_sessions"] <= 10
    calls = json.loads((run.outcome.workdir / "progress.json").read_text())
    add_task, *advances, leave = calls
    assert add_task[:4] == ["add_task", "[green]Executing Commands...", [], {"total": 12}]
    task = add_task[4]
    assert advances == [["advance", task, [], {}]] * 12
    assert leave == ["exit", [12]]
    for name in NAMES:
        assert_device_results(run, name)


def test_a_host_selected_twice_runs_twice_and_keeps_both_files(netsweep, lab):
    run = netsweep("2,2\n", NAMES[:3])
    assert_completed(run)
    address, ts = lab.address("r02"), run.timestamp()
    assert table_rows(run.stdout, "Selected Devices") == [
        ["1", address, "cisco_ios", "core, edge"],
        ["2", address, "cisco_ios", "core, edge"],
    ]
    assert run.contacted() == {"r02": 2}
    assert set(run.result_files()) == {f"{address}_{ts}.txt", f"{address}_{ts}_2.txt"}
    assert_device_results(run, "r02", sessions=2)


def test_a_host_without_username_is_reported_and_the_others_complete(netsweep, lab):
    run = netsweep("0\n", NAMES[:3], overrides={"r02": {"username": None}})
    assert_completed(run)
    address = lab.address("r02")
    message = f"Task for {address} failed: KeyError: 'username'"
    assert [m for m in run.outcome.log_messages() if m[0] == "ERROR"] == [("ERROR", message)]
    assert LOG_PREFIX.sub("", run.outcome.stderr) == f"ERROR - {message}\n"
    assert failed_task_panel(address, "KeyError: 'username'") in run.stdout
    assert run.contacted() == {"r01": 1, "r03": 1}
    assert_device_results(run, "r01")
    assert_device_results(run, "r03")
    assert not any(row[0] == address for row in run.csv_rows())


# --- On a terminal --------------------------------------------------------------------------------

# The spinner line followed, after nothing but colour codes, by printed text: output that landed at
# the end of the live spinner line instead of replacing it (the line then stays on the screen).
GLUED_TO_SPINNER = re.compile(r"Executing Commands\.\.\.(?:\x1b\[[0-9;]*m)*[^\x1b\r\n]")


def test_on_a_terminal_panels_appear_above_the_spinner(lab, home, tmp_path):
    workdir = tmp_path / "tty"
    lab.write_config(workdir / "config.yaml", hosts=FIVE)
    env = dict(os.environ, HOME=str(home), TERM="xterm-256color", COLUMNS="100", LINES="40")
    for key in ("NO_COLOR", "FORCE_COLOR"):
        env.pop(key, None)
    controller, terminal = pty.openpty()
    try:
        try:
            child = spawn(
                [sys.executable, "-c", RUN],
                cwd=workdir,
                stdin=subprocess.PIPE,
                stdout=terminal,
                stderr=subprocess.PIPE,
                env=env,
            )
        finally:
            os.close(terminal)
        try:
            with reaped(child):
                child.stdin.write(b"0\n")
                child.stdin.close()
                shown = bytearray()
                deadline = time.monotonic() + 240
                while chunk := _read(controller, deadline):
                    shown += chunk
                status = child.wait(60)
                errors = child.stderr.read()
        finally:
            child.stdin.close()
            child.stderr.close()
    finally:
        os.close(controller)
    assert (status, errors) == (0, b"")
    assert lab.wait_idle()
    text = shown.decode("utf-8", errors="replace")
    assert "Executing Commands..." in text
    assert GLUED_TO_SPINNER.findall(text) == []
    assert text.count("╭") == 1 + sum(len(expected_commands(lab, name)) for name in FIVE)
    assert "All tasks completed!" in text


def _read(fd: int, deadline: float) -> bytes:
    """What the terminal shows next; nothing once the child has closed it. Fails the test when
    the terminal shows nothing more and stays open until `deadline` (a guard against a hang)."""
    ready, _, _ = select.select([fd], [], [], max(deadline - time.monotonic(), 0))
    if not ready:
        raise AssertionError("gave up waiting for the terminal to show more or to be closed")
    try:
        return os.read(fd, 65536)
    except OSError:  # EIO: no process has the terminal open any more
        return b""


# --- Three wrong answers --------------------------------------------------------------------------


def test_three_wrong_answers_end_the_run_before_any_device_is_contacted(netsweep):
    run = netsweep("a\n9\n\n", NAMES[:3])
    outcome = run.outcome
    assert (outcome.returncode, outcome.stderr) == (1, "")
    assert outcome.stdout.endswith(
        PROMPT
        + "Invalid input: invalid literal for int() with base 10: 'a'. Please try again.\n"
        + PROMPT
        + "Invalid input: Number 9 is out of range.. Please try again.\n"
        + PROMPT
        + "Invalid input: invalid literal for int() with base 10: ''. Please try again.\n"
        + "Maximum retries exceeded. Exiting.\n"
    )
    assert "Selected Devices" not in outcome.stdout
    assert "All tasks completed" not in outcome.stdout
    c = run.counters
    assert sum(c["connections"].values()) == sum(c["login_attempts"].values()) == 0
    assert run.result_files() == {}
    assert run.csv_rows() == []
    assert COMPLETION_LINE not in "\n".join(outcome.log_lines())


# --- The demo -------------------------------------------------------------------------------------


def test_demo_without_a_terminal_answers_zero_and_leaves_results(tmp_path):
    """`make demo` with standard input from /dev/null: the module that `make demo` runs."""
    env = dict(os.environ, COLUMNS="100", NO_COLOR="1", PYTHONIOENCODING="utf-8")
    done = run_process(
        [sys.executable, "-m", "netsweep_lab.demo", "demo"],
        cwd=tmp_path,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        encoding="utf-8",
        env=env,
        timeout=240,
    )
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stdout + done.stderr
    assert (
        "Standard input is not a terminal, so the demo answers netsweep's prompt itself: 0.\n"
        in done.stdout
    )
    assert len(table_rows(done.stdout, "Selected Devices")) == 12
    assert COMPLETION_PANEL in done.stdout

    workdir = tmp_path / "demo"
    devices = demo.description().devices
    refused = [d for d in devices if d.login_refused]
    answering = [d for d in devices if not d.login_refused]
    assert len(devices) == 12 and len(refused) == 1
    (csv_file,) = workdir.glob("command_results_*.csv")
    ts = csv_file.name.removeprefix("command_results_").removesuffix(".csv")
    results = sorted(p.name for p in (workdir / "results").iterdir())
    assert results == sorted(f"{d.address}_{ts}.txt" for d in answering)
    counters = json.loads((workdir / "lab-counters.json").read_text())
    assert counters["logins"] == {d.name: int(not d.login_refused) for d in devices}
    assert counters["login_attempts"] == {d.name: 1 for d in devices}

    log = (workdir / "network_automation.log").read_text()
    assert log.splitlines()[-1].endswith(" - INFO - " + COMPLETION_LINE)
    assert f" - ERROR - Failed to connect or execute commands on {refused[0].address}: " in log
    rows = len(csv_rows(csv_file))
    report = [re.sub(" {2,}", "  ", line) for line in done.stdout.splitlines()[-6:]]
    assert report == [
        "netsweep demo: netsweep ended with exit status 3. What it left in demo/:",
        f"  demo/results/  {len(answering)} files, one per device session",
        f"  demo/{csv_file.name}  {rows} rows, one per command",
        "  demo/network_automation.log  netsweep's log: every connection, command and failure",
        f"  demo/lab-counters.json  what the lab saw: {len(answering)} logins of {len(devices)} "
        f"attempts, {sum(len(c) for c in counters['commands'].values())} commands",
        "Run it again with 'make demo' (demo/ is emptied first).",
    ]
