"""Outputs as data: --parse, the groups' parse key, parsed_TIMESTAMP.jsonl, netsweep table and
netsweep diff --parsed, against the lab's real SSH sessions."""

from __future__ import annotations

import json
import subprocess
import sys
from collections import Counter
from pathlib import Path

import ntc_templates
import pytest
import yaml
from labfixtures import host_record, lab_home, run_readme_in_lab, running_lab, settled
from netsweep_lab import Device
from ntc_templates.parse import parse_output
from runkit import COMMAND, run_process, run_to_end

PASSWORD, SECRET = "lab-pass", "lab-enable"
VERSION, BRIEF, PRIVILEGE, CLOCK = (
    "show version",
    "show ip interface brief",
    "show privilege",
    "show clock",
)
ATTRS = {"password": PASSWORD, "secret": SECRET, "latency": 0.01}

# A TextFSM template that reads the header and the first interface, and stops at the next line.
STOPS_AT_LINE_3 = """Value INTERFACE (\\S+)

Start
  ^Interface\\s+IP-Address -> Next
  ^GigabitEthernet0/0\\s+ -> Next
  ^. -> Error
"""
# A TTP template of the lab's `show ip interface brief`.
BRIEF_TTP = """<group>
{{ interface }} {{ ip }} YES {{ method }} {{ status | ORPHRASE }} {{ proto }}
</group>
"""


def netsweep(workdir: Path, *args: str, home: Path | None = None) -> subprocess.CompletedProcess:
    """`netsweep ARGS...` in `workdir`, to its end, with no terminal."""
    argv = [sys.executable, "-X", "faulthandler", "-c", COMMAND, *args]
    return run_to_end(argv, workdir, home=home, timeout=300)


def write_inventory(workdir: Path, hosts: list[dict], groups: dict) -> None:
    workdir.mkdir(parents=True, exist_ok=True)
    document = {"credentials": {"default_password": "unused"}, "groups": groups, "hosts": hosts}
    (workdir / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))


def parsed_lines(workdir: Path) -> list[dict]:
    """The run's JSON Lines file, read back as a program would: every line whole JSON."""
    (path,) = workdir.glob("parsed_*.jsonl")
    text = path.read_text(encoding="utf-8")
    assert text.endswith("\n")
    return [json.loads(line) for line in text.splitlines()]


def by_pair(lines: list[dict]) -> dict[tuple[str, str], dict]:
    found = {(line["hostname"], line["command"]): line for line in lines}
    assert len(found) == len(lines), "one line per device and command"
    return found


def netmiko_records(output: str, command: str) -> list[dict]:
    """What ntc-templates' own parse_output gives for `output` (the reference)."""
    records = parse_output(platform="cisco_ios", command=command, data=output)
    assert isinstance(records, list) and records
    return records


@pytest.fixture(scope="module")
def parse_lab():
    devices = [
        Device("r1", address="127.0.51.2", interfaces=6, **ATTRS),
        Device("r2", address="127.0.51.3", hang_on=[CLOCK], **ATTRS),
        Device("r3", address="127.0.51.4", **ATTRS),
    ]
    with running_lab(devices) as lab:
        yield lab


