"""Reading back what a whole netsweep run left: the CSV file, the per-device files, the log, the
panels on standard output, and the lab's view of the sessions.

A run is `sys.exit(main())` (what a plain `netsweep` runs) in a fresh interpreter, or the
installed `netsweep` command itself (`netsweep_argv`), with the operator's answer on standard
input and HOME holding the lab's known_hosts.
"""

from __future__ import annotations

import contextlib
import csv
import fcntl
import os
import pty
import re
import shlex
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time
import unicodedata
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pyte
from rich.markup import escape

# What `netsweep` without options runs, but for its exit status and its clean ends at the
# prompt: main() itself.
RUN = "import sys\nfrom main import main\nsys.exit(main())\n"
# The body of the `netsweep` command's console script; its arguments follow it.
COMMAND = "import sys\nfrom netsweep_command import main\nsys.exit(main())\n"
# A process started with SIGINT ignored (a test suite run in the background of a shell without
# job control) keeps it ignored; a test that types Ctrl-C gives the child the handler that an
# interactive start gives it.
SIGINT_DEFAULT = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"

# The `netsweep` console script installed beside this interpreter.
NETSWEEP = Path(sys.executable).with_name("netsweep")


def netsweep_argv(*args: str) -> list[str]:
    """The command line that runs the installed `netsweep` command with `args`."""
    return [sys.executable, "-X", "faulthandler", str(NETSWEEP), *args]


# Runs the command line after it as the leader of a new session whose controlling terminal is
# its standard input, with SIGINT at its default action (a test runner in the background may
# ignore it), so that Ctrl-C typed on that terminal reaches it as it would from a shell.
_ON_TERMINAL = (
    "import fcntl, os, signal, sys, termios\n"
    "signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
    "os.setsid()\n"
    "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
    "os.execv(sys.argv[1], sys.argv[1:])\n"
)


def on_controlling_terminal(argv: list[str]) -> list[str]:
    """`argv` run with its standard input as its controlling terminal (see _ON_TERMINAL)."""
    return [sys.executable, "-c", _ON_TERMINAL, *argv]


LOG_LINE = re.compile(
    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (?P<level>INFO|ERROR|WARNING) - (?P<message>.*)$"
)
CSV_HEADER = ["Hostname", "Device Type", "Command", "Output", "Timestamp"]
ROW_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
RULE = "-" * 80
COMPLETION_LINE = (
    "All tasks completed. Check the 'results' directory, CSV file, and 'network_automation.log' "
    "for details."
)
DEVICE_FAILURE = "Failed to connect or execute commands on "
DEVICE_FAILURE_PANEL = "Failed to connect or execute commands: "

# The characters that the console shows as escapes instead of passing them to the terminal: the
# C0 controls but tab and line feed (a carriage return only where no line feed follows it), DEL,
# the C1 controls ("\xNN"), and the format characters but U+200C and U+200D, with the line and
# paragraph separators ("\uXXXX", "\UXXXXXXXX" above U+FFFF).
TERMINAL_CONTROLS = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]|\r(?!\n)")
_FORMAT = "".join(
    chr(c)
    for c in range(sys.maxunicode + 1)
    if unicodedata.category(chr(c)) == "Cf" and c not in (0x200C, 0x200D)
)
FORMAT_CHARACTERS = re.compile(f"[{_FORMAT}\u2028\u2029]")


def visible(text: str) -> str:
    """Outside text as the console shows it: each of the `TERMINAL_CONTROLS` as "\\xNN", each of
    the `FORMAT_CHARACTERS` as "\\uXXXX"."""
    text = TERMINAL_CONTROLS.sub(lambda m: f"\\x{ord(m[0]):02x}", text)
    return FORMAT_CHARACTERS.sub(
        lambda m: f"\\u{ord(m[0]):04x}" if ord(m[0]) <= 0xFFFF else f"\\U{ord(m[0]):08x}", text
    )


SHOWN_AS_ESCAPES = re.compile(f"(?:{TERMINAL_CONTROLS.pattern}|{FORMAT_CHARACTERS.pattern})+")


def visible_markup(text: str) -> str:
    """Outside text as console markup that shows it as the console does: every run of escapes
    (`visible`) drawn in reverse video, the rest escaped for markup."""
    pieces = []
    end = 0
    for run in SHOWN_AS_ESCAPES.finditer(text):
        pieces += [escape(text[end : run.start()]), f"[reverse]{visible(run[0])}[/reverse]"]
        end = run.end()
    return "".join([*pieces, escape(text[end:])])


