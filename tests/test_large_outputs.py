"""Command panels, device failure panels and failed-task panels, for outputs of any size.

A panel's body is handed to `Panel.fit` as a renderable that yields its text already split at
every line break, so that rich never splits one huge segment (which costs the square of its
size). What the operator sees must not change: every case below renders a panel both through
the module (a fake connection in place of `main.ConnectHandler`, a recording console in place of
`main.console`) and as `Panel.fit` of the panel's markup string, printed on a console configured
the same way, and the two renderings must be the same, byte for byte, styles included.
"""

from __future__ import annotations

import copy
import csv
import gc
import io
import os
import re
import threading
import unicodedata
import weakref
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pyte
import pytest
from rich import box
from rich.console import Console
from rich.markup import escape
from rich.panel import Panel
from rich.progress import Progress, SpinnerColumn, TextColumn
from runkit import visible_markup

# --- Consoles ------------------------------------------------------------------------------------

# Everything that could come from the environment is fixed, so that the terminal consoles put
# their styles into the bytes and the plain ones put none.
CONSOLES = {
    "terminal-80": {"width": 80, "force_terminal": True, "color_system": "truecolor"},
    "terminal-200": {"width": 200, "force_terminal": True, "color_system": "truecolor"},
    "plain-80": {"width": 80, "force_terminal": False, "color_system": None},
    "plain-200": {"width": 200, "force_terminal": False, "color_system": None},
}


def console_settings(kind: str, record: bool = True) -> dict:
    """The settings of a console of `kind`, all but its file."""
    return {
        "record": record,
        "height": 40,
        "no_color": False,
        "legacy_windows": False,
        "force_jupyter": False,
        "force_interactive": False,
        **CONSOLES[kind],
    }


class RecordingConsole(Console):
    """A rich console of one of the `CONSOLES` kinds that keeps what each `print` showed and
    answers `input` from a script."""

    def __init__(self, kind: str, answers=(), record: bool = True):
        super().__init__(file=io.StringIO(), **console_settings(kind, record))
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
    """Outside text in a panel's markup: control characters as escapes, drawn in reverse
    video, markup escaped."""
    return visible_markup(str(value))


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

    def run(
        kind: str, connect, *, host: str = "R1", cmd="show version", record: bool = True
    ) -> RecordingConsole:
        console = RecordingConsole(kind, record=record)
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
    pytest.param(
        "progress 10%\rprogress 100%\r\r\nlast\r", id="carriage-returns-before-and-at-the-end"
    ),
    pytest.param(
        " ".join(
            f"a{chr(c)}b"
            for c in range(0x110000)
            if unicodedata.category(chr(c)) in ("Cf", "Zl", "Zp")
        ),
        id="format-characters-among-others",
    ),
    pytest.param(
        "core\u200b-r1 127.0.0.99\u202egnp.exe 👩\u200d💻 ग\u200cक", id="bidi-and-joiners"
    ),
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


# --- The panels draw themselves as rich's Panel draws them --------------------------------------

# The module's panels draw themselves in one pass; on any console, and whatever was changed on
# them after Panel.fit, they must show exactly what rich's own Panel shows for the same object.
DRAWING_CONSOLES = {
    **CONSOLES,
    "terminal-24": {"width": 24, "force_terminal": True, "color_system": "truecolor"},
    "standard-colours-40": {"width": 40, "force_terminal": True, "color_system": "standard"},
    "plain-7": {"width": 7, "force_terminal": False, "color_system": None},
    "ascii-only-60": {"width": 60, "force_terminal": True, "color_system": "256", "safe_box": True},
}

