"""One device's SSH session (`execute_commands`) and the three records of every command.

The worker runs in this process (`main_module`) against the simulated lab, through real netmiko
sessions: `main.ConnectHandler` is wrapped by a spy that notes what the worker asks of netmiko
(the connection parameters, `enable`, `send_command`, `disconnect`) and what netmiko raises. A
recording console stands in for `main.console`, a handler with the module's own formatter copies
the log lines, and every test works in a directory of its own, so the `results` files and the
CSV rows there are that test's alone. All of it lands in one timeline of events, so the order of
log lines, netmiko calls and panels is checked as a whole. A fake connection stands in for
netmiko only where it shows a case better.

A worker runs the distinct commands of the gathered list in the order of their first appearance
(`list(dict.fromkeys(gathered))`); the order across hash seeds is tested on whole runs
(tests/test_command.py).
"""

from __future__ import annotations

import csv
import errno
import io
import locale
import logging
import os
import re
import threading
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from pathlib import Path

import pytest
from labfixtures import MISSING, host_record, lab_home, running_lab
from netmiko.exceptions import (
    NetmikoAuthenticationException,
    NetmikoTimeoutException,
    ReadTimeout,
)
from netsweep_lab import Device
from rich.console import Console
from rich.panel import Panel
from runkit import visible_markup

LAB = pytest.mark.lab

PASSWORD = "pw-Hq4v7Tz"  # r1's own password
DEFAULT_PASSWORD = "pw-dflt-Rk2m"  # every other device's, and the inventory's default
SECRET = "en-Wc9p3Lb"
WRONG_SECRET = "en-wrong-Jd6s"
SECRETS = (PASSWORD, DEFAULT_PASSWORD, SECRET, WRONG_SECRET)

HYPHENS = "-" * 80
ROW_TIME = "%Y-%m-%d %H:%M:%S"
# The per-device file is opened without an encoding argument.
FILE_ENCODING = locale.getpreferredencoding(False)
LOG_RECORD = re.compile(r"(?s)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (INFO|ERROR) - (.*)")

EMPTY = "show empty"
GREETING = "show greeting"
GREETING_TEXT = 'Grüße aus der "Zentrale", Raum 3\n路由器 ✓ status: up'
MARKUP_OUTPUTS = {
    "show archive": "[OK]\nCopying configuration: [\\]\n\\[escaped] \\\\[bold]two[/bold]",
    "show [bold]tags[/bold]": "[red]not red[/red] [/] [link=http://example.com]here[/link]",
}

# The commands of the sessions that break; the devices break on the command at a given place
# of the order in which the worker runs them.
FAULT_COMMANDS = ["show version", "show ip interface brief", "show privilege"]
FAULT_ORDER = list(dict.fromkeys(FAULT_COMMANDS))


def lab_device(name: str, **attrs) -> Device:
    attrs.setdefault("password", DEFAULT_PASSWORD)
    attrs.setdefault("secret", SECRET)
    attrs.setdefault("latency", 0.01)
    return Device(name, **attrs)


DEVICES = [
    lab_device(
        "r1",
        password=PASSWORD,
        outputs={EMPTY: "", GREETING: GREETING_TEXT, **MARKUP_OUTPUTS},
    ),
    lab_device("r2"),
    lab_device("refuser", login_refused=True),
    lab_device("absent", not_listening=True),
    lab_device("imposter", wrong_host_key=True),
    lab_device("dropper", drop_on=[FAULT_ORDER[1]]),
    lab_device("hanger", hang_on=[FAULT_ORDER[2]]),
    lab_device("drops-enable", drop_on=["enable"]),
    lab_device("hangs-enable", hang_on=["enable"]),
]


def host_of(lab, name: str, **changes) -> dict:
    """The host record of lab device `name`; a change to MISSING removes the key."""
    return host_record(lab.device(name), **changes)


def fake_host(hostname: str = "R9", **changes) -> dict:
    host = {"hostname": hostname, "device_type": "cisco_ios", "username": "admin", "groups": ["g"]}
    host.update(changes)
    return host


# --- What the worker should produce ---------------------------------------------------------


def entry(cmd, text) -> str:
    return f"Command: {cmd}\nOutput:\n{text}\n{HYPHENS}\n"


def connecting(host: str):
    return ("log", "INFO", f"Connecting to {host} (cisco_ios)")


def entered(host: str):
    return ("log", "INFO", f"Entered enable mode on {host}")


def executing(cmd, host: str):
    return ("log", "INFO", f"Executing '{cmd}' on {host}")


def command_error(cmd, host: str, text: str):
    return ("log", "ERROR", f"Error executing '{cmd}' on {host}': {text}")


def disconnected(host: str):
    return ("log", "INFO", f"Disconnected from {host}")


def device_error(host: str, text: str):
    return ("log", "ERROR", f"Failed to connect or execute commands on {host}: {text}")


def called(name: str, *args):
    return (name, args, {})


def panel_event(colour: str):
    return ("panel", colour)


def in_markup(value) -> str:
    """Outside text in a panel's markup: control characters as escapes, drawn in reverse
    video, markup escaped."""
    return visible_markup(str(value))


def command_panel(host: str, cmd, text, colour: str) -> Panel:
    """The panel of one recorded command, every inserted value shown verbatim."""
    return Panel.fit(
        "Command: [yellow]" + in_markup(cmd) + "[/yellow]\n\n" + in_markup(text),
        title=f"[{colour}]" + in_markup(host) + f"[/{colour}]",
        border_style=colour,
    )


def device_failure_panel(host: str, error: str) -> Panel:
    return Panel.fit(
        in_markup("Failed to connect or execute commands: " + error),
        title="[red]" + in_markup(host) + "[/red]",
        border_style="red",
    )


def device_parameters(host: str, username: str, password, secret) -> list[tuple[str, object]]:
    return [
        ("device_type", "cisco_ios"),
        ("host", host),
        ("username", username),
        ("password", password),
        ("secret", secret),
        ("fast_cli", False),
        ("system_host_keys", True),
    ]


def csv_bytes(rows) -> bytes:
    out = io.StringIO(newline="")
    csv.writer(out).writerows(rows)
    return out.getvalue().encode("utf-8")