def unlogged(message: str) -> str:
    """A message of the log file as netsweep had it: the log file writes each carriage return of
    a message as the two characters "\\r" (no test's own text holds those two)."""
    return message.replace("\\r", "\r")


# Outputs of several megabytes go into one CSV field.
csv.field_size_limit(sys.maxsize)


def entry(command: object, text: str) -> str:
    """One entry of a per-device file."""
    return f"Command: {command}\nOutput:\n{text}\n{RULE}\n"


def csv_rows(path: Path) -> list[list[str]]:
    """The rows of a results CSV file after its header; every row whole (five fields, a row
    time) and the file ended by a whole row."""
    data = path.read_bytes()
    assert data.endswith(b"\r\n"), data[-200:]
    with path.open(newline="", encoding="utf-8") as fh:
        rows = list(csv.reader(fh))
    assert rows[0] == CSV_HEADER
    for row in rows[1:]:
        assert len(row) == 5, row[:3]
        assert ROW_TIME.match(row[4]), row[4]
    return rows[1:]


def log_records(lines: list[str]) -> list[list[str]]:
    """The lines of a log grouped by record: a record's first line has the log's format, the
    lines after it that do not are the rest of its message (a parse error names its position
    on several). A first line out of format fails the test."""
    records: list[list[str]] = []
    for line in lines:
        if LOG_LINE.match(line):
            records.append([line])
        else:
            assert records, f"log line out of format: {line!r}"
            records[-1].append(line)
    return records


def parse_log(lines: list[str]) -> list[tuple[str, str]]:
    """(level, message) of every record of a log's lines; a message may span lines."""
    messages = []
    for first, *rest in log_records(lines):
        match = LOG_LINE.match(first)
        messages.append((match["level"], "\n".join([match["message"], *rest])))
    return messages


def log_messages(workdir: Path) -> list[tuple[str, str]]:
    """(level, message) of every record of the log file in `workdir`; a message may span lines."""
    return parse_log((workdir / "network_automation.log").read_text().splitlines())


def the_csv_rows(outcome) -> list[list[str]]:
    """The rows of the run's one CSV file."""
    (path,) = outcome.csv_files()
    return csv_rows(path)


def result_files(workdir: Path) -> dict[str, str]:
    results = workdir / "results"
    return {path.name: path.read_text() for path in sorted(results.iterdir())}


def executed(messages: list[tuple[str, str]], name: str) -> list[str]:
    """The commands logged as executed on the device `name`, in order."""
    found = []
    for level, message in messages:
        match = re.fullmatch(r"Executing '(.*)' on (.*)", message, re.S)
        if level == "INFO" and match and match[2] == name:
            found.append(match[1])
    return found


def errors(messages: list[tuple[str, str]]) -> list[str]:
    return [message for level, message in messages if level == "ERROR"]


def stderr_error_records(stderr: str) -> list[str]:
    """The first lines of the log records on standard error (level ERROR only, by the console
    handler's level); other text there (the SSH package's own reports) is not ours."""
    return [line for line in stderr.splitlines() if LOG_LINE.match(line)]


def assert_errors_on_stderr(outcome) -> None:
    """Each ERROR record of the log is on standard error once, whole, and nothing else of ours."""
    records = log_records(outcome.log_lines())
    error_records = ["\n".join(r) for r in records if LOG_LINE.match(r[0])["level"] == "ERROR"]
    for record in error_records:
        assert outcome.stderr.count(record + "\n") == 1, record[:300]
    assert len(stderr_error_records(outcome.stderr)) == len(error_records)


@dataclass
class Shown:
    """One panel as printed on a 100-column console without a terminal: its title and the
    lines of its body, trimmed."""

    title: str
    body: list[str]


def panels(stdout: str) -> list[Shown]:
    found = []
    lines = stdout.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("╭") and line.endswith("╮"):
            title = line.strip("╭╮─")
            title = title[1:-1] if title.startswith(" ") else title
            body = []
            i += 1
            while not lines[i].startswith("╰"):
                assert lines[i].startswith("│") and lines[i].endswith("│"), lines[i]
                body.append(lines[i][2:-2].rstrip())
                i += 1
            found.append(Shown(title, body))
        i += 1
    return found


def panels_of(stdout: str, title: str) -> list[Shown]:
    return [panel for panel in panels(stdout) if panel.title == title]


