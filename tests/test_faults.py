"""Devices that misbehave, all in one run beside healthy ones.

Twenty lab devices, every one selected ("0"): a refused login, a wrong password, an address where
nothing listens, a TCP listener that never speaks SSH, a changed host key, a wrong enable secret,
a connection torn down in the middle of a command, a command that never gives its prompt back, a
very slow device and an output of several megabytes, and ten healthy devices. The run uses
netmiko's own timeouts, so it ends once the slowest of them has expired.

Every healthy device (the slow one and the one with the huge output among them) must leave its
file and its CSV rows complete and exact; every faulty one is reported exactly once: an ERROR line
and a red panel for a device that fails, the failed-command record (file entry, panel, CSV row,
ERROR line) for a command that fails. Afterwards the lab has no session open, and, for the variant
run inside this process, no session thread is left.
"""

from __future__ import annotations

import io
import logging
import re
import threading
from dataclasses import dataclass, field
from pathlib import Path

import pytest
from labfixtures import lab_home, prepare_run, running_lab, settled
from netsweep_lab import Device, Lab
from rich.console import Console
from runkit import (
    COMPLETION_LINE,
    DEVICE_FAILURE,
    DEVICE_FAILURE_PANEL,
    RUN,
    assert_errors_on_stderr,
    csv_rows,
    entry,
    errors,
    executed,
    panels,
    panels_of,
    result_files,
    threads_left,
)

pytestmark = [pytest.mark.lab, pytest.mark.slow]

PASSWORD = "pw-faults-Tq61"
SECRET = "en-faults-Lw09"
HUGE = 4_000_000

GROUPS = {
    "core": ["show version", "show ip interface brief"],
    "access": ["show interfaces", "show ip route"],
    "audit": ["show running-config", "show version"],
    "user": ["show privilege"],
    "typo": ["show bogus"],
    "inventory": ["show inventory"],
    "pipe": ["show running-config | include hostname"],
    "logging": ["show logging"],
    "tech": ["show tech-support", "show version"],
}

# Markup in an output must reach the console as text.
MARKUP_INVENTORY = (
    'NAME: "[bold]chassis[/bold]", DESCR: "[/] closes nothing"\nPID: [link=x]LAB-1[/link] \\[x]'
)


@dataclass
class Fault:
    """A device of the run and what the run must show for it.

    `kind` is "healthy", "device" (the session fails: one ERROR line and one red panel, whose
    text holds `marker`) or "command" (commands fail; `failing_marker` says which, and what their
    errors hold, from the order in which the commands ran).
    """

    name: str
    kind: str
    groups: list[str]
    attrs: dict = field(default_factory=dict)
    marker: str = ""
    # Lab counters after the run: TCP connections and successful logins.
    connections: int = 1
    logins: int = 1


FAULTS = [
    # First the ones that take longest, so that they start at once (ten sessions at a time).
    Fault("hanger", "command", ["logging"], {"hang_on": ["show logging"]}),
    Fault(
        "mute",
        "device",
        ["core"],
        {"no_ssh": True},
        marker=r"No existing session|Error reading SSH protocol banner",
        logins=0,
    ),
    Fault("dropper", "command", ["tech"], {"drop_on": ["show tech-support"]}),
    Fault("slow", "healthy", ["core", "user"], {"latency": 2.0}),
    Fault("huge", "healthy", ["logging", "core"], {"huge_output": {"show logging": HUGE}}),
    Fault(
        "refused",
        "device",
        ["core"],
        {"login_refused": True},
        marker=r"^Authentication to device failed\.",
        logins=0,
    ),
    Fault(
        "wrong-password",
        "device",
        ["core"],
        {"config_overrides": {"password": "not-the-password-Hk2"}},
        marker=r"^Authentication to device failed\.",
        logins=0,
    ),
    Fault(
        "absent",
        "device",
        ["core"],
        {"not_listening": True},
        marker=r"^TCP connection to device failed\.",
        connections=0,
        logins=0,
    ),
    Fault(
        "imposter",
        "device",
        ["core"],
        {"wrong_host_key": True},
        marker=r"Host key for server '127\.0\.20\.\d+' does not match",
        logins=0,
    ),
    Fault(
        "wrong-secret",
        "device",
        ["core"],
        {"config_overrides": {"secret": "not-the-secret-Jd4"}},
        marker=r"^Failed to enter enable mode\.",
    ),
    Fault("core", "healthy", ["core"]),
    Fault("access", "healthy", ["access"], {"interfaces": 8}),
    Fault("audit", "healthy", ["core", "audit"]),
    Fault("motd", "healthy", ["core"], {"motd": "Authorized access only\nDisconnect now"}),
    Fault("own-password", "healthy", ["core"], {"password": "own-pw-Rt5"}),
    Fault("user-mode", "healthy", ["core", "user"], {"secret": None}),
    Fault("typo", "healthy", ["core", "typo"]),
    Fault("markup", "healthy", ["inventory"], {"outputs": {"show inventory": MARKUP_INVENTORY}}),
    Fault("pipe", "healthy", ["pipe", "user"]),
    Fault("everything", "healthy", ["core", "access", "audit", "user", "inventory"]),
]
assert len(FAULTS) == 20