@pytest.mark.lab
# On worker processes the workers parse, with the plans the driver read once, and the driver
# writes the records file; a quiet run, which renders no panel, writes it all the same.
@pytest.mark.parametrize(
    "place", [[], ["--processes", "2"], ["--quiet"]], ids=["local", "processes", "quiet"]
)
def test_every_command_gets_a_parse_status_that_says_what_happened(parse_lab, tmp_path, place):
    lab = parse_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    (workdir / "templates").mkdir(parents=True)
    (workdir / "templates" / "stops.textfsm").write_text(STOPS_AT_LINE_3)
    (workdir / "templates" / "brief.ttp").write_text(BRIEF_TTP)
    hosts = [
        host_record(lab.device("r1"), ["ntc", "abbreviated"]),
        # Its clock hangs: the command fails, and nothing of it is parsed.
        host_record(
            lab.device("r2"), ["ntc", "clock"], connection_options={"read_timeout_override": 2}
        ),
        host_record(lab.device("r3"), ["own"]),
    ]
    groups = {
        "ntc": {"commands": [VERSION, BRIEF, PRIVILEGE]},
        "clock": {"commands": [CLOCK]},
        # The index's abbreviations, as netmiko reads them.
        "abbreviated": {"commands": ["sh ver", "sh ip int b"]},
        # Parsed without --parse: the group's key; its own templates, one of each library.
        "own": {
            "commands": [BRIEF, "show ip int br", VERSION],
            "parse": {
                "textfsm": {BRIEF: "templates/stops.textfsm"},
                "ttp": {"show ip int br": "templates/brief.ttp"},
            },
        },
    }
    write_inventory(workdir, hosts, groups)
    settled(lab)

    done = netsweep(workdir, "--all", "--parse", "--json", "run.json", *place, home=home)

    assert done.returncode == 3, done.stderr  # r2's clock failed
    lines = by_pair(parsed_lines(workdir))
    r1, r2, r3 = (lab.address(name) for name in ("r1", "r2", "r3"))
    assert set(lines) == {
        *((host, cmd) for host in (r1, r2) for cmd in (VERSION, BRIEF, PRIVILEGE)),
        (r2, CLOCK),
        (r1, "sh ver"),
        (r1, "sh ip int b"),
        *((r3, cmd) for cmd in (BRIEF, "show ip int br", VERSION)),
    }
    for host in (r1, r2):
        for command in (VERSION, BRIEF):
            line = lines[host, command]
            expected = netmiko_records(lab.expected_output(line_name(lab, host), command), command)
            assert line["status"] == "parsed" and line["parser"] == "textfsm"
            assert line["records"] == expected
            assert line["device_type"] == "cisco_ios" and line["reason"] is None
    assert lines[r1, VERSION]["template"] == "cisco_ios_show_version.textfsm"
    abbreviated = lines[r1, "sh ver"]
    assert (abbreviated["template"], abbreviated["records"]) == (
        "cisco_ios_show_version.textfsm",
        lines[r1, VERSION]["records"],
    )
    # The index's patterns match at the command's start: "sh ip int b" is show ip interface's.
    assert lines[r1, "sh ip int b"]["template"] == "cisco_ios_show_ip_interface.textfsm"
    # Every template is the one that textfsm's own CliTable picks from the whole index.
    for line in lines.values():
        if line["parser"] != "ttp" and not line["template"] or "/" not in str(line["template"]):
            assert line["template"] == index_choice(line["command"])
    assert [r["interface"] for r in lines[r1, BRIEF]["records"]][:2] == [
        "GigabitEthernet0/0",
        "GigabitEthernet0/1",
    ]
    assert len(lines[r1, BRIEF]["records"]) == 7  # six ports and the loopback
    no_template = lines[r1, PRIVILEGE]
    assert (no_template["status"], no_template["parser"], no_template["records"]) == (
        "no_template",
        None,
        [],
    )
    failed_command = lines[r2, CLOCK]
    assert failed_command["status"] == "not_parsed" and failed_command["records"] == []
    # The inventory's TextFSM template stops at the output's third line: that line, and its rule.
    stopped = lines[r3, BRIEF]
    assert stopped["status"] == "failed" and stopped["line"] == 3
    assert stopped["reason"] == (
        "templates/stops.textfsm: stopped at line 3 of the output: State Error raised. Rule Line: 6"
    )
    assert stopped["records"] == []
    # The inventory's TTP template, on the abbreviated command.
    ttp = lines[r3, "show ip int br"]
    assert (ttp["status"], ttp["parser"], ttp["template"]) == (
        "parsed",
        "ttp",
        "templates/brief.ttp",
    )
    assert ttp["records"][0]["interface"] == "GigabitEthernet0/0"
    assert [r["status"] for r in ttp["records"]][-2:] == ["administratively down", "up"]
    # Not named by the group: ntc-templates.
    assert lines[r3, VERSION]["status"] == "parsed"

    # The JSON document: the status of each command, never its records.
    document = json.loads((workdir / "run.json").read_text())
    commands = {
        (device["hostname"], c["command"]): c["parse"]
        for device in document["devices"]
        for c in device["commands"]
    }
    assert commands[r1, BRIEF] == {
        "parser": "textfsm",
        "template": "cisco_ios_show_ip_interface_brief.textfsm",
        "status": "parsed",
        "records": 7,
        "reason": None,
        "line": None,
    }
    assert commands[r3, BRIEF]["status"] == "failed" and commands[r3, BRIEF]["line"] == 3
    assert commands[r2, CLOCK]["status"] == "not_parsed"
    # ... and the summary's counts.
    statuses = Counter(line["status"] for line in lines.values())
    assert statuses == {"parsed": 7, "no_template": 2, "failed": 2, "not_parsed": 1}
    assert "Parsed: 7 parsed, 2 no template, 2 failed, 1 not parsed" in done.stdout.splitlines()