def wait_for(
    condition, what: str, limit: float = 60.0, step: float = 0.05, context=None
) -> None:
    """Wait until condition() holds; fails the test with `what` if it does not within `limit`
    seconds (a guard against a hang, not a measure of speed), and with what context() says
    then, if given (the state of the processes that did not get there, say)."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            said = f"\n{context()}" if context is not None else ""
            raise AssertionError(f"gave up waiting for {what}{said}")
        time.sleep(step)


def process_states(pid: int) -> str:
    """Each thread of process `pid` and of its descendants: its name, state and the kernel
    function it waits in, one line each: where a process that should have answered stands."""
    lines = []
    pending = [pid]
    while pending:
        current = pending.pop(0)
        proc = Path(f"/proc/{current}")
        try:
            for task in sorted(proc.joinpath("task").iterdir(), key=lambda t: int(t.name)):
                stat = task.joinpath("stat").read_text()
                name = stat[stat.index("(") + 1 : stat.rindex(")")]
                state = stat[stat.rindex(")") + 2]
                wchan = task.joinpath("wchan").read_text() or "-"
                lines.append(f"{current}/{task.name} {name} {state} {wchan}")
            children = proc.joinpath(f"task/{current}/children").read_text().split()
        except OSError:
            continue
        pending += [int(child) for child in children]
    return "\n".join(lines)


def threads_left(before: set[threading.Thread], limit: float = 30.0) -> list[str]:
    """Names of the threads started since `before` that are still alive once the ones that are
    ending have had `limit` seconds to end. The workers of the lab's event loop ("asyncio_N",
    started by the lab's SSH server as it needs them) are the lab's, not the run's."""

    def alive() -> list[threading.Thread]:
        return [
            t
            for t in threading.enumerate()
            if t not in before and t.is_alive() and not t.name.startswith("asyncio_")
        ]

    deadline = time.monotonic() + limit
    while alive() and time.monotonic() < deadline:
        for thread in alive():
            thread.join(0.1)
    return sorted(thread.name for thread in alive())


# Every signal a process can catch or ignore.
SIGNALS = sorted(set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP})


def spawn(args, **kwargs) -> subprocess.Popen:
    """subprocess.Popen for every process a test starts: standard input /dev/null unless given
    (a child reading the suite's terminal would stop a suite that runs in the background). Its
    signals start at their defaults since the suite settled its own (conftest.settle_signals)."""
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(args, **kwargs)


# The longest a process that a test runs to its end may take unless the test says otherwise: a
# guard against a hang, as long as the suite gives a whole test.
PROCESS_TIMEOUT = 300


def run_process(args, **kwargs) -> subprocess.CompletedProcess:
    """subprocess.run with what `spawn` gives a process, and a timeout (PROCESS_TIMEOUT unless
    given)."""
    if "input" not in kwargs:
        kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("timeout", PROCESS_TIMEOUT)
    return subprocess.run(args, **kwargs)


def child_env(**extra: str) -> dict[str, str]:
    """The environment of a netsweep process started by hand (as the `scenario` fixture sets it
    up for its own runs): development mode, UTF-8 output, 100 columns, no colour."""
    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "TERM")}
    env.update({"PYTHONDEVMODE": "1", "PYTHONIOENCODING": "utf-8", "COLUMNS": "100"})
    env["NO_COLOR"] = "1"
    env.update(extra)
    return env


def plain_run_argv(*args: str) -> list[str]:
    """The command line of a plain run (`main()`, what `netsweep` without options runs) in a
    fresh interpreter; `args` are its sys.argv[1:]."""
    return [sys.executable, "-X", "faulthandler", "-c", RUN, *args]


def run_to_end(
    argv: list[str],
    workdir: Path,
    *,
    home: Path | None = None,
    answer: str | None = None,
    env: dict[str, str] | None = None,
    timeout: float = 240,
) -> subprocess.CompletedProcess:
    """`argv` run in `workdir` to its end, its output captured as text: the environment of
    `child_env` with HOME `home` and `env`, `answer` typed on its standard input (none by
    default). `timeout` guards against a hang."""
    extra = dict(env or {})
    if home is not None:
        extra["HOME"] = str(home)
    typed = {} if answer is None else {"input": answer}
    return run_process(
        argv,
        cwd=workdir,
        capture_output=True,
        text=True,
        encoding="utf-8",
        env=child_env(**extra),
        timeout=timeout,
        **typed,
    )