DRAWN_OUTPUTS = {
    "empty": "",
    "many-lines": lines_of(60, 50),
    "lines-near-the-width": "\n".join("w" * n for n in (19, 20, 21, 75, 76, 77, 78, 196, 197)),
    "words-wider-than-the-console": "int " + "x" * 250 + " up\n" + " ".join(["Gi0/1"] * 60),
    "tabs": "Interface\tStatus\nGi0/1\tup\n\t",
    "wide-characters": "路由器 接口 状态\n" + "配置" * 60 + "\n😀 👩\u200d💻",
    "tags-and-controls": "[OK] [bold]x[/bold]\n\x1b[31mred\x1b[0m\x07\ncore\u200b-r1\\",
    "line-breaks": "a\r\nb\rc\x0bd\x0ce\x85f\u2028g\n\n",
}

CHANGES_AFTER_FIT = [
    pytest.param({}, id="as-made"),
    pytest.param({"expand": True}, id="expand"),
    pytest.param({"width": 30}, id="width"),
    pytest.param({"height": 5}, id="height"),
    pytest.param({"padding": (1, 2)}, id="padding"),
    pytest.param({"title_align": "left"}, id="title-align"),
    pytest.param({"subtitle": "[blue]end[/blue]"}, id="subtitle"),
    pytest.param({"style": "on blue"}, id="style"),
    pytest.param({"border_style": "bold magenta"}, id="border-style"),
    pytest.param({"highlight": True, "title": "10.0.0.1 True"}, id="highlight"),
    pytest.param({"box": box.ASCII, "safe_box": False}, id="box"),
    pytest.param({"title": None}, id="no-title"),
    pytest.param({"title": "[green]" + "long-device-name " * 8 + "[/green]"}, id="long-title"),
]


def as_rich_draws_it(panel: Panel) -> Panel:
    """A copy of `panel` as rich's own Panel, which draws it the layered way."""
    assert type(panel) is not Panel and isinstance(panel, Panel)
    plain = copy.copy(panel)
    plain.__class__ = Panel
    return plain


def printed(kind: str, renderable) -> str:
    console = Console(
        file=io.StringIO(), height=40, legacy_windows=False, **DRAWING_CONSOLES[kind]
    )
    console.print(renderable)
    return console.file.getvalue()


@pytest.fixture(scope="module")
def module_panels(main_module, main_workdir):
    """The panel the module prints for each of DRAWN_OUTPUTS, by name."""
    previous = (main_module.console, main_module.ConnectHandler, main_module.groups_config)
    cwd = Path.cwd()
    os.chdir(main_workdir)
    panels = {}
    try:
        for name, output in DRAWN_OUTPUTS.items():
            console = RecordingConsole("plain-80", record=False)
            main_module.console = console
            main_module.ConnectHandler = connection_answering(output)
            main_module.groups_config = {"one": {"commands": ["show version"]}}
            main_module.execute_commands(host_record("R1"))
            ((panel, _shown),) = console.panels("green")
            panels[name] = panel
    finally:
        main_module.console, main_module.ConnectHandler, main_module.groups_config = previous
        os.chdir(cwd)
    return panels


@pytest.mark.parametrize("changes", CHANGES_AFTER_FIT)
@pytest.mark.parametrize("console_kind", list(DRAWING_CONSOLES))
def test_a_panel_shows_what_rich_s_own_panel_shows(module_panels, console_kind, changes):
    for name in DRAWN_OUTPUTS:
        panel = copy.copy(module_panels[name])
        for attribute, value in changes.items():
            setattr(panel, attribute, value)
        assert printed(console_kind, panel) == printed(console_kind, as_rich_draws_it(panel)), name


def test_a_command_panel_draws_itself_in_one_pass(module_panels):
    """The drawing gives the segments at once, not rich's layered generators, for a panel as
    the module made it, wrapped lines and all."""
    console = Console(file=io.StringIO(), width=80, force_terminal=True, color_system="truecolor")
    for name in ("many-lines", "words-wider-than-the-console", "wide-characters"):
        drawn = module_panels[name].__rich_console__(console, console.options)
        assert isinstance(drawn, list), name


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


# --- Huge outputs --------------------------------------------------------------------------------

