"""The `netsweep` command: its command line, the devices it chooses without the prompt, its exit
statuses and its clean ends, against the simulated lab.

Every run is the installed console script in a fresh interpreter, in a working directory of its
own holding the lab's inventory, with HOME holding the lab's host keys. The lab counts the logins
each device saw, which is how a test tells which devices a run contacted.
"""

from __future__ import annotations

import importlib.metadata
import os
import re
from datetime import datetime, timedelta
from pathlib import Path

import pyte
import pytest
from labfixtures import lab_home, prepare_run, run_readme_in_lab, running_lab, settled
from netsweep_lab import Device, Lab
from runkit import (
    COMPLETION_LINE,
    RUN,
    command_on_terminal,
    csv_rows,
    entry,
    executed,
    log_messages,
    netsweep_argv,
    reaped,
    result_files,
    run_to_end,
    terminal_view,
    wait_for,
)
from sshkit import HIDDEN, jump_host

PASSWORD = "pw-cmd-Tq58"
SECRET = "en-cmd-Lk03"
PROMPT = "\nEnter the numbers of the devices you want to manage (comma-separated, or 0 for all): "
END_OF_INPUT = "netsweep: end of input at the prompt, no device chosen (try --all or --limit)"
NOT_STARTED = (
    "netsweep: the run does not start: correct config.yaml (netsweep check lists its problems)"
)
NOT_FOUND = (
    "config.yaml: not found in the working directory: write the inventory there, or run "
    "netsweep where it is"
)

# Commands whose output does not depend on the moment, so that two runs compare exactly.
GROUPS = {
    "core": ["show version", "show ip route"],
    "edge": ["show ip interface brief", "show ip route"],
    "Access": ["show inventory"],
}
# name: (groups, device type in the inventory)
FLEET = {
    "d1": (["core"], "cisco_ios"),
    "d2": (["edge"], "cisco_ios"),
    "d3": (["core", "edge"], "cisco_ios"),
    "d4": (["Access"], "cisco_xe"),
    "d5": ([], "cisco_ios"),
}
NAMES = list(FLEET)


def address(n: int) -> str:
    return f"127.0.41.{n}"


@pytest.fixture(scope="module")
def lab():
    devices = [
        Device(
            name,
            address=address(n),
            password=PASSWORD,
            secret=SECRET,
            latency=0.01,
            groups=FLEET[name][0],
            config_overrides={"device_type": FLEET[name][1]},
        )
        for n, name in enumerate(NAMES, start=1)
    ]
    devices.append(Device("refuses", address=address(9), password=PASSWORD, login_refused=True))
    devices.append(
        Device(
            "drops",
            address=address(10),
            password=PASSWORD,
            secret=SECRET,
            groups=["core"],
            drop_on=["show ip route"],
        )
    )
    with running_lab(devices, groups=GROUPS, default_password=PASSWORD) as running:
        yield running


@pytest.fixture(scope="module")
def home(lab: Lab, tmp_path_factory: pytest.TempPathFactory) -> Path:
    return lab_home(lab, tmp_path_factory.mktemp("command-home"))


class Ran:
    """A finished run: what the process left, and the logins each device saw."""

    def __init__(self, outcome, logins: dict[str, int]):
        self.outcome = outcome
        self.logins = logins

    @property
    def returncode(self) -> int:
        return self.outcome.returncode

    def contacted(self) -> list[str]:
        return [name for name, count in self.logins.items() if count]


@pytest.fixture
def netsweep(scenario, lab: Lab, home: Path):
    """Runs the `netsweep` command with `argv` on an inventory of the named lab devices."""

    def run(argv, names=NAMES, *, stdin="", config=True, files=None, code=None) -> Ran:
        workdir = scenario.workdir()
        if config:
            lab.write_config(workdir / "config.yaml", hosts=names)
        for name, content in (files or {}).items():
            (workdir / name).write_text(content)
        settled(lab)
        env = {"HOME": str(home)}
        if code is None:
            outcome = scenario.netsweep_in(workdir, argv, stdin=stdin, env=env)
        else:
            outcome = scenario.run_in(workdir, code, stdin=stdin, env=env)
        assert lab.wait_idle()
        logins = lab.counters()["logins"]
        return Ran(outcome, {name: logins[name] for name in lab_names(lab)})

    run.scenario = scenario
    run.home = home
    return run


def lab_names(lab: Lab) -> list[str]:
    return [device.name for device in lab.devices]


def table_rows(stdout: str, title: str) -> list[list[str]]:
    """The data rows of the one table with this title, as lists of trimmed cell texts."""
    lines = stdout.splitlines()
    (start,) = [i for i, line in enumerate(lines) if re.search(f"(^| ){title} *$", line)]
    rows = []
    for line in lines[start + 1 :]:
        if line.startswith("└"):
            return rows
        if line.startswith("│"):
            rows.append([cell.strip() for cell in line.split("│")[1:-1]])
    raise AssertionError(f"table {title!r} does not end")


