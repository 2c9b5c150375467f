"""The module frame, the start-up done on import, and the inventory loader.

Every import scenario runs in a fresh interpreter with a working directory of its own (the
`scenario` fixture); checks that need only an imported module use the one imported into this
process (`main_module`).
"""

from __future__ import annotations

import builtins
import concurrent.futures
import csv
import ctypes
import datetime
import errno
import importlib.machinery
import json
import logging
import os
import re
import sys
import threading
import traceback
import types
from pathlib import Path

import netmiko
import pytest
import rich.console
import rich.markup
import rich.panel
import rich.progress
import rich.table
import yaml

REPO = Path(__file__).resolve().parent.parent

CSV_HEADER = b"Hostname,Device Type,Command,Output,Timestamp\r\n"
LOG_TIME = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"

INVENTORY = """\
credentials:
  default_password: fallback-pw
groups:
  core:
    commands: ["show version", "show clock"]
hosts:
  - hostname: r1
    device_type: cisco_ios
    username: admin
    groups: [core]
  - {hostname: r2, device_type: juniper_junos, username: ops, password: own-pw, secret: en}
"""
INVENTORY_HOSTS = [
    {"hostname": "r1", "device_type": "cisco_ios", "username": "admin", "groups": ["core"]},
    {
        "hostname": "r2",
        "device_type": "juniper_junos",
        "username": "ops",
        "password": "own-pw",
        "secret": "en",
    },
]

# Imports the module and prints, as one JSON line, either the exception that ended the import
# (with the traceback entries that are not Python code) or the module-level values.
REPORT = """
import json
import traceback

try:
    import main
except BaseException as exc:
    report = {
        "raised": type(exc).__name__,
        "message": str(exc),
        "entries": [
            [entry.name, entry.filename, entry.lineno]
            for entry in traceback.extract_tb(exc.__traceback__)
            if not entry.filename.startswith("<")
        ],
    }
    if isinstance(exc, SystemExit):
        report["code"] = exc.code
else:
    report = {
        name: getattr(main, name)
        for name in (
            "config", "credentials", "default_password", "groups_config", "hosts_config",
            "results_dir", "timestamp", "CSV_FILE", "csv_headers",
        )
    }
print(json.dumps(report))
"""

# Makes datetime.now() return 2024-01-02 03:04:05 for the code that follows.
FROZEN_CLOCK = """
import datetime


class FrozenClock(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2024, 1, 2, 3, 4, 5)


datetime.datetime = FrozenClock
"""
FROZEN_CSV = "command_results_20240102_030405"

# Takes from the process the power to bypass file permissions (a root process keeps its user
# ID but is then refused a file of mode 000), and stops when config.yaml is still readable.
WITHOUT_FILE_OVERRIDE = """
import ctypes
import sys


class CapHeader(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class CapData(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in ("effective", "permitted", "inheritable")]


libc = ctypes.CDLL(None, use_errno=True)
header = CapHeader(0x20080522, 0)
caps = (CapData * 2)()
if libc.capget(ctypes.byref(header), caps) == 0:
    keep = ~((1 << 1) | (1 << 2))  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
    for field in ("effective", "permitted", "inheritable"):
        setattr(caps[0], field, getattr(caps[0], field) & keep)
    libc.capset(ctypes.byref(header), caps)
try:
    open("config.yaml").close()
except PermissionError:
    pass
else:
    print("config.yaml is readable")
    sys.exit(0)
"""


def log_line(level: str, message: str) -> str:
    """A pattern for one whole log line (a message may span lines)."""
    return f"{LOG_TIME} - {level} - {re.escape(message)}\n"


def assert_log_text(text: str, records: list[tuple[str, str]]) -> None:
    pattern = "".join(log_line(level, message) for level, message in records)
    assert re.fullmatch(pattern, text), text


def assert_module_entries(entries: list, names: list[str]) -> None:
    """The traceback entries of the module: their names, and files that are paths in the repo."""
    assert [entry[0] for entry in entries] == names
    for _, filename, lineno in entries:
        assert re.fullmatch(r"src/[a-z_/]+\.(cpp|h)", filename), filename
        source = REPO / filename
        assert source.is_file()
        assert 1 <= lineno <= len(source.read_text().splitlines())


def module_entries(tb: types.TracebackType | None) -> list:
    """The entries of a traceback that are not Python code."""
    return [
        [entry.name, entry.filename, entry.lineno]
        for entry in traceback.extract_tb(tb)
        if not entry.filename.startswith("<") and not entry.filename.endswith(".py")
    ]