# --- Consoles --------------------------------------------------------------------------------

CONSOLE = {
    "width": 100,
    "height": 40,
    "force_terminal": True,
    "color_system": "truecolor",
    "no_color": False,
    "legacy_windows": False,
    "force_jupyter": False,
    "force_interactive": False,
}


def shown(renderable, **options) -> str:
    """What a console configured like the recording one shows for `renderable`."""
    console = Console(file=io.StringIO(), **{**CONSOLE, **options})
    console.print(renderable)
    return console.file.getvalue()


def body_lines(panel: Panel) -> list[str]:
    """The text inside a panel, as plain lines without the border."""
    lines = shown(panel, force_terminal=False, color_system=None).splitlines()
    assert lines[0].startswith("╭") and lines[-1].startswith("╰")
    inner = []
    for line in lines[1:-1]:
        assert line.startswith("│ ") and line.endswith(" │")
        inner.append(line[2:-2].rstrip())
    return inner


class RecordingConsole(Console):
    """Prints like a terminal of fixed size and notes every print call in the timeline."""

    def __init__(self, events: list):
        super().__init__(file=io.StringIO(), **CONSOLE)
        self.events = events
        self.printed: list[tuple[tuple, dict]] = []
        # Border colour -> an exception to raise from the next print of a panel of that colour.
        self.refuse: dict[str, BaseException] = {}
        self.watched_lock = None  # a lock whose state each print notes in `lock_states`
        self.lock_states: list[bool] = []

    def print(self, *objects, **kwargs):
        self.printed.append((objects, kwargs))
        if self.watched_lock is not None:
            self.lock_states.append(self.watched_lock.locked())
        panel = objects[0] if len(objects) == 1 and isinstance(objects[0], Panel) else None
        self.events.append(panel_event(panel.border_style) if panel else ("print", objects))
        if panel is not None and panel.border_style in self.refuse:
            raise self.refuse.pop(panel.border_style)
        super().print(*objects, **kwargs)


# --- The spy and the fake connection ---------------------------------------------------------


class Spy:
    """Stands in for `main.ConnectHandler`: passes each call on to `connect` and notes the call,
    the calls of the worker on the connection, and what they raised."""

    def __init__(self, connect, events: list):
        self.connect = connect
        self.events = events
        self.calls: list[tuple[tuple, list]] = []
        self.raised: list[tuple[str, BaseException]] = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        try:
            connection = self.connect(*args, **kwargs)
        except Exception as exc:
            self.raised.append(("ConnectHandler", exc))
            raise
        for name in ("enable", "send_command", "disconnect"):
            setattr(connection, name, self._watch(name, getattr(connection, name)))
        return connection

    def _watch(self, name: str, method):
        def watched(*args, **kwargs):
            self.events.append((name, args, kwargs))
            try:
                return method(*args, **kwargs)
            except BaseException as exc:
                self.raised.append((name, exc))
                raise

        return watched

    def parameters(self) -> list[tuple[str, object]]:
        """The keyword arguments of the one ConnectHandler call."""
        assert len(self.calls) == 1 and self.calls[0][0] == ()
        return self.calls[0][1]


def fake_connect(replies=None, *, enable=None, disconnect=None):
    """A ConnectHandler whose connections answer "output of CMD", or `replies[CMD]` (raised when
    it is an exception); `enable` and `disconnect` are exceptions those methods raise."""
    replies = replies or {}

    class FakeConnection:
        def __init__(self, **device):
            self.device = device

        def enable(self):
            if enable is not None:
                raise enable

        def send_command(self, cmd):
            reply = replies.get(cmd, f"output of {cmd}")
            if isinstance(reply, BaseException):
                raise reply
            return reply

        def disconnect(self):
            if disconnect is not None:
                raise disconnect

    return FakeConnection


# --- The in-process session ------------------------------------------------------------------


class LogCopy(logging.Handler):
    """Formats each record of the module's logger as its log file does, into the timeline."""

    def __init__(self, formatter: logging.Formatter, events: list):
        super().__init__(logging.INFO)
        self.setFormatter(formatter)
        self.events = events
        self.lines: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        line = self.format(record)
        self.lines.append(line)
        match = LOG_RECORD.fullmatch(line)
        self.events.append(("log", match[1], match[2]) if match else ("log out of format", line))


class Session:
    def __init__(self, main, root: Path, monkeypatch: pytest.MonkeyPatch):
        self.main = main
        self.root = root
        self.workdir = root / "up" / "work"
        (self.workdir / "results").mkdir(parents=True)
        self.monkeypatch = monkeypatch
        self.events: list = []
        self.console = RecordingConsole(self.events)
        self.spy = Spy(main.ConnectHandler, self.events)
        monkeypatch.chdir(self.workdir)
        monkeypatch.setattr(main, "console", self.console)
        monkeypatch.setattr(main, "ConnectHandler", self.spy)
        file_handler = next(h for h in main.logger.handlers if isinstance(h, logging.FileHandler))
        self.log = LogCopy(file_handler.formatter, self.events)
        main.logger.addHandler(self.log)

    def close(self) -> None:
        self.main.logger.removeHandler(self.log)

    @property
    def timestamp(self) -> str:
        return self.main.timestamp

    def result_file(self, name: str, n: int = 1) -> str:
        return f"results/{name}_{self.timestamp}{'' if n == 1 else f'_{n}'}.txt"

    @property
    def csv_name(self) -> str:
        return self.main.CSV_FILE

    def use(self, connect) -> None:
        self.spy.connect = connect

    def configure(self, groups, default_password=DEFAULT_PASSWORD) -> None:
        self.monkeypatch.setattr(self.main, "groups_config", groups)
        self.monkeypatch.setattr(self.main, "default_password", default_password)

    def run(self, host: dict, groups, default_password=DEFAULT_PASSWORD) -> None:
        self.configure(groups, default_password)
        assert self.main.execute_commands(host) is None

    def files(self) -> dict[str, bytes]:
        """Every file made below the test's directory, by its path from the working directory
        (one outside the working directory would show with "../")."""
        return {
            Path(os.path.relpath(path, self.workdir)).as_posix(): path.read_bytes()
            for path in sorted(self.root.rglob("*"))
            if path.is_file()
        }

    def rows(self) -> list[list[str]]:
        data = (self.workdir / self.csv_name).read_bytes().decode("utf-8")
        return list(csv.reader(io.StringIO(data, newline="")))

    def panels(self) -> list[Panel]:
        for objects, kwargs in self.console.printed:
            assert len(objects) == 1 and isinstance(objects[0], Panel) and kwargs == {}
        return [objects[0] for objects, _ in self.console.printed]

    def messages(self) -> list[tuple]:
        return [event for event in self.events if event[0].startswith("log")]

    def assert_panels(self, expected: list[Panel]) -> None:
        actual = self.panels()
        assert [(p.title, p.border_style) for p in actual] == [
            (p.title, p.border_style) for p in expected
        ]
        assert [shown(p) for p in actual] == [shown(p) for p in expected]

    def assert_no_secrets(self) -> None:
        recorded = [*self.log.lines, self.console.file.getvalue()]
        recorded += [data.decode("utf-8", "replace") for data in self.files().values()]
        for text in recorded:
            for secret in SECRETS:
                assert secret not in text