def assert_no_traceback(outcome) -> None:
    for where, text in [("stdout", outcome.stdout), ("stderr", outcome.stderr)] + [
        (name, content.decode(errors="replace")) for name, content in outcome.files().items()
    ]:
        assert "Traceback" not in text, where


# --- Parsing first ------------------------------------------------------------------------------

HELP_OPTIONS = [
    "-h, --help",
    "--version",
    "-l PATTERN, --limit PATTERN",
    "--all",
    "-x PATTERN",
    "--ask-pass",
    "check",
]
HELP_STATUSES = [
    "0    every chosen device connected and every command succeeded",
    "1    the run did not start: inventory error, prompt exhausted or at end of",
    "2    a usage error on the command line",
    "3    the run completed, and at least one device or one command failed",
    "130  interrupted by Ctrl-C",
    "143  stopped by SIGTERM",
    "129  stopped by SIGHUP (the terminal closed)",
    # What one interrupt and a second one do.
    "Ctrl-C during a run (or SIGTERM, SIGHUP) lets the sessions under way finish\nand, with "
    'options, starts no other: those devices are "not started" in the\nsummary. A second '
    "Ctrl-C closes the sessions under way at once.",
]


@pytest.mark.parametrize(
    ("argv", "status", "stdout", "stderr"),
    [
        pytest.param(["--help"], 0, HELP_OPTIONS + HELP_STATUSES, [], id="help"),
        pytest.param(["-h"], 0, HELP_OPTIONS + HELP_STATUSES, [], id="h"),
        pytest.param(["--all", "--help"], 0, HELP_STATUSES, [], id="help-after-an-option"),
        pytest.param(
            ["--version"],
            0,
            [f"netsweep {importlib.metadata.version('netsweep')}"],
            [],
            id="version",
        ),
        pytest.param(["--bogus"], 2, [], ["error: unrecognized arguments: --bogus"], id="unknown"),
        # A stray word is taken for a subcommand's name.
        pytest.param(
            ["r1"], 2, [], ["error: argument COMMAND: invalid choice: 'r1'"], id="positional"
        ),
        pytest.param(
            ["-l"], 2, [], ["error: argument -l/--limit: expected one argument"], id="no-pattern"
        ),
        pytest.param(
            ["--all", "-l", "r1"],
            2,
            [],
            ["error: argument -l/--limit: not allowed with argument --all"],
            id="all-and-limit",
        ),
        pytest.param(
            ["-l", "@missing.txt"],
            2,
            [],
            ["error: argument -l/--limit: cannot read 'missing.txt': No such file or directory"],
            id="file-missing",
        ),
        pytest.param(
            ["-x", "@adir"],
            2,
            [],
            ["error: argument -x/--exclude: cannot read 'adir': Is a directory"],
            id="file-is-a-directory",
        ),
        pytest.param(
            ["-l", "@latin1.txt"],
            2,
            [],
            ["error: argument -l/--limit: cannot read 'latin1.txt': "],
            id="file-not-utf8",
        ),
        pytest.param(
            ["-l", "@"], 2, [], ["error: argument -l/--limit: '@' names no file"], id="at-alone"
        ),
        pytest.param(
            ["-x", ""],
            2,
            [],
            ["error: argument -x/--exclude: expected a pattern, not an empty text"],
            id="empty-pattern",
        ),
    ],
)
def test_help_version_and_usage_errors_create_no_file(scenario, argv, status, stdout, stderr):
    workdir = scenario.workdir("credentials: {}\ngroups: {}\nhosts: []\n")
    (workdir / "adir").mkdir()
    (workdir / "latin1.txt").write_bytes("r\xe9seau\n".encode("latin-1"))
    before = sorted(p.name for p in workdir.iterdir())

    outcome = scenario.netsweep_in(workdir, argv)

    assert outcome.returncode == status, outcome.stderr
    assert sorted(p.name for p in workdir.iterdir()) == before
    for text in stdout:
        assert text in outcome.stdout
    for text in stderr:
        assert text in outcome.stderr
    if status == 2:
        assert outcome.stdout == ""
        assert outcome.stderr.startswith("usage: netsweep ")
    else:
        assert outcome.stderr == ""
    assert "Traceback" not in outcome.stderr


def test_help_describes_every_option_on_a_line_of_its_own(scenario):
    outcome = scenario.netsweep_in(scenario.workdir(), ["--help"])
    lines = outcome.stdout.splitlines()
    for option in ["--version", "--all", "--ask-pass", "check"]:
        (line,) = [line for line in lines if line.strip().startswith(option)]
        assert line.split(option, 1)[1].strip(), line