# Above 128 Ki characters the module prints a command panel in pieces of about 64 Ki characters,
# each cut after a line break, and writes the file entry and the CSV row a slice at a time. The
# cases put what could break at a seam (markup, escapes, backslashes, wide characters, lines
# wider than the console or longer than a piece) all through the text.

# A block of lines with everything that could go wrong where the text is cut.
BLOCK = (
    "\n".join(
        [
            "interface GigabitEthernet0/1 [up] \\[admin] [bold]not bold[/bold] :smile: 配置",
            'Interface\tStatus\tProtocol\t\tdescription, "quoted"',
            "a tag-like text that opens [here",
            "and closes here] on the next line",
            "copy running-config flash:backup\\",
            "two backslashes\\\\",
            "progress 10%\rprogress 100%",
            "crlf line\r",
            "\x1b[31mred\x1b[0m bell\x07 nul\x00 end",
            "",
            "   indented and trailing blanks   ",
            "ｗｉｄｅ characters 路由器 接口 状态 " * 3,
            "x" * 250,
            " ".join(["interface"] * 30),
            "uplink 10.0.0.1/24 via 2001:db8::1, 42 packets, 3.5 ms, True <tag a='1'>",
        ]
        * 8
    )
    + "\n"
)

HUGE_OUTPUTS = [
    pytest.param(BLOCK * 60, id="mixed-lines"),
    pytest.param(lines_of(3000, 60) + "\n" + "w" * 150 + "\nlast", id="widest-line-last"),
    pytest.param(("x" * 50 + "\\\n") * 3000, id="every-line-ends-with-a-backslash"),
    pytest.param(lines_of(1600, 100) + "\\", id="ends-with-a-backslash"),
    pytest.param(lines_of(1600, 100) + "\n\n\n", id="ends-with-line-breaks"),
    pytest.param("\n" * 140_000, id="only-line-breaks"),
    pytest.param(
        "y" * 70_000 + "\n" + lines_of(1000, 100) + "\n" + "z " * 40_000,
        id="lines-longer-than-a-piece",
    ),
    pytest.param(("[a\nb] \\[c\n" + "d]\n") * 12_000, id="brackets-across-lines"),
]


@pytest.mark.parametrize("output", HUGE_OUTPUTS)
def test_huge_command_panel_is_the_markup_string_panel(run_device, kind, output):
    console = run_device(kind, connection_answering(output), record=False)
    assert console.shown == command_panel(kind, "R1", "show version", output, "green")


def test_huge_failed_command_panel_is_the_markup_string_panel(run_device, kind):
    error = BLOCK * 30
    console = run_device(kind, connection_answering(RuntimeError(error)), record=False)
    assert console.shown == command_panel(kind, "R1", "show version", "ERROR: " + error, "red")


def repeated_panel(kind: str, cmd: str, host: str, block: str, count: int) -> str:
    """The command panel of the output `block * count`, made from the panels of one and two
    blocks (a markup string each): every line of a panel's body is rendered on its own, so the
    rows of one block repeat, as long as the widest line is in every block."""
    one = command_panel(kind, host, cmd, block, "green").splitlines(keepends=True)
    two = command_panel(kind, host, cmd, block * 2, "green").splitlines(keepends=True)
    rows = len(two) - len(one)
    head, middle, tail = one[:3], one[3 : 3 + rows], one[3 + rows :]
    assert two == head + middle * 2 + tail
    return "".join(head + middle * count + tail)


def csv_row_bytes(main_module, row: dict) -> bytes:
    """The row as csv.DictWriter writes it for one writerow call, encoded as the CSV file is."""
    buffer = io.StringIO(newline="")
    csv.DictWriter(buffer, fieldnames=main_module.csv_headers).writerow(row)
    return buffer.getvalue().encode("utf-8")