def report_of(outcome) -> dict:
    """The JSON line of REPORT, which must be the whole standard output."""
    lines = outcome.stdout.splitlines()
    assert len(lines) == 1, outcome.stdout + outcome.stderr
    return json.loads(lines[0])


def parser_message(workdir: Path, monkeypatch: pytest.MonkeyPatch) -> str:
    """What PyYAML says about the config.yaml in `workdir`, opened by that relative name."""
    monkeypatch.chdir(workdir)
    with open("config.yaml") as file, pytest.raises(yaml.YAMLError) as raised:
        yaml.safe_load(file)
    return str(raised.value)


# --- Import outcomes ------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("config", "prepare", "credentials", "default_password", "groups_config", "hosts_config"),
    [
        pytest.param(
            INVENTORY,
            {},
            {"default_password": "fallback-pw"},
            "fallback-pw",
            {"core": {"commands": ["show version", "show clock"]}},
            INVENTORY_HOSTS,
            id="complete",
        ),
        pytest.param(
            INVENTORY,
            {"results/r1_earlier.txt": b"kept\n"},
            {"default_password": "fallback-pw"},
            "fallback-pw",
            {"core": {"commands": ["show version", "show clock"]}},
            INVENTORY_HOSTS,
            id="existing-results-directory",
        ),
        pytest.param(
            "hosts:\n  - {hostname: r1, device_type: cisco_ios, username: admin}\n",
            {},
            {},
            None,
            {},
            [{"hostname": "r1", "device_type": "cisco_ios", "username": "admin"}],
            id="only-hosts",
        ),
        pytest.param(
            "credentials:\n  default_password: pw\nhosts:\n",
            {},
            {"default_password": "pw"},
            "pw",
            {},
            None,
            id="hosts-null",
        ),
        pytest.param("{}\n", {}, {}, None, {}, [], id="empty-mapping"),
        pytest.param(
            "credentials:\n  default_password: 1234\n  user: x\ngroups:\nextra: [ignored]\n",
            {},
            {"default_password": 1234, "user": "x"},
            1234,
            None,
            [],
            id="values-unconverted-groups-null",
        ),
    ],
)
def test_import_succeeds(
    scenario, config, prepare, credentials, default_password, groups_config, hosts_config
):
    workdir = scenario.workdir(config)
    for name, content in prepare.items():
        (workdir / name).parent.mkdir(parents=True, exist_ok=True)
        (workdir / name).write_bytes(content)

    outcome = scenario.run_in(workdir, REPORT)

    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stderr == ""
    report = report_of(outcome)
    timestamp = report.pop("timestamp")
    assert re.fullmatch(r"\d{8}_\d{6}", timestamp)
    assert datetime.datetime.strptime(timestamp, "%Y%m%d_%H%M%S").strftime("%Y%m%d_%H%M%S") == (
        timestamp
    )
    assert report == {
        "config": yaml.safe_load(config),
        "credentials": credentials,
        "default_password": default_password,
        "groups_config": groups_config,
        "hosts_config": hosts_config,
        "results_dir": "results",
        "CSV_FILE": f"command_results_{timestamp}.csv",
        "csv_headers": ["Hostname", "Device Type", "Command", "Output", "Timestamp"],
    }
    assert (workdir / "results").is_dir()
    assert outcome.files() == {
        "network_automation.log": b"",
        f"command_results_{timestamp}.csv": CSV_HEADER,
        **prepare,
    }