# --- Choosing devices ---------------------------------------------------------------------------

NAMES_FILE = """\
# the devices that failed last night
127.0.41.5

   127.0.41.2
# 127.0.41.1 is fine again
127.0.41.2
"""


@pytest.mark.parametrize(
    ("argv", "chosen"),
    [
        pytest.param(["-l", "127.0.41.1"], ["d1"], id="hostname"),
        pytest.param(["--limit", "127.0.41.[23]"], ["d2", "d3"], id="glob-set"),
        pytest.param(
            ["-l", "127.0.41.?", "-x", "127.0.41.4"],
            ["d1", "d2", "d3", "d5"],
            id="glob-and-exclude",
        ),
        pytest.param(["-l", "group=CORE"], ["d1", "d3"], id="group-any-case"),
        pytest.param(["-l", "group=access"], ["d4"], id="group-case-of-the-inventory"),
        pytest.param(
            ["-l", "group=e*", "-l", "127.0.41.1"],
            ["d1", "d2", "d3"],
            id="two-limits-inventory-order",
        ),
        pytest.param(["-l", "type=cisco_xe"], ["d4"], id="type"),
        pytest.param(
            ["-l", "type=CISCO_*", "-x", "type=*xe"],
            ["d1", "d2", "d3", "d5"],
            id="type-glob-and-exclude",
        ),
        pytest.param(["-l", "@failed.txt"], ["d2", "d5"], id="file-comments-blanks-twice"),
        pytest.param(["-l", "127.0.41.3", "-l", "group=core"], ["d1", "d3"], id="each-once"),
        pytest.param(["--all"], NAMES, id="all"),
        pytest.param(
            ["--all", "-x", "group=core", "-x", "@failed.txt"], ["d4"], id="all-but-excluded"
        ),
        pytest.param(["-x", "127.0.41.5"], ["d1", "d2", "d3", "d4"], id="exclude-alone"),
    ],
)
def test_choosing_runs_exactly_the_matching_devices_without_the_prompt(netsweep, lab, argv, chosen):
    run = netsweep(argv, files={"failed.txt": NAMES_FILE})

    assert run.returncode == 0, run.outcome.stderr
    assert run.contacted() == chosen
    assert run.logins == {name: int(name in chosen) for name in lab_names(lab)}
    assert table_rows(run.outcome.stdout, "Selected Devices") == [
        [str(n), address(NAMES.index(name) + 1), FLEET[name][1], ", ".join(FLEET[name][0])]
        for n, name in enumerate(chosen, start=1)
    ]
    assert "Available Devices" not in run.outcome.stdout
    assert PROMPT.strip() not in run.outcome.stdout
    assert log_messages(run.outcome.workdir)[-1] == ("INFO", COMPLETION_LINE)
    assert_no_traceback(run.outcome)


@pytest.mark.parametrize(
    ("argv", "message"),
    [
        pytest.param(["-l", "r9*"], "netsweep: no device matches --limit 'r9*'", id="glob"),
        pytest.param(
            ["-l", "group=nosuch", "-l", "type=juniper"],
            "netsweep: no device matches --limit group=nosuch --limit type=juniper",
            id="two-limits",
        ),
        pytest.param(
            ["--all", "-x", "*"],
            "netsweep: no device matches --all --exclude '*'",
            id="all-excluded",
        ),
        pytest.param(
            ["-l", "@empty.txt"],
            "netsweep: no device matches --limit @empty.txt",
            id="file-of-comments",
        ),
        pytest.param(
            ["-l", "\x1b[31mred"],
            "netsweep: no device matches --limit '\\x1b[31mred'",
            id="control-characters-shown-safely",
        ),
    ],
)
def test_nothing_matched_names_the_patterns_and_contacts_no_device(netsweep, argv, message):
    run = netsweep(argv, files={"empty.txt": "# nothing\n\n"})

    assert run.returncode == 1
    assert run.contacted() == []
    assert run.outcome.stderr == message + "\n"
    assert "Selected Devices" not in run.outcome.stdout
    assert COMPLETION_LINE not in "\n".join(run.outcome.log_lines())


HOSTS_IN_PROCESS = [
    {"hostname": "Core-R1", "device_type": "cisco_ios", "groups": ["core", "edge"]},
    {"hostname": "core-r2", "device_type": "cisco_xe", "groups": "core"},
    {"hostname": "EDGE-1", "device_type": "juniper_junos"},
    {"device_type": "cisco_ios", "groups": ["core"]},
    {"hostname": 10, "device_type": "cisco_ios", "groups": [7]},
]


