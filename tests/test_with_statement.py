"""The module's with-statement against Python's own, seen by a probing context manager.

The module takes `csv_lock` around every CSV row (`with csv_lock:` then `with open(CSV_FILE,
...)`); the probe stands in for `csv_lock` and `CSV_FILE` names a file in a missing directory,
so the body of the probe's block fails each time. A worker with one command and a fake
connection meets it twice: for the command's success row and, when that row's failure leaves the
block, for its failure row, inside the handler of the first failure. The same probe runs through
the same two rounds written in Python, and both runs must look the same to the probe: the
arguments of `__exit__`, what `sys.exception()` is inside `__enter__` and `__exit__`, what leaves
each block, and the `__context__`, `__cause__` and `__suppress_context__` of every exception met.
"""

from __future__ import annotations

import io
import logging
import sys

import pytest
from rich.console import Console

MISSING_CSV = "missing-dir/rows.csv"
COMMAND = "show clock"
HOST = {"hostname": "R9", "device_type": "cisco_ios", "username": "admin", "groups": ["g"]}


class Unbooleable:
    def __bool__(self):
        raise ArithmeticError("no truth value")


def exit_result(mode: str, exc: BaseException | None):
    """What a probe's __exit__ in `mode` does with the exception it is given."""
    if mode == "true":
        return True
    if mode == "truthy":
        return "yes"
    if mode == "false":
        return False
    if mode == "none":
        return None
    if mode == "raises":
        raise LookupError("from __exit__")
    if mode == "raises from none":
        raise LookupError("from __exit__") from None
    if mode == "raises from it":
        raise LookupError("from __exit__") from exc
    if mode == "reraises":
        raise exc
    if mode == "untruthy":
        return Unbooleable()
    raise AssertionError(mode)


class Probe:
    """A context manager that notes what it sees in `events`."""

    def __init__(self, mode: str, events: list):
        self.mode = mode
        self.events = events

    def __enter__(self):
        self.events.append(("enter", sys.exception()))
        return self

    def __exit__(self, *args):
        exc_type, exc, tb = args
        self.events.append(
            (
                "exit",
                len(args),
                exc_type is type(exc),
                exc_type.__name__ if exc_type else None,
                exc,
                exc is not None and tb is exc.__traceback__,
                sys.exception(),
            )
        )
        return exit_result(self.mode, exc)


def python_rounds(probe: Probe, events: list) -> None:
    """The worker's two rounds of one command, as Python: the success row, then, when its
    failure leaves the block, the failure row inside that failure's handler."""

    def append_row():
        with probe:
            with open(MISSING_CSV, mode="a", newline="", encoding="utf-8"):
                pass

    try:
        try:
            append_row()
        except Exception:
            events.append(("command failed", sys.exception()))
            append_row()
    except Exception:
        events.append(("device failed", sys.exception()))


class Handled(logging.Handler):
    """Notes, at the module's two failure log lines, the exception being handled there: the one
    that left the probe's block."""

    def __init__(self, events: list):
        super().__init__(logging.ERROR)
        self.events = events

    def emit(self, record: logging.LogRecord) -> None:
        message = record.getMessage()
        if message.startswith("Error executing"):
            self.events.append(("command failed", sys.exception()))
        elif message.startswith("Failed to connect or execute commands"):
            self.events.append(("device failed", sys.exception()))


class Connection:
    def __init__(self, **device):
        pass

    def send_command(self, cmd):
        return f"output of {cmd}"

    def disconnect(self):
        pass


def module_rounds(main, monkeypatch, probe: Probe, events: list) -> None:
    monkeypatch.setattr(main, "csv_lock", probe)
    monkeypatch.setattr(main, "CSV_FILE", MISSING_CSV)
    monkeypatch.setattr(main, "ConnectHandler", Connection)
    monkeypatch.setattr(main, "console", Console(file=io.StringIO(), width=100))
    monkeypatch.setattr(main, "groups_config", {"g": {"commands": [COMMAND]}})
    handler = Handled(events)
    main.logger.addHandler(handler)
    try:
        assert main.execute_commands(dict(HOST)) is None
    finally:
        main.logger.removeHandler(handler)


def described(events: list) -> tuple[list, list]:
    """The events with every exception replaced by its number in order of appearance, and the
    table of those exceptions: type, text, context, cause, suppressed context."""
    numbers: dict[int, int] = {}
    found: list[BaseException] = []

    def name(exc):
        if exc is None:
            return None
        if id(exc) not in numbers:
            numbers[id(exc)] = len(found)
            found.append(exc)
        return f"E{numbers[id(exc)]}"

    shown = [
        tuple(name(part) if isinstance(part, BaseException) else part for part in event)
        for event in events
    ]
    table = []
    i = 0
    while i < len(found):  # contexts and causes join the table as they are met
        exc = found[i]
        table.append(
            (
                name(exc),
                type(exc).__name__,
                str(exc),
                name(exc.__context__),
                name(exc.__cause__),
                exc.__suppress_context__,
            )
        )
        i += 1
    return shown, table


MODES = [
    "true",
    "truthy",
    "false",
    "none",
    "raises",
    "raises from none",
    "raises from it",
    "reraises",
    "untruthy",
]


@pytest.mark.parametrize("mode", MODES)
def test_exit_sees_and_chains_the_exception_as_under_python(
    main_module, tmp_path, monkeypatch, mode
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "results").mkdir()
    python_events: list = []
    python_rounds(Probe(mode, python_events), python_events)
    module_events: list = []
    module_rounds(main_module, monkeypatch, Probe(mode, module_events), module_events)

    expected = described(python_events)
    assert described(module_events) == expected
    # The comparison covers what it should: the body failed and __exit__ saw it as handled.
    events, table = expected
    assert events[0] == ("enter", None)
    assert events[1] == ("exit", 3, True, "FileNotFoundError", "E0", True, "E0")
    assert table[0][1] == "FileNotFoundError"