@pytest.mark.parametrize(
    ("config", "make_results_file", "raised", "message", "entries", "logged"),
    [
        pytest.param(
            None,
            False,
            "SystemExit",
            "1",
            ["init main", "main.load_config"],
            [("ERROR", "Configuration file config.yaml not found.")],
            id="no-config",
        ),
        pytest.param(
            "",
            False,
            "AttributeError",
            "'NoneType' object has no attribute 'get'",
            ["init main"],
            [],
            id="empty-file",
        ),
        pytest.param(
            "# only a comment\n",
            False,
            "AttributeError",
            "'NoneType' object has no attribute 'get'",
            ["init main"],
            [],
            id="only-comments",
        ),
        pytest.param(
            "- hostname: r1\n- hostname: r2\n",
            False,
            "AttributeError",
            "'list' object has no attribute 'get'",
            ["init main"],
            [],
            id="top-level-list",
        ),
        pytest.param(
            "just text\n",
            False,
            "AttributeError",
            "'str' object has no attribute 'get'",
            ["init main"],
            [],
            id="top-level-scalar",
        ),
        pytest.param(
            "credentials:\nhosts: []\n",
            False,
            "AttributeError",
            "'NoneType' object has no attribute 'get'",
            ["init main"],
            [],
            id="credentials-null",
        ),
        pytest.param(
            "credentials: [pw]\n",
            False,
            "AttributeError",
            "'list' object has no attribute 'get'",
            ["init main"],
            [],
            id="credentials-list",
        ),
        pytest.param(
            INVENTORY,
            True,
            "FileExistsError",
            "[Errno 17] File exists: 'results'",
            ["init main"],
            [],
            id="results-is-a-file",
        ),
    ],
)
def test_import_fails(scenario, config, make_results_file, raised, message, entries, logged):
    workdir = scenario.workdir(config)
    if make_results_file:
        (workdir / "results").write_bytes(b"not a directory\n")

    outcome = scenario.run_in(workdir, REPORT)

    assert outcome.returncode == 0, outcome.stderr
    report = report_of(outcome)
    assert_module_entries(report.pop("entries"), entries)
    expected = {"raised": raised, "message": message}
    if raised == "SystemExit":
        expected["code"] = 1
    assert report == expected
    assert outcome.log_messages() == logged
    assert_log_text(outcome.stderr, logged)
    assert outcome.csv_files() == []
    if make_results_file:
        assert outcome.read("results") == b"not a directory\n"
    else:
        assert not (workdir / "results").exists()
    assert set(outcome.files()) == {"network_automation.log"} | (
        {"results"} if make_results_file else set()
    )


@pytest.mark.parametrize(
    "config",
    [
        pytest.param(None, id="no-config"),
        pytest.param("hosts: [r1, r2\n", id="syntax-error"),
        pytest.param("hosts: []\n---\ngroups: {}\n", id="two-documents"),
        pytest.param("credentials: !!python/object/apply:os.getcwd []\n", id="unsafe-tag"),
    ],
)
def test_unusable_inventory_ends_the_process_with_status_1(scenario, monkeypatch, config):
    workdir = scenario.workdir(config)
    if config is None:
        message = "Configuration file config.yaml not found."
    else:
        message = "Error parsing config.yaml: " + parser_message(workdir, monkeypatch)

    outcome = scenario.run_in(workdir)

    assert outcome.returncode == 1
    assert outcome.stdout == ""
    assert_log_text(outcome.read("network_automation.log").decode(), [("ERROR", message)])
    # The same record, in the same format, on standard error and nothing else there.
    assert outcome.stderr == outcome.read("network_automation.log").decode()
    assert not (workdir / "results").exists()
    assert outcome.csv_files() == []


def test_unreadable_inventory_raises_permission_error_and_logs_nothing(scenario):
    workdir = scenario.workdir(INVENTORY)
    (workdir / "config.yaml").chmod(0)

    outcome = scenario.run_in(workdir, WITHOUT_FILE_OVERRIDE + REPORT)

    if outcome.stdout == "config.yaml is readable\n":
        pytest.skip("this process can read a file of mode 000")
    assert outcome.returncode == 0, outcome.stderr
    report = report_of(outcome)
    assert_module_entries(report.pop("entries"), ["init main", "main.load_config"])
    assert report == {
        "raised": "PermissionError",
        "message": "[Errno 13] Permission denied: 'config.yaml'",
    }
    assert outcome.stderr == ""
    assert outcome.files() == {"network_automation.log": b""}
    assert not (workdir / "results").exists()


def test_import_prints_nothing_and_contacts_no_device(scenario):
    code = """
    import sys

    attempts = []


    def refuse_network(event, args):
        if event.startswith("socket.") or event == "subprocess.Popen":
            attempts.append(event)
            raise RuntimeError("blocked: " + event)


    sys.addaudithook(refuse_network)
    import main

    sys.stderr.write(f"attempts={attempts}")
    """
    # Were a run started, it would read this selection of every device.
    outcome = scenario(INVENTORY, code, stdin="0\n")

    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout == ""
    assert outcome.stderr == "attempts=[]"


# --- Run timestamp and results CSV file -----------------------------------------------------


