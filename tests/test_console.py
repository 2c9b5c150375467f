"""The operator console: the device table (`display_hosts`) and the selection prompt
(`get_user_selection`).

In-process tests put a recording console in place of `main.console`: it renders without colour at
a fixed width, remembers every `print` call, and answers `input` from a script instead of
standard input. Subprocess cases show the real console reading standard input.
"""

from __future__ import annotations

import io
from dataclasses import dataclass

import pytest
from rich.console import Console
from rich.table import Table
from rich.text import Text

PROMPT = "\nEnter the numbers of the devices you want to manage (comma-separated, or 0 for all): "
EXHAUSTED = "[bold red]Maximum retries exceeded. Exiting.[/bold red]"
EXHAUSTED_SHOWN = "Maximum retries exceeded. Exiting.\n"


def rejection(reason: str) -> str:
    """The markup that `console.print` receives for a rejected answer."""
    return "[bold red]Invalid input: " + reason + "[/bold red]. Please try again."


def rejection_shown(reason: str) -> str:
    """The same message as the operator reads it."""
    return "Invalid input: " + reason + ". Please try again.\n"


NOT_A_NUMBER = "invalid literal for int() with base 10: "


def not_a_number(piece: str) -> str:
    return NOT_A_NUMBER + repr(piece)


class ScriptedConsole(Console):
    """A rich console that records what is printed and answers prompts from a script."""

    def __init__(self, answers):
        super().__init__(record=True, width=120, color_system=None, file=io.StringIO())
        self.answers = list(answers)
        self.prompts: list[tuple[tuple, dict]] = []
        self.printed: list[tuple[tuple, dict]] = []

    def input(self, *args, **kwargs):
        self.prompts.append((args, kwargs))
        if not self.answers:
            raise AssertionError("prompted more often than the script answers")
        answer = self.answers.pop(0)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def print(self, *objects, **kwargs):
        self.printed.append((objects, kwargs))
        super().print(*objects, **kwargs)

    @property
    def shown(self) -> str:
        return self.file.getvalue()


@pytest.fixture
def use_console(monkeypatch, main_module):
    """Installs a `ScriptedConsole` answering with the given lines as `main.console`."""

    def install(*answers) -> ScriptedConsole:
        console = ScriptedConsole(answers)
        monkeypatch.setattr(main_module, "console", console)
        return console

    return install


def host(name: str, **fields) -> dict:
    return {"hostname": name, "device_type": "cisco_ios", "username": "admin", **fields}


@pytest.fixture
def three_hosts() -> list[dict]:
    return [host("R1", groups=["core"]), host("R2", groups=["core", "edge"]), host("R3")]


def positions(result: list, hosts: list) -> list[int]:
    """The position in `hosts` of each record of `result`, found by identity."""
    found = []
    for record in result:
        matches = [i for i, candidate in enumerate(hosts) if candidate is record]
        assert len(matches) == 1, f"{record!r} is not one of the host records"
        found.append(matches[0])
    return found


def lines(shown: str) -> list[str]:
    """The rendered lines without their trailing blanks."""
    return [line.rstrip() for line in shown.splitlines()]


def table_rows(shown: str) -> list[list[str]]:
    """The data rows of a rendered table, as lists of trimmed cell texts."""
    return [
        [cell.strip() for cell in line.split("│")[1:-1]]
        for line in shown.splitlines()
        if line.startswith("│")
    ]


# --- The device table ---------------------------------------------------------------------------

THREE_HOST_TABLE = """\
               Available Devices
┏━━━━━━━━┳━━━━━━━━━━┳━━━━━━━━━━━━━┳━━━━━━━━━━━━┓
┃ No.    ┃ Hostname ┃ Device Type ┃ Groups     ┃
┡━━━━━━━━╇━━━━━━━━━━╇━━━━━━━━━━━━━╇━━━━━━━━━━━━┩
│ 1      │ R1       │ cisco_ios   │ core       │
│ 2      │ R2       │ cisco_ios   │ core, edge │
│ 3      │ R3       │ cisco_ios   │            │
└────────┴──────────┴─────────────┴────────────┘
"""