def lab_devices(subnet: int) -> list[Device]:
    attrs = {"password": PASSWORD, "secret": SECRET, "latency": 0.05}
    return [
        Device(f.name, address=f"127.0.{subnet}.{n}", groups=f.groups, **(attrs | f.attrs))
        for n, f in enumerate(FAULTS, start=2)
    ]


def commands_of(fault: Fault) -> set[str]:
    return {cmd for group in fault.groups for cmd in GROUPS[group]}


def failing_marker(fault: Fault, order: list[str], cmd: str) -> str | None:
    """The marker of the error of `cmd` on a "command" device, or None when it succeeds."""
    if fault.name == "hanger":
        return r"^\nPattern not detected: 'hanger\\\\#' in output\."
    # dropper: the command that is cut fails on its read timeout; the session is gone after it.
    if cmd == "show tech-support":
        return r"^\nPattern not detected: 'dropper\\\\#' in output\."
    return "^Socket is closed$" if order.index(cmd) > order.index("show tech-support") else None


def host_errors(messages, address: str) -> list[str]:
    """The ERROR messages about the device at `address`."""
    about = re.compile(
        rf"({re.escape(DEVICE_FAILURE)}|Error executing '.*?' on ){re.escape(address)}'?: ", re.S
    )
    return [m for m in errors(messages) if about.match(m)]


def words(text: str) -> list[str]:
    return text.split()


def check_device(
    lab: Lab, fault: Fault, messages, stdout: str, files: dict, rows, counters, timestamp: str
) -> None:
    """Everything the run left for one device."""
    address = lab.address(fault.name)
    privileged = fault.attrs.get("secret", SECRET) is not None
    device_errors = host_errors(messages, address)
    device_panels = panels_of(stdout, address)
    device_rows = [row for row in rows if row[0] == address]
    file_name = f"{address}_{timestamp}.txt"
    assert counters["connections"][fault.name] == fault.connections
    assert counters["logins"][fault.name] == fault.logins

    if fault.kind == "device":
        (message,) = device_errors
        assert message.startswith(DEVICE_FAILURE + address + ": ")
        text = message.removeprefix(DEVICE_FAILURE + address + ": ")
        assert re.search(fault.marker, text), text
        (panel,) = device_panels
        assert words(" ".join(panel.body)) == words(DEVICE_FAILURE_PANEL + text)
        assert file_name not in files
        assert device_rows == []
        assert executed(messages, address) == []
        assert counters["commands"][fault.name] == []
        return

    order = executed(messages, address)
    assert sorted(order) == sorted(commands_of(fault))
    expected_entries, expected_rows, expected_errors = [], [], []
    for cmd in order:
        marker = failing_marker(fault, order, cmd) if fault.kind == "command" else None
        if marker is None:
            text = lab.expected_output(fault.name, cmd, privileged=privileged)
        else:
            (failure,) = [
                m for m in device_errors if m.startswith(f"Error executing '{cmd}' on {address}': ")
            ]
            error = failure.removeprefix(f"Error executing '{cmd}' on {address}': ")
            assert re.search(marker, error), error
            expected_errors.append(failure)
            text = "ERROR: " + error
        expected_entries.append(entry(cmd, text))
        expected_rows.append([address, "cisco_ios", cmd, text])
    assert files[file_name] == "".join(expected_entries)
    assert [row[:4] for row in device_rows] == expected_rows
    assert device_errors == expected_errors
    assert [words(" ".join(p.body)) for p in device_panels] == [
        words(f"Command: {cmd} {text}") for _, _, cmd, text in expected_rows
    ]
    assert f"Disconnected from {address}" in [m for _, m in messages]
    # What reached the device: each command once, up to the one that cut the session.
    seen = order[: order.index("show tech-support") + 1] if fault.name == "dropper" else order
    assert counters["commands"][fault.name] == seen


@pytest.fixture(scope="module")
def lab():
    with running_lab(lab_devices(20), groups=GROUPS, default_password=PASSWORD) as running:
        yield running