@pytest.fixture
def session(main_module, tmp_path, monkeypatch):
    running = Session(main_module, tmp_path, monkeypatch)
    yield running
    running.close()
    # Whatever the case, no password or secret reaches the log, the console or the results.
    running.assert_no_secrets()


def assert_row_times(rows, before: datetime, after: datetime) -> list[str]:
    times = [row[-1] for row in rows]
    for text in times:
        assert before.replace(microsecond=0) <= datetime.strptime(text, ROW_TIME) <= after
    return times


# --- The lab ---------------------------------------------------------------------------------


# A lab of its own for every test (it starts in a few hundredths of a second), so that a session
# one test leaves open cannot touch the counters of the next.


@pytest.fixture
def lab():
    with running_lab(DEVICES) as running:
        yield running


@pytest.fixture
def home(lab, tmp_path_factory):
    return lab_home(lab, tmp_path_factory.mktemp("home"))


@pytest.fixture
def on_lab(lab, home, monkeypatch):
    """The lab, with HOME holding its known_hosts."""
    monkeypatch.setenv("HOME", str(home))
    return lab


# --- The normal path -------------------------------------------------------------------------

SUCCESS_COMMANDS = ["show version", "show ip interface brief", "show privilege", EMPTY, GREETING]


@LAB
def test_success_writes_the_file_the_csv_rows_the_log_and_green_panels(on_lab, session):
    host = host_of(on_lab, "r1")
    address = host["hostname"]
    before = datetime.now()
    session.run(host, {"g": {"commands": SUCCESS_COMMANDS}})
    after = datetime.now()

    order = list(dict.fromkeys(SUCCESS_COMMANDS))
    outputs = {cmd: on_lab.expected_output("r1", cmd) for cmd in order}
    assert outputs[EMPTY] == "" and outputs["show version"].count("\n") > 40
    rows = session.rows()
    times = assert_row_times(rows, before, after)
    assert session.files() == {
        session.result_file(address): "".join(entry(c, outputs[c]) for c in order).encode(
            FILE_ENCODING
        ),
        session.csv_name: csv_bytes(
            [address, "cisco_ios", c, outputs[c], t] for c, t in zip(order, times, strict=True)
        ),
    }
    # The same, literally, for a few pieces: an empty output leaves an empty line; a one-line
    # output is a bare field; a multi-line output with quotes is quoted, UTF-8; rows end in CRLF.
    text = session.files()[session.result_file(address)].decode(FILE_ENCODING)
    assert f"Command: {EMPTY}\nOutput:\n\n{HYPHENS}\n" in text
    data = session.files()[session.csv_name]
    row = order.index("show privilege")
    line = f"{address},cisco_ios,show privilege,Current privilege level is 15,{times[row]}\r\n"
    assert line.encode() in data
    greeting = '"Grüße aus der ""Zentrale"", Raum 3\n路由器 ✓ status: up"'
    assert f"{address},cisco_ios,{GREETING},{greeting},".encode() in data

    per_command = []
    for cmd in order:
        per_command += [executing(cmd, address), called("send_command", cmd), panel_event("green")]
    assert session.events == [
        connecting(address),
        called("enable"),
        entered(address),
        *per_command,
        called("disconnect"),
        disconnected(address),
    ]
    session.assert_panels([command_panel(address, c, outputs[c], "green") for c in order])
    assert session.spy.parameters() == device_parameters(address, "admin", PASSWORD, SECRET)

    assert on_lab.wait_idle()
    counters = on_lab.counters()
    assert counters["logins"]["r1"] == 1
    assert counters["commands"]["r1"] == order


@LAB
@pytest.mark.parametrize(
    "secret, passed",
    [
        pytest.param(MISSING, "", id="no-secret"),
        pytest.param("", "", id="empty-secret"),
        pytest.param(None, None, id="null-secret"),
        pytest.param(SECRET, SECRET, id="secret"),
    ],
)
def test_enable_mode_only_with_a_secret(on_lab, session, secret, passed):
    host = host_of(on_lab, "r2", secret=secret)
    address = host["hostname"]
    session.run(host, {"g": {"commands": ["show privilege"]}})

    enabled = bool(passed)
    output = f"Current privilege level is {15 if enabled else 1}"
    assert session.events == [
        connecting(address),
        *([called("enable"), entered(address)] if enabled else []),
        executing("show privilege", address),
        called("send_command", "show privilege"),
        panel_event("green"),
        called("disconnect"),
        disconnected(address),
    ]
    assert session.spy.parameters() == device_parameters(address, "admin", DEFAULT_PASSWORD, passed)
    assert session.files()[session.result_file(address)] == entry("show privilege", output).encode()
    assert on_lab.wait_idle()
    # The device itself saw "enable" only when the worker asked for it.
    assert ("enable" in on_lab.counters()["all_lines"]["r2"]) is enabled


