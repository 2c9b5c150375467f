"""Command panels, device failure panels and failed-task panels, for outputs of any size.

A panel's body is handed to `Panel.fit` as a renderable that yields its text already split at
every line break, so that rich never splits one huge segment (which costs the square of its
size). What the operator sees must not change: every case below renders a panel both through
the module (a fake connection in place of `main.ConnectHandler`, a recording console in place of
`main.console`) and as `Panel.fit` of the panel's markup string, printed on a console configured
the same way, and the two renderings must be the same, byte for byte, styles included.
"""

from __future__ import annotations

import csv
import io
import re
from pathlib import Path

import pytest
from rich.console import Console
from rich.markup import escape
from rich.panel import Panel
from runkit import visible

# --- Consoles ------------------------------------------------------------------------------------

# Everything that could come from the environment is fixed, so that the terminal consoles put
# their styles into the bytes and the plain ones put none.
CONSOLES = {
    "terminal-80": {"width": 80, "force_terminal": True, "color_system": "truecolor"},
    "terminal-200": {"width": 200, "force_terminal": True, "color_system": "truecolor"},
    "plain-80": {"width": 80, "force_terminal": False, "color_system": None},
    "plain-200": {"width": 200, "force_terminal": False, "color_system": None},
}


class RecordingConsole(Console):
    """A rich console of one of the `CONSOLES` kinds that keeps what each `print` showed and
    answers `input` from a script."""

    def __init__(self, kind: str, answers=()):
        super().__init__(
            file=io.StringIO(),
            record=True,
            height=40,
            no_color=False,
            legacy_windows=False,
            force_jupyter=False,
            force_interactive=False,
            **CONSOLES[kind],
        )
        self.answers = list(answers)
        self.calls: list[tuple[tuple, str]] = []

    def input(self, *args, **kwargs):
        if not self.answers:
            raise AssertionError("prompted more often than the script answers")
        return self.answers.pop(0)

    def print(self, *objects, **kwargs):
        start = len(self.file.getvalue())
        super().print(*objects, **kwargs)
        self.calls.append((objects, self.file.getvalue()[start:]))

    @property
    def shown(self) -> str:
        return self.file.getvalue()

    def panels(self, border_style: str) -> list[tuple[Panel, str]]:
        """Each panel printed with `border_style`, with what its print showed."""
        return [
            (objects[0], shown)
            for objects, shown in self.calls
            if len(objects) == 1
            and isinstance(objects[0], Panel)
            and objects[0].border_style == border_style
        ]


@pytest.fixture(params=list(CONSOLES))
def kind(request) -> str:
    return request.param


def panel_of(kind: str, markup: str, title: str, border_style: str) -> str:
    """`Panel.fit` of one markup string, as a console of `kind` shows it."""
    console = RecordingConsole(kind)
    console.print(Panel.fit(markup, title=title, border_style=border_style))
    return console.shown


def shown(value) -> str:
    """Outside text in a panel's markup: control characters as escapes, markup escaped."""
    return escape(visible(str(value)))


def command_panel(kind: str, host: str, cmd, text, colour: str) -> str:
    """The panel of one recorded command: the command in yellow, an empty line, the text; the
    device name as title. All three are shown verbatim, whatever brackets they hold."""
    markup = "Command: [yellow]" + shown(cmd) + "[/yellow]\n\n" + shown(text)
    title = "[" + colour + "]" + shown(host) + "[/" + colour + "]"
    return panel_of(kind, markup, title, colour)


def device_failure_panel(kind: str, host: str, error: str) -> str:
    markup = shown("Failed to connect or execute commands: " + error)
    return panel_of(kind, markup, "[red]" + shown(host) + "[/red]", "red")


def failed_task_panel(kind: str, host: str, exc: BaseException) -> str:
    markup = shown("Task failed: " + type(exc).__name__ + ": " + str(exc))
    return panel_of(kind, markup, "[red]" + shown(host) + "[/red]", "red")


# --- A device that answers from a script ---------------------------------------------------------


def connection_answering(reply):
    """A stand-in for `ConnectHandler`: its connections answer every command with `reply`, or
    raise it when it is an exception."""

    class FakeConnection:
        def __init__(self, **device):
            self.device = device

        def enable(self):
            pass

        def send_command(self, cmd):
            if isinstance(reply, BaseException):
                raise reply
            return reply

        def disconnect(self):
            pass

    return FakeConnection


def refusing_connection(error: BaseException):
    def connect(**device):
        raise error

    return connect


