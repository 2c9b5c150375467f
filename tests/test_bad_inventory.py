"""Inventories whose values have the wrong kind, key by key.

For every key of the inventory (the document itself, `credentials`, `default_password`, `groups`,
a group record, `commands`, one command, `hosts`, a host record, and each key of a host record)
the wrong kinds of value it can hold in YAML: null, a number, a mapping where a list or text
belongs, a list where a mapping or text belongs, text where a mapping or list belongs, non-text
commands, non-ASCII text; and an inventory of 5,000 hosts. Each case is one whole run (the
operator answers "0") and ends in one of four ways:

- the module-level setup stops at import: the exception, an empty log and nothing else;
- `main` raises while it shows the device table, before anything is printed or any device is
  contacted; the results directory and the CSV header exist;
- the device's session fails: one ERROR line and one red panel, no file and no CSV row, and the
  lab shows how far it got (no connection, no login, or a login);
- the run goes through, each command recorded (some of them as failed).

Whatever happens, the interpreter does not crash and no CSV row is left partial.
"""

from __future__ import annotations

import datetime
import re
from dataclasses import dataclass, field
from pathlib import Path

import pytest
import yaml
from labfixtures import MISSING, enter_private_netns, host_record, lab_home, running_lab, settled
from netsweep_lab import Device, Lab
from runkit import (
    COMPLETION_LINE,
    CSV_HEADER,
    DEVICE_FAILURE,
    DEVICE_FAILURE_PANEL,
    RUN,
    assert_errors_on_stderr,
    entry,
    errors,
    executed,
    panels,
    panels_of,
    result_files,
    the_csv_rows,
)

pytestmark = pytest.mark.lab

PASSWORD = "pw-inventory-Mb38"
SECRET = "en-inventory-Yc72"
ADDRESS = "127.0.22.2"
# A device whose login data are not ASCII.
U8_ADDRESS = "127.0.22.3"
U8_USERNAME = "ädmin"
U8_PASSWORD = "pässwörd-€"
U8_SECRET = "énable-ß"

COMMANDS = ["show version", "show privilege"]


R1 = Device("r1", address=ADDRESS, password=PASSWORD, secret=SECRET, latency=0.01)
U8 = Device(
    "u8",
    address=U8_ADDRESS,
    username=U8_USERNAME,
    password=U8_PASSWORD,
    secret=U8_SECRET,
    latency=0.01,
)


@pytest.fixture(scope="module")
def lab():
    with running_lab([R1, U8]) as running:
        yield running


def host(**changes) -> dict:
    """The host record of r1, with keys replaced (or removed with MISSING)."""
    return host_record(R1, ["core"], **changes)


def inventory(**changes) -> dict:
    """An inventory of r1 alone, with top-level keys replaced."""
    document = {
        "credentials": {"default_password": PASSWORD},
        "groups": {"core": {"commands": list(COMMANDS)}},
        "hosts": [host()],
    }
    document.update(changes)
    return document


def commands(value) -> dict:
    return inventory(groups={"core": {"commands": value}})


# --- Outcomes ------------------------------------------------------------------------------------


@dataclass
class ImportFails:
    """The module-level setup raises `error` (the last line of the traceback)."""

    error: str


@dataclass
class TableFails:
    """`main` raises `error` from the device table, before printing anything."""

    error: str


@dataclass
class DeviceFails:
    """The session fails; its error text matches `error`. The lab counts `connections` TCP
    connections and `logins` successful logins for the device."""

    error: str
    connections: int = 1
    logins: int = 0
    device: str = "r1"


@dataclass
class Runs:
    """The run goes through. `records` maps each command (the inventory's value) to None for a
    success, or to the exact text of its error."""

    records: dict[object, str | None] = field(default_factory=lambda: dict.fromkeys(COMMANDS))
    privileged: bool = True
    device: str = "r1"


def case(name, document, outcome, *marks):
    return pytest.param(document, outcome, id=name, marks=marks)


NOT_MAPPING = "AttributeError: '{}' object has no attribute 'get'"
NOT_RENDERABLE = (
    "rich.errors.NotRenderableError: unable to render {}; a string or other renderable object "
    "is required"
)
NO_RSTRIP = "'{}' object has no attribute 'rstrip'"
u8_host = host_record(U8, ["cœur"], secret=MISSING)