@LAB
@pytest.mark.parametrize(
    "name, password, default, passed",
    [
        pytest.param("r1", PASSWORD, DEFAULT_PASSWORD, PASSWORD, id="host-password"),
        pytest.param("r2", MISSING, DEFAULT_PASSWORD, DEFAULT_PASSWORD, id="default-password"),
        pytest.param("r2", MISSING, None, None, id="no-password-anywhere"),
        pytest.param("r2", None, DEFAULT_PASSWORD, None, id="null-password"),
    ],
)
def test_password_from_the_host_or_the_default(on_lab, session, name, password, default, passed):
    host = host_of(on_lab, name, password=password)
    address = host["hostname"]
    session.run(host, {"g": {"commands": ["show privilege"]}}, default_password=default)

    assert session.spy.parameters() == device_parameters(address, "admin", passed, SECRET)
    counters = on_lab.counters()
    if passed is not None:
        assert counters["logins"][name] == 1
        assert session.events[-1] == disconnected(address)
        return
    # Without a password there is nothing to log in with: a device failure, and the device was
    # never asked to check a password.
    [(where, error)] = session.spy.raised
    assert where == "ConnectHandler" and "No authentication methods available" in str(error)
    assert session.events == [
        connecting(address),
        device_error(address, str(error)),
        panel_event("red"),
    ]
    assert counters["login_attempts"][name] == 0


GATHERED = [
    pytest.param(
        ["a", "b"],
        {
            "a": {"commands": ["show version", "show privilege"]},
            "b": {"commands": ["show privilege", "show ip interface brief", "show version"]},
        },
        ["show version", "show privilege", "show privilege", "show ip interface brief"]
        + ["show version"],
        id="commands-shared-by-two-groups",
    ),
    pytest.param(
        ["a", "a"],
        {"a": {"commands": ["show privilege", "show privilege"]}},
        ["show privilege"] * 4,
        id="group-listed-twice",
    ),
    pytest.param(MISSING, {"a": {"commands": ["show version"]}}, [], id="no-groups"),
    pytest.param(["nowhere"], {"a": {"commands": ["show version"]}}, [], id="unknown-group"),
    pytest.param(["a"], {"a": {"other": ["show version"]}}, [], id="group-without-commands"),
]


@LAB
@pytest.mark.parametrize("groups, config, gathered", GATHERED)
def test_each_distinct_command_runs_once(on_lab, session, groups, config, gathered):
    host = host_of(on_lab, "r2", groups=groups)
    address = host["hostname"]
    session.run(host, config)

    order = list(dict.fromkeys(gathered))
    outputs = {cmd: on_lab.expected_output("r2", cmd) for cmd in order}
    assert on_lab.wait_idle()
    assert on_lab.counters()["commands"]["r2"] == order
    files = session.files()
    # Without commands the session is still opened and closed, and the file is made, empty.
    assert files.pop(session.result_file(address)) == "".join(
        entry(c, outputs[c]) for c in order
    ).encode(FILE_ENCODING)
    if order:
        assert [row[2] for row in session.rows()] == order
    else:
        assert files == {}
    assert session.messages() == [
        connecting(address),
        entered(address),
        *[executing(cmd, address) for cmd in order],
        disconnected(address),
    ]


def test_a_commands_text_runs_each_of_its_characters(session):
    session.use(fake_connect())
    session.run(fake_host(), {"g": {"commands": "shows"}})

    order = list(dict.fromkeys("shows"))
    assert sorted(order) == ["h", "o", "s", "w"]
    assert [e[1] for e in session.events if e[0] == "send_command"] == [(c,) for c in order]
    assert (
        session.files()[session.result_file("R9")]
        == "".join(entry(c, f"output of {c}") for c in order).encode()
    )


# --- A failing command -----------------------------------------------------------------------


def assert_one_command_failed(session, address: str, order, outputs, failing, text, times):
    """The failing command is recorded as failed, all others as they ran, and the session is
    closed normally at the end."""
    recorded = {**outputs, failing: "ERROR: " + text}
    files = session.files()
    assert files[session.result_file(address)] == "".join(
        entry(c, recorded[c]) for c in order
    ).encode(FILE_ENCODING)
    assert files[session.csv_name] == csv_bytes(
        [address, "cisco_ios", str(c), recorded[c], t] for c, t in zip(order, times, strict=True)
    )
    expected = [connecting(address), called("enable"), entered(address)]
    for cmd in order:
        expected += [executing(cmd, address), called("send_command", cmd)]
        if cmd == failing:
            expected += [command_error(cmd, address, text), panel_event("red")]
        else:
            expected += [panel_event("green")]
    assert session.events == [*expected, called("disconnect"), disconnected(address)]
    session.assert_panels(
        [command_panel(address, c, recorded[c], "red" if c == failing else "green") for c in order]
    )


@LAB
def test_a_command_that_netmiko_cannot_send_is_recorded_as_failed(on_lab, session):
    # An inventory may hold a number where a command belongs; netmiko raises on it at once.
    commands = ["show version", 42, "show privilege"]
    host = host_of(on_lab, "r2")
    before = datetime.now()
    session.run(host, {"g": {"commands": commands}})
    after = datetime.now()

    order = list(dict.fromkeys(commands))
    outputs = {c: on_lab.expected_output("r2", c) for c in order if c != 42}
    [(where, error)] = session.spy.raised
    assert where == "send_command" and str(error) == "'int' object has no attribute 'rstrip'"
    times = assert_row_times(session.rows(), before, after)
    assert_one_command_failed(session, host["hostname"], order, outputs, 42, str(error), times)
    assert on_lab.wait_idle()
    assert on_lab.counters()["commands"]["r2"] == [c for c in order if c != 42]


@pytest.mark.parametrize(
    "error, text",
    [
        pytest.param(RuntimeError("device said no"), "device said no", id="message"),
        pytest.param(RuntimeError(), "", id="empty-message"),
        pytest.param(OSError("first line\nsecond line"), "first line\nsecond line", id="lines"),
        pytest.param(KeyError("prompt"), "'prompt'", id="string-conversion"),
        pytest.param(ValueError("bad [/] input [red]x"), "bad [/] input [red]x", id="markup"),
    ],
)
def test_a_failing_command_among_several(session, error, text):
    commands = ["show one", "show two", "show three"]
    order = list(dict.fromkeys(commands))
    failing = order[1]
    session.use(fake_connect({failing: error}))
    before = datetime.now()
    session.run(fake_host(secret=SECRET), {"g": {"commands": commands}})
    after = datetime.now()

    outputs = {c: f"output of {c}" for c in order}
    times = assert_row_times(session.rows(), before, after)
    assert_one_command_failed(session, "R9", order, outputs, failing, text, times)