@pytest.mark.parametrize(
    "output",
    [
        pytest.param(BLOCK * 40, id="quoted"),
        pytest.param('"' + 'say "hi", ok\r\n' * 20_000 + '"', id="quotes-at-both-ends"),
        pytest.param("abc def;ghi\t" * 20_000, id="unquoted"),
        pytest.param(" " + "x" * 200_000 + " ", id="blanks-at-both-ends"),
    ],
)
def test_huge_file_entry_and_csv_row_are_those_of_one_write(
    main_module, run_device, main_workdir, output
):
    assert_recorded_whole(main_module, run_device, main_workdir, "plain-80", output)


def assert_recorded_whole(main_module, run_device, main_workdir, kind: str, output: str):
    """Records `output` on a console of `kind`: the file entry and the CSV row must be those of
    one write and one `writerow`, byte for byte. Returns the console."""
    results = main_workdir / "results"
    csv_path = Path(main_workdir, main_module.CSV_FILE)
    before = set(results.iterdir())
    csv_before = csv_path.read_bytes()
    console = run_device(
        kind, connection_answering(output), host="[h,1]", cmd='sh "x"', record=False
    )
    (written,) = set(results.iterdir()) - before
    entry = "Command: " + 'sh "x"' + "\nOutput:\n" + output + "\n" + "-" * 80 + "\n"
    assert written.read_bytes() == entry.encode()
    appended = csv_path.read_bytes()[len(csv_before) :]
    time = re.fullmatch(rb".*,(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\r\n", appended, re.DOTALL)
    assert time is not None
    row = {
        "Hostname": "[h,1]",
        "Device Type": "cisco_ios",
        "Command": 'sh "x"',
        "Output": output,
        "Timestamp": time[1].decode(),
    }
    assert appended == csv_row_bytes(main_module, row)
    return console


# The CSV row of a huge output is written a slice of 64 Ki characters at a time; whether the
# field is quoted depends on every slice. Each case has one character that needs quoting, in one
# slice only.
QUOTING_TEXT_LENGTH = 300_000


@pytest.mark.usefixtures("csv_fields_of_any_size")
@pytest.mark.parametrize(
    "at",
    [
        pytest.param(5, id="first-slice"),
        pytest.param(150_000, id="middle-slice"),
        pytest.param(QUOTING_TEXT_LENGTH - 5, id="last-slice"),
    ],
)
@pytest.mark.parametrize("char", [",", '"', "\n", "\r"])
def test_a_huge_field_is_quoted_whichever_slice_needs_it(
    main_module, run_device, main_workdir, at, char
):
    output = "x" * at + char + "x" * (QUOTING_TEXT_LENGTH - at - 1)
    assert_recorded_whole(main_module, run_device, main_workdir, "plain-80", output)
    with open(Path(main_workdir, main_module.CSV_FILE), newline="", encoding="utf-8") as table:
        last = list(csv.reader(table))[-1]
    assert last[3] == output


def test_past_ten_megabytes_panel_file_entry_and_csv_row_are_as_for_any_size(
    main_module, run_device, main_workdir, kind
):
    count = 10_500_000 // len(BLOCK) + 1
    output = BLOCK * count
    assert len(output) > 10_500_000
    console = assert_recorded_whole(main_module, run_device, main_workdir, kind, output)
    assert console.shown == repeated_panel(kind, 'sh "x"', "[h,1]", BLOCK, count)


# --- Concurrent output ---------------------------------------------------------------------------


class CountedWrites(io.TextIOBase):
    """A console's file that counts each write that is one of the texts `counted` instead of
    keeping it, and keeps every other write with the number of counted writes before it (an
    empty write, which shows nothing, is neither). A console writes each print whole, in one
    write under its lock, so a counted write is one print of that text; however many come, only
    the other writes take memory."""

    def __init__(self, counted: list[str]):
        self.index = {text: n for n, text in enumerate(counted)}
        self.counts = [0] * len(counted)
        self.others: list[tuple[int, str]] = []
        self._total = 0

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        if not text:
            return 0
        n = self.index.get(text)
        if n is None:
            self.others.append((self._total, text))
        else:
            self.counts[n] += 1
            self._total += 1
        return len(text)


