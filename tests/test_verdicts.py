"""Verdicts of a run with options: commands the device rejected, a command that timed out (and no
command after it), the reasons of failed devices, the progress that names the last devices, and
paced sessions, against the lab, a real OpenSSH server and, for the device families the lab does
not speak, a stand-in connection in a fresh interpreter.
"""

from __future__ import annotations

import json
import re
import subprocess
from pathlib import Path

import pytest
import yaml
from labfixtures import prepare_run, running_lab
from netsweep_lab import Device, Lab
from runkit import (
    LOG_LINE,
    PseudoTerminal,
    csv_rows,
    entry,
    log_messages,
    result_files,
    start_command,
    wait_for,
)

PASSWORD = "pw-verdicts-Kq38"
SECRET = "en-verdicts-Zt51"

# --- Rejection markers per device type family --------------------------------------------------

# (device type, the device's answer, the rejection line or None for an answer that is output like
# any other). The harmless rows hold a marker's text where no device prints one: inside a line,
# as a description or a log message quotes it.
FAMILY_CASES = [
    (
        "cisco_ios",
        "show ip bogus\n        ^\n% Invalid input detected at '^' marker.",
        "% Invalid input detected at '^' marker.",
    ),
    ("cisco_ios", "% Incomplete command.", "% Incomplete command."),
    ("cisco_ios", '% Ambiguous command:  "sh i"', '% Ambiguous command:  "sh i"'),
    ("cisco_ios", "  % Unknown command or computer name", "% Unknown command or computer name"),
    (
        "cisco_ios_telnet",
        "% Invalid input detected at '^' marker.",
        "% Invalid input detected at '^' marker.",
    ),
    (
        "cisco_xe",
        "Gi1 up\n% Invalid input detected at '^' marker.\n",
        "% Invalid input detected at '^' marker.",
    ),
    ("cisco_nxos", "% Incomplete command at '^' marker.", "% Incomplete command at '^' marker."),
    ("arista_eos", "% Invalid input", "% Invalid input"),
    (
        "cisco_xr",
        "% Invalid input detected at '^' marker.",
        "% Invalid input detected at '^' marker.",
    ),
    (
        "juniper_junos",
        "                ^\nsyntax error, expecting <command>.",
        "syntax error, expecting <command>.",
    ),
    ("juniper_junos", "\tunknown command.", "unknown command."),
    ("juniper", "unknown command.", "unknown command."),
    (
        "huawei",
        "Error: Unrecognized command found at '^' position.",
        "Error: Unrecognized command found at '^' position.",
    ),
    (
        "huawei_vrpv8",
        "% Unknown command, the error locates at '^'.",
        "% Unknown command, the error locates at '^'.",
    ),
    (
        "hp_comware",
        "% Unrecognized command found at '^' position.",
        "% Unrecognized command found at '^' position.",
    ),
    # Harmless places.
    ("cisco_ios", "Gi0/1   up   up   % Invalid input from ISP", None),
    ("cisco_ios", "interface Gi0/2\n description % Invalid input monitor\n", None),
    ("cisco_ios", "Jan 1 %PARSER-5-CFGLOG: % Invalid input logged", None),
    ("cisco_ios", "%Invalid input (no space: not how IOS prints it)", None),
    ("cisco_nxos", "Ethernet1/1  -- Ambiguous command counters: 0", None),
    ("juniper_junos", "Description: syntax error in upstream config", None),
    ("juniper_junos", "Input errors: 0, unknown command: 0", None),
    ("huawei", "Info: Error: Unrecognized command counted 0 times", None),
    # Another family's marker, and a family that prints none known.
    ("juniper_junos", "% Invalid input detected at '^' marker.", None),
    ("juniper_screenos", "unknown command", None),
    ("cisco_ios", "syntax error, expecting <command>.", None),
    ("linux", "% Invalid input detected at '^' marker.", None),
]