@pytest.mark.parametrize(
    ("limit", "exclude", "chosen"),
    [
        pytest.param(None, None, [0, 1, 2, 3, 4], id="every-record-once"),
        pytest.param(["core-*"], None, [0, 1], id="hostname-glob-any-case"),
        pytest.param(["CORE-R[12]"], None, [0, 1], id="glob-set-any-case"),
        pytest.param(["group=core"], None, [0, 1, 3], id="group-list-or-one-text"),
        pytest.param(["group=7"], None, [4], id="group-not-text"),
        pytest.param(["10"], None, [4], id="hostname-not-text"),
        pytest.param(["type=*junos"], None, [2], id="type"),
        pytest.param([["EDGE-1", "core-R1"]], None, [0, 2], id="names-any-case"),
        pytest.param([["core-r*"]], None, [], id="names-are-not-globs"),
        pytest.param(["*"], [["edge-1"]], [0, 1, 4], id="names-excluded"),
        pytest.param(None, ["group=*"], [2], id="exclude-only"),
        pytest.param(["nothing"], None, [], id="nothing"),
    ],
)
def test_choose_hosts(main_module, limit, exclude, chosen):
    hosts = [*HOSTS_IN_PROCESS, HOSTS_IN_PROCESS[0]]
    # The first record is in the list twice: it is chosen once, at its first place.
    result = main_module.choose_hosts(hosts, limit, exclude)
    assert [next(i for i, h in enumerate(HOSTS_IN_PROCESS) if h is r) for r in result] == chosen


# --- Exit statuses ------------------------------------------------------------------------------

HEALTHY = ["d1", "d3"]


@pytest.mark.parametrize(
    ("argv", "names", "stdin", "status"),
    [
        pytest.param([], HEALTHY, "0\n", 0, id="plain-all-succeeded"),
        pytest.param([], HEALTHY + ["refuses"], "0\n", 3, id="plain-login-refused"),
        pytest.param([], HEALTHY + ["drops"], "1,3\n", 3, id="plain-command-failed"),
        pytest.param([], HEALTHY, "9\n9\n9\n", 1, id="plain-prompt-exhausted"),
        pytest.param([], HEALTHY, "", 1, id="plain-end-of-input"),
        pytest.param(["--all"], HEALTHY, "", 0, id="all-succeeded"),
        pytest.param(["--all"], HEALTHY + ["refuses"], "", 3, id="login-refused"),
        pytest.param(["-l", "127.0.41.10"], HEALTHY + ["drops"], "", 3, id="command-failed"),
        pytest.param(["--all"], None, "", 1, id="no-inventory"),
        pytest.param([], None, "", 1, id="plain-no-inventory"),
    ],
)
def test_exit_status(netsweep, argv, names, stdin, status):
    run = netsweep(argv, names or [], stdin=stdin, config=names is not None)

    assert run.returncode == status, run.outcome.stderr
    assert_no_traceback(run.outcome)
    log = "\n".join(run.outcome.log_lines())
    assert (COMPLETION_LINE in log) == (status in (0, 3))
    if names is None:
        assert run.contacted() == []
    if names is None and argv:
        # The check comes first: nothing is created.
        assert run.outcome.stderr == NOT_FOUND + "\n" + NOT_STARTED + "\n"
        assert run.outcome.files() == {}
    elif names is None:
        assert run.outcome.stderr.endswith(" - ERROR - Configuration file config.yaml not found.\n")


def test_end_of_input_at_the_prompt_is_one_line_and_exit_status_1(netsweep):
    run = netsweep([], HEALTHY, stdin="9\n")

    assert run.returncode == 1
    assert run.contacted() == []
    assert run.outcome.stderr == END_OF_INPUT + "\n"
    # The prompt's line is ended; what came before is what main() prints.
    assert run.outcome.stdout.endswith(PROMPT + "\n")
    assert "Invalid input: Number 9 is out of range." in run.outcome.stdout