def test_a_success_whose_recording_fails_is_recorded_again_as_failed(session):
    session.use(fake_connect())
    session.console.refuse["green"] = RuntimeError("console gone")
    session.run(fake_host(), {"g": {"commands": ["show one"]}})

    # The entry of the output was written before the panel failed; the failure follows it.
    assert (
        session.files()[session.result_file("R9")]
        == (
            entry("show one", "output of show one") + entry("show one", "ERROR: console gone")
        ).encode()
    )
    assert [row[2:4] for row in session.rows()] == [["show one", "ERROR: console gone"]]
    assert session.events == [
        connecting("R9"),
        executing("show one", "R9"),
        called("send_command", "show one"),
        panel_event("green"),
        command_error("show one", "R9", "console gone"),
        panel_event("red"),
        called("disconnect"),
        disconnected("R9"),
    ]


class WatchedCsv:
    """Stands in for the module's `csv`: its DictWriter notes, for every row, whether `lock` is
    held, the file object written to and the writer's keyword arguments."""

    def __init__(self, lock):
        self.lock = lock
        self.rows: list[tuple[bool, object, dict, dict]] = []

    def DictWriter(self, csvfile, **kwargs):  # the name the module looks up
        writer = csv.DictWriter(csvfile, **kwargs)
        rows = self.rows
        lock = self.lock

        class Writer:
            def writerow(self, row):
                rows.append((lock.locked(), csvfile, kwargs, dict(row)))
                return writer.writerow(row)

        return Writer()


def test_each_row_is_appended_under_csv_lock_through_a_file_of_its_own(session, monkeypatch):
    lock = threading.Lock()
    watched = WatchedCsv(lock)
    monkeypatch.setattr(session.main, "csv_lock", lock)
    monkeypatch.setattr(session.main, "csv", watched)
    session.console.watched_lock = lock
    session.use(fake_connect({"show two": RuntimeError("no")}))
    commands = ["show one", "show two"]
    session.run(fake_host(), {"g": {"commands": commands}})

    order = list(dict.fromkeys(commands))
    recorded = {"show one": "output of show one", "show two": "ERROR: no"}
    assert [row for *_, row in watched.rows] == [
        {
            "Hostname": "R9",
            "Device Type": "cisco_ios",
            "Command": c,
            "Output": recorded[c],
            "Timestamp": row["Timestamp"],
        }
        for c, (*_, row) in zip(order, watched.rows, strict=True)
    ]
    # The lock is held around each row, and only there: not while the panels are printed.
    assert [held for held, *_ in watched.rows] == [True, True]
    assert session.console.lock_states == [False, False]
    assert not lock.locked()
    # Each row opens the CSV file for appending, as UTF-8, and closes it again.
    first, second = (csvfile for _, csvfile, _, _ in watched.rows)
    assert first is not second and first.closed and second.closed
    for csvfile in (first, second):
        assert (csvfile.name, csvfile.mode, csvfile.encoding) == (session.csv_name, "a", "utf-8")
    for _, _, kwargs, _ in watched.rows:
        assert kwargs.keys() == {"fieldnames"}
        assert kwargs["fieldnames"] is session.main.csv_headers
    assert [row[2:4] for row in session.rows()] == [[c, recorded[c]] for c in order]


@pytest.mark.parametrize("obstacle", ["directory", "symlink", "dangling-symlink"])
def test_a_csv_file_that_cannot_be_opened_ends_the_device(session, monkeypatch, obstacle):
    # Something else where the CSV file should be: the success row fails, then the failure row,
    # which ends the command loop; the lock is released each time. A symbolic link put in place
    # of the file is not followed, whether its target exists or not.
    csv_path = session.workdir / session.csv_name
    target = session.root / "elsewhere.csv"
    if obstacle == "directory":
        csv_path.mkdir()
        code = errno.EISDIR
    else:
        if obstacle == "symlink":
            target.write_bytes(b"not to be touched\n")
        csv_path.symlink_to(target)
        code = errno.ELOOP
    session.use(fake_connect())
    session.run(fake_host(), {"g": {"commands": ["show one", "show two"]}})

    error = str(OSError(code, os.strerror(code), session.csv_name))
    if obstacle != "directory":
        assert csv_path.is_symlink()
        assert (target.read_bytes() if target.exists() else None) == (
            b"not to be touched\n" if obstacle == "symlink" else None
        )
    first = list(dict.fromkeys(["show one", "show two"]))[0]
    assert (
        session.files()[session.result_file("R9")]
        == (entry(first, f"output of {first}") + entry(first, "ERROR: " + error)).encode()
    )
    assert session.events == [
        connecting("R9"),
        executing(first, "R9"),
        called("send_command", first),
        panel_event("green"),
        command_error(first, "R9", error),
        panel_event("red"),
        device_error("R9", error),
        panel_event("red"),
        called("disconnect"),
    ]
    assert not session.main.csv_lock.locked()


# --- Device failures -------------------------------------------------------------------------

DEVICE_FAILURES = [
    # name, host changes, where it fails, what is raised, the start of its text
    pytest.param(
        "absent",
        {},
        "ConnectHandler",
        NetmikoTimeoutException,
        "TCP connection to device failed.",
        id="nothing-listening",
    ),
    pytest.param(
        "refuser",
        {},
        "ConnectHandler",
        NetmikoAuthenticationException,
        "Authentication to device failed.",
        id="login-refused",
    ),
    pytest.param(
        "imposter",
        {},
        "ConnectHandler",
        NetmikoTimeoutException,
        "\nA paramiko SSHException occurred during connection creation:\n\nHost key for server",
        id="changed-host-key",
    ),
    pytest.param(
        "r2",
        {"secret": WRONG_SECRET},
        "enable",
        ValueError,
        "Failed to enter enable mode.",
        id="enable-refused",
    ),
    pytest.param(
        "drops-enable",
        {},
        "enable",
        ReadTimeout,
        "\n\nPattern not detected:",
        id="connection-dropped-in-enable",
    ),
    pytest.param(
        "hangs-enable",
        {},
        "enable",
        ReadTimeout,
        "\n\nPattern not detected:",
        id="prompt-never-returns-in-enable",
    ),
    pytest.param(
        "r2",
        {"groups": None},
        "gathering",
        TypeError,
        "'NoneType' object is not iterable",
        id="groups-null",
    ),
]