def test_no_other_output_appears_inside_a_huge_panel(main_module, main_workdir, monkeypatch):
    """While one worker prints a huge panel in pieces, other threads print theirs all along:
    every panel comes out whole, the huge one exactly as the markup string panel."""
    monkeypatch.chdir(main_workdir)
    huge = BLOCK * 40
    small = "Building configuration...\n[OK]"
    smalls = [
        panel_of("plain-200", escape(small), f"[green]S{n}[/green]", "none") for n in range(3)
    ]
    # The small panels are printed for as long as the huge one takes, which is longer the slower
    # the machine: their prints are counted, not kept.
    written = CountedWrites(smalls)
    console = Console(file=written, **console_settings("plain-200", record=False))
    monkeypatch.setattr(main_module, "console", console)
    monkeypatch.setattr(main_module, "ConnectHandler", connection_answering(huge))
    monkeypatch.setattr(main_module, "groups_config", {"one": {"commands": ["show version"]}})
    finished = threading.Event()
    counts = [0, 0, 0]

    def small_worker(n: int) -> None:
        while not finished.is_set():
            console.print(Panel.fit(escape(small), title=f"[green]S{n}[/green]"))
            counts[n] += 1

    threads = [threading.Thread(target=small_worker, args=(n,)) for n in range(3)]
    for thread in threads:
        thread.start()
    try:
        main_module.execute_commands(host_record("R1"))
    finally:
        finished.set()
        for thread in threads:
            thread.join(60)
    assert not any(thread.is_alive() for thread in threads)
    expected = command_panel("plain-200", "R1", "show version", huge, "green")
    # Everything written but the small panels is the huge panel, whole, and no small panel came
    # between two of its writes.
    assert "".join(text for _, text in written.others) == expected
    assert len({before for before, _ in written.others}) == 1
    # Each small panel's print came out as one write of that panel, whole.
    assert written.counts == counts


class WatchedLock:
    """A reentrant lock put in place of one of rich's own (a console's `_lock` or a live
    display's), which knows who holds it and who waits for it.

    It checks the order in which a thread takes the locks: a live display's lock is never taken
    by a thread that holds a console's lock without holding that live display's lock already.
    rich's refresh thread takes them the other way round (the live display's, then the
    console's), so that order could deadlock against it; the lock refuses with an AssertionError
    instead of waiting, and keeps the refusal in `refused`.

    `on_free`, when set, is called by a thread that has just let go of the lock entirely."""

    held = threading.local()
    refused: list[str] = []

    def __init__(self, kind: str):
        self.kind = kind
        self._lock = threading.RLock()
        self._state = threading.Condition()
        self.waiting: set[int] = set()
        self.owner: int | None = None
        self.depth = 0
        self.on_free = None

    def _held(self) -> list[WatchedLock]:
        if not hasattr(self.held, "locks"):
            self.held.locks = []
        return self.held.locks

    def acquire(self, blocking: bool = True, timeout: float = -1) -> bool:
        me = threading.get_ident()
        held = self._held()
        if (
            self.kind == "live"
            and self.owner != me
            and any(lock.kind == "console" for lock in held)
        ):
            self.refused.append(threading.current_thread().name)
            raise AssertionError("a live display's lock taken under the console's lock")
        with self._state:
            self.waiting.add(me)
            self._state.notify_all()
        got = self._lock.acquire(blocking, timeout)
        with self._state:
            self.waiting.discard(me)
            if got:
                self.owner = me
                self.depth += 1
                held.append(self)
            self._state.notify_all()
        return got

    def release(self) -> None:
        held = self._held()
        held.reverse()
        held.remove(self)
        held.reverse()
        with self._state:
            self.depth -= 1
            free = self.depth == 0
            if free:
                self.owner = None
        self._lock.release()
        if free and self.on_free is not None:
            self.on_free()

    __enter__ = acquire

    def __exit__(self, *exc_info) -> None:
        self.release()

    def wait_until(self, condition, what: str) -> None:
        """Waits until condition(self) holds; a guard against a hang, not a measure of time."""
        with self._state:
            if not self._state.wait_for(lambda: condition(self), timeout=60):
                raise AssertionError(f"gave up waiting for {what}")