EMPTY_TABLE = """\
             Available Devices
┏━━━━━━━━┳━━━━━━━━━━┳━━━━━━━━━━━━━┳━━━━━━━━┓
┃ No.    ┃ Hostname ┃ Device Type ┃ Groups ┃
┡━━━━━━━━╇━━━━━━━━━━╇━━━━━━━━━━━━━╇━━━━━━━━┩
└────────┴──────────┴─────────────┴────────┘
"""


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda display, hosts: display(hosts), id="list-by-position"),
        pytest.param(lambda display, hosts: display(hosts=hosts), id="list-by-keyword"),
        pytest.param(lambda display, hosts: display(iter(hosts)), id="iterator"),
    ],
)
def test_table_of_three_hosts(main_module, use_console, three_hosts, call):
    console = use_console()
    assert call(main_module.display_hosts, three_hosts) is None
    assert lines(console.shown) == THREE_HOST_TABLE.splitlines()
    assert len(console.printed) == 1
    assert console.prompts == []


def test_table_object_handed_to_console(main_module, use_console, three_hosts):
    console = use_console()
    main_module.display_hosts(three_hosts)
    [((table,), kwargs)] = console.printed
    assert kwargs == {}
    assert type(table) is Table
    assert (table.title, table.show_header, table.header_style) == (
        "Available Devices",
        True,
        "bold cyan",
    )
    assert [(c.header, c.style, c.width) for c in table.columns] == [
        ("No.", "dim", 6),
        ("Hostname", "bold", None),
        ("Device Type", "green", None),
        ("Groups", "magenta", None),
    ]
    assert [list(c.cells) for c in table.columns] == [
        ["1", "2", "3"],
        ["R1", "R2", "R3"],
        ["cisco_ios"] * 3,
        ["core", "core, edge", ""],
    ]


def test_hostname_and_device_type_reach_the_table_unconverted(main_module, use_console):
    name, device_type = Text("R9", style="red"), Text("cisco_xe")
    console = use_console()
    main_module.display_hosts([{"hostname": name, "device_type": device_type}])
    [((table,), _)] = console.printed
    assert next(iter(table.columns[1].cells)) is name
    assert next(iter(table.columns[2].cells)) is device_type
    assert table_rows(console.shown) == [["1", "R9", "cisco_xe", ""]]


def test_rows_are_numbered_from_one_in_inventory_order(main_module, use_console):
    hosts = [host(f"sw{n:02}") for n in range(10, 0, -1)]
    console = use_console()
    main_module.display_hosts(hosts)
    rows = table_rows(console.shown)
    assert [row[0] for row in rows] == [str(n) for n in range(1, 11)]
    assert [row[1] for row in rows] == [f"sw{n:02}" for n in range(10, 0, -1)]


ABSENT = object()


@pytest.mark.parametrize(
    ("groups", "cell"),
    [
        pytest.param(["core", "edge"], "core, edge", id="two-groups"),
        pytest.param(["core"], "core", id="one-group"),
        pytest.param([], "", id="empty-list"),
        pytest.param(ABSENT, "", id="no-groups-key"),
        pytest.param("core", "c, o, r, e", id="text-value"),
    ],
)
def test_groups_cell(main_module, use_console, groups, cell):
    record = host("R1") if groups is ABSENT else host("R1", groups=groups)
    console = use_console()
    main_module.display_hosts([record])
    assert table_rows(console.shown) == [["1", "R1", "cisco_ios", cell]]


@pytest.mark.parametrize(
    ("record", "row"),
    [
        pytest.param(host("[/]"), ["[/]", "cisco_ios", ""], id="closing-tag-hostname"),
        pytest.param(
            host("[bold]R1[/bold]", device_type="[red]ios", groups=["[x]", "a\\"]),
            ["[bold]R1[/bold]", "[red]ios", "[x], a\\"],
            id="markup-everywhere",
        ),
        pytest.param(
            host("R1\x1b]2;title\x07", device_type="ios\x9b2J", groups=["g\x1b[2J\x00\x7f"]),
            ["R1\\x1b]2;title\\x07", "ios\\x9b2J", "g\\x1b[2J\\x00\\x7f"],
            id="control-characters",
        ),
        pytest.param(
            host("core\u200b-r1\rINFO", device_type="ios\u202egnp", groups=["g\u2028\ufeff"]),
            ["core\\u200b-r1\\x0dINFO", "ios\\u202egnp", "g\\u2028\\ufeff"],
            id="carriage-return-and-format-characters",
        ),
    ],
)
def test_inventory_text_is_shown_literally(main_module, use_console, record, row):
    console = use_console()
    main_module.display_hosts([record])
    assert table_rows(console.shown) == [["1", *row]]