def test_timestamp_and_csv_file_come_from_the_local_time_at_import(scenario):
    code = FROZEN_CLOCK + "import main\nprint(main.timestamp, main.CSV_FILE)\n"

    outcome = scenario(INVENTORY, code)

    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout == f"20240102_030405 {FROZEN_CSV}.csv\n"
    assert outcome.read(f"{FROZEN_CSV}.csv") == CSV_HEADER


def test_imports_in_the_same_second_keep_the_earlier_csv_file(scenario):
    workdir = scenario.workdir(INVENTORY)
    code = FROZEN_CLOCK + "import main\nprint(main.CSV_FILE)\n"
    row = b"r1,cisco_ios,show clock,03:04:06,2024-01-02 03:04:06\r\n"

    names = []
    for _ in range(3):
        outcome = scenario.run_in(workdir, code)
        assert outcome.returncode == 0, outcome.stderr
        names.append(outcome.stdout.strip())
        # The earlier import may still be receiving rows.
        with open(workdir / names[-1], "ab") as csv_file:
            csv_file.write(row)

    assert names == [f"{FROZEN_CSV}.csv", f"{FROZEN_CSV}_2.csv", f"{FROZEN_CSV}_3.csv"]
    assert {path.name: path.read_bytes() for path in outcome.csv_files()} == {
        name: CSV_HEADER + row for name in names
    }


# --- Logging --------------------------------------------------------------------------------


def test_info_goes_to_the_log_file_and_error_also_to_standard_error(scenario):
    code = """
    import main

    main.logger.info("an info record")
    main.logger.error("an error record")
    """

    outcome = scenario(INVENTORY, code)

    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout == ""
    assert_log_text(
        outcome.read("network_automation.log").decode(),
        [("INFO", "an info record"), ("ERROR", "an error record")],
    )
    assert_log_text(outcome.stderr, [("ERROR", "an error record")])


def test_log_file_is_appended_across_imports(scenario):
    workdir = scenario.workdir(None)
    (workdir / "network_automation.log").write_text("a line of an earlier run\n")

    for _ in range(2):
        assert scenario.run_in(workdir).returncode == 1

    text = (workdir / "network_automation.log").read_text()
    missing = ("ERROR", "Configuration file config.yaml not found.")
    assert text.startswith("a line of an earlier run\n")
    assert_log_text(text.removeprefix("a line of an earlier run\n"), [missing, missing])


def test_logger_configuration(main_module, main_workdir):
    logger = main_module.logger
    assert logger is logging.getLogger("network_automation")
    assert logger.level == logging.INFO
    assert logger.propagate is True
    assert logger.handlers == [main_module.fh, main_module.ch]
    fh, ch = main_module.fh, main_module.ch
    assert type(fh) is logging.FileHandler
    assert (fh.baseFilename, fh.mode, fh.level) == (
        str(main_workdir / "network_automation.log"),
        "a",
        logging.INFO,
    )
    assert type(ch) is logging.StreamHandler
    assert ch.level == logging.WARNING
    assert fh.formatter is ch.formatter is main_module.formatter
    assert main_module.formatter._fmt == "%(asctime)s - %(levelname)s - %(message)s"
    assert main_module.formatter.datefmt is None


# --- Module-level names ---------------------------------------------------------------------


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("exit", sys.exit),
        ("yaml", yaml),
        ("ConnectHandler", netmiko.ConnectHandler),
        ("os", os),
        ("datetime", datetime.datetime),
        ("logging", logging),
        ("ThreadPoolExecutor", concurrent.futures.ThreadPoolExecutor),
        ("as_completed", concurrent.futures.as_completed),
        ("csv", csv),
        ("threading", threading),
        ("Console", rich.console.Console),
        ("Table", rich.table.Table),
        ("Progress", rich.progress.Progress),
        ("SpinnerColumn", rich.progress.SpinnerColumn),
        ("TextColumn", rich.progress.TextColumn),
        ("Panel", rich.panel.Panel),
        ("escape", rich.markup.escape),
        ("__builtins__", builtins),
    ],
)
def test_bound_packages_and_names(main_module, name, expected):
    assert getattr(main_module, name) is expected


def test_module_attributes(main_module):
    assert sys.modules["main"] is main_module
    assert main_module.__name__ == "main"
    assert type(main_module.__loader__) is importlib.machinery.ExtensionFileLoader
    assert (main_module.__loader__.name, main_module.__loader__.path) == (
        "main",
        main_module.__file__,
    )
    assert Path(main_module.__file__).is_file()
    assert main_module.__package__ == ""
    assert not hasattr(main_module, "__path__")
    assert main_module.__doc__ is None