def index_choice(command: str) -> str | None:
    """The template that textfsm's clitable picks for `command` on cisco_ios from the whole
    ntc-templates index, as netmiko's use_textfsm picks it."""
    from textfsm import clitable

    templates = Path(ntc_templates.__file__).parent / "templates"
    index = clitable.CliTable("index", str(templates)).index
    row = index.GetRowMatch({"Command": command, "Platform": "cisco_ios"})
    return index.index[row]["Template"] if row else None


def line_name(lab, address: str) -> str:
    return next(d.name for d in lab.devices if d.address == address)


@pytest.mark.lab
def test_a_run_without_parsing_writes_no_records(parse_lab, tmp_path):
    lab = parse_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    write_inventory(workdir, [host_record(lab.device("r1"), ["g"])], {"g": {"commands": [VERSION]}})
    settled(lab)

    done = netsweep(workdir, "--all", "--json", "run.json", home=home)

    assert done.returncode == 0, done.stderr
    assert list(workdir.glob("parsed_*")) == []
    assert not any(line.startswith("Parsed:") for line in done.stdout.splitlines())
    (device,) = json.loads((workdir / "run.json").read_text())["devices"]
    assert [set(c) for c in device["commands"]] == [{"command", "status", "characters"}]


@pytest.mark.lab
@pytest.mark.slow
def test_fifty_sessions_parse_at_once(tmp_path):
    devices = [
        Device(f"s{n:02d}", address=f"127.0.52.{n + 1}", interfaces=3 + n % 5, **ATTRS)
        for n in range(1, 51)
    ]
    with running_lab(devices) as lab:
        home = lab_home(lab, tmp_path / "home")
        workdir = tmp_path / "work"
        hosts = [host_record(d, ["g"]) for d in devices]
        write_inventory(workdir, hosts, {"g": {"commands": [VERSION, BRIEF]}})
        settled(lab)

        done = netsweep(workdir, "--all", "--parse", "--workers", "50", home=home)

        assert done.returncode == 0, done.stderr
        assert lab.counters()["max_open_sessions"] > 1
        lines = by_pair(parsed_lines(workdir))
        assert len(lines) == 100
        for device in devices:
            for command in (VERSION, BRIEF):
                line = lines[device.address, command]
                expected = netmiko_records(lab.expected_output(device.name, command), command)
                assert (line["status"], line["records"]) == ("parsed", expected), device.name


@pytest.fixture
def two_runs(tmp_path):
    """Two runs with --parse and --history whose parsed fields changed: r1's Gi0/1 went down
    (an interface's status) and r2's version changed."""
    devices = [
        Device("r1", address="127.0.53.2", **ATTRS),
        Device("r2", address="127.0.53.3", **ATTRS),
    ]
    with running_lab(devices) as lab:
        home = lab_home(lab, tmp_path / "home")
        workdir = tmp_path / "work"
        hosts = [host_record(d, ["g"]) for d in devices]
        write_inventory(workdir, hosts, {"g": {"commands": [VERSION, BRIEF]}})
        settled(lab)
        first = netsweep(workdir, "--all", "--parse", "--history", "history", home=home)
        assert first.returncode == 0, first.stderr
        # Gi0/1's status and protocol (from column 54, as IOS lays them out) go down.
        lines = lab.expected_output("r1", BRIEF).split("\n")
        (at,) = [i for i, line in enumerate(lines) if line.startswith("GigabitEthernet0/1 ")]
        assert lines[at][54:].split() == ["up", "up"]
        lines[at] = lines[at][:54] + f"{'down':<22}down"
        lab.set_output("r1", BRIEF, "\n".join(lines))
        version = lab.expected_output("r2", VERSION)
        lab.set_output("r2", VERSION, version.replace("Version 15.9(3)M4", "Version 15.9(3)M5"))
        settled(lab)
        second = netsweep(workdir, "--all", "--parse", "--history", "history", home=home)
        assert second.returncode == 0, second.stderr
        yield lab, workdir