# A group's own markers: rejected_when, for the commands of that group only.
OWN_MARKERS_COMMAND = "show own"
OWN_MARKERS_OUTPUT = "table: none\nERROR: no such table"


def family_inventory() -> tuple[dict, dict]:
    hosts, groups, outputs = [], {}, {}
    for n, (device_type, output, _) in enumerate(FAMILY_CASES):
        command = f"probe {n}"
        groups[f"g{n}"] = {"commands": [command]}
        outputs[command] = output
        hosts.append(
            {"hostname": f"d{n}", "device_type": device_type, "username": "u", "groups": [f"g{n}"]}
        )
    # The same answer is rejected where the group says so, and passes where it does not.
    groups["own"] = {"commands": [OWN_MARKERS_COMMAND], "rejected_when": [r"^ERROR: "]}
    groups["plain"] = {"commands": ["show plain"]}
    outputs[OWN_MARKERS_COMMAND] = outputs["show plain"] = OWN_MARKERS_OUTPUT
    for name, group in (("own", "own"), ("plain", "plain")):
        hosts.append({"hostname": name, "device_type": "linux", "username": "u", "groups": [group]})
    config = {"credentials": {"default_password": "pw"}, "groups": groups, "hosts": hosts}
    return config, outputs


FAMILY_RUN = """
import json, main

OUTPUTS = json.loads({outputs!r})

class StandIn:
    def __init__(self, **device):
        self.read_timeout_override = None
    def enable(self):
        pass
    def find_prompt(self):
        return "r1#"
    def send_command(self, cmd, **kwargs):
        return OUTPUTS[cmd]
    def disconnect(self):
        pass

main.ConnectHandler = StandIn
judged = main.run_hosts(main.hosts_config, {{"verdicts": True, "quiet": True}})
collected = [main.collect_session(h["hostname"], {{"verdicts": True}})
             for h in main.hosts_config]
plain = main.run_hosts(main.hosts_config, {{"quiet": True}})
print(json.dumps({{"judged": judged, "collected": collected, "plain": plain}}))
"""


def test_rejection_markers_per_device_type_family(scenario):
    config, outputs = family_inventory()
    workdir = scenario.workdir()
    (workdir / "config.yaml").write_text(yaml.safe_dump(config, sort_keys=False))
    done = scenario.run_in(workdir, FAMILY_RUN.format(outputs=json.dumps(outputs)))
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout.splitlines()[-1])
    cases = [(f"probe {n}", t, o, line) for n, (t, o, line) in enumerate(FAMILY_CASES)]
    cases += [(OWN_MARKERS_COMMAND, "linux", OWN_MARKERS_OUTPUT, "ERROR: no such table")]
    cases += [("show plain", "linux", OWN_MARKERS_OUTPUT, None)]
    for (command, device_type, output, line), judged, record, plain in zip(
        cases, found["judged"], found["collected"], found["plain"], strict=True
    ):
        case = f"{device_type}: {output!r}"
        (judged_command,) = judged["commands"]
        if line is None:
            assert (judged["status"], judged_command["status"]) == ("ok", "ok"), case
            assert judged["reason"] is None, case
        else:
            assert (judged["status"], judged_command["status"]) == ("failed", "rejected"), case
            assert judged["reason"] == f"Command '{command}' rejected: {line}", case
        # The verdict travels with the session's record, for a driver elsewhere to replay: the
        # same outcome, and the command's event says it did not succeed (its red panel).
        assert {k: v for k, v in record["outcome"].items() if k != "duration"} == {
            k: v for k, v in judged.items() if k != "duration"
        }, case
        (event,) = [e for e in record["events"] if e[0] == "command"]
        assert event[1:4] == [command, output, line is None], case
        # Without verdicts (main() and the host programs) every answer is a success, as before.
        assert plain["status"] == "ok" and plain["commands"][0]["status"] == "ok", case


