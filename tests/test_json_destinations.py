"""What --json FILE accepts, and a document that cannot be written after the run.

A regular file is replaced whole; a symbolic link stays, and the file it points to is replaced;
a FIFO or a character device is written into and stays what it is; anything else is a usage
error before any device is contacted. A document the run cannot write once its devices have
run is one line on standard error, never a traceback: the records are whole, and a run that was
all well ends with status 3.
"""

from __future__ import annotations

import json
import os
import shlex
import signal
import socket
import stat
import subprocess
import sys
from pathlib import Path

import pytest
from labfixtures import prepare_run, running_lab
from netsweep_lab import Device, Lab
from nodekit import (
    FULL,
    NULL,
    RUN_RECORDS,
    in_own_tmpfs,
    needs_mount_namespace,
    own_device_node,
    tree,
)
from runkit import (
    COMMAND,
    SIGINT_DEFAULT,
    child_env,
    entry,
    errors,
    executed,
    log_messages,
    reaped,
    spawn,
    the_csv_rows_in,
    wait_for,
)

pytestmark = pytest.mark.lab

PASSWORD = "pw-dest-Kq31"
COMMANDS = ["show version", "show marker"]
MARKER = "marker-dest-Wb72"
GOOD = ["good1", "good2"]
# The two good devices: a run of them is all well (status 0).
CHOSEN_GOOD = ["--limit", "127.0.61.2", "--limit", "127.0.61.3"]


@pytest.fixture(scope="module")
def lab():
    fleet = [
        Device(
            name,
            address=f"127.0.61.{n}",
            password=PASSWORD,
            latency=0.01,
            groups=["all"],
            outputs={"show marker": MARKER},
        )
        for n, name in enumerate(GOOD, start=2)
    ]
    fleet.append(
        Device(
            "refuser",
            address="127.0.61.9",
            password=PASSWORD,
            latency=0.01,
            groups=["all"],
            login_refused=True,
        )
    )
    with running_lab(fleet, groups={"all": COMMANDS}, default_password=PASSWORD) as running:
        yield running


def command_argv(*args: str) -> list[str]:
    """The netsweep command with `args`, SIGINT at Python's default handler."""
    return [sys.executable, "-X", "faulthandler", "-c", SIGINT_DEFAULT + COMMAND, *args]


class Run:
    """A netsweep run in tmp_path/run (inventory of the lab there, HOME tmp_path/home), its
    standard error in a file."""

    def __init__(self, lab: Lab, tmp_path: Path):
        self.lab = lab
        self.tmp_path = tmp_path
        self.workdir = tmp_path / "run"
        self.home = prepare_run(lab, self.workdir, tmp_path / "home")
        self.errors = tmp_path / "stderr.txt"

    def start(self, argv: list[str], stdout=subprocess.DEVNULL, **env: str) -> subprocess.Popen:
        with self.errors.open("wb") as err:
            return spawn(
                argv,
                cwd=self.workdir,
                env=child_env(HOME=str(self.home), **env),
                stdout=stdout,
                stderr=err,
            )

    def to_end(self, argv: list[str], stdout=subprocess.DEVNULL) -> int:
        proc = self.start(argv, stdout)
        with reaped(proc):
            return proc.wait(120)

    def stderr(self) -> str:
        return self.errors.read_text()

    def outside(self) -> dict[str, tuple]:
        """Everything below tmp_path but the run's own records and its standard error."""
        return tree(
            self.tmp_path,
            leave_out=(*(f"run/{name}" for name in RUN_RECORDS), "stderr.txt"),
        )


def checked_document(text: str, lab: Lab, names: list[str], status: int) -> dict:
    doc = json.loads(text)
    assert doc["exit_status"] == status
    assert [d["hostname"] for d in doc["devices"]] == [lab.device(n).address for n in names]
    assert [d["status"] for d in doc["devices"]] == [
        "failed" if n == "refuser" else "ok" for n in names
    ]
    return doc