def normalised(text: str) -> str:
    """Log text with the time of each line blanked."""
    return re.sub(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - ", "<time> - ", text, flags=re.M)


def stdout_parts(stdout: str) -> tuple[list[str], list[str]]:
    """The lines outside panels, in order, and the panels (whole, as text), sorted."""
    lines, panels, panel = [], [], None
    for line in stdout.splitlines(keepends=True):
        if panel is None and line.startswith("╭"):
            panel = []
        if panel is None:
            lines.append(line)
        else:
            panel.append(line)
            if line.startswith("╰"):
                panels.append("".join(panel))
                panel = None
    assert panel is None
    return lines, sorted(panels)


def test_plain_netsweep_is_main_to_the_byte_but_for_its_exit_status(netsweep):
    names = HEALTHY + ["refuses", "d2"]
    runs = [netsweep([], names, stdin="0\n", code=RUN), netsweep([], names, stdin="0\n")]
    module, command = (run.outcome for run in runs)

    assert (module.returncode, command.returncode) == (0, 3)
    # The sessions run at once, so their panels and log lines interleave in any order.
    assert stdout_parts(command.stdout) == stdout_parts(module.stdout)
    assert command.stdout.endswith(module.stdout[-600:])
    assert normalised(command.stderr) == normalised(module.stderr)
    assert sorted(normalised("\n".join(command.log_lines())).splitlines()) == sorted(
        normalised("\n".join(module.log_lines())).splitlines()
    )
    assert sorted(row[:4] for row in csv_rows(command.csv_files()[0])) == sorted(
        row[:4] for row in csv_rows(module.csv_files()[0])
    )

    def by_device(outcome) -> dict[str, str]:
        return {name.split("_")[0]: text for name, text in result_files(outcome.workdir).items()}

    assert by_device(command) == by_device(module)
    assert sorted(command.files()) == sorted(
        name.replace(module.csv_files()[0].stem[16:], command.csv_files()[0].stem[16:])
        for name in module.files()
    )


# --- Commands in the order written --------------------------------------------------------------

ORDER_GROUPS = {
    "first": ["show ip route", "show version", "show inventory"],
    "second": ["show inventory", "show interfaces", "show ip route", "show ip interface brief"],
}
# The host lists "second", then "first", then "second" again: each command at its first place.
ORDER = [
    "show inventory",
    "show interfaces",
    "show ip route",
    "show ip interface brief",
    "show version",
]


@pytest.fixture(scope="module")
def order_lab():
    device = Device(
        "ordered",
        address="127.0.42.2",
        password=PASSWORD,
        secret=SECRET,
        latency=0.0,
        groups=["second", "first", "second"],
    )
    with running_lab([device], groups=ORDER_GROUPS, default_password=PASSWORD) as running:
        yield running


@pytest.mark.parametrize("seed", ["0", "1", "2", "3", "4", "5"])
def test_commands_run_in_the_order_written_whatever_the_hash_seed(
    scenario, order_lab, tmp_path, seed
):
    lab = order_lab
    workdir = scenario.workdir()
    home = prepare_run(lab, workdir, tmp_path / "home")
    outcome = scenario.run_in(
        workdir, RUN, stdin="0\n", env={"HOME": str(home), "PYTHONHASHSEED": seed}
    )
    assert lab.wait_idle()
    assert outcome.returncode == 0, outcome.stderr

    order = ORDER
    assert executed(log_messages(workdir), "127.0.42.2") == order
    assert lab.counters()["commands"]["ordered"][-len(order) :] == order
    (text,) = result_files(workdir).values()
    assert text == "".join(entry(cmd, lab.expected_output("ordered", cmd)) for cmd in order)
    assert [row[2] for row in csv_rows(outcome.csv_files()[0])] == order


# --- Clean ends on a terminal -------------------------------------------------------------------

COLUMNS, ROWS = 100, 40


def start_on_terminal(workdir: Path, home: Path, argv: list[str]):
    return command_on_terminal(workdir, home, argv, COLUMNS, ROWS)


def screen_lines(data: bytes) -> list[str]:
    screen = pyte.Screen(COLUMNS, ROWS)
    pyte.ByteStream(screen).feed(data)
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return lines


@pytest.mark.parametrize(
    ("keys", "status", "last_lines"),
    [
        # ^D at the start of a line: the terminal ends the input.
        pytest.param(b"\x04", 1, [END_OF_INPUT], id="end-of-input"),
        # ^C: SIGINT to the foreground process group; the terminal echoes "^C".
        pytest.param(b"\x03", 130, [], id="ctrl-c"),
    ],
)
def test_the_prompt_ends_cleanly_on_a_terminal(lab, home, tmp_path, keys, status, last_lines):
    workdir = tmp_path / "run"
    workdir.mkdir()
    lab.write_config(workdir / "config.yaml", hosts=HEALTHY)
    settled(lab)
    terminal, proc = start_on_terminal(workdir, home, [])
    with reaped(proc, terminal):
        # On a terminal the console styles the prompt's brackets and digits.
        wait_for(lambda: b"Enter the numbers of the devices" in terminal.shown, "the prompt")
        terminal.type(keys)
        proc.wait(60)

    assert proc.returncode == status
    lines = screen_lines(bytes(terminal.shown))
    assert "Traceback" not in "\n".join(lines)
    assert "KeyboardInterrupt" not in "\n".join(lines)
    prompt_row = max(i for i, line in enumerate(lines) if line.startswith(PROMPT.strip()))
    # What follows the prompt starts on a line of its own, and nothing is glued to the prompt.
    assert lines[prompt_row].removeprefix(PROMPT.strip()).strip() in {"", "^C"}
    assert lines[prompt_row + 1 :] == last_lines
    assert sum(lab.counters()["logins"].values()) == 0
    assert not (workdir / "results").exists() or list((workdir / "results").iterdir()) == []


def test_ctrl_c_during_the_run_lets_the_sessions_finish_and_exits_130(tmp_path):
    devices = [
        Device(
            f"s{n}",
            address=f"127.0.43.{n}",
            password=PASSWORD,
            secret=SECRET,
            latency=0.5,
            groups=["core"],
        )
        for n in range(2, 6)
    ]
    with running_lab(devices, groups={"core": GROUPS["core"]}, default_password=PASSWORD) as lab:
        workdir = tmp_path / "run"
        home = prepare_run(lab, workdir, tmp_path / "home")
        terminal, proc = start_on_terminal(workdir, home, ["--all"])
        with reaped(proc, terminal):
            wait_for(lambda: sum(lab.counters()["logins"].values()) > 0, "the first login")
            terminal.type(b"\x03")
            proc.wait(120)
        assert lab.wait_idle()
        counters = lab.counters()

    assert proc.returncode == 130
    lines = screen_lines(bytes(terminal.shown))
    assert "Traceback" not in "\n".join(lines)
    assert "KeyboardInterrupt" not in "\n".join(lines)
    assert "All tasks completed!" not in "\n".join(lines)
    # Every session ran to its end and was closed.
    messages = log_messages(workdir)
    assert ("INFO", COMPLETION_LINE) not in messages
    for device in devices:
        assert ("INFO", f"Disconnected from {device.address}") in messages
    assert counters["logins"] == {device.name: 1 for device in devices}
    # The interrupt was answered at once, above the panels of the sessions that went on.
    lines = terminal_view(bytes(terminal.shown), COLUMNS, ROWS).lines
    (notice,) = [line for line in lines if line.startswith("netsweep: ")]
    assert re.fullmatch(
        r"netsweep: interrupted: finishing the [1-4] sessions? under way \(Ctrl-C again to stop "
        r"now\)",
        notice,
    )
    assert lines.index(notice) < max(i for i, line in enumerate(lines) if line.startswith("╰"))
    # The summary of what ran ends the output; the shell's prompt would start on a fresh line.
    assert lines[-3:-1] == [
        "Devices: 4 chosen, 4 succeeded, 0 failed",
        "Commands: 8 succeeded, 0 failed",
    ]
    assert re.fullmatch(r"Elapsed: \d+\.\d s", lines[-1])
    assert os.path.exists(workdir / "network_automation.log")


# --- The summary, the failures file, and running the failures again -----------------------------

SUMMARY = re.compile(
    r"Devices: (\d+) chosen, (\d+) succeeded, (\d+) failed\n"
    r"Commands: (\d+) succeeded, (\d+) failed\n"
    r"Elapsed: \d+\.\d s\n"
    r"(?:Failed devices:\n((?:  .*\n)+)"
    r"Re-run the failed devices: netsweep --limit @(failed_\d{8}_\d{6}(?:_\d+)?\.txt)\n)?\Z"
)


def summary_of(outcome) -> re.Match:
    """The summary after the completion panel, which ends the run's standard output."""
    head, panel_end, tail = outcome.stdout.rpartition("All tasks completed!")
    assert panel_end, outcome.stdout[-2000:]
    after_panel = tail.split("╯\n", 1)[1]
    match = SUMMARY.match(after_panel)
    assert match, after_panel
    return match


def run_timestamp(outcome) -> str:
    (csv_file,) = outcome.csv_files()
    return csv_file.stem.removeprefix("command_results_")


def test_summary_failures_file_and_the_re_run_of_the_failures(netsweep, lab):
    names = ["d1", "d3", "refuses", "drops", "d2"]
    first = netsweep(["--all"], names)

    assert first.returncode == 3, first.outcome.stderr
    summary = summary_of(first.outcome)
    # d1 runs 2 commands, d3 3, d2 2; "drops" runs one, then loses its session on the second.
    assert summary.groups()[:5] == ("5", "3", "2", "8", "1")
    failures = summary[6].splitlines()
    assert failures[0] == "  127.0.41.9: Authentication to device failed."
    assert failures[1].startswith("  127.0.41.10: ")
    assert len(failures) == 2
    failed_file = first.outcome.workdir / summary[7]
    assert summary[7] == f"failed_{run_timestamp(first.outcome)}.txt"
    assert failed_file.read_text() == "127.0.41.9\n127.0.41.10\n"

    # The file, as the re-run line gives it, in the same directory: those two devices alone.
    workdir = first.outcome.workdir
    settled(lab)
    again = Ran(
        netsweep.scenario.netsweep_in(
            workdir, ["--limit", "@" + summary[7]], env={"HOME": str(netsweep.home)}
        ),
        {},
    )
    assert lab.wait_idle()
    logins = lab.counters()["login_attempts"]
    assert again.returncode == 3
    assert [name for name in lab_names(lab) if logins[name]] == ["refuses", "drops"]
    assert table_rows(again.outcome.stdout, "Selected Devices") == [
        ["1", "127.0.41.9", "cisco_ios", ""],
        ["2", "127.0.41.10", "cisco_ios", "core"],
    ]
    assert summary_of(again.outcome).groups()[:3] == ("2", "0", "2")


def test_a_run_where_everything_succeeded_writes_no_failures_file(netsweep):
    run = netsweep(["-l", "group=core"], HEALTHY)

    assert run.returncode == 0
    summary = summary_of(run.outcome)
    assert summary.groups() == ("2", "2", "0", "5", "0", None, None)
    assert list(run.outcome.workdir.glob("failed_*")) == []


def test_the_failures_file_of_a_second_run_in_the_same_second_gets_a_number(netsweep):
    """Files named for every second of the next minute are there already: the run's own
    second is among them, and its list goes to failed_TIMESTAMP_2.txt beside it."""
    now = datetime.now()
    taken = {
        f"failed_{(now + timedelta(seconds=n)).strftime('%Y%m%d_%H%M%S')}.txt": "r0\n"
        for n in range(-1, 60)
    }
    run = netsweep(["--all"], ["refuses"], files=taken)

    assert run.returncode == 3
    name = summary_of(run.outcome)[7]
    assert name == f"failed_{run_timestamp(run.outcome)}_2.txt"
    assert (run.outcome.workdir / name).read_text() == "127.0.41.9\n"
    for taken_name, content in taken.items():
        assert (run.outcome.workdir / taken_name).read_text() == content


# --- The password from outside the inventory ----------------------------------------------------

LOCKED_PASSWORD = "pw-locked-Hj52"
NOT_IT = "pw-inventory-Xc07"
NO_PASSWORD = "netsweep: end of input at the password prompt, no password given"


@pytest.fixture(scope="module")
def locked_lab():
    """One device whose password the inventory does not hold: its host entry has none, and the
    inventory's default_password is another."""
    device = Device(
        "locked", address="127.0.44.2", password=LOCKED_PASSWORD, secret=SECRET, latency=0.0,
        groups=["core"],
    )  # fmt: skip
    with running_lab([device], groups={"core": ["show version"]}, default_password=NOT_IT) as lab:
        yield lab


def locked_workdir(lab: Lab, tmp_path: Path) -> tuple[Path, Path]:
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "run"
    workdir.mkdir()
    lab.write_config(workdir / "config.yaml", overrides={"locked": {"password": None}})
    assert "password:" not in (workdir / "config.yaml").read_text().split("hosts:")[1]
    settled(lab)
    return workdir, home


def assert_nowhere(workdir: Path, secret: str, *texts: str | bytes) -> None:
    """`secret` is in none of `texts` and in no file below `workdir` but the inventory."""
    for text in texts:
        assert (secret.encode() if isinstance(text, bytes) else secret) not in text
    for path in workdir.rglob("*"):
        if path.is_file() and path.name != "config.yaml":
            assert secret.encode() not in path.read_bytes(), path


@pytest.mark.parametrize(
    ("argv", "password", "status", "logins"),
    [
        pytest.param(["--all"], LOCKED_PASSWORD, 0, 1, id="option-run"),
        # The workers read the inventory, not the environment: the driver hands it on.
        pytest.param(["--all", "--processes", "2"], LOCKED_PASSWORD, 0, 1, id="on-processes"),
        pytest.param([], LOCKED_PASSWORD, 0, 1, id="plain-run"),
        pytest.param(["--all"], "", 3, 0, id="empty-is-unset"),
        pytest.param(["--all"], None, 3, 0, id="unset"),
    ],
)
def test_netsweep_password_replaces_the_default_password(
    scenario, locked_lab, tmp_path, argv, password, status, logins
):
    workdir, home = locked_workdir(locked_lab, tmp_path)
    env = {"HOME": str(home)}
    if password is not None:
        env["NETSWEEP_PASSWORD"] = password

    outcome = scenario.netsweep_in(workdir, argv, stdin="0\n", env=env)

    assert locked_lab.wait_idle()
    assert outcome.returncode == status, outcome.stderr
    assert locked_lab.counters()["logins"]["locked"] == logins
    assert_nowhere(workdir.parent, LOCKED_PASSWORD, outcome.stdout, outcome.stderr)
    assert_nowhere(workdir.parent, NOT_IT, outcome.stdout, outcome.stderr)


@pytest.mark.parametrize(
    ("env_password", "keys", "status", "last_line"),
    [
        pytest.param(None, LOCKED_PASSWORD.encode() + b"\n", 0, None, id="typed"),
        pytest.param("pw-wrong-Ud31", LOCKED_PASSWORD.encode() + b"\n", 0, None,
                     id="typed-over-the-environment"),
        pytest.param(None, b"\x04", 1, NO_PASSWORD, id="end-of-input"),
        pytest.param(None, b"\x03", 130, None, id="ctrl-c"),
    ],
)  # fmt: skip
def test_ask_pass_reads_the_password_without_echo_before_any_device(
    locked_lab, tmp_path, env_password, keys, status, last_line
):
    workdir, home = locked_workdir(locked_lab, tmp_path)
    env = {} if env_password is None else {"NETSWEEP_PASSWORD": env_password}
    terminal, proc = command_on_terminal(
        workdir, home, ["--all", "--ask-pass"], COLUMNS, ROWS, env=env
    )
    with reaped(proc, terminal):
        wait_for(lambda: b"Password for the devices: " in terminal.shown, "the password prompt")
        # Asked before main loads: no log yet, no device contacted.
        assert not (workdir / "network_automation.log").exists()
        assert locked_lab.counters()["connections"]["locked"] == 0
        terminal.type(keys)
        proc.wait(120)
    assert locked_lab.wait_idle()

    assert proc.returncode == status
    shown = bytes(terminal.shown)
    lines = screen_lines(shown)
    assert "Traceback" not in "\n".join(lines)
    if status == 0:
        assert locked_lab.counters()["logins"]["locked"] == 1
        assert "Devices: 1 chosen, 1 succeeded, 0 failed" in lines
        # The typed line is not echoed: the prompt's line ends where the prompt does.
        assert b"Password for the devices: \r\n" in shown
    else:
        assert locked_lab.counters()["connections"]["locked"] == 0
        prompt_row = max(i for i, line in enumerate(lines) if line.startswith("Password for"))
        assert lines[prompt_row] in {"Password for the devices:", "Password for the devices: ^C"}
        assert lines[prompt_row + 1 :] == ([last_line] if last_line else [])
    assert_nowhere(workdir.parent, LOCKED_PASSWORD, shown)


def test_the_password_reaches_a_device_behind_an_openssh_jump_host(tmp_path):
    """NETSWEEP_PASSWORD through a real sshd (the jump host of an SSH config): the device logs
    in with it; neither sshd's log nor anything netsweep wrote holds it."""
    with jump_host(tmp_path / "jump", password=LOCKED_PASSWORD, secret=SECRET) as jump:
        home = lab_home(jump.lab, tmp_path / "home")
        workdir = tmp_path / "run"
        workdir.mkdir()
        options = {
            "ssh_config_file": str(jump.ssh_config("ProxyJump")),
            "conn_timeout": 10,
        }
        jump.lab.write_config(
            workdir / "config.yaml",
            default_password=NOT_IT,
            overrides={"hidden": {"password": None, "connection_options": options}},
        )
        jump.lab.reset_counters()
        done = run_to_end(
            jump.operator.argv(*netsweep_argv("--all")),
            workdir,
            home=home,
            env={"NETSWEEP_PASSWORD": LOCKED_PASSWORD},
            timeout=120,
        )
        assert jump.lab.wait_idle()
        counters = jump.lab.counters()
        sshd_log = jump.sshd.log()

    assert done.returncode == 0, done.stderr[-3000:]
    assert counters["logins"]["hidden"] == 1
    assert f"to {HIDDEN} port 22" in sshd_log
    assert "Devices: 1 chosen, 1 succeeded, 0 failed" in done.stdout
    assert_nowhere(workdir, LOCKED_PASSWORD, done.stdout, done.stderr, sshd_log)


def test_the_readme_example_runs_against_the_lab(tmp_path):
    """The README's shell block of "Unattended runs", in a shell inside `make demo`'s lab."""
    done, workdir = run_readme_in_lab(tmp_path, "## Unattended runs")
    assert done.stdout.startswith("config.yaml: no problems: 12 hosts, 5 groups, 8 commands\n")
    statuses = re.findall(r"^exit status (\d+)$", done.stdout, re.M)
    assert statuses == ["0", "3", "3", "1", "0", "0", "3"], done.stdout[-3000:]
    assert "Traceback" not in done.stdout + done.stderr
    # The misspelled group is named, with its close name, and the run goes on with the rest.
    assert (
        "netsweep: --limit group=acess matches no device: did you mean group=access?\n"
        in done.stderr
    )
    failed = sorted(workdir.glob("failed_*.txt"))
    assert [path.read_text() for path in failed] == ["127.0.0.11\n", "127.0.0.11\n", "127.0.0.2\n"]