@LAB
@pytest.mark.parametrize("name, changes, where, raised, start", DEVICE_FAILURES)
def test_a_device_failure_is_logged_and_shown_once(
    on_lab, session, name, changes, where, raised, start
):
    host = host_of(on_lab, name, **changes)
    address = host["hostname"]
    session.run(host, {"g": {"commands": ["show version"]}})

    if where == "gathering":
        text = start
        assert session.spy.raised == []
    else:
        [(failed_in, error)] = session.spy.raised
        assert failed_in == where and type(error) is raised
        text = str(error)
        assert text.startswith(start)
    connected = where != "ConnectHandler"
    if name == "imposter":
        assert f"Host key for server '{address}' does not match: got " in text

    steps = {
        "ConnectHandler": [],
        "enable": [called("enable")],
        "gathering": [called("enable"), entered(address)],
    }[where]
    # One ERROR line and one red panel; a session that was open is then closed.
    assert session.events == [
        connecting(address),
        *steps,
        device_error(address, text),
        panel_event("red"),
        *([called("disconnect")] if connected else []),
    ]
    session.assert_panels([device_failure_panel(address, text)])
    assert session.files() == {}
    assert on_lab.wait_idle()
    counters = on_lab.counters()
    assert counters["open_sessions"] == 0
    assert counters["logins"][name] == int(connected)
    assert counters["commands"][name] == []


@LAB
@pytest.mark.parametrize(
    "name, breaks_at",
    [
        pytest.param("dropper", 1, id="connection-dropped"),
        pytest.param("hanger", 2, id="prompt-never-returns"),
    ],
)
def test_a_session_that_breaks_during_a_command(on_lab, session, name, breaks_at):
    """netmiko waits for the prompt until its read timeout and raises ReadTimeout from
    send_command, so the broken command is recorded as failed. After a drop every later
    send_command fails at once ("Socket is closed") and is recorded as failed too. The session
    then ends the normal way: disconnect, "Disconnected from"; no device failure."""
    host = host_of(on_lab, name)
    address = host["hostname"]
    before = datetime.now()
    session.run(host, {"g": {"commands": FAULT_COMMANDS}})
    after = datetime.now()

    order = FAULT_ORDER
    assert [where for where, _ in session.spy.raised] == ["send_command"] * (3 - breaks_at)
    failed = dict(zip(order[breaks_at:], [error for _, error in session.spy.raised], strict=True))
    assert type(failed[order[breaks_at]]) is ReadTimeout
    for cmd in order[breaks_at + 1 :]:
        assert type(failed[cmd]) is OSError and str(failed[cmd]) == "Socket is closed"
    recorded = {c: on_lab.expected_output(name, c) for c in order[:breaks_at]}
    recorded.update((c, "ERROR: " + str(error)) for c, error in failed.items())

    times = assert_row_times(session.rows(), before, after)
    assert session.files() == {
        session.result_file(address): "".join(entry(c, recorded[c]) for c in order).encode(),
        session.csv_name: csv_bytes(
            [address, "cisco_ios", c, recorded[c], t] for c, t in zip(order, times, strict=True)
        ),
    }
    expected = [connecting(address), called("enable"), entered(address)]
    for cmd in order:
        expected += [executing(cmd, address), called("send_command", cmd)]
        if cmd in failed:
            expected += [command_error(cmd, address, str(failed[cmd])), panel_event("red")]
        else:
            expected += [panel_event("green")]
    assert session.events == [*expected, called("disconnect"), disconnected(address)]
    # The device saw the commands up to the one it broke on, and the session is gone.
    assert on_lab.wait_idle()
    counters = on_lab.counters()
    assert counters["commands"][name] == order[: breaks_at + 1]
    assert counters["open_sessions"] == 0


@pytest.mark.parametrize(
    "report, closing, escapes",
    [
        pytest.param(None, None, None, id="closed"),
        pytest.param(None, OSError("already gone"), None, id="closing-error-dropped"),
        pytest.param(None, KeyboardInterrupt(), KeyboardInterrupt, id="interrupt-while-closing"),
        # Standard output closed under the console (netsweep | head): the report fails, and its
        # error leaves the worker, but the session is closed all the same.
        pytest.param(BrokenPipeError(32, "Broken pipe"), None, BrokenPipeError, id="report-fails"),
        pytest.param(
            BrokenPipeError(32, "Broken pipe"),
            OSError("already gone"),
            BrokenPipeError,
            id="report-and-closing-fail",
        ),
    ],
)
def test_a_failed_session_is_closed_after_the_report(session, report, closing, escapes):
    # Outside text in square brackets: the device name and the error show verbatim.
    name, error = "[b]edge[/b]", "enable refused: [/] [red]no"
    host = fake_host(name, secret=SECRET)
    session.use(fake_connect(enable=RuntimeError(error), disconnect=closing))
    if report is not None:
        session.console.refuse["red"] = report
    session.configure({"g": {"commands": ["show one"]}})
    if escapes is None:
        assert session.main.execute_commands(host) is None
    else:
        with pytest.raises(escapes) as info:
            session.main.execute_commands(host)
        assert info.value is (report or closing)
    # The original failure is reported, then the session is closed; an error of the closing
    # adds nothing.
    assert session.events == [
        connecting(name),
        called("enable"),
        device_error(name, error),
        panel_event("red"),
        called("disconnect"),
    ]
    session.assert_panels([device_failure_panel(name, error)])
    assert body_lines(session.panels()[0]) == ["Failed to connect or execute commands: " + error]
    assert session.files() == {}