def assert_records_whole(lab: Lab, workdir: Path, names: list[str]) -> None:
    """Every command of each good device among `names` is in the CSV file, the device's file and
    the log, with the output the device sent."""
    good = [n for n in names if n != "refuser"]
    expected = {
        (lab.device(n).address, cmd, lab.expected_output(n, cmd)) for n in good for cmd in COMMANDS
    }
    rows = the_csv_rows_in(workdir)
    assert {(r[0], r[2], r[3]) for r in rows} == expected
    assert len(rows) == len(expected)
    messages = log_messages(workdir)
    for name in good:
        address = lab.device(name).address
        assert executed(messages, address) == COMMANDS
        (device_file,) = (workdir / "results").glob(f"{address}_*.txt")
        assert device_file.read_text() == "".join(
            entry(cmd, lab.expected_output(name, cmd)) for cmd in COMMANDS
        )


# --- Destinations that take the document ------------------------------------------------------


def link_to_a_file(run: Run) -> tuple[str, str]:
    """report.json -> ../elsewhere/link.json -> kept.json, which holds an earlier document."""
    elsewhere = run.tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "kept.json").write_text('{"earlier": true}\n')
    (elsewhere / "link.json").symlink_to("kept.json")
    (run.workdir / "report.json").symlink_to("../elsewhere/link.json")
    return "report.json", "elsewhere/kept.json"


def link_to_no_file_yet(run: Run) -> tuple[str, str]:
    (run.tmp_path / "elsewhere").mkdir()
    (run.workdir / "report.json").symlink_to("../elsewhere/new.json")
    return "report.json", "elsewhere/new.json"


def regular_file_in_a_linked_folder(run: Run) -> tuple[str, str]:
    (run.tmp_path / "elsewhere").mkdir()
    (run.tmp_path / "elsewhere" / "report.json").write_text("earlier\n")
    (run.workdir / "reports").symlink_to("../elsewhere")
    return "reports/report.json", "elsewhere/report.json"


@pytest.mark.parametrize(
    "setup", [link_to_a_file, link_to_no_file_yet, regular_file_in_a_linked_folder]
)
def test_a_link_stays_and_the_file_it_points_to_is_replaced(lab, tmp_path, setup):
    run = Run(lab, tmp_path)
    name, target = setup(run)
    before = run.outside()

    assert run.to_end(command_argv(*CHOSEN_GOOD, "--json", name)) == 0

    after = run.outside()
    document = after[target]
    assert document[0] == "file"
    checked_document(document[1].decode(), lab, GOOD, 0)
    # The links as they were, no temporary file left anywhere: only the target changed.
    assert after == {**before, target: document}
    assert run.stderr() == ""


def test_a_fifo_is_written_into(lab, tmp_path):
    run = Run(lab, tmp_path)
    fifo = run.workdir / "report.fifo"
    os.mkfifo(fifo)
    before = run.outside()
    # The reader's end, open before the run (the document fits in the FIFO's buffer).
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert run.to_end(command_argv(*CHOSEN_GOOD, "--json", "report.fifo")) == 0
        os.set_blocking(reader, True)
        with os.fdopen(reader, "rb", closefd=False) as pipe:
            got = pipe.read()
    finally:
        os.close(reader)
    checked_document(got.decode(), lab, GOOD, 0)
    assert run.outside() == before  # still a FIFO
    assert run.stderr() == ""


def test_a_character_device_is_written_into(lab, tmp_path):
    run = Run(lab, tmp_path)
    (tmp_path / "nodes").mkdir()
    null = own_device_node(tmp_path / "nodes" / "null", NULL)
    before = run.outside()

    assert run.to_end(command_argv(*CHOSEN_GOOD, "--json", str(null))) == 0

    assert run.outside() == before  # the same node, nothing beside it
    assert run.stderr() == ""
    assert_records_whole(lab, run.workdir, GOOD)


def test_a_link_to_standard_output_writes_the_document_there(lab, tmp_path):
    """A link to /proc/self/fd/1 leads to the run's own standard output, a pipe here: the
    document follows what the run printed there, and the link stays."""
    run = Run(lab, tmp_path)
    (run.workdir / "out.json").symlink_to("/proc/self/fd/1")
    before = run.outside()
    proc = run.start(
        command_argv(*CHOSEN_GOOD, "--quiet", "--json", "out.json"), stdout=subprocess.PIPE
    )
    with reaped(proc):
        stdout, _ = proc.communicate(timeout=120)
    assert proc.returncode == 0
    text = stdout.decode()
    summary, document = text[: text.index("{\n")], text[text.index("{\n") :]
    assert summary.startswith("Devices: 2 chosen, 2 succeeded, 0 failed\n")
    checked_document(document, lab, GOOD, 0)
    assert run.outside() == before