# --- The lab: a rejected command through the command ------------------------------------------

HARMLESS = {
    "show interfaces description": (
        "Interface  Status  Protocol Description\nGi0/1      up      up       % Invalid input feed"
    ),
    "show logging": "*Jan  1 00:00:01: %SYS-5-CONFIG_I: % Incomplete command echoed by a script",
}
LAB_GROUPS = {"g": ["show version", *HARMLESS, "show ip bogus-table"]}


def lab_device(n: int, name: str, **attrs) -> Device:
    attrs.setdefault("groups", ["g"])
    attrs.setdefault("outputs", dict(HARMLESS))
    return Device(
        name, address=f"127.0.41.{n}", password=PASSWORD, secret=SECRET, latency=0.01, **attrs
    )


def run_command(lab: Lab, tmp_path: Path, args: list[str], timeout: float = 180):
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    proc = start_command(
        workdir,
        home,
        args,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    stdout, stderr = proc.communicate(timeout=timeout)
    return proc.returncode, stdout.decode(), stderr.decode(), workdir


def test_a_rejected_command_fails_its_device_and_keeps_its_record(tmp_path):
    rejecting = lab_device(2, "rejecting")
    with running_lab([rejecting], groups=LAB_GROUPS) as lab:
        status, stdout, stderr, workdir = run_command(
            lab, tmp_path, ["--all", "--json", "report.json"]
        )
    assert status == 3, stderr
    document = json.loads((workdir / "report.json").read_text())
    (device,) = document["devices"]
    assert [(c["command"], c["status"]) for c in device["commands"]] == [
        ("show version", "ok"),
        ("show interfaces description", "ok"),
        ("show logging", "ok"),
        ("show ip bogus-table", "rejected"),
    ]
    assert device["status"] == "failed"
    rejection = "% Invalid input detected at '^' marker."
    assert device["reason"] == f"Command 'show ip bogus-table' rejected: {rejection}"
    assert document["summary"]["failed"] == 1 and document["exit_status"] == 3
    assert "Commands: 3 succeeded, 1 failed" in stdout.splitlines()
    assert f"  {rejecting.address}: Command 'show ip bogus-table' rejected: {rejection}" in stdout
    # The ERROR line says so, in the log and on standard error.
    line = f"Command 'show ip bogus-table' rejected by {rejecting.address}: {rejection}"
    assert ("ERROR", line) in log_messages(workdir)
    assert line in stderr
    # The records keep the device's text exactly: the CSV row and the per-device file.
    rows = csv_rows(next(workdir.glob("command_results_*.csv")))
    ((*_, answer, _),) = [row for row in rows if row[2] == "show ip bogus-table"]
    assert answer.strip().splitlines() == ["^", rejection]
    (text,) = result_files(workdir).values()
    assert entry("show ip bogus-table", answer) in text
    assert entry("show logging", HARMLESS["show logging"]) in text


def test_check_reports_bad_rejected_when(scenario):
    config = """\
        credentials: {default_password: pw}
        groups:
          core:
            commands: [show version]
            rejected_when: ["^ERROR", "bad("]
          edge:
            commands: [show clock]
            rejected_when: "^ERROR"
        hosts:
          - {hostname: r1, device_type: cisco_ios, username: u, groups: [core, edge]}
        """
    workdir = scenario.workdir(config)
    done = scenario.netsweep_in(workdir, ["check"])
    assert done.returncode == 1
    lines = done.stdout.splitlines()
    assert any(
        line.startswith(
            "config.yaml: group 'core': rejected_when: 'bad(' is not a valid regular expression ("
        )
        for line in lines
    ), lines
    assert (
        "config.yaml: group 'edge': rejected_when must be a list of regular expressions, not str"
        in lines
    ), lines
    # The load refuses it too, before any device is contacted.
    loaded = scenario.run_in(workdir)
    assert loaded.returncode == 1
    assert "Error in config.yaml: group 'core': rejected_when: 'bad(' is not a valid" in (
        loaded.stderr
    )


# --- A stuck device with and without --command-timeout -----------------------------------------

STUCK_COMMANDS = ["show version", "show clock", "show users"]


@pytest.mark.parametrize(
    "option, limit",
    [
        ([], "10 s"),
        (["--command-timeout", "1.5"], "1.5 s"),
        # The option reaches the sessions of worker processes too.
        (["--command-timeout", "1.5", "--processes", "2"], "1.5 s"),
    ],
    ids=["netmiko-default", "command-timeout", "command-timeout-on-processes"],
)
def test_no_command_after_a_timeout(tmp_path, option, limit):
    stuck = lab_device(3, "stuck", groups=["s"], hang_on=list(STUCK_COMMANDS))
    healthy = lab_device(4, "healthy", groups=["s"])
    with running_lab([stuck, healthy], groups={"s": STUCK_COMMANDS}) as lab:
        status, stdout, stderr, workdir = run_command(
            lab, tmp_path, ["--all", "--json", "report.json", *option]
        )
        seen = lab.counters()["commands"]
    assert status == 3, stderr
    # The stuck device got its first command and nothing after it.
    assert seen["stuck"] == ["show version"] and seen["healthy"] == STUCK_COMMANDS
    document = json.loads((workdir / "report.json").read_text())
    by_name = {d["hostname"]: d for d in document["devices"]}
    stuck_outcome = by_name[stuck.address]
    assert [(c["command"], c["status"]) for c in stuck_outcome["commands"]] == [
        ("show version", "failed"),
        ("show clock", "not_sent"),
        ("show users", "not_sent"),
    ]
    assert stuck_outcome["reason"] == (
        f"Command 'show version' failed: timed out after {limit}; 2 commands not sent"
    )
    assert by_name[healthy.address]["status"] == "ok"
    assert "Commands: 3 succeeded, 1 failed, 2 not sent" in stdout.splitlines()
    messages = log_messages(workdir)
    notice = (
        f"Not sending the 2 commands after 'show version' to {stuck.address}: "
        f"it timed out after {limit}"
    )
    assert ("ERROR", notice) in messages
    # The command that timed out keeps its record; those not sent have none.
    rows = csv_rows(next(workdir.glob("command_results_*.csv")))
    assert [row[2] for row in rows if row[0] == stuck.address] == ["show version"]
    assert ("INFO", f"Disconnected from {stuck.address}") in messages


def test_command_timeout_is_checked_on_the_command_line(scenario):
    workdir = scenario.workdir("hosts: []\n")
    for given in ["0", "-1", "soon", "nan", "inf"]:
        done = scenario.netsweep_in(workdir, ["--all", "--command-timeout", given])
        assert done.returncode == 2, given
        assert (
            f"argument --command-timeout: expected a number of seconds above 0, not '{given}'"
            in done.stderr
        ), done.stderr


# --- Reasons that say what happened -------------------------------------------------------------


def known_line(home: Path, address: str) -> int:
    lines = (home / ".ssh" / "known_hosts").read_text().splitlines()
    return next(n for n, line in enumerate(lines, 1) if line.split()[0] == address)


FINGERPRINT = r"ssh-ed25519 SHA256:[A-Za-z0-9+/]{43}"


@pytest.mark.parametrize(
    "faults, reason",
    [
        (
            {"wrong_host_key": True},
            r"the host key of {address} differs from the one known for it in "
            r"{home}/\.ssh/known_hosts line {line}: got {fp}, known {fp}",
        ),
        ({"login_refused": True}, r"Authentication to device failed\."),
        ({"bad_banner": "SSH-1.0-ancient"}, r"(?!A paramiko SSHException occurred).+"),
    ],
    ids=["host-key-changed", "login-refused", "bad-banner"],
)
def test_the_reason_is_the_line_that_says_what_happened(tmp_path, faults, reason):
    failing = lab_device(5, "failing", **faults)
    with running_lab([failing], groups=LAB_GROUPS) as lab:
        status, stdout, stderr, workdir = run_command(
            lab, tmp_path, ["--all", "--json", "report.json"]
        )
    assert status == 3, stderr
    home = tmp_path / "home"
    (device,) = json.loads((workdir / "report.json").read_text())["devices"]
    pattern = reason.format(
        address=re.escape(failing.address),
        home=re.escape(str(home)),
        line=known_line(home, failing.address) if "wrong_host_key" in faults else 0,
        fp=FINGERPRINT,
    )
    assert re.fullmatch(pattern, device["reason"]), device["reason"]
    assert not device["reason"].endswith(":")


# --- The last devices named on the progress display ---------------------------------------------


def test_the_progress_names_the_devices_left_and_how_long_they_ran(tmp_path):
    holder = lab_device(6, "holder", hold_on=["show version"])
    quick = [lab_device(n, f"quick{n}") for n in (7, 8, 9)]
    with running_lab([*quick, holder], groups=LAB_GROUPS) as lab:
        workdir = tmp_path / "run"
        home = prepare_run(lab, workdir, tmp_path / "home")
        terminal = PseudoTerminal(100, 40)
        proc = start_command(
            workdir,
            home,
            ["--all", "--quiet"],
            stdin=subprocess.DEVNULL,
            stdout=terminal.slave,
            stderr=terminal.slave,
        )
        terminal.close_slave()
        try:
            assert lab.wait_held("holder")
            named = re.compile(rf"^waiting for {re.escape(holder.address)} \(0:00:(\d\d)\)$")

            def seconds_shown() -> set[int]:
                return {
                    int(m[1]) for line in terminal.view().lines if (m := named.match(line.strip()))
                }

            # Once three devices are done, the one left is named, and its time goes on.
            wait_for(lambda: len(seconds_shown()) > 0, "the held device named")
            first = min(seconds_shown())
            wait_for(lambda: max(seconds_shown()) > first, "its time going on")
            lab.release("holder")
            assert proc.wait(120) == 3  # the lab's bogus command is rejected on every device
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            terminal.close()
    # The display is gone at the end, the names with it.
    assert not any(line.strip().startswith("waiting for ") for line in terminal.view().lines)


# On worker processes the driver names them too: each device is under way from when it is sent.
@pytest.mark.parametrize("place", [[], ["--processes", "2"]], ids=["local", "processes"])
def test_without_a_terminal_the_log_names_the_devices_left(tmp_path, place):
    holder = lab_device(10, "holder", hold_on=["show version"])
    quick = lab_device(11, "quick")
    with running_lab([quick, holder], groups=LAB_GROUPS) as lab:
        workdir = tmp_path / "run"
        home = prepare_run(lab, workdir, tmp_path / "home")
        proc = start_command(
            workdir,
            home,
            ["--all", "--progress-interval", "0.2", *place],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            assert lab.wait_held("holder")
            still = re.compile(rf"Still running: {re.escape(holder.address)} \(0:00:\d\d\)")
            wait_for(
                lambda: (
                    (workdir / "network_automation.log").exists()
                    and any(still.fullmatch(m) for _, m in log_messages(workdir))
                ),
                "the held device named in the log",
            )
            lab.release("holder")
            assert proc.wait(120) == 3
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    assert all(
        LOG_LINE.match(line)
        for line in (workdir / "network_automation.log").read_text().splitlines()
        if line[:4].isdigit()
    )


# --- Paced sessions: the same records as netmiko's pacing ---------------------------------------


def paced_outputs(name: str) -> dict[str, str]:
    """Outputs that hold what a prompt pattern could stop at too early."""
    return {
        "show prompt-like": (
            f"{name}>\n{name} uptime is 5 weeks\n  {name}#show run\n{name}(config)#"
        ),
        "show blank-lines": "\n\nfirst\n\n\nlast\n\n",
        "show hostname-lines": f"hostname {name}\n{name}\n{name} \nend",
        "show empty": "",
    }


PACED_COMMANDS = [
    "show version",
    "show prompt-like",
    "show blank-lines",
    "show hostname-lines",
    "show empty",
    "show clock-free",
]


def paced_fleet() -> list[Device]:
    devices = []
    for n, (name, latency) in enumerate([("pace-a", 0.01), ("pace-slow", 0.6)], start=12):
        outputs = paced_outputs(name)
        outputs["show clock-free"] = "no clock here"
        devices.append(
            Device(
                name,
                address=f"127.0.41.{n}",
                password=PASSWORD,
                secret=SECRET,
                latency=latency,
                groups=["p"],
                outputs=outputs,
                # Output that reaches the client in pieces, the first of them late, a piece
                # ending just after the prompt's text in the middle of a line.
                byte_outputs={
                    "show pieces": [
                        b"",
                        b"part one\r\n" + name.encode() + b"# still",
                        b" output\r\npart two",
                    ]
                },
            )
        )
    return devices


def records_of(workdir: Path) -> tuple[list[tuple[str, str, str]], dict[str, str]]:
    rows = csv_rows(next(workdir.glob("command_results_*.csv")))
    files = {
        re.sub(r"_\d{8}_\d{6}", "", name): text for name, text in result_files(workdir).items()
    }
    return sorted((row[0], row[2], row[3]) for row in rows), files


def test_paced_sessions_record_what_netmiko_pacing_records(tmp_path):
    fleet = paced_fleet()
    with running_lab(fleet, groups={"p": [*PACED_COMMANDS, "show pieces"]}) as lab:
        found = {}
        for pacing in ([], ["--paced"]):
            where = tmp_path / ("paced" if pacing else "default")
            status, stdout, stderr, workdir = run_command(
                lab, where, ["--all", "--json", "report.json", *pacing]
            )
            found[bool(pacing)] = (status, records_of(workdir), stderr)
    default_status, (default_rows, default_files), _ = found[False]
    paced_status, (paced_rows, paced_files), paced_stderr = found[True]
    # The pieces case aside (below), the two pacings record the same texts.
    same = [row for row in default_rows if row[1] != "show pieces"]
    assert same == [row for row in paced_rows if row[1] != "show pieces"]
    assert len(same) == len(fleet) * len(PACED_COMMANDS)
    for device in fleet:
        for command, text in paced_outputs(device.name).items():
            assert (device.address, command, text) in same, (device.name, command)
    assert paced_status == 0, paced_stderr
    # Output whose piece ends in a prompt-like line: a paced session reads it to the real prompt.
    pieces = {row[0]: row[2] for row in paced_rows if row[1] == "show pieces"}
    for device in fleet:
        assert pieces[device.address] == f"part one\n{device.name}# still output\npart two"
    assert default_status in (0, 3)
    assert set(default_files) == set(paced_files)


OPENSSH_ADDRESS = "127.0.41.40"
OPENSSH_PORT = 2222
SHELL_COMMANDS = [
    "echo netsweep-$((6 * 7))",
    "printf 'first\\n\\n\\nlast\\n\\n'",
    'echo "$(whoami)@prompt-like# $(whoami)"; echo "$(whoami)"',
    "sleep 1.5; echo late-first-bytes",
    "true",
]


def test_paced_sessions_against_openssh(tmp_path):
    from labfixtures import enter_private_netns
    from sshkit import Sshd, ThisNamespace, keypair, real_root

    if not real_root():
        pytest.skip("sshd's privilege separation needs root of the machine (CI runs as root)")
    enter_private_netns()
    key = keypair(tmp_path / "keys", "id_client")
    sshd = Sshd(ThisNamespace(), tmp_path / "sshd", OPENSSH_ADDRESS, OPENSSH_PORT, key)
    inventory = {
        "credentials": {"default_password": None},
        "groups": {"shell": {"commands": SHELL_COMMANDS}},
        "hosts": [
            {
                "hostname": OPENSSH_ADDRESS,
                "device_type": "linux",
                "username": "root",
                "password": None,
                "port": OPENSSH_PORT,
                "groups": ["shell"],
                "connection_options": {
                    "use_keys": True,
                    "key_file": str(key),
                    "allow_agent": False,
                },
            }
        ],
    }
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    (home / ".ssh" / "known_hosts").write_text(sshd.known_hosts_line(OPENSSH_ADDRESS, OPENSSH_PORT))
    found = {}
    try:
        for pacing in ([], ["--paced"]):
            workdir = tmp_path / ("paced" if pacing else "default")
            workdir.mkdir()
            (workdir / "config.yaml").write_text(yaml.safe_dump(inventory, sort_keys=False))
            proc = start_command(
                workdir,
                home,
                ["--all", *pacing],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            _, stderr = proc.communicate(timeout=180)
            assert proc.returncode == 0, stderr.decode()[-3000:]
            found[bool(pacing)] = records_of(workdir)
    finally:
        sshd.stop()
    assert found[True] == found[False]
    rows, _ = found[True]
    texts = {command: text for _, command, text in rows}
    # Whole, whatever netmiko's linux driver leaves around them.
    assert texts["echo netsweep-$((6 * 7))"].strip() == "netsweep-42"
    assert "first\n\n\nlast" in texts["printf 'first\\n\\n\\nlast\\n\\n'"]
    assert texts["sleep 1.5; echo late-first-bytes"].strip() == "late-first-bytes"
    assert texts["true"].strip() == ""
    assert texts[SHELL_COMMANDS[2]].strip() == "root@prompt-like# root\nroot"


PACED_RUN = """
import json, main

class StandIn:
    calls = []
    def __init__(self, **device):
        self.device = device
    def enable(self):
        StandIn.calls.append(["enable"])
    def find_prompt(self):
        StandIn.calls.append(["find_prompt"])
        if self.device["host"] == "hidden":
            raise ValueError("Unable to find prompt: ")
        return "r1(cfg)#"
    def send_command(self, cmd, **kwargs):
        StandIn.calls.append(["send_command", cmd, kwargs])
        return f"output of {cmd}"
    def disconnect(self):
        pass

main.ConnectHandler = StandIn
outcomes = main.run_hosts(main.hosts_config, {"paced": True, "verdicts": True, "quiet": True})
print(json.dumps({"calls": StandIn.calls, "statuses": [o["status"] for o in outcomes]}))
"""


@pytest.mark.parametrize(
    "hostname, expected",
    [
        # Found once, after enable; every command reads until it, anchored at a line's start and
        # the end of what came.
        ("shown", {"expect_string": r"(?:^|[\r\n])r1\(cfg\)\#[ \t]*\Z"}),
        # No prompt to be found: netmiko's own pacing, each command as a plain run sends it.
        ("hidden", {}),
    ],
)
def test_a_paced_session_finds_the_prompt_once(scenario, hostname, expected):
    config = f"""\
        credentials: {{default_password: pw}}
        groups:
          g: {{commands: [show a, show b, show c]}}
        hosts:
          - {{hostname: {hostname}, device_type: cisco_ios, username: u, secret: s, groups: [g]}}
        """
    done = scenario(config, PACED_RUN)
    assert done.returncode == 0, done.stderr[-3000:]
    found = json.loads(done.stdout.splitlines()[-1])
    assert found["statuses"] == ["ok"]
    assert found["calls"] == [
        ["enable"],
        ["find_prompt"],
        *(["send_command", cmd, expected] for cmd in ("show a", "show b", "show c")),
    ]