def test_setup_objects(main_module):
    assert type(main_module.console) is rich.console.Console
    assert type(main_module.csv_lock) is type(threading.Lock())
    assert not main_module.csv_lock.locked()
    assert main_module.csvfile.closed
    assert main_module.csvfile.name == main_module.CSV_FILE
    assert type(main_module.writer) is csv.DictWriter
    assert main_module.writer.fieldnames is main_module.csv_headers


@pytest.mark.parametrize(
    "name", ["load_config", "display_hosts", "get_user_selection", "execute_commands", "main"]
)
def test_published_functions(main_module, name):
    function = getattr(main_module, name)
    assert type(function) is types.BuiltinFunctionType
    assert (function.__name__, function.__qualname__, function.__module__) == (name, name, "main")
    assert function.__doc__ is None


# --- load_config ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("text", "document"),
    [
        pytest.param(INVENTORY, yaml.safe_load(INVENTORY), id="inventory"),
        pytest.param(
            "port: 22\nwhen: 2024-01-02\n",
            {"port": 22, "when": datetime.date(2024, 1, 2)},
            id="values-unconverted",
        ),
        pytest.param("", None, id="empty"),
        pytest.param("- a\n- 1\n", ["a", 1], id="list"),
    ],
)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda load_config, path: load_config(path), id="positional"),
        pytest.param(lambda load_config, path: load_config(file_path=path), id="keyword"),
        # A keyword name made at run time is not the interned text of the parameter name.
        pytest.param(
            lambda load_config, path: load_config(**{"".join(["file", "_path"]): path}),
            id="keyword-made-at-run-time",
        ),
    ],
)
def test_load_config_returns_the_document(main_module, tmp_path, text, document, call):
    path = tmp_path / "inventory.yaml"
    path.write_text(text)

    assert call(main_module.load_config, str(path)) == document


def test_load_config_failures_and_their_messages(scenario, monkeypatch):
    code = """
    import json
    import pathlib

    import main

    results = []
    for name in ("missing.yaml", pathlib.Path("missing.yaml"), "two.yaml", "tag.yaml"):
        try:
            main.load_config(file_path=name)
        except SystemExit as exc:
            results.append([exc.code, type(exc.__context__).__name__])
    print(json.dumps(results))
    """
    workdir = scenario.workdir(INVENTORY)
    (workdir / "two.yaml").write_text("a: 1\n---\nb: 2\n")
    (workdir / "tag.yaml").write_text("a: !!python/name:os.system\n")
    messages = {}
    for name in ("two.yaml", "tag.yaml"):
        monkeypatch.chdir(workdir)
        with open(name) as file, pytest.raises(yaml.YAMLError) as raised:
            yaml.safe_load(file)
        messages[name] = f"Error parsing {name}: {raised.value}"

    outcome = scenario.run_in(workdir, code)

    assert outcome.returncode == 0, outcome.stderr
    assert json.loads(outcome.stdout) == [
        [1, "FileNotFoundError"],
        [1, "FileNotFoundError"],
        [1, "ComposerError"],
        [1, "ConstructorError"],
    ]
    records = [
        ("ERROR", "Configuration file missing.yaml not found."),
        ("ERROR", "Configuration file missing.yaml not found."),
        ("ERROR", messages["two.yaml"]),
        ("ERROR", messages["tag.yaml"]),
    ]
    assert outcome.log_messages() == records
    assert_log_text(outcome.stderr, records)


def test_other_errors_leave_load_config_unchanged(main_module, tmp_path):
    with pytest.raises(IsADirectoryError) as raised:
        main_module.load_config(str(tmp_path))

    assert (raised.value.errno, raised.value.filename) == (errno.EISDIR, str(tmp_path))
    assert_module_entries(module_entries(raised.tb), ["main.load_config"])


def test_load_config_reads_its_globals_at_each_call(main_module, tmp_path, monkeypatch):
    path = tmp_path / "inventory.yaml"
    path.write_text("hosts: []\n")
    monkeypatch.setattr(
        main_module,
        "yaml",
        types.SimpleNamespace(safe_load=lambda file: ("stand-in", file.read())),
    )

    assert main_module.load_config(str(path)) == ("stand-in", "hosts: []\n")