def host_record(name: str) -> dict:
    return {"hostname": name, "device_type": "cisco_ios", "username": "admin", "groups": ["one"]}


@pytest.fixture
def run_device(main_module, main_workdir, monkeypatch):
    """Runs `execute_commands` for one host whose only group holds the one command `cmd`, with
    `connect` in place of `ConnectHandler`, printing on a fresh console of `kind`."""
    monkeypatch.chdir(main_workdir)

    def run(kind: str, connect, *, host: str = "R1", cmd="show version") -> RecordingConsole:
        console = RecordingConsole(kind)
        monkeypatch.setattr(main_module, "console", console)
        monkeypatch.setattr(main_module, "ConnectHandler", connect)
        monkeypatch.setattr(main_module, "groups_config", {"one": {"commands": [cmd]}})
        assert main_module.execute_commands(host_record(host)) is None
        return console

    return run


# --- The outputs ---------------------------------------------------------------------------------


def lines_of(count: int, width: int) -> str:
    return "\n".join(f"{i:06d} " + "abcdefghij" * ((width - 7) // 10) for i in range(count))


LONG_ERROR = "\n".join(
    f'  File "lib/session.py", line {i}, in read[{i}]\t{"→" * (i % 5)} 超时 ' + "x" * (i * 4)
    for i in range(60)
)

OUTPUTS = [
    pytest.param("", id="empty"),
    pytest.param(
        "netsweep-lab IOS-style Software (NETSWEEP-LAB), Version 15.2(4)M7", id="one-line"
    ),
    pytest.param(lines_of(60, 50), id="many-lines"),
    pytest.param(lines_of(2000, 100), id="two-hundred-kilobytes"),
    pytest.param("line one\nline two\n", id="trailing-newline"),
    pytest.param("\n\n\n", id="only-line-breaks"),
    pytest.param("\nblank lines around\n\n", id="blank-lines-around"),
    pytest.param("   leading and trailing blanks   \n    ", id="blanks"),
    pytest.param("x" * 250, id="word-wider-than-console"),
    pytest.param(" ".join(["interface"] * 40), id="line-wider-than-console"),
    pytest.param(
        "\n".join("w" * n for n in (75, 76, 77, 78, 195, 196, 197, 198)), id="lines-near-the-width"
    ),
    pytest.param("Interface\tStatus\tProtocol\nGi0/1\tup\tup\n\tindented\n\t", id="tabs"),
    pytest.param(
        "路由器 接口 状态\n" + "配置" * 60 + "\nｗｉｄｅ and narrow 混合", id="wide-characters"
    ),
    pytest.param("[OK]\nBuilding configuration...\n[bold]x[/bold] [/] [red on blue]", id="tags"),
    pytest.param(
        "Copying configuration: [\\]\n\\[escaped]\n\\\\[bold]two[/bold]", id="backslashes"
    ),
    pytest.param("ends with a backslash\\", id="trailing-backslash"),
    pytest.param("ends with two backslashes\\\\", id="trailing-backslashes"),
    pytest.param("[link=http://example.com]here[/link] [@click=quit]go[/]", id="link-tags"),
    pytest.param("progress 10%\rprogress 100%\nnext\r\n", id="carriage-return"),
    pytest.param("line one\r\nline two\r\n", id="crlf"),
    pytest.param(
        "uplink 10.0.0.1/24 via 2001:db8::1, mac 00:1b:44:11:3a:b7, 42 packets, 3.5 ms, True\n"
        "<interface name='Gi0/1'\n state=\"up\">\n\"quoted\nacross lines\" 'and\nthese'\n"
        "https://example.com/path?q=1 {'key': [1, 2.5, None]}",
        id="highlighter-patterns",
    ),
    pytest.param(":smile: :thumbs_up: :not_an_emoji: :red_heart-emoji:", id="emoji-codes"),
    pytest.param(
        "\x1b[31mred\x1b[0m normal\x07 bell\x08 back\x0bvtab\x0cform\x00nul\x1b]0;title\x07",
        id="control-characters",
    ),
    pytest.param("\x9b2J\x9d0;c1 only\x9c\x85 \x1bc", id="c1-controls"),
    pytest.param("配置 \x1b]0;标题\x07 \x9b6n\x7f", id="controls-in-two-byte-text"),
    pytest.param("😀 \x1b[2J\x00 \x90q\x9c", id="controls-in-four-byte-text"),
    pytest.param(LONG_ERROR, id="long-multi-line"),
]

COMMANDS = [
    pytest.param("show version", "R1", id="plain"),
    pytest.param("show [bold]run[/bold]", "R1", id="tags-in-command"),
    pytest.param("show log | include \\[", "R1", id="escaped-bracket-in-command"),
    pytest.param("show ip route\\", "R1", id="trailing-backslash-in-command"),
    pytest.param("[red]", "[core] r1", id="brackets-in-host"),
    pytest.param("show :smile: 配置\ttab", "路由器\\", id="wide-and-backslash-host"),
    pytest.param("show " + "x" * 250, "R1", id="command-wider-than-console"),
    pytest.param(42, 7, id="not-strings"),
]


# --- The consoles are what they claim to be ------------------------------------------------------


def test_consoles_show_styles_only_on_a_terminal_and_fill_their_width(kind):
    shown = panel_of(kind, "x" * 500, "[green]R1[/green]", "green")
    assert ("\x1b[32m" in shown) == kind.startswith("terminal")
    assert ("\x1b" in shown) == kind.startswith("terminal")
    plain = re.sub(r"\x1b\[[0-9;]*m", "", shown)
    width = CONSOLES[kind]["width"]
    assert {len(line) for line in plain.splitlines()} == {width}


# --- Command panels ------------------------------------------------------------------------------


@pytest.mark.parametrize("output", OUTPUTS)
def test_command_panel_is_the_markup_string_panel(run_device, kind, output):
    console = run_device(kind, connection_answering(output))
    assert console.shown == command_panel(kind, "R1", "show version", output, "green")


@pytest.mark.parametrize(("cmd", "host"), COMMANDS)
def test_command_and_device_name_are_shown_as_in_the_markup_string_panel(
    run_device, kind, cmd, host
):
    output = "Building configuration...\n[OK]"
    console = run_device(kind, connection_answering(output), host=host, cmd=cmd)
    assert console.shown == command_panel(kind, host, cmd, output, "green")


@pytest.mark.parametrize("error", [pytest.param("", id="empty"), *OUTPUTS[1:]])
def test_failed_command_panel_is_the_markup_string_panel(run_device, kind, error):
    console = run_device(kind, connection_answering(RuntimeError(error)), cmd="show [x]")
    assert console.shown == command_panel(kind, "R1", "show [x]", "ERROR: " + error, "red")


def test_output_that_is_no_string_is_shown_by_its_string_conversion(run_device, kind):
    output = ["[OK]", 1]
    console = run_device(kind, connection_answering(output))
    assert console.shown == command_panel(kind, "R1", "show version", str(output), "green")


# --- Device failure panels -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "error",
    [
        pytest.param("TCP connection to device failed.", id="one-line"),
        pytest.param(LONG_ERROR, id="long-multi-line"),
        pytest.param(lines_of(2000, 100), id="two-hundred-kilobytes"),
        pytest.param("Authentication to device failed.\n[bold]x[/bold] [\\] \\", id="markup"),
        pytest.param("progress\r\x1b[31m:smile:\tend\n", id="control-and-emoji"),
    ],
)
def test_device_failure_panel_is_the_markup_string_panel(run_device, kind, error):
    console = run_device(kind, refusing_connection(ConnectionError(error)), host="[edge] r2")
    assert console.shown == device_failure_panel(kind, "[edge] r2", error)


# --- Failed-task panels --------------------------------------------------------------------------


class RaisingRecord(dict):
    """A host record whose `username` cannot be read: reading it raises `error`."""

    def __init__(self, error: BaseException, **fields):
        super().__init__(fields)
        self.error = error

    def __getitem__(self, key):
        if key == "username":
            raise self.error
        return super().__getitem__(key)


@pytest.fixture
def run_main(main_module, main_workdir, monkeypatch):
    """Runs `main` over the one host `record`, the operator choosing all devices, printing on a
    fresh console of `kind`."""
    monkeypatch.chdir(main_workdir)

    def run(kind: str, record) -> RecordingConsole:
        console = RecordingConsole(kind, answers=["0"])
        monkeypatch.setattr(main_module, "console", console)
        monkeypatch.setattr(main_module, "hosts_config", [record])
        assert main_module.main() is None
        return console

    return run


@pytest.mark.parametrize(
    ("record", "exc"),
    [
        pytest.param(
            {"hostname": "R9", "device_type": "cisco_ios"}, KeyError("username"), id="no-username"
        ),
        pytest.param(
            RaisingRecord(RuntimeError(LONG_ERROR), hostname="R9", device_type="cisco_ios"),
            RuntimeError(LONG_ERROR),
            id="long-multi-line",
        ),
        pytest.param(
            RaisingRecord(
                ValueError("[bold]x[/bold]\n\\[\t配置 :smile:\\"), hostname="[R9]", device_type="x"
            ),
            ValueError("[bold]x[/bold]\n\\[\t配置 :smile:\\"),
            id="markup",
        ),
    ],
)
def test_failed_task_panel_is_the_markup_string_panel(run_main, kind, record, exc):
    console = run_main(kind, record)
    shown = [shown for _panel, shown in console.panels("red")]
    assert shown == [failed_task_panel(kind, record["hostname"], exc)]


# --- The panel body ------------------------------------------------------------------------------


MANY_LINES = lines_of(500, 100) + "\n[OK]\n"

# How each kind of panel is brought about with the text MANY_LINES: (the border style, a call
# of `run_device` or `run_main`, the markup string that the panel's body stands for).
PANELS_OF_MANY_LINES = {
    "command": (
        "green",
        lambda run_device, run_main: run_device("plain-200", connection_answering(MANY_LINES)),
        "Command: [yellow]show version[/yellow]\n\n" + escape(MANY_LINES),
    ),
    "failed-command": (
        "red",
        lambda run_device, run_main: run_device(
            "plain-200", connection_answering(RuntimeError(MANY_LINES))
        ),
        "Command: [yellow]show version[/yellow]\n\n" + escape("ERROR: " + MANY_LINES),
    ),
    "device-failure": (
        "red",
        lambda run_device, run_main: run_device(
            "plain-200", refusing_connection(ConnectionError(MANY_LINES))
        ),
        escape("Failed to connect or execute commands: " + MANY_LINES),
    ),
    "failed-task": (
        "red",
        lambda run_device, run_main: run_main(
            "plain-200", RaisingRecord(RuntimeError(MANY_LINES), hostname="R9", device_type="x")
        ),
        escape("Task failed: RuntimeError: " + MANY_LINES),
    ),
}


@pytest.mark.parametrize("panel_kind", list(PANELS_OF_MANY_LINES))
def test_panel_body_yields_every_line_as_its_own_segments(run_device, run_main, panel_kind):
    border_style, bring_about, markup = PANELS_OF_MANY_LINES[panel_kind]
    console = bring_about(run_device, run_main)
    ((panel, _shown),) = console.panels(border_style)
    segments = list(console.render(panel.renderable, console.options))
    multi_line = [s.text for s in segments if "\n" in s.text and s.text != "\n" and not s.control]
    assert multi_line == []
    as_string = console.render(markup, console.options)
    assert "".join(s.text for s in segments) == "".join(s.text for s in as_string)


# --- The file entry and the CSV row keep the text as it came ------------------------------------


@pytest.fixture
def csv_fields_of_any_size():
    """Lets the csv reader take fields beyond its default limit of 128 KiB."""
    previous = csv.field_size_limit(1 << 30)
    yield
    csv.field_size_limit(previous)


@pytest.mark.usefixtures("csv_fields_of_any_size")
@pytest.mark.parametrize(
    "output",
    [
        pytest.param("", id="empty"),
        pytest.param(lines_of(3000, 100) + "\n", id="three-hundred-kilobytes"),
        pytest.param("[bold]x[/bold] \\[ [\\]\n:smile:\\", id="markup"),
        pytest.param("progress 10%\rprogress 100%\r\n\x1b[31m\t配置", id="control-characters"),
    ],
)
def test_file_entry_and_csv_row_hold_the_output_unchanged(
    main_module, run_device, main_workdir, output
):
    results = main_workdir / "results"
    before = set(results.iterdir())
    run_device("plain-80", connection_answering(output), host="[entry] r5", cmd="show [tech]")
    (written,) = set(results.iterdir()) - before
    with open(written, newline="") as entry:
        assert entry.read() == "Command: show [tech]\nOutput:\n" + output + "\n" + "-" * 80 + "\n"
    with open(Path(main_workdir, main_module.CSV_FILE), newline="", encoding="utf-8") as table:
        last = list(csv.DictReader(table))[-1]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", last.pop("Timestamp"))
    assert last == {
        "Hostname": "[entry] r5",
        "Device Type": "cisco_ios",
        "Command": "show [tech]",
        "Output": output,
    }