# --- Destinations that take none: usage errors --------------------------------------------------


def a_socket(run: Run) -> tuple[str, str]:
    # Bound through the folder's descriptor: the socket's whole path may be longer than a
    # socket address can hold.
    folder = os.open(run.workdir, os.O_RDONLY)
    try:
        with socket.socket(socket.AF_UNIX) as listening:
            listening.bind(f"/proc/self/fd/{folder}/report.sock")
    finally:
        os.close(folder)
    return "report.sock", "is a socket"


def a_block_device(run: Run) -> tuple[str, str]:
    own_device_node(run.workdir / "block", (0, 0), stat.S_IFBLK)
    return "block", "is a block device"


def a_link_to_a_missing_folder(run: Run) -> tuple[str, str]:
    (run.workdir / "report.json").symlink_to("nowhere/report.json")
    return "report.json", "its folder does not exist"


def a_link_to_a_folder(run: Run) -> tuple[str, str]:
    (run.tmp_path / "elsewhere").mkdir()
    (run.workdir / "report.json").symlink_to("../elsewhere")
    return "report.json", "is a folder"


def a_loop_of_links(run: Run) -> tuple[str, str]:
    (run.workdir / "a.json").symlink_to("b.json")
    (run.workdir / "b.json").symlink_to("a.json")
    return "a.json", "Too many levels of symbolic links"


def a_file_as_a_folder(run: Run) -> tuple[str, str]:
    (run.workdir / "plain").write_text("")
    return "plain/report.json", "its folder does not exist"


@pytest.mark.parametrize(
    "setup",
    [
        a_socket,
        a_block_device,
        a_link_to_a_missing_folder,
        a_link_to_a_folder,
        a_loop_of_links,
        a_file_as_a_folder,
    ],
)
def test_a_destination_that_takes_no_document_is_a_usage_error(lab, tmp_path, setup):
    run = Run(lab, tmp_path)
    name, reason = setup(run)
    before = run.outside()

    assert run.to_end(command_argv("--all", "--json", name)) == 2

    assert run.stderr().endswith(
        f"netsweep: error: argument --json: cannot write {name!r}: {reason}\n"
    )
    assert run.outside() == before
    assert not list(run.workdir.glob("command_results_*"))
    assert sum(lab.counters()["connections"].values()) == 0


def test_standard_output_closed_with_json_to_it_is_a_usage_error(lab, tmp_path):
    run = Run(lab, tmp_path)
    before = run.outside()
    closed = ["sh", "-c", 'exec "$@" >&-', "sh", *command_argv("--all", "--json", "-")]

    assert run.to_end(closed) == 2

    assert run.stderr().endswith(
        "netsweep: error: argument --json: cannot write '-': standard output is closed\n"
    )
    assert "Traceback" not in run.stderr()
    assert run.outside() == before
    assert not list(run.workdir.glob("command_results_*"))
    assert sum(lab.counters()["connections"].values()) == 0


# --- A document that cannot be written after the run --------------------------------------------

EARLIER = '{"earlier": "document"}\n'
# In the tmpfs: what it holds once the run has ended, and the earlier document as it is then.
AFTER = 'ls -A "$out" > "$LISTING"; cat "$out/run.json" > "$KEPT"'


def full_disk(run: Run) -> dict:
    needs_mount_namespace()
    prepare = f'printf %s {shlex.quote(EARLIER)} > "$out/run.json"\n' + (
        'dd if=/dev/zero of="$out/filler" bs=4096 2>/dev/null || true'
    )
    return {
        "name": "out/run.json",
        "words": "No space left on device",
        "wrap": lambda argv: in_own_tmpfs(run.workdir / "out", argv, prepare, AFTER),
        "listing": "filler\nrun.json\n",
    }