@pytest.mark.parametrize(
    ("deleted", "file_name", "context"),
    [
        pytest.param("logger", "missing.yaml", FileNotFoundError, id="logger"),
        pytest.param("yaml", "config.yaml", NameError, id="yaml"),
    ],
)
def test_missing_global_raises_name_error(
    main_module, main_workdir, monkeypatch, deleted, file_name, context
):
    monkeypatch.chdir(main_workdir)
    monkeypatch.delattr(main_module, deleted)

    with pytest.raises(NameError) as raised:
        main_module.load_config(file_name)

    assert str(raised.value) == f"name '{deleted}' is not defined"
    assert type(raised.value.__context__) is context
    assert_module_entries(module_entries(raised.tb), ["main.load_config"])


# --- Argument checks ------------------------------------------------------------------------

HOSTS: list = []

ARGUMENT_ERRORS = [
    ("load_config", (), {}, "load_config() takes exactly 1 positional argument (0 given)"),
    ("load_config", ("a", "b"), {}, "load_config() takes exactly 1 positional argument (2 given)"),
    (
        "load_config",
        ("a",),
        {"file_path": "b"},
        "load_config() got multiple values for keyword argument 'file_path'",
    ),
    (
        "load_config",
        (),
        {"path": "a"},
        "load_config() takes exactly 1 positional argument (0 given)",
    ),
    (
        "load_config",
        ("a",),
        {"path": "b"},
        "load_config() got an unexpected keyword argument 'path'",
    ),
    (
        "load_config",
        (),
        {"file_path": "a", "path": "b"},
        "load_config() got an unexpected keyword argument 'path'",
    ),
    ("display_hosts", (), {}, "display_hosts() takes exactly 1 positional argument (0 given)"),
    (
        "display_hosts",
        (HOSTS, HOSTS),
        {},
        "display_hosts() takes exactly 1 positional argument (2 given)",
    ),
    (
        "display_hosts",
        (HOSTS,),
        {"hosts": HOSTS},
        "display_hosts() got multiple values for keyword argument 'hosts'",
    ),
    (
        "display_hosts",
        (),
        {"host": HOSTS},
        "display_hosts() takes exactly 1 positional argument (0 given)",
    ),
    (
        "display_hosts",
        (HOSTS,),
        {"title": "x"},
        "display_hosts() got an unexpected keyword argument 'title'",
    ),
    (
        "get_user_selection",
        (),
        {},
        "get_user_selection() takes at least 1 positional argument (0 given)",
    ),
    (
        "get_user_selection",
        (),
        {"max_retries": 2},
        "get_user_selection() takes at least 1 positional argument (0 given)",
    ),
    (
        "get_user_selection",
        (HOSTS, 3, 4),
        {},
        "get_user_selection() takes at most 2 positional arguments (3 given)",
    ),
    (
        "get_user_selection",
        (HOSTS, 3),
        {"max_retries": 2},
        "get_user_selection() got multiple values for keyword argument 'max_retries'",
    ),
    (
        "get_user_selection",
        (HOSTS,),
        {"hosts": HOSTS, "max_retries": 2},
        "get_user_selection() got multiple values for keyword argument 'hosts'",
    ),
    (
        "get_user_selection",
        (HOSTS,),
        {"retries": 2},
        "get_user_selection() got an unexpected keyword argument 'retries'",
    ),
    (
        "execute_commands",
        (),
        {},
        "execute_commands() takes exactly 1 positional argument (0 given)",
    ),
    (
        "execute_commands",
        ({}, {}),
        {},
        "execute_commands() takes exactly 1 positional argument (2 given)",
    ),
    (
        "execute_commands",
        ({},),
        {"host": {}},
        "execute_commands() got multiple values for keyword argument 'host'",
    ),
    (
        "execute_commands",
        (),
        {"hostname": "r1"},
        "execute_commands() takes exactly 1 positional argument (0 given)",
    ),
    (
        "execute_commands",
        ({},),
        {"hostname": "r1"},
        "execute_commands() got an unexpected keyword argument 'hostname'",
    ),
    ("main", (1,), {}, "main() takes no arguments (1 given)"),
    ("main", (1, 2), {}, "main() takes no arguments (2 given)"),
    ("main", (), {"hosts": HOSTS}, "main() takes no keyword arguments"),
    ("main", (1,), {"hosts": HOSTS}, "main() takes no keyword arguments"),
]