@pytest.mark.parametrize(
    ("bad_host", "expected"),
    [
        pytest.param(
            host("R2", groups=None), TypeError("can only join an iterable"), id="null-groups"
        ),
        pytest.param(
            host("R2", groups=["core", 7]),
            TypeError("sequence item 1: expected str instance, int found"),
            id="number-in-groups",
        ),
        pytest.param(
            {"hostname": "R2", "groups": []}, KeyError("device_type"), id="no-device-type"
        ),
        pytest.param({"device_type": "cisco_ios"}, KeyError("hostname"), id="no-hostname"),
    ],
)
def test_failing_host_prints_nothing(main_module, use_console, bad_host, expected):
    console = use_console()
    with pytest.raises(type(expected)) as raised:
        main_module.display_hosts([host("R1"), bad_host, host("R3")])
    assert type(raised.value) is type(expected)
    assert raised.value.args == expected.args
    assert console.printed == []
    assert console.shown == ""


def test_empty_host_list_shows_title_and_header_only(main_module, use_console):
    console = use_console()
    assert main_module.display_hosts([]) is None
    assert lines(console.shown) == EMPTY_TABLE.splitlines()


# --- The selection prompt -----------------------------------------------------------------------

ALL = "every host"


@dataclass(frozen=True)
class Rejected:
    """A rejected answer: the exception text as shown, and as markup when it differs."""

    shown: str
    markup: str | None = None


SELECTION_CASES = [
    ("0", ALL),
    (" 0 ", ALL),
    ("00", Rejected("Number 0 is out of range.")),
    ("0,1", Rejected("Number 0 is out of range.")),
    ("1,0", Rejected("Number 0 is out of range.")),
    (" 2 , 3 ", [1, 2]),
    ("3,1", [2, 0]),
    ("3,3", [2, 2]),
    ("4", Rejected("Number 4 is out of range.")),
    ("-1", Rejected("Number -1 is out of range.")),
    ("a", Rejected(not_a_number("a"))),
    ("", Rejected(not_a_number(""))),
    ("   ", Rejected(not_a_number(""))),
    ("1,,2", Rejected(not_a_number(""))),
    ("1,", Rejected(not_a_number(""))),
    ("1 2", Rejected(not_a_number("1 2"))),
    ("4,a", Rejected(not_a_number("a"))),
    ("+2", [1]),
    ("2.0", Rejected(not_a_number("2.0"))),
    # Typed markup is escaped in the message, so it shows as typed.
    ("[bold]x", Rejected(not_a_number("[bold]x"), NOT_A_NUMBER + "'\\[bold]x'")),
    ("[/bold red]", Rejected(not_a_number("[/bold red]"), NOT_A_NUMBER + "'\\[/bold red]'")),
]


@pytest.mark.parametrize(
    ("typed", "outcome"),
    [pytest.param(typed, outcome, id=repr(typed)) for typed, outcome in SELECTION_CASES],
)
def test_selection(main_module, use_console, three_hosts, typed, outcome):
    # A rejected answer is followed by "2": the retry must select R2 alone, whatever the
    # rejected answer had accepted before it failed.
    console = use_console(typed, "2")
    result = main_module.get_user_selection(three_hosts)
    if isinstance(outcome, Rejected):
        assert console.prompts == [((PROMPT,), {})] * 2
        assert console.printed == [((rejection(outcome.markup or outcome.shown),), {})]
        assert console.shown == rejection_shown(outcome.shown)
        assert type(result) is list
        assert positions(result, three_hosts) == [1]
        return
    assert console.prompts == [((PROMPT,), {})]
    assert console.printed == []
    if outcome == ALL:
        assert result is three_hosts
    else:
        assert type(result) is list
        assert result is not three_hosts
        assert positions(result, three_hosts) == outcome