@pytest.mark.timeout(400)
def test_one_run_of_twenty_devices_with_every_fault(scenario, lab: Lab, tmp_path: Path):
    workdir = scenario.workdir()
    home = prepare_run(lab, workdir, tmp_path / "home")

    outcome = scenario.run_in(workdir, RUN, stdin="0\n", env={"HOME": str(home)}, timeout=300)

    assert outcome.returncode == 0, outcome.stderr[-3000:]
    # The process has ended; the lab must have seen every session end with it.
    assert lab.wait_idle()
    counters = lab.counters()
    assert counters["open_sessions"] == 0
    assert 1 < counters["max_open_sessions"] <= 10
    messages = outcome.log_messages()
    assert messages[-1] == ("INFO", COMPLETION_LINE)
    assert outcome.stdout.count("All tasks completed!") == 1
    assert_errors_on_stderr(outcome)
    (csv_file,) = outcome.csv_files()
    timestamp = csv_file.name.removeprefix("command_results_").removesuffix(".csv")
    rows = csv_rows(csv_file)
    files = result_files(workdir)
    for fault in FAULTS:
        check_device(lab, fault, messages, outcome.stdout, files, rows, counters, timestamp)
    # Nothing else was recorded: one file per device that ran commands, no stray row or panel.
    addresses = {lab.address(f.name) for f in FAULTS}
    assert {row[0] for row in rows} <= addresses
    assert set(files) == {
        f"{lab.address(f.name)}_{timestamp}.txt" for f in FAULTS if f.kind != "device"
    }
    shown = [p for p in panels(outcome.stdout) if p.title in addresses]
    assert len(shown) == len(rows) + sum(f.kind == "device" for f in FAULTS)
    assert len(errors(messages)) == sum(1 for row in rows if row[3].startswith("ERROR: ")) + sum(
        f.kind == "device" for f in FAULTS
    )
    # The huge output is all there, in the file and in its row.
    (huge_row,) = [r for r in rows if r[0] == lab.address("huge") and r[2] == "show logging"]
    assert len(huge_row[3]) == HUGE


# --- The same faults inside this process ---------------------------------------------------------

IN_PROCESS = ["hanger", "mute", "dropper", "refused", "imposter", "wrong-secret", "core"]


class AnsweringConsole(Console):
    """A plain 100-column console that answers the selection prompt with "0"."""

    def __init__(self):
        super().__init__(file=io.StringIO(), width=100, color_system=None, force_terminal=False)

    def input(self, *args, **kwargs):
        return "0"


class Records(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages: list[tuple[str, str]] = []

    def emit(self, record):
        self.messages.append((record.levelname, record.getMessage()))


@pytest.fixture(scope="module")
def lab_in_process():
    devices = [d for d in lab_devices(21) if d.name in IN_PROCESS]
    with running_lab(devices, groups=GROUPS, default_password=PASSWORD) as running:
        yield running


@pytest.mark.timeout(300)
def test_no_session_or_thread_outlives_a_run_in_this_process(
    main_module, lab_in_process: Lab, tmp_path: Path, monkeypatch
):
    """The module itself must close what it opened: a session left open would keep its SSH
    transport thread alive here, and the lab would count it as open."""
    lab = lab_in_process
    monkeypatch.setenv("HOME", str(lab_home(lab, tmp_path / "home")))
    config = lab.config()
    address = lab.address("core")
    # One more host, whose group record is not a mapping: the session fails after its login.
    (core,) = [host for host in config["hosts"] if host["hostname"] == address]
    broken = dict(core, groups=["broken"])
    console = AnsweringConsole()
    records = Records()
    logger = logging.getLogger("netsweep-faults-in-process")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    logger.addHandler(records)
    (tmp_path / "results").mkdir()
    for name, value in {
        "hosts_config": config["hosts"] + [broken],
        "groups_config": config["groups"] | {"broken": ["show version"]},
        "default_password": PASSWORD,
        "console": console,
        "logger": logger,
        "results_dir": str(tmp_path / "results"),
        "CSV_FILE": str(tmp_path / "results.csv"),
    }.items():
        monkeypatch.setattr(main_module, name, value)
    (tmp_path / "results.csv").write_text("Hostname,Device Type,Command,Output,Timestamp\r\n")
    settled(lab)
    before = set(threading.enumerate())

    assert main_module.main() is None

    assert threads_left(before) == []
    assert lab.wait_idle(5)
    counters = lab.counters()
    assert counters["open_sessions"] == 0
    # hanger, dropper, wrong-secret, core and the broken one logged in.
    assert counters["logins"]["core"] == 2
    assert sum(counters["logins"].values()) == 5
    assert records.messages[-1] == ("INFO", COMPLETION_LINE)
    failed = sorted(
        m.removeprefix(DEVICE_FAILURE).split(":")[0]
        for level, m in records.messages
        if level == "ERROR" and m.startswith(DEVICE_FAILURE)
    )
    names = ["mute", "refused", "imposter", "wrong-secret", "core"]
    assert failed == sorted(lab.address(name) for name in names)
    assert (
        "ERROR",
        f"{DEVICE_FAILURE}{address}: 'list' object has no attribute 'get'",
    ) in records.messages
    assert f"Disconnected from {address}" in [m for _, m in records.messages]