@pytest.mark.parametrize(
    ("function", "args", "kwargs", "message"),
    ARGUMENT_ERRORS,
    ids=[f"{case[0]}-{index}" for index, case in enumerate(ARGUMENT_ERRORS)],
)
def test_argument_errors(main_module, function, args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        getattr(main_module, function)(*args, **kwargs)

    assert str(raised.value) == message
    assert_module_entries(module_entries(raised.tb), [f"main.{function}"])


def vectorcall(function, positional: tuple, keywords: tuple[tuple[object, object], ...]):
    """Calls `function` as C code may, with keyword names that need not be strings."""
    prototype = ctypes.PYFUNCTYPE(
        ctypes.py_object,
        ctypes.py_object,
        ctypes.POINTER(ctypes.py_object),
        ctypes.c_size_t,
        ctypes.py_object,
    )
    call = prototype(("PyObject_Vectorcall", ctypes.pythonapi))
    values = [*positional, *(value for _, value in keywords)]
    argv = (ctypes.py_object * len(values))(*values)
    return call(function, argv, len(positional), tuple(name for name, _ in keywords))


# Keyword names that are not strings cannot be passed from Python code.
NON_STRING_KEYWORDS = [
    ("load_config", ("a",), ((1, "b"),), "load_config() keywords must be strings"),
    ("load_config", (), ((1, "b"),), "load_config() takes exactly 1 positional argument (0 given)"),
    ("display_hosts", (HOSTS,), ((1, HOSTS),), "display_hosts() keywords must be strings"),
    ("get_user_selection", (HOSTS,), ((1, 2),), "get_user_selection() keywords must be strings"),
    (
        "get_user_selection",
        (HOSTS,),
        (("max_retries", 2), (1, 2)),
        "get_user_selection() keywords must be strings",
    ),
    # Left-over keywords are examined in order.
    (
        "get_user_selection",
        (HOSTS,),
        (("bogus", 2), (1, 2)),
        "get_user_selection() got an unexpected keyword argument 'bogus'",
    ),
    (
        "get_user_selection",
        (HOSTS,),
        ((1, 2), ("bogus", 2)),
        "get_user_selection() keywords must be strings",
    ),
    ("execute_commands", ({},), ((1, {}),), "execute_commands() keywords must be strings"),
    ("main", (), ((1, 2),), "main() takes no keyword arguments"),
]


@pytest.mark.parametrize(
    ("function", "positional", "keywords", "message"),
    NON_STRING_KEYWORDS,
    ids=[f"{case[0]}-{index}" for index, case in enumerate(NON_STRING_KEYWORDS)],
)
def test_non_string_keyword_errors(main_module, function, positional, keywords, message):
    with pytest.raises(TypeError) as raised:
        vectorcall(getattr(main_module, function), positional, keywords)

    assert str(raised.value) == message
    assert_module_entries(module_entries(raised.tb), [f"main.{function}"])


# --- The module frame -----------------------------------------------------------------------


def test_second_import_gives_the_same_module_and_runs_no_setup(scenario):
    code = """
    import json
    import logging
    import sys

    import main

    main.hosts_config = "set after the first import"
    del sys.modules["main"]
    import main as again

    print(json.dumps([again is main, sys.modules["main"] is main, again.hosts_config,
                      len(logging.getLogger("network_automation").handlers)]))
    """

    outcome = scenario(INVENTORY, code)

    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stderr == ""
    assert json.loads(outcome.stdout) == [True, True, "set after the first import", 2]
    assert len(outcome.csv_files()) == 1
    assert outcome.read("network_automation.log") == b""


def test_failed_import_then_fixed_inventory_runs_every_step_again(scenario):
    code = f"""
    import json
    import logging
    import traceback

    try:
        import main
    except SystemExit as exc:
        first = [entry.name for entry in traceback.extract_tb(exc.__traceback__)
                 if not entry.filename.startswith("<")]
    with open("config.yaml", "w") as file:
        file.write({INVENTORY!r})
    import main

    main.logger.error("a record after the second import")
    print(json.dumps([first, main.hosts_config,
                      len(logging.getLogger("network_automation").handlers)]))
    """

    outcome = scenario(None, code)

    assert outcome.returncode == 0, outcome.stderr
    assert json.loads(outcome.stdout) == [["init main", "main.load_config"], INVENTORY_HOSTS, 4]
    # Two pairs of handlers on one logger: each record is written twice, to each destination.
    records = [
        ("ERROR", "Configuration file config.yaml not found."),
        ("ERROR", "a record after the second import"),
        ("ERROR", "a record after the second import"),
    ]
    assert outcome.log_messages() == records
    assert_log_text(outcome.stderr, records)
    assert [path.read_bytes() for path in outcome.csv_files()] == [CSV_HEADER]


def test_function_of_a_failed_import_stays_callable(scenario):
    # The entry "init main" holds the failed module's namespace, and with it its load_config.
    code = """
    import json

    try:
        import main
    except SystemExit as exc:
        tb = exc.__traceback__
        while tb.tb_frame.f_code.co_name != "init main":
            tb = tb.tb_next
        load_config = tb.tb_frame.f_globals["load_config"]
    try:
        load_config("other.yaml")
    except SystemExit as exc:
        print(json.dumps(exc.code))
    """

    outcome = scenario(None, code)

    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout == "1\n"
    assert outcome.log_messages() == [
        ("ERROR", "Configuration file config.yaml not found."),
        ("ERROR", "Configuration file other.yaml not found."),
    ]


def test_import_in_a_second_interpreter_is_refused(scenario):
    code = """
    import _xxsubinterpreters as interpreters

    import main

    interpreter = interpreters.create(isolated=False)
    interpreters.run_string(interpreter, '''
    try:
        import main
    except BaseException as exc:
        outcome = f"{type(exc).__name__}: {exc}"
    else:
        outcome = "imported"
    with open("second-interpreter.txt", "w") as file:
        file.write(outcome)
    ''')
    interpreters.destroy(interpreter)
    print(main.load_config("config.yaml") == main.config)
    """

    outcome = scenario(INVENTORY, code)

    assert outcome.returncode == 0, outcome.stderr
    assert outcome.stdout == "True\n"
    assert outcome.read("second-interpreter.txt") == (
        b"ImportError: Interpreter change detected - this module can only be loaded into one "
        b"interpreter per process."
    )
    assert outcome.read("network_automation.log") == b""


def test_create_step_takes_the_name_and_attributes_the_importer_gives(scenario, main_module):
    code = f"""
    import _imp
    import json
    from types import SimpleNamespace

    origin = {main_module.__file__!r}
    requests = [
        SimpleNamespace(name="netsweep.main", origin=origin, loader="a loader",
                        parent="netsweep", submodule_search_locations=["a directory"]),
        # Missing attributes are skipped, and a None search path is not copied.
        SimpleNamespace(name="main", origin=origin, submodule_search_locations=None),
    ]
    names = ("__name__", "__loader__", "__file__", "__package__", "__path__")
    modules = [_imp.create_dynamic(request) for request in requests]
    print(json.dumps([{{name: getattr(module, name, "absent") for name in names}}
                      for module in modules]))
    """

    outcome = scenario(INVENTORY, code)

    assert outcome.returncode == 0, outcome.stderr
    origin = main_module.__file__
    assert json.loads(outcome.stdout) == [
        {
            "__name__": "netsweep.main",
            "__loader__": "a loader",
            "__file__": origin,
            "__package__": "netsweep",
            "__path__": ["a directory"],
        },
        {
            "__name__": "main",
            "__loader__": None,
            "__file__": origin,
            "__package__": None,
            "__path__": "absent",
        },
    ]
    # Creating runs no module-level step.
    assert outcome.files() == {}


def test_exec_step_on_a_second_module_object_is_refused(scenario):
    code = """
    import ctypes
    import json
    import sys
    import types

    import main

    library = ctypes.PyDLL(main.__file__)
    library.PyInit_main.restype = ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    second = types.ModuleType("main")
    namespace = dict(vars(second))
    try:
        exec_def(second, library.PyInit_main())
    except RuntimeError as exc:
        refused = str(exc)
    import main as again
    print(json.dumps([refused, vars(second) == namespace, sys.modules["main"] is main,
                      again is main, main.load_config("config.yaml") == main.config]))
    """

    outcome = scenario(INVENTORY, code)

    assert outcome.returncode == 0, outcome.stderr
    assert json.loads(outcome.stdout) == [
        "Module 'main' has already been imported. Re-initialisation is not supported.",
        True,
        True,
        True,
        True,
    ]
    assert len(outcome.csv_files()) == 1
    assert outcome.read("network_automation.log") == b""