@dataclass
class FinishedRun:
    """What a whole run left: its exit status and streams, and the working directory it wrote."""

    returncode: int
    stdout: str
    stderr: str
    workdir: Path

    @classmethod
    def of(cls, done: subprocess.CompletedProcess, workdir: Path):
        return cls(done.returncode, done.stdout, done.stderr, workdir)

    def messages(self) -> list[tuple[str, str]]:
        return log_messages(self.workdir)

    def rows(self) -> list[list[str]]:
        return the_csv_rows_in(self.workdir)


def start_netsweep(workdir: Path, home: Path, **streams) -> subprocess.Popen:
    """A netsweep process in `workdir`, still running; `streams` are Popen's stdin, stdout,
    stderr."""
    return spawn(
        [sys.executable, "-X", "faulthandler", "-c", SIGINT_DEFAULT + RUN],
        cwd=workdir,
        env=child_env(HOME=str(home)),
        **streams,
    )


def start_command(workdir: Path, home: Path, args: list[str], **streams) -> subprocess.Popen:
    """The netsweep command with `args` in `workdir`, still running; `streams` are Popen's
    stdin, stdout, stderr."""
    return spawn(
        [sys.executable, "-X", "faulthandler", "-c", SIGINT_DEFAULT + COMMAND, *args],
        cwd=workdir,
        env=child_env(HOME=str(home)),
        **streams,
    )


@contextlib.contextmanager
def reaped(proc: subprocess.Popen, terminal: PseudoTerminal | None = None) -> Iterator[None]:
    """The block that drives `proc`; however it ends, `proc` is killed if it still runs (a test
    that fails midway leaves no process behind) and `terminal` is closed."""
    try:
        yield
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(30)
        if terminal is not None:
            terminal.close()


def signal_delivered(pid: int, signum: int) -> bool:
    """Whether the signal `signum` sent to process `pid` has been delivered (no longer pending
    for it: a thread of it has run its handler), or the process has gone."""
    try:
        status = Path(f"/proc/{pid}/status").read_text()
    except FileNotFoundError:
        return True
    bit = 1 << (signum - 1)
    return all(
        int(line.split()[1], 16) & bit == 0
        for line in status.splitlines()
        if line.startswith(("SigPnd:", "ShdPnd:"))
    )


def the_csv_rows_in(workdir: Path) -> list[list[str]]:
    """The rows of the one results CSV file in `workdir`."""
    (path,) = workdir.glob("command_results_*.csv")
    return csv_rows(path)


def command_on_terminal(
    workdir: Path,
    home: Path,
    argv: list[str],
    columns: int,
    rows: int,
    *,
    env: dict[str, str] | None = None,
    prefix: list[str] | None = None,
) -> tuple[PseudoTerminal, subprocess.Popen]:
    """The `netsweep` command with `argv` on a new pseudo-terminal of `columns` x `rows` that is
    its controlling terminal, every stream on it; still running. `env` adds to its environment,
    `prefix` is a command line that runs it (`nsenter ... --`, say)."""
    terminal = PseudoTerminal(columns, rows)
    extra = {"TERM": "xterm", "COLUMNS": str(columns), "LINES": str(rows), **(env or {})}
    proc = spawn(
        [*(prefix or []), *on_controlling_terminal(netsweep_argv(*argv))],
        cwd=workdir,
        env=child_env(HOME=str(home), **extra),
        stdin=terminal.slave,
        stdout=terminal.slave,
        stderr=terminal.slave,
    )
    terminal.close_slave()
    return terminal, proc


def complete_rows(workdir: Path) -> int:
    """Rows of the results CSV file that are complete on disk (every row ends with CR LF, which
    no recorded output holds)."""
    found = list(workdir.glob("command_results_*.csv"))
    if not found:
        return 0
    return max(found[0].read_bytes().count(b"\r\n") - 1, 0)


class PseudoTerminal:
    """A pseudo-terminal of `columns` x `rows`, with a thread that reads everything written to
    it into `shown`. Hand `slave` to the child process, then `close_slave()` so that the reader
    sees the end once the child has gone; `close()` waits for the reader and closes the rest."""

    def __init__(self, columns: int, rows: int):
        self.columns, self.rows = columns, rows
        self.closed = False
        self.master, self.slave = pty.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.shown = bytearray()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:  # EIO: the last holder of the terminal's other end has gone
                return
            if not data:
                return
            self.shown.extend(data)

    def type(self, data: bytes) -> None:
        """Keys typed on the terminal."""
        os.write(self.master, data)

    def close_slave(self) -> None:
        os.close(self.slave)

    def close(self) -> None:
        self._reader.join(30)
        os.close(self.master)
        self.closed = True

    def view(self) -> TerminalView:
        """What the terminal shows now (see `terminal_view`)."""
        return terminal_view(bytes(self.shown), self.columns, self.rows)