def test_three_rejections_end_with_exit_status_one(main_module, use_console, three_hosts):
    console = use_console("a", "4", "")
    with pytest.raises(SystemExit) as raised:
        main_module.get_user_selection(three_hosts)
    assert raised.value.code == 1
    assert console.prompts == [((PROMPT,), {})] * 3
    assert console.printed == [
        ((rejection(not_a_number("a")),), {}),
        ((rejection("Number 4 is out of range."),), {}),
        ((rejection(not_a_number("")),), {}),
        ((EXHAUSTED,), {}),
    ]
    assert console.shown == (
        rejection_shown(not_a_number("a"))
        + rejection_shown("Number 4 is out of range.")
        + rejection_shown(not_a_number(""))
        + EXHAUSTED_SHOWN
    )


def test_exhaustion_goes_through_the_module_exit(
    main_module, use_console, monkeypatch, three_hosts
):
    calls = []
    monkeypatch.setattr(main_module, "exit", lambda *args: calls.append(args))
    console = use_console("a", "a", "a")
    assert main_module.get_user_selection(three_hosts) is None
    assert calls == [(1,)]
    assert console.printed[-1] == ((EXHAUSTED,), {})


@pytest.mark.parametrize(("last", "expected"), [("3", [2]), ("0", ALL)])
def test_answer_at_the_third_attempt_is_accepted(
    main_module, use_console, three_hosts, last, expected
):
    console = use_console("x", "9", last)
    result = main_module.get_user_selection(three_hosts)
    if expected == ALL:
        assert result is three_hosts
    else:
        assert positions(result, three_hosts) == expected
    assert len(console.prompts) == 3
    assert console.printed == [
        ((rejection(not_a_number("x")),), {}),
        ((rejection("Number 9 is out of range."),), {}),
    ]


@pytest.mark.parametrize("max_retries", [0, -1])
def test_no_retries_allowed_prompts_nothing(main_module, use_console, three_hosts, max_retries):
    console = use_console("1")
    with pytest.raises(SystemExit) as raised:
        main_module.get_user_selection(three_hosts, max_retries)
    assert raised.value.code == 1
    assert console.prompts == []
    assert console.printed == [((EXHAUSTED,), {})]
    assert console.shown == EXHAUSTED_SHOWN


@pytest.mark.parametrize("typed", ["1", "-1"])
def test_empty_host_list(main_module, use_console, typed):
    hosts: list = []
    console = use_console(typed, "0")
    assert main_module.get_user_selection(hosts) is hosts
    assert console.printed == [((rejection(f"Number {typed} is out of range."),), {})]


@pytest.mark.parametrize("interruption", [EOFError, KeyboardInterrupt])
def test_end_of_input_propagates_at_once(main_module, use_console, three_hosts, interruption):
    console = use_console("a", interruption("end of input"))
    with pytest.raises(interruption) as raised:
        main_module.get_user_selection(three_hosts)
    assert raised.value.args == ("end of input",)
    assert len(console.prompts) == 2
    assert console.printed == [((rejection(not_a_number("a")),), {})]


def test_other_errors_in_the_answer_check_propagate(main_module, use_console):
    class Shelf:
        """A host collection whose records cannot be fetched."""

        def __len__(self):
            return 3

        def __getitem__(self, position):
            raise LookupError(f"no record at {position}")

    console = use_console("2", "2")
    with pytest.raises(LookupError, match=r"^no record at 1$"):
        main_module.get_user_selection(Shelf())
    assert len(console.prompts) == 1
    assert console.printed == []