CASES = [
    # The document itself.
    case("document-null", "", ImportFails(NOT_MAPPING.format("NoneType"))),
    case("document-number", "42\n", ImportFails(NOT_MAPPING.format("int"))),
    case("document-text", "hosts\n", ImportFails(NOT_MAPPING.format("str"))),
    case("document-list", "- hostname: r1\n", ImportFails(NOT_MAPPING.format("list"))),
    # credentials
    case(
        "credentials-null", inventory(credentials=None), ImportFails(NOT_MAPPING.format("NoneType"))
    ),
    case("credentials-number", inventory(credentials=7), ImportFails(NOT_MAPPING.format("int"))),
    case("credentials-text", inventory(credentials="pw"), ImportFails(NOT_MAPPING.format("str"))),
    case(
        "credentials-list",
        inventory(credentials=[PASSWORD]),
        ImportFails(NOT_MAPPING.format("list")),
    ),
    # credentials.default_password, for a host without a password of its own
    case(
        "default-password-null",
        inventory(credentials={"default_password": None}, hosts=[host(password=MISSING)]),
        DeviceFails(
            r"^\nA paramiko SSHException occurred during connection creation:\n\n"
            r"No authentication methods available\n"
        ),
    ),
    case(
        "default-password-number",
        inventory(credentials={"default_password": 12345}, hosts=[host(password=MISSING)]),
        DeviceFails(r"^Expected unicode or bytes, got <class 'int'>$"),
    ),
    case(
        "default-password-mapping",
        inventory(credentials={"default_password": {"pw": 1}}, hosts=[host(password=MISSING)]),
        DeviceFails(r"^Expected unicode or bytes, got <class 'dict'>$"),
    ),
    case(
        "default-password-list",
        inventory(credentials={"default_password": [PASSWORD]}, hosts=[host(password=MISSING)]),
        DeviceFails(r"^Expected unicode or bytes, got <class 'list'>$"),
    ),
    # groups: read after the login, for each group the host names
    case(
        "groups-null",
        inventory(groups=None),
        DeviceFails(r"^'NoneType' object has no attribute 'get'$", logins=1),
    ),
    case(
        "groups-number",
        inventory(groups=5),
        DeviceFails(r"^'int' object has no attribute 'get'$", logins=1),
    ),
    case(
        "groups-text",
        inventory(groups="core"),
        DeviceFails(r"^'str' object has no attribute 'get'$", logins=1),
    ),
    case(
        "groups-list",
        inventory(groups=[{"core": {"commands": COMMANDS}}]),
        DeviceFails(r"^'list' object has no attribute 'get'$", logins=1),
    ),
    # a group record
    case(
        "group-null",
        inventory(groups={"core": None}),
        DeviceFails(r"^'NoneType' object has no attribute 'get'$", logins=1),
    ),
    case(
        "group-number",
        inventory(groups={"core": 3}),
        DeviceFails(r"^'int' object has no attribute 'get'$", logins=1),
    ),
    case(
        "group-text",
        inventory(groups={"core": "show version"}),
        DeviceFails(r"^'str' object has no attribute 'get'$", logins=1),
    ),
    case(
        "group-list",
        inventory(groups={"core": list(COMMANDS)}),
        DeviceFails(r"^'list' object has no attribute 'get'$", logins=1),
    ),
    # commands
    case(
        "commands-null",
        commands(None),
        DeviceFails(r"^'NoneType' object is not iterable$", logins=1),
    ),
    case("commands-number", commands(7), DeviceFails(r"^'int' object is not iterable$", logins=1)),
    case("commands-mapping", commands(dict.fromkeys(COMMANDS, 1)), Runs()),
    case("commands-text", commands("show ver"), Runs(dict.fromkeys("show ver"))),
    # one command
    case(
        "command-number",
        commands([42, "show privilege"]),
        Runs({42: NO_RSTRIP.format("int"), "show privilege": None}),
    ),
    case("command-float", commands([1.5]), Runs({1.5: NO_RSTRIP.format("float")})),
    case("command-bool", commands([True]), Runs({True: NO_RSTRIP.format("bool")})),
    case(
        "command-date",
        commands([datetime.date(2026, 12, 18)]),
        Runs({datetime.date(2026, 12, 18): NO_RSTRIP.format("datetime.date")}),
    ),
    case(
        "command-null",
        commands([None, "show version"]),
        Runs({None: NO_RSTRIP.format("NoneType"), "show version": None}),
    ),
    case(
        "command-mapping",
        commands([{"show": "version"}]),
        DeviceFails(r"^unhashable type: 'dict'$", logins=1),
    ),
    case(
        "command-list",
        commands([["show version"]]),
        DeviceFails(r"^unhashable type: 'list'$", logins=1),
    ),
    case(
        "command-non-ascii",
        commands(["show vérsion"]),
        Runs({"show vérsion": None}),
    ),
    # hosts
    case(
        "hosts-null",
        inventory(hosts=None),
        TableFails("TypeError: 'NoneType' object is not iterable"),
    ),
    case("hosts-number", inventory(hosts=3), TableFails("TypeError: 'int' object is not iterable")),
    case("hosts-text", inventory(hosts=ADDRESS), TableFails(NOT_MAPPING.format("str"))),
    case("hosts-mapping", inventory(hosts=host()), TableFails(NOT_MAPPING.format("str"))),
    # a host record
    case("host-null", inventory(hosts=[None]), TableFails(NOT_MAPPING.format("NoneType"))),
    case("host-number", inventory(hosts=[9]), TableFails(NOT_MAPPING.format("int"))),
    case("host-text", inventory(hosts=[ADDRESS]), TableFails(NOT_MAPPING.format("str"))),
    case(
        "host-list", inventory(hosts=[list(host().items())]), TableFails(NOT_MAPPING.format("list"))
    ),
    # hostname
    case(
        "hostname-null",
        inventory(hosts=[host(hostname=None)]),
        DeviceFails(r"^Either ip or host must be set$", connections=0),
    ),
    case(
        "hostname-number",
        inventory(hosts=[host(hostname=12)]),
        TableFails(NOT_RENDERABLE.format("int")),
    ),
    case(
        "hostname-mapping",
        inventory(hosts=[host(hostname={"ip": ADDRESS})]),
        TableFails(NOT_RENDERABLE.format("dict")),
    ),
    case(
        "hostname-list",
        inventory(hosts=[host(hostname=[ADDRESS])]),
        TableFails(NOT_RENDERABLE.format("list")),
    ),
    case(
        "hostname-non-ascii",
        inventory(hosts=[host(hostname="routér-ü.example")]),
        DeviceFails(r"^TCP connection to device failed\.\n", connections=0),
    ),
    # device_type
    case(
        "device-type-null",
        inventory(hosts=[host(device_type=None)]),
        DeviceFails(
            r"^Unsupported 'device_type' currently supported platforms are: \n", connections=0
        ),
    ),
    case(
        "device-type-number",
        inventory(hosts=[host(device_type=4)]),
        TableFails(NOT_RENDERABLE.format("int")),
    ),
    case(
        "device-type-mapping",
        inventory(hosts=[host(device_type={"cisco_ios": 1})]),
        TableFails(NOT_RENDERABLE.format("dict")),
    ),
    case(
        "device-type-list",
        inventory(hosts=[host(device_type=["cisco_ios"])]),
        TableFails(NOT_RENDERABLE.format("list")),
    ),
    case(
        "device-type-non-ascii",
        inventory(hosts=[host(device_type="cisco_iös")]),
        DeviceFails(
            r"^Unsupported 'device_type' currently supported platforms are: \n", connections=0
        ),
    ),
    # username
    case(
        "username-null",
        inventory(hosts=[host(username=None)]),
        DeviceFails(r"^Authentication to device failed\.\n"),
    ),
    case(
        "username-number",
        inventory(hosts=[host(username=7)]),
        DeviceFails(r"^object of type 'int' has no len\(\)$"),
    ),
    case(
        "username-mapping",
        inventory(hosts=[host(username={"admin": 1})]),
        DeviceFails(r"^a bytes-like object is required, not 'dict'$"),
    ),
    case(
        "username-list",
        inventory(hosts=[host(username=["admin"])]),
        DeviceFails(r"^a bytes-like object is required, not 'list'$"),
    ),
    # password
    case(
        "password-null",
        inventory(hosts=[host(password=None)]),
        DeviceFails(
            r"^\nA paramiko SSHException occurred during connection creation:\n\n"
            r"No authentication methods available\n"
        ),
    ),
    case(
        "password-number",
        inventory(hosts=[host(password=1234)]),
        DeviceFails(r"^Expected unicode or bytes, got <class 'int'>$"),
    ),
    case(
        "password-mapping",
        inventory(hosts=[host(password={PASSWORD: 1})]),
        DeviceFails(r"^Expected unicode or bytes, got <class 'dict'>$"),
    ),
    case(
        "password-list",
        inventory(hosts=[host(password=[PASSWORD])]),
        DeviceFails(r"^Expected unicode or bytes, got <class 'list'>$"),
    ),
    # secret: a false value means no enable mode, any true one is sent as the enable secret
    case("secret-null", inventory(hosts=[host(secret=None)]), Runs(privileged=False)),
    case("secret-zero", inventory(hosts=[host(secret=0)]), Runs(privileged=False)),
    case("secret-empty-list", inventory(hosts=[host(secret=[])]), Runs(privileged=False)),
    case(
        "secret-number",
        inventory(hosts=[host(secret=1234)]),
        DeviceFails("^" + NO_RSTRIP.format("int") + "$", logins=1),
    ),
    case(
        "secret-mapping",
        inventory(hosts=[host(secret={SECRET: 1})]),
        DeviceFails("^" + NO_RSTRIP.format("dict") + "$", logins=1),
    ),
    case(
        "secret-list",
        inventory(hosts=[host(secret=[SECRET])]),
        DeviceFails("^" + NO_RSTRIP.format("list") + "$", logins=1),
    ),
    # the host's groups
    case(
        "host-groups-null",
        inventory(hosts=[host(groups=None)]),
        TableFails("TypeError: can only join an iterable"),
    ),
    case(
        "host-groups-number",
        inventory(hosts=[host(groups=3)]),
        TableFails("TypeError: can only join an iterable"),
    ),
    case(
        "host-groups-number-item",
        inventory(hosts=[host(groups=[1])]),
        TableFails("TypeError: sequence item 0: expected str instance, int found"),
    ),
    case(
        "host-groups-list-item",
        inventory(hosts=[host(groups=[["core"]])]),
        TableFails("TypeError: sequence item 0: expected str instance, list found"),
    ),
    case("host-groups-mapping", inventory(hosts=[host(groups={"core": 1})]), Runs()),
    # A text is a list of its characters, none of them a group.
    case("host-groups-text", inventory(hosts=[host(groups="core")]), Runs({})),
    # Non-ASCII login data, group name and command output all pass through.
    case(
        "non-ascii-login-and-group",
        inventory(groups={"cœur": {"commands": ["show privilege"]}}, hosts=[u8_host]),
        Runs({"show privilege": None}, privileged=False, device="u8"),
    ),
    case(
        "non-ascii-secret",
        inventory(
            groups={"cœur": {"commands": ["show privilege"]}},
            hosts=[u8_host | {"secret": U8_SECRET}],
        ),
        Runs({"show privilege": None}, device="u8"),
    ),
]