@pytest.fixture
def watched_locks():
    WatchedLock.refused.clear()
    yield WatchedLock
    assert WatchedLock.refused == []


# Output enough for several writes of rendered pieces (16 pieces of about 64 Ki characters each).
SEVERAL_WRITES = BLOCK * 150


def test_another_thread_s_panel_waits_for_the_whole_huge_panel(
    main_module, main_workdir, monkeypatch, watched_locks
):
    """A worker prints a panel while the huge panel is being written out: it is held back until
    the huge panel's last line is out. Whenever the huge panel's thread lets go of the console's
    lock while the other worker waits for it, the other worker is let through first, so a panel
    written out without the lock held throughout would show the other panel inside it."""
    monkeypatch.chdir(main_workdir)
    console = RecordingConsole("plain-200", record=False)
    lock = watched_locks("console")
    console._lock = lock
    monkeypatch.setattr(main_module, "console", console)
    monkeypatch.setattr(main_module, "ConnectHandler", connection_answering(SEVERAL_WRITES))
    monkeypatch.setattr(main_module, "groups_config", {"one": {"commands": ["show version"]}})
    small = Panel.fit("Building configuration...\n[OK]", title="[green]S1[/green]")
    recording = threading.get_ident()
    small_printed = threading.Event()

    def small_worker() -> None:
        console.print(small)
        small_printed.set()

    other = threading.Thread(target=small_worker, name="small-worker")

    class Written(io.StringIO):
        def write(self, text: str) -> int:
            # At the huge panel's first write, the other worker starts and comes to wait for
            # the lock (held by this write).
            if threading.get_ident() == recording and not other.is_alive() and "╭" in text:
                other.start()
                lock.wait_until(lambda watched: other.ident in watched.waiting, "the other print")
            return super().write(text)

    def let_the_waiting_through() -> None:
        if threading.get_ident() == recording and other.ident in lock.waiting:
            assert small_printed.wait(60), "the other print never came through"

    console.file = Written()
    lock.on_free = let_the_waiting_through
    try:
        main_module.execute_commands(host_record("R1"))
    finally:
        if other.is_alive() or other.ident is not None:
            other.join(60)
    assert small_printed.is_set()
    expected = command_panel("plain-200", "R1", "show version", SEVERAL_WRITES, "green")
    assert console.shown == expected + panel_of("plain-200", small.renderable, small.title, "none")


def screen_rows(stream: str, columns: int) -> list[str]:
    """Every row a terminal of `columns` columns shows for `stream`, scrolled off ones first."""
    screen = pyte.HistoryScreen(columns, 40, history=100_000)
    # A line feed also returns the carriage, as a terminal's line discipline makes it do.
    screen.set_mode(pyte.modes.LNM)
    pyte.Stream(screen).feed(stream)
    scrolled = [
        "".join(line[x].data for x in range(columns)).rstrip() for line in screen.history.top
    ]
    return scrolled + [row.rstrip() for row in screen.display]