@pytest.mark.lab
def test_table_shows_the_fleet(two_runs):
    lab, workdir = two_runs
    r1, r2 = lab.address("r1"), lab.address("r2")

    versions = netsweep(
        workdir, "table", VERSION, "--fields", "hostname,version", "--format", "csv"
    )
    down = netsweep(
        workdir,
        "table",
        BRIEF,
        "--where",
        "status=DOWN",
        "--where",
        "interface=*0/?",
        "--format",
        "json",
    )
    runs = sorted(workdir.glob("parsed_*.jsonl"))
    earlier = netsweep(
        workdir,
        "table",
        VERSION,
        "--fields",
        "version",
        "--format",
        "csv",
        "--run",
        str(runs[0]).replace("parsed_", "command_results_").replace(".jsonl", ".csv"),
    )
    shown = netsweep(workdir, "table", VERSION, "--fields", "version")
    unknown = netsweep(workdir, "table", VERSION, "--fields", "versoin")
    nothing = netsweep(workdir, "table", BRIEF, "--where", "status=nothing")

    assert versions.returncode == 0, versions.stderr
    assert versions.stdout.splitlines() == [
        "hostname,version",
        f"{r1},15.9(3)M4",
        f"{r2},15.9(3)M5",
    ]
    assert down.returncode == 0, down.stderr
    assert json.loads(down.stdout) == [
        {
            "hostname": r1,
            "interface": "GigabitEthernet0/1",
            "ip_address": "10.1.53.2",
            "status": "down",
            "proto": "down",
        }
    ]
    assert earlier.stdout.splitlines() == ["hostname,version", f"{r1},15.9(3)M4", f"{r2},15.9(3)M4"]
    assert shown.returncode == 0 and "15.9(3)M5" in shown.stdout and r2 in shown.stdout
    assert unknown.returncode == 2 and unknown.stdout == ""
    assert unknown.stderr.startswith(
        "netsweep table: no field 'versoin' in the records of 'show version' (their fields: "
        "hostname, software_image, version,"
    )
    assert (nothing.returncode, nothing.stdout) == (1, "")