# --- Checks --------------------------------------------------------------------------------------


def write_inventory(workdir: Path, document) -> None:
    text = document if isinstance(document, str) else yaml.safe_dump(document, allow_unicode=True)
    (workdir / "config.yaml").write_text(text, encoding="utf-8")


def traceback_of(stderr: str) -> tuple[list[str], str]:
    """The function names of the traceback's entries, and its last line."""
    lines = stderr.rstrip("\n").splitlines()
    assert lines[0] == "Traceback (most recent call last):", stderr[-2000:]
    names = re.findall(r'^  File ".*", line \d+, in (.*)$', stderr, re.M)
    return names, lines[-1]


def expected_text(lab: Lab, device: str, cmd: str, privileged: bool) -> str:
    if not cmd.strip():
        # An empty line: the device answers with its prompt alone.
        return ""
    return lab.expected_output(device, cmd, privileged=privileged)


@pytest.mark.parametrize(("document", "outcome"), CASES)
def test_wrong_kind_of_value(scenario, lab: Lab, tmp_path, document, outcome):
    home = lab_home(lab, tmp_path / "home")
    workdir = scenario.workdir()
    write_inventory(workdir, document)
    settled(lab)

    run = scenario.run_in(workdir, RUN, stdin="0\n", env={"HOME": str(home)})

    assert lab.wait_idle()
    counters = lab.counters()
    assert run.returncode in (0, 1), run.stderr[-2000:]
    files = run.files()

    if isinstance(outcome, ImportFails):
        assert run.returncode == 1
        names, last = traceback_of(run.stderr)
        assert (names[0], names[-1]) == ("<module>", "init main")
        assert last == outcome.error
        assert run.stdout == ""
        # Logging was set up; nothing else was made.
        assert files == {"network_automation.log": b""}
        assert not (workdir / "results").exists()
        return

    csv_rows = the_csv_rows(run)
    if isinstance(outcome, TableFails):
        assert run.returncode == 1
        names, last = traceback_of(run.stderr)
        assert names[:3] == ["<module>", "main.main", "main.display_hosts"]
        assert last == outcome.error
        assert run.stdout == ""
        assert csv_rows == []
        assert set(files) == {"network_automation.log", run.csv_files()[0].name}
        assert files["network_automation.log"] == b""
        assert list((workdir / "results").iterdir()) == []
        assert sum(counters["connections"].values()) == 0
        return

    assert run.returncode == 0, run.stderr[-2000:]
    messages = run.log_messages()
    assert messages[-1] == ("INFO", COMPLETION_LINE)
    assert run.stdout.count("All tasks completed!") == 1
    assert_errors_on_stderr(run)
    name = outcome.device
    address = lab.address(name)
    results = result_files(workdir)

    if isinstance(outcome, DeviceFails):
        (message,) = errors(messages)
        hostname = document["hosts"][0]["hostname"]
        assert message.startswith(f"{DEVICE_FAILURE}{hostname}: ")
        text = message.removeprefix(f"{DEVICE_FAILURE}{hostname}: ")
        assert re.search(outcome.error, text), text
        # The device's red panel, then the completion panel.
        assert [p.title for p in panels(run.stdout)] == [str(hostname), ""]
        (panel,) = panels_of(run.stdout, str(hostname))
        assert " ".join(panel.body).split() == (DEVICE_FAILURE_PANEL + text).split()
        assert results == {}
        assert csv_rows == []
        assert counters["connections"][name] == outcome.connections
        assert counters["logins"][name] == outcome.logins
        assert counters["commands"][name] == []
        return

    # The log and the file show each command as text; the CSV file as its writer converts it
    # (None as an empty field).
    by_text = {str(cmd): cmd for cmd in outcome.records}
    order = executed(messages, address)
    assert sorted(order) == sorted(by_text)
    expected_entries, expected_rows, expected_errors = [], [], []
    for cmd in order:
        error = outcome.records[by_text[cmd]]
        if error is None:
            text = expected_text(lab, name, cmd, outcome.privileged)
        else:
            text = "ERROR: " + error
            expected_errors.append(f"Error executing '{cmd}' on {address}': {error}")
        expected_entries.append(entry(cmd, text))
        cell = "" if by_text[cmd] is None else cmd
        expected_rows.append([address, "cisco_ios", cell, text])
    (file_text,) = results.values()
    assert file_text == "".join(expected_entries)
    assert [row[:4] for row in csv_rows] == expected_rows
    assert errors(messages) == expected_errors
    assert len(panels_of(run.stdout, address)) == len(order)
    assert ("Entered enable mode on " + address in [m for _, m in messages]) == outcome.privileged
    assert f"Disconnected from {address}" in [m for _, m in messages]
    assert counters["logins"][name] == 1
    # What reached the device: the commands that were text.
    assert counters["commands"][name] == [
        cmd.strip() for cmd in order if outcome.records[by_text[cmd]] is None and cmd.strip()
    ]