def read_only_folder(run: Run) -> dict:
    needs_mount_namespace()
    prepare = f'printf %s {shlex.quote(EARLIER)} > "$out/run.json"\n' + (
        'mount -o remount,ro "$out"'
    )
    return {
        "name": "out/run.json",
        "words": "Read-only file system",
        "wrap": lambda argv: in_own_tmpfs(run.workdir / "out", argv, prepare, AFTER),
        "listing": "run.json\n",
    }


def own_dev_full(run: Run) -> dict:
    (run.tmp_path / "nodes").mkdir()
    full = own_device_node(run.tmp_path / "nodes" / "full", FULL)
    return {"name": str(full), "words": "No space left on device"}


def standard_output_on_dev_full(run: Run) -> dict:
    (run.tmp_path / "nodes").mkdir()
    full = own_device_node(run.tmp_path / "nodes" / "full", FULL)
    return {"name": "-", "words": "No space left on device", "stdout": full}


@pytest.mark.parametrize(
    ("setup", "chosen", "status"),
    [
        pytest.param(full_disk, CHOSEN_GOOD, 3, id="full-disk"),
        pytest.param(full_disk, ["--all"], 3, id="full-disk-a-device-failed"),
        pytest.param(read_only_folder, CHOSEN_GOOD, 3, id="read-only-folder"),
        pytest.param(own_dev_full, CHOSEN_GOOD, 3, id="dev-full"),
        pytest.param(standard_output_on_dev_full, CHOSEN_GOOD, 3, id="stdout-on-dev-full"),
    ],
)
def test_a_document_that_cannot_be_written_is_one_line(lab, tmp_path, setup, chosen, status):
    run = Run(lab, tmp_path)
    (run.workdir / "out").mkdir()
    case = setup(run)
    before = run.outside()
    argv = command_argv(*chosen, "--quiet", "--json", case["name"])
    env_files = {"LISTING": tmp_path / "listing.txt", "KEPT": tmp_path / "kept.json"}
    if "wrap" in case:
        argv = case["wrap"](argv)
    with case.get("stdout", Path(os.devnull)).open("wb") as out:
        proc = run.start(argv, out, **{k: str(v) for k, v in env_files.items()})
    with reaped(proc):
        assert proc.wait(120) == status

    err = run.stderr()
    line = f"netsweep: --json: cannot write {case['name']!r}: {case['words']}"
    assert [x for x in err.splitlines() if x.startswith("netsweep")] == [line]
    assert "Traceback" not in err
    names = [*GOOD, "refuser"] if chosen == ["--all"] else GOOD
    if names == GOOD and case["name"] != "-":
        assert err == line + "\n"
    assert_records_whole(lab, run.workdir, names)
    if "listing" in case:
        # The earlier document stays whole, and no temporary file is left beside it.
        assert env_files["LISTING"].read_text() == case["listing"]
        assert env_files["KEPT"].read_text() == EARLIER
    after = run.outside()
    for made in env_files.values():
        after.pop(made.name, None)
    assert after == before


def test_an_interrupt_ends_the_wait_for_a_fifo_reader(lab, tmp_path):
    """The run is over, its document waits for a reader of the FIFO, which never comes: a line
    says so, and Ctrl-C ends the wait, and the run, with one more line and status 130."""
    run = Run(lab, tmp_path)
    os.mkfifo(run.workdir / "report.fifo")
    waiting = "netsweep: --json: waiting for a reader of 'report.fifo'"
    proc = run.start(command_argv(*CHOSEN_GOOD, "--json", "report.fifo"))
    with reaped(proc):
        wait_for(lambda: waiting in run.stderr(), "the wait for a reader")
        proc.send_signal(signal.SIGINT)
        assert proc.wait(60) == 130
    err = run.stderr()
    assert [x for x in err.splitlines() if x.startswith("netsweep")] == [
        waiting,
        "netsweep: --json: cannot write 'report.fifo': interrupted",
    ]
    assert "Traceback" not in err
    assert stat.S_ISFIFO((run.workdir / "report.fifo").lstat().st_mode)
    assert_records_whole(lab, run.workdir, GOOD)
    assert errors(log_messages(run.workdir)) == []