@pytest.mark.parametrize("key", ["device_type", "hostname", "username"])
def test_a_host_without_a_required_key_raises_key_error_before_connecting(session, key):
    host = fake_host()
    del host[key]
    session.use(fake_connect())
    session.configure({"g": {"commands": ["show one"]}})
    with pytest.raises(KeyError) as info:
        session.main.execute_commands(host)
    assert info.value.args == (key,)
    assert session.events == []
    assert session.spy.calls == []
    assert session.files() == {}


# --- Connection keys: port and connection_options --------------------------------------------

HOME_DIR = "/home/operator-x"
CONNECTION_KEYS = [
    # host keys, the top-level defaults (the module's `connection_options`), extra parameters
    pytest.param({}, {}, [], id="plain"),
    pytest.param({"port": None, "connection_options": None}, {}, [], id="null-keys"),
    pytest.param({"connection_options": {}}, {}, [], id="empty-options"),
    pytest.param({"port": 2222}, {}, [("port", 2222)], id="port"),
    pytest.param(
        {},
        {"conn_timeout": 3, "port": 2200},
        [("conn_timeout", 3), ("port", 2200)],
        id="top-level-only",
    ),
    pytest.param(
        {"connection_options": {"auth_timeout": 7, "conn_timeout": 30}, "port": 2222},
        {"conn_timeout": 3, "port": 2200, "keepalive": 5},
        [("conn_timeout", 30), ("port", 2222), ("keepalive", 5), ("auth_timeout", 7)],
        id="host-wins-key-by-key-in-the-top-level-order",
    ),
    pytest.param(
        {"port": 2222, "connection_options": {"port": 22}},
        {},
        [("port", 2222)],
        id="port-over-options-port",
    ),
    pytest.param(
        {"connection_options": {"system_host_keys": False}},
        {},
        [],
        id="host-keys-turned-off-in-place",
    ),
    pytest.param(
        {"connection_options": {"key_file": "~/.ssh/id_lab", "use_keys": True}},
        {"ssh_config_file": "~/.ssh/config", "session_log": "~/logs/s.log"},
        [
            ("ssh_config_file", f"{HOME_DIR}/.ssh/config"),
            ("session_log", f"{HOME_DIR}/logs/s.log"),
            ("key_file", f"{HOME_DIR}/.ssh/id_lab"),
            ("use_keys", True),
        ],
        id="paths-expanded",
    ),
    pytest.param(
        {"connection_options": {"passphrase": "~pp", "alt_key_file": "rel/known", "keepalive": 0}},
        {},
        [("passphrase", "~pp"), ("alt_key_file", "rel/known"), ("keepalive", 0)],
        id="only-paths-expanded",
    ),
]


@pytest.mark.parametrize("keys, defaults, extras", CONNECTION_KEYS)
def test_connection_keys_extend_the_device_parameters(session, monkeypatch, keys, defaults, extras):
    """The seven parameters of every device, unchanged and in their order, then the merged
    options: the top-level ones in their order, a host's own value in the place of the default,
    the host's new ones after them, its `port` last."""
    monkeypatch.setenv("HOME", HOME_DIR)
    monkeypatch.setattr(session.main, "connection_options", defaults)
    session.use(fake_connect())
    host = fake_host(**keys)
    session.run(host, {"g": {"commands": ["show one"]}})

    expected = device_parameters("R9", "admin", DEFAULT_PASSWORD, "")
    if (keys.get("connection_options") or {}).get("system_host_keys") is False:
        # Only the operator's own explicit option turns the check of host keys off.
        expected[-1] = ("system_host_keys", False)
    assert session.spy.parameters() == expected + extras
    assert session.events[-1] == disconnected("R9")


@pytest.mark.parametrize(
    "keys, error",
    [
        pytest.param({"port": "22"}, "host R9: port must be an integer from 1 to 65535, not str"),
        pytest.param(
            {"connection_options": {"password": "x", "bogus_option": 1}},
            "host R9: connection_options: 'password' is set by netsweep itself and cannot be "
            "given here; host R9: connection_options: 'bogus_option' is not a parameter of "
            "netmiko's cisco_ios connection",
        ),
    ],
)
def test_a_host_the_load_never_checked_raises_before_connecting(session, keys, error):
    """A host record handed to the worker directly (not from the inventory the load checked)
    goes through the same checks; its error reaches the caller like a missing key."""
    session.use(fake_connect())
    session.configure({"g": {"commands": ["show one"]}})
    with pytest.raises(ValueError) as info:
        session.main.execute_commands(fake_host(**keys))
    assert str(info.value) == error
    assert session.events == [] and session.spy.calls == [] and session.files() == {}


# --- Markup, file names and sessions of one device ------------------------------------------


@LAB
def test_markup_in_commands_and_outputs_shows_verbatim(on_lab, session):
    commands = list(MARKUP_OUTPUTS)
    host = host_of(on_lab, "r1")
    address = host["hostname"]
    session.run(host, {"g": {"commands": commands}})

    order = list(dict.fromkeys(commands))
    assert [on_lab.expected_output("r1", c) for c in order] == [MARKUP_OUTPUTS[c] for c in order]
    session.assert_panels([command_panel(address, c, MARKUP_OUTPUTS[c], "green") for c in order])
    for panel, cmd in zip(session.panels(), order, strict=True):
        assert body_lines(panel) == ["Command: " + cmd, "", *MARKUP_OUTPUTS[cmd].split("\n")]
    # The file and the CSV keep the raw text.
    assert (
        session.files()[session.result_file(address)]
        == "".join(entry(c, MARKUP_OUTPUTS[c]) for c in order).encode()
    )
    assert [row[2:4] for row in session.rows()] == [[c, MARKUP_OUTPUTS[c]] for c in order]


@pytest.mark.parametrize(
    "hostname, file_part",
    [
        pytest.param("edge/r1", "edge_r1", id="slash"),
        pytest.param("../../outside", ".._.._outside", id="parent-directories"),
        pytest.param("r1\0tail", "r1_tail", id="nul"),
        pytest.param("[bold]r1[/bold]", "[bold]r1[_bold]", id="markup"),
    ],
)
def test_the_device_file_stays_inside_results(session, hostname, file_part):
    session.use(fake_connect())
    session.run(fake_host(hostname), {"g": {"commands": ["show one"]}})

    [row] = session.rows()
    assert row[:4] == [hostname, "cisco_ios", "show one", "output of show one"]
    assert session.files() == {
        session.result_file(file_part): entry("show one", "output of show one").encode(),
        session.csv_name: csv_bytes([row]),
    }
    assert session.messages()[0] == connecting(hostname)
    session.assert_panels([command_panel(hostname, "show one", "output of show one", "green")])