@pytest.mark.parametrize(
    "description",
    [
        pytest.param("Executing Commands...", id="spinner"),
        # A display line wider than half the terminal (the progress display of a run with
        # options): a stale copy glued to the next drawing would wrap onto a row of its own.
        pytest.param("Executing Commands... " + "=" * 60, id="wide-display"),
    ],
)
def test_on_a_terminal_under_the_spinner_a_huge_panel_shows_as_one(
    main_module, main_workdir, monkeypatch, watched_locks, description
):
    """An interactive console with a live spinner redrawn fifty times a second, as the run
    driver shows it, and workers printing beside the huge panel: the run ends, no lock is taken
    out of the order the spinner's refresh takes them (which could deadlock against it), and the
    terminal shows the huge panel's rows exactly as for the markup string panel, with no spinner
    row left among them."""
    monkeypatch.chdir(main_workdir)
    huge = BLOCK * 30
    console = Console(
        file=io.StringIO(),
        width=100,
        height=40,
        force_terminal=True,
        force_interactive=True,
        color_system="truecolor",
        legacy_windows=False,
    )
    console._lock = watched_locks("console")
    monkeypatch.setattr(main_module, "console", console)
    monkeypatch.setattr(main_module, "ConnectHandler", connection_answering(huge))
    monkeypatch.setattr(main_module, "groups_config", {"one": {"commands": ["show version"]}})
    progress = Progress(
        SpinnerColumn(),
        TextColumn("{task.description}"),
        console=console,
        transient=True,
        refresh_per_second=50,
    )
    progress.live._lock = watched_locks("live")
    with progress:
        progress.add_task(description, total=3)
        with ThreadPoolExecutor(max_workers=3) as pool:
            done = [pool.submit(main_module.execute_commands, host_record(f"R{n}")) for n in (1, 2)]
            assert [future.result(timeout=120) for future in done] == [None, None]
    reference = Console(
        file=io.StringIO(),
        width=100,
        force_terminal=True,
        color_system="truecolor",
        legacy_windows=False,
    )
    reference.print(
        Panel.fit(
            "Command: [yellow]show version[/yellow]\n\n" + shown(huge),
            title="[green]R1[/green]",
            border_style="green",
        )
    )
    expected = screen_rows(reference.file.getvalue(), 100)[:-1]
    on_screen = screen_rows(console.file.getvalue(), 100)
    first = on_screen.index(expected[0])
    assert on_screen[first : first + len(expected)] == expected
    assert not any("Executing Commands" in row for row in on_screen)


# --- Garbage collection --------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("output", "printed"),
    [
        pytest.param("[OK]", {"Panel"}, id="one-print"),
        pytest.param(BLOCK * 40, {"PanelPiece", "Segments"}, id="in-pieces"),
    ],
)
def test_a_console_that_keeps_its_panels_is_collected(
    main_module, main_workdir, monkeypatch, output, printed
):
    """console → kept panel → panel body → the console it was parsed for: a cycle, which the
    garbage collector must be able to see and break."""
    monkeypatch.chdir(main_workdir)
    monkeypatch.setattr(main_module, "ConnectHandler", connection_answering(output))
    monkeypatch.setattr(main_module, "groups_config", {"one": {"commands": ["show version"]}})
    previous = main_module.console
    console = RecordingConsole("plain-80", record=False)
    main_module.console = console
    try:
        main_module.execute_commands(host_record("R1"))
    finally:
        main_module.console = previous
    assert {type(objects[0]).__name__ for objects, _shown in console.calls} == printed
    gone = weakref.ref(console)
    del console
    gc.collect()
    assert gone() is None


def test_the_module_s_renderables_show_the_collector_what_they_hold(
    main_module, main_workdir, monkeypatch
):
    monkeypatch.chdir(main_workdir)
    monkeypatch.setattr(main_module, "ConnectHandler", connection_answering(BLOCK * 40))
    monkeypatch.setattr(main_module, "groups_config", {"one": {"commands": ["show version"]}})
    console = RecordingConsole("plain-80", record=False)
    monkeypatch.setattr(main_module, "console", console)
    main_module.execute_commands(host_record("R1"))
    piece = console.calls[0][0][0]
    (panel,) = [found for found in gc.get_referents(piece) if isinstance(found, Panel)]
    body = panel.renderable
    for renderable, held in [(piece, panel), (body, body.__class__)]:
        assert gc.is_tracked(renderable)
        assert type(renderable) in gc.get_referents(renderable)
        assert held in gc.get_referents(renderable)
    assert any(isinstance(found, str) and "[here" in found for found in gc.get_referents(body))