@pytest.mark.lab
def test_diff_parsed_names_the_fields_that_changed(two_runs):
    lab, workdir = two_runs
    r1, r2 = lab.address("r1"), lab.address("r2")

    fields = netsweep(workdir, "diff", "--parsed")
    text = netsweep(workdir, "diff")

    assert fields.returncode == 1, fields.stderr
    assert [line for line in fields.stdout.splitlines() if "  show " in line] == [
        f"{r1}  show ip interface brief  GigabitEthernet0/1  status: up → down",
        f"{r1}  show ip interface brief  GigabitEthernet0/1  proto: up → down",
        f"{r2}  show version  version: 15.9(3)M4 → 15.9(3)M5",
    ]
    # Without --parsed, the text as before.
    assert text.returncode == 1
    assert f"{r1}: show ip interface brief" in text.stdout.splitlines()
    assert (
        "+netsweep-lab IOS-style Software (NETSWEEP-LAB), Version 15.9(3)M5,"
        " RELEASE SOFTWARE (SIMULATED)" in text.stdout.splitlines()
    )

    # The history keeps the records beside the text, with sorted keys: git shows the field.
    history = workdir / "history"
    log = run_process(
        ["git", "-C", str(history), "log", "-p", "-1", "--format=", "--", "*.json"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    changed = [
        line for line in log.splitlines() if line[:1] in "+-" and line[:3] not in ("+++", "---")
    ]
    assert sorted(changed) == sorted(
        [
            '-    "proto": "up",',
            '+    "proto": "down",',
            '-    "status": "up"',
            '+    "status": "down"',
            '-    "version": "15.9(3)M4"',
            '+    "version": "15.9(3)M5"',
        ]
    )


# --- The groups' parse key, checked at load and by netsweep check -------------------------------

BAD_TEMPLATE = "Value VERSION (\\S+\n\nStart\n  ^${VERSION} -> Record\n"
BAD_PARSE_KEYS = {
    "not a mapping": (
        "yes",
        "group 'core': parse must be true, false or a mapping with ttp and textfsm, not str",
    ),
    "an unknown parser": (
        {"ttpp": {VERSION: "good.ttp"}},
        "group 'core': parse: unknown key 'ttpp': give ttp or textfsm",
    ),
    "not a mapping of commands": (
        {"textfsm": ["good.textfsm"]},
        "group 'core': parse: textfsm must map commands of the group to template files, not list",
    ),
    "a command the group lacks": (
        {"ttp": {CLOCK: "good.ttp"}},
        "group 'core': parse: ttp: command 'show clock' is not one of the group's commands",
    ),
    "a file missing": (
        {"textfsm": {VERSION: "missing.textfsm"}},
        "group 'core': parse: textfsm: command 'show version': cannot read 'missing.textfsm': "
        "[Errno 2] No such file or directory: 'missing.textfsm'",
    ),
    "a template its library refuses": (
        {"textfsm": {VERSION: "bad.textfsm"}},
        "group 'core': parse: textfsm: command 'show version': 'bad.textfsm': not a valid "
        "template: TextFSMTemplateError: ",
    ),
}


def parse_key_inventory(workdir: Path, parse: object) -> None:
    (workdir / "good.ttp").write_text("<group>\n{{ version }}\n</group>\n")
    (workdir / "good.textfsm").write_text(
        "Value VERSION (\\S+)\n\nStart\n  ^${VERSION} -> Record\n"
    )
    (workdir / "bad.textfsm").write_text(BAD_TEMPLATE)
    hosts = [{"hostname": "r1", "device_type": "cisco_ios", "username": "a", "groups": ["core"]}]
    write_inventory(workdir, hosts, {"core": {"commands": [VERSION], "parse": parse}})


@pytest.mark.parametrize(("parse", "message"), BAD_PARSE_KEYS.values(), ids=BAD_PARSE_KEYS)
def test_a_bad_parse_key_is_a_problem_of_the_inventory(tmp_path, parse, message):
    parse_key_inventory(tmp_path, parse)

    checked = netsweep(tmp_path, "check")
    run = netsweep(tmp_path, "--all", "--parse")

    assert checked.returncode == 1
    problem, count = checked.stdout.splitlines()
    assert problem.startswith(f"config.yaml: {message}") and count == "config.yaml: 1 problem"
    # A run does not start: nothing is contacted, nothing written.
    assert run.returncode == 1 and run.stderr.splitlines()[0] == problem
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        "bad.textfsm",
        "config.yaml",
        "good.textfsm",
        "good.ttp",
    ]


@pytest.mark.parametrize(
    "parse",
    [True, False, None, {"ttp": {VERSION: "good.ttp"}}, {"textfsm": {VERSION: "good.textfsm"}}],
)
def test_a_good_parse_key_passes_the_check(tmp_path, parse):
    parse_key_inventory(tmp_path, parse)

    checked = netsweep(tmp_path, "check")

    assert (checked.returncode, checked.stderr) == (0, "")
    assert checked.stdout == "config.yaml: no problems: 1 hosts, 1 groups, 1 commands\n"


@pytest.mark.lab
def test_the_readme_example_runs_against_the_lab(tmp_path):
    """As the README has it: the lab of lab/examples/changes.yaml, and the README's shell block
    in the lab's shell."""
    done, workdir = run_readme_in_lab(tmp_path, "## Outputs as data")
    out = done.stdout.splitlines()
    # core-r2 rejects show ip arp ("% Invalid input"): a rejected command is not parsed.
    assert out.count("Parsed: 5 parsed, 2 no template, 0 failed, 1 not parsed") == 2
    assert "127.0.0.3\tshow ip arp\tnot_parsed" in out
    assert "127.0.0.2\tshow version\tparsed" in out
    assert "127.0.0.3\tshow privilege\tno_template" in out
    assert any("127.0.0.3" in line and "4 hours, 10 minutes" in line for line in out)
    assert "127.0.0.2,GigabitEthernet0/3,unassigned,administratively down,down" in out
    assert "127.0.0.2  show ip arp  10.0.0.5  record gone" in out
    assert "127.0.0.2  show ip arp  10.0.0.7  new record" in out
    assert (
        "127.0.0.3  show version  uptime: 3 weeks, 2 days, 4 hours, 10 minutes → 3 weeks, "
        "2 days, 4 hours, 12 minutes"
    ) in out
    assert "exit status 1" in out
    assert len(list(workdir.glob("parsed_*.jsonl"))) == 2


@pytest.mark.lab
def test_the_records_file_is_named_as_the_csv_file(parse_lab, tmp_path):
    """The same timestamp, suffix and slice mark as the run's CSV file (records/file_names)."""
    lab = parse_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    hosts = [host_record(lab.device(name), ["g"]) for name in ("r1", "r3")]
    write_inventory(workdir, hosts, {"g": {"commands": [VERSION]}})
    settled(lab)

    done = netsweep(workdir, "--all", "--parse", "--slice", "2/2", home=home)

    assert done.returncode == 0, done.stderr
    (csv_file,) = [p.name for p in workdir.glob("command_results_*_slice2of2.csv")]
    (parsed,) = [p.name for p in workdir.glob("parsed_*.jsonl")]
    assert parsed == csv_file.replace("command_results_", "parsed_").replace(".csv", ".jsonl")
    assert [line["hostname"] for line in parsed_lines(workdir)] == [lab.address("r3")]