@dataclass
class TerminalView:
    """What a terminal shows: every line, those scrolled off its top first, right-trimmed; and
    whether its cursor is hidden."""

    lines: list[str]
    cursor_hidden: bool

    def text(self) -> str:
        return "\n".join(self.lines)


class ScrollingScreen(pyte.Screen):
    """A pyte screen that keeps every line scrolled off its top in `scrolled`, as the scrollback
    of a terminal does (and as pyte's HistoryScreen does, without the wrapper that HistoryScreen
    puts around every attribute access, which makes it three times slower: outputs of megabytes
    go through here). Erasing the scrollback (ED 3) empties it."""

    def __init__(self, columns: int, lines: int):
        self.scrolled: list = []
        super().__init__(columns, lines)

    def index(self) -> None:
        top, bottom = self.margins or pyte.screens.Margins(0, self.lines - 1)
        if self.cursor.y == bottom:
            self.scrolled.append(self.buffer[top])
        super().index()

    def erase_in_display(self, how: int = 0, *args, **kwargs) -> None:
        super().erase_in_display(how, *args, **kwargs)
        if how == 3:
            self.scrolled.clear()


def terminal_view(data: bytes, columns: int, rows: int) -> TerminalView:
    """What a terminal of `columns` x `rows` shows once `data` has been written to it, as the
    terminal emulator pyte draws it (UTF-8, every control sequence it knows)."""
    screen = ScrollingScreen(columns, rows)
    pyte.ByteStream(screen).feed(data)
    scrolled = ["".join(line[x].data for x in range(columns)).rstrip() for line in screen.scrolled]
    shown = [line.rstrip() for line in screen.display]
    while shown and shown[-1] == "":
        shown.pop()
    return TerminalView(scrolled + shown, screen.cursor.hidden)


REPO = Path(__file__).resolve().parent.parent


def readme_section(heading: str) -> str:
    """The README's section whose heading line starts with `heading` ("## Host keys"), up to
    the next section."""
    readme = (REPO / "README.md").read_text()
    start = re.search(rf"(?m)^{re.escape(heading)}.*\n", readme)
    assert start, f"the README has no section {heading!r}"
    return readme[start.end() :].split("\n## ", 1)[0]


def from_checkout(text: str) -> str:
    """README shell text, written for a directory of the checkout (`mkdir try-x && cd try-x`), as
    it runs in any directory: its `../.venv/bin/` (`../../.venv/bin/` one directory further down)
    is this interpreter's directory, its `../lab/` the checkout's."""
    text = re.sub(r"(?:\.\./)+\.venv/bin/", f"{Path(sys.executable).parent}/", text)
    return text.replace("../lab/", f"{REPO}/lab/")


def readme_lab_script(heading: str) -> str:
    """The shell block of the README's section `heading`: what the operator types into the lab's
    shell (see `from_checkout`)."""
    (script,) = re.findall(r"```sh\n(.*?)```", readme_section(heading), re.S)
    return from_checkout(script)


@dataclass
class LabRecipe:
    """How a README section starts the lab's shell: an indented block that makes a directory and
    enters it (`directory`), runs some lines there (`setup`), and ends with the lab's command
    line whose command is `bash` (`lab`: the words before its "--")."""

    directory: str
    setup: list[str]
    lab: list[str]


def readme_lab_blocks(heading: str) -> list[str]:
    """The indented blocks of the README's section `heading` that start the lab, as shell text
    (see `from_checkout`)."""
    blocks = re.findall(r"(?m)((?:^    \S.*\n)(?:^    .*\n)*)", readme_section(heading))
    return [from_checkout(textwrap.dedent(b)) for b in blocks if "netsweep-lab" in b]


def readme_lab_recipe(heading: str) -> LabRecipe:
    """The `LabRecipe` of the README's section `heading` (see `from_checkout`)."""
    (block,) = readme_lab_blocks(heading)
    first, *setup, lab_line = block.splitlines()
    made = re.fullmatch(r"mkdir (\S+) && cd \1", first)
    assert made, f"the lab's block of {heading!r} does not start in a directory of its own"
    words = shlex.split(lab_line)
    assert words[0].endswith("/netsweep-lab") and words[-2:] == ["--", "bash"], lab_line
    return LabRecipe(made[1], setup, words[:-2])