# --- 5,000 hosts ---------------------------------------------------------------------------------

LARGE = 5000


@pytest.mark.slow
@pytest.mark.timeout(600)
def test_five_thousand_hosts_all_unreachable(scenario):
    """Every host on an address where nothing listens: 5,000 device failures, each reported
    once, through the pool of ten; the table numbers them all."""
    # Nothing may listen on port 22 of these addresses: only the private namespace promises that.
    enter_private_netns()
    hosts = [
        {
            "hostname": f"127.1.{n // 250}.{n % 250 + 1}",
            "device_type": "cisco_ios",
            "username": "admin",
            "groups": ["core"],
        }
        for n in range(LARGE)
    ]
    workdir = scenario.workdir()
    write_inventory(workdir, inventory(hosts=hosts))
    run = scenario.run_in(workdir, RUN, stdin="0\n", timeout=540)

    assert run.returncode == 0, run.stderr[-2000:]
    messages = run.log_messages()
    assert messages[-1] == ("INFO", COMPLETION_LINE)
    addresses = [h["hostname"] for h in hosts]
    failed = [m.removeprefix(DEVICE_FAILURE).split(": ")[0] for m in errors(messages)]
    assert sorted(failed) == sorted(addresses)
    assert all(
        m.startswith(f"{DEVICE_FAILURE}{a}: TCP connection to device failed.")
        for a, m in zip(failed, errors(messages), strict=True)
    )
    assert sorted(p.title for p in panels(run.stdout) if p.title != "") == sorted(addresses)
    assert run.stdout.count("All tasks completed!") == 1
    # Both tables hold every host, numbered 1 to 5,000.
    for title in ("Available Devices", "Selected Devices"):
        start = run.stdout.index(title)
        end = run.stdout.index("└", start)
        numbers = re.findall(r"^│ (\d+) +│ (\S+) +│", run.stdout[start:end], re.M)
        assert numbers == [(str(n), a) for n, a in enumerate(addresses, start=1)]
    assert the_csv_rows(run) == []
    assert list((workdir / "results").iterdir()) == []
    assert (
        len([m for level, m in messages if level == "INFO" and m.startswith("Connecting")]) == LARGE
    )
    # The header row only, and nothing after it.
    assert run.read(run.csv_files()[0].name) == (",".join(CSV_HEADER) + "\r\n").encode()