@pytest.mark.parametrize(
    ("call", "prompts"),
    [
        pytest.param(lambda select, hosts: select(hosts), 3, id="default"),
        pytest.param(lambda select, hosts: select(hosts, 1), 1, id="by-position"),
        pytest.param(lambda select, hosts: select(hosts, max_retries=2), 2, id="by-keyword"),
        pytest.param(
            lambda select, hosts: select(hosts=hosts, max_retries=1), 1, id="both-by-keyword"
        ),
        pytest.param(
            lambda select, hosts: select(max_retries=1, hosts=hosts), 1, id="keywords-reversed"
        ),
    ],
)
def test_max_retries_argument(main_module, use_console, three_hosts, call, prompts):
    console = use_console("a", "a", "a")
    with pytest.raises(SystemExit):
        call(main_module.get_user_selection, three_hosts)
    assert len(console.prompts) == prompts
    assert console.printed == [((rejection(not_a_number("a")),), {})] * prompts + [
        ((EXHAUSTED,), {})
    ]


def test_hosts_by_keyword(main_module, use_console, three_hosts):
    use_console("3")
    result = main_module.get_user_selection(hosts=three_hosts)
    assert positions(result, three_hosts) == [2]


# --- Argument checks ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("function", "args", "kwargs", "message"),
    [
        ("display_hosts", (), {}, "display_hosts() takes exactly 1 positional argument (0 given)"),
        (
            "display_hosts",
            ([], []),
            {},
            "display_hosts() takes exactly 1 positional argument (2 given)",
        ),
        (
            "display_hosts",
            (),
            {"host": []},
            "display_hosts() takes exactly 1 positional argument (0 given)",
        ),
        (
            "display_hosts",
            ([],),
            {"hosts": []},
            "display_hosts() got multiple values for keyword argument 'hosts'",
        ),
        (
            "display_hosts",
            ([],),
            {"host": []},
            "display_hosts() got an unexpected keyword argument 'host'",
        ),
        (
            "get_user_selection",
            (),
            {},
            "get_user_selection() takes at least 1 positional argument (0 given)",
        ),
        (
            "get_user_selection",
            ([], 3, 3),
            {},
            "get_user_selection() takes at most 2 positional arguments (3 given)",
        ),
        (
            "get_user_selection",
            (),
            {"max_retries": 3},
            "get_user_selection() takes at least 1 positional argument (0 given)",
        ),
        (
            "get_user_selection",
            ([],),
            {"hosts": []},
            "get_user_selection() got multiple values for keyword argument 'hosts'",
        ),
        (
            "get_user_selection",
            ([], 3),
            {"max_retries": 3},
            "get_user_selection() got multiple values for keyword argument 'max_retries'",
        ),
        (
            "get_user_selection",
            ([],),
            {"retries": 3},
            "get_user_selection() got an unexpected keyword argument 'retries'",
        ),
    ],
)
def test_argument_errors(main_module, use_console, function, args, kwargs, message):
    console = use_console("0")
    with pytest.raises(TypeError) as raised:
        getattr(main_module, function)(*args, **kwargs)
    assert str(raised.value) == message
    assert console.prompts == []
    assert console.printed == []


# --- The real console ---------------------------------------------------------------------------

THREE_HOST_CONFIG = """\
credentials:
  default_password: fallback-pw
hosts:
  - {hostname: R1, device_type: cisco_ios, username: admin, groups: [core]}
  - {hostname: R2, device_type: cisco_ios, username: admin, groups: [core, edge]}
  - {hostname: R3, device_type: cisco_ios, username: admin}
"""

R2_RECORD = {
    "hostname": "R2",
    "device_type": "cisco_ios",
    "username": "admin",
    "groups": ["core", "edge"],
}


@pytest.mark.parametrize(
    ("stdin", "returncode", "stdout"),
    [
        pytest.param("2\n", 0, PROMPT + repr([R2_RECORD]) + "\n", id="selects"),
        pytest.param(
            "a\n9\n[bold]x\n",
            1,
            PROMPT
            + rejection_shown(not_a_number("a"))
            + PROMPT
            + rejection_shown("Number 9 is out of range.")
            + PROMPT
            + rejection_shown(not_a_number("[bold]x"))
            + EXHAUSTED_SHOWN,
            id="exhausts",
        ),
    ],
)
def test_real_console_reads_standard_input(scenario, stdin, returncode, stdout):
    outcome = scenario(
        THREE_HOST_CONFIG,
        "import main; print(main.get_user_selection(main.hosts_config))",
        stdin=stdin,
    )
    assert (outcome.returncode, outcome.stdout, outcome.stderr) == (returncode, stdout, "")