@LAB
@pytest.mark.parametrize("taken", [0, 2], ids=["free", "two-names-taken"])
def test_each_session_of_one_device_keeps_its_own_file(on_lab, session, taken):
    host = host_of(on_lab, "r2")
    address = host["hostname"]
    # Files that an earlier run or another process wrote under the same names.
    earlier = {
        session.result_file(address, n): f"earlier {n}\n".encode() for n in range(1, 1 + taken)
    }
    for name, data in earlier.items():
        (session.workdir / name).write_bytes(data)
    for _ in range(2):
        session.run(host, {"g": {"commands": ["show privilege"]}})

    files = session.files()
    del files[session.csv_name]
    complete = entry("show privilege", "Current privilege level is 15").encode()
    assert files == {
        **earlier,
        session.result_file(address, taken + 1): complete,
        session.result_file(address, taken + 2): complete,
    }


# --- Many workers at once --------------------------------------------------------------------

FLEET_COMMANDS = [f"show item {i:02d}" for i in range(1, 21)]


def fleet_output(name: str, cmd: str) -> str:
    return "\n".join(f'{name} {cmd} line {j}: "quoted", comma; ✓' for j in range(1, 41))


# On addresses of their own (127.0.1.x), so that they never meet another lab of this process.
FLEET = [
    lab_device(
        f"sw-{n:02d}",
        address=f"127.0.1.{n}",
        latency=0,
        outputs={c: fleet_output(f"sw-{n:02d}", c) for c in FLEET_COMMANDS},
    )
    for n in range(1, 31)
]


@LAB
@pytest.mark.slow
def test_thirty_devices_on_ten_threads_keep_every_record_whole(
    session, tmp_path_factory, monkeypatch
):
    session.configure({"g": {"commands": FLEET_COMMANDS}})
    with running_lab(FLEET, shared_host_key=True) as lab:
        monkeypatch.setenv("HOME", str(lab_home(lab, tmp_path_factory.mktemp("home"))))
        hosts = [host_of(lab, device.name) for device in FLEET]
        with ThreadPoolExecutor(10) as pool:
            futures = [pool.submit(session.main.execute_commands, host) for host in hosts]
            assert [future.result(timeout=120) for future in futures] == [None] * len(hosts)
        assert lab.wait_idle()
        counters = lab.counters()
    assert 1 < counters["max_open_sessions"] <= 10

    order = list(dict.fromkeys(FLEET_COMMANDS))
    names = {host["hostname"]: device.name for host, device in zip(hosts, FLEET, strict=True)}
    rows = session.rows()
    assert len(rows) == 600
    # Every row is whole: its own device's output for its command, each (device, command) once,
    # and the file is exactly these rows, one after the other.
    for row in rows:
        assert len(row) == 5
        assert row[:4] == [row[0], "cisco_ios", row[2], fleet_output(names[row[0]], row[2])]
        datetime.strptime(row[4], ROW_TIME)
    assert Counter((row[0], row[2]) for row in rows) == Counter(
        (address, cmd) for address in names for cmd in FLEET_COMMANDS
    )
    files = session.files()
    assert files.pop(session.csv_name) == csv_bytes(rows)
    assert files == {
        session.result_file(address): "".join(
            entry(c, fleet_output(name, c)) for c in order
        ).encode(FILE_ENCODING)
        for address, name in names.items()
    }
    messages = session.messages()
    for address in names:
        mine = [connecting(address), entered(address)]
        mine += [executing(c, address) for c in order] + [disconnected(address)]
        assert [m for m in messages if m in mine] == mine
    assert len(messages) == len(names) * (len(order) + 3)
    assert Counter(e for e in session.events if e[0] == "panel") == {panel_event("green"): 600}


# --- Secrets ---------------------------------------------------------------------------------


@LAB
def test_no_password_or_secret_reaches_the_log_the_console_or_the_results(on_lab, home, scenario):
    """A whole process: its log file, standard output and error, the CSV file and every
    per-device file, after successes, a failing command and device failures."""
    import yaml

    hosts = [
        host_of(on_lab, "r1"),
        host_of(on_lab, "r2", password=MISSING),
        host_of(on_lab, "r2", password=MISSING, secret=WRONG_SECRET),
        host_of(on_lab, "refuser", password=PASSWORD),
        host_of(on_lab, "imposter"),
    ]
    inventory = {
        "credentials": {"default_password": DEFAULT_PASSWORD},
        "groups": {"g": {"commands": ["show running-config", "show version", 42]}},
        "hosts": hosts,
    }
    workdir = scenario.workdir(yaml.safe_dump(inventory))
    outcome = scenario.run_in(
        workdir,
        """
        import main
        for host in main.hosts_config:
            main.execute_commands(host)
        """,
        env={"HOME": str(home)},
    )
    assert outcome.returncode == 0, outcome.stderr
    messages = outcome.log_messages()
    r1, r2 = hosts[0]["hostname"], hosts[1]["hostname"]
    assert messages.count(("INFO", f"Disconnected from {r1}")) == 1
    assert messages.count(("INFO", f"Disconnected from {r2}")) == 1
    assert sum(m[1].startswith("Failed to connect or execute commands on ") for m in messages) == 3
    assert "Error executing '42' on" in outcome.stderr
    files = outcome.files()
    assert b"enable secret 9 $9$" in files[f"results/{r1}_{files_timestamp(files)}.txt"]
    for text in [outcome.stdout, outcome.stderr, *files.values()]:
        for secret in SECRETS:
            assert (secret.encode() if isinstance(text, bytes) else secret) not in text


def files_timestamp(files: dict[str, bytes]) -> str:
    [name] = [n for n in files if n.startswith("command_results_")]
    return name.removeprefix("command_results_").removesuffix(".csv")
