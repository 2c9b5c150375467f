"""A file named by an option (`-l @FILE`, `-x @FILE`, `--broker @FILE`): a regular file or a FIFO
(a secret handed over by a service manager) of at most 4 MiB, read with that bound. Anything else
is a usage error in one line, exit status 2, before anything is created.

The device nodes are nodes of the test's own, made in its temporary folder (never the system's),
which needs the right to make them: without it those cases are skipped.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import socket
import stat
import tempfile
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import pytest

LIMIT = 4 * 1024 * 1024
INVENTORY = (
    "credentials: {}\ngroups: {}\nhosts:\n  - {hostname: r1, device_type: cisco_ios, username: a}\n"
)
TOO_BIG = "larger than 4 MiB, the most an option's file holds"


def own_node(path: Path, kind: int, major: int, minor: int) -> None:
    try:
        os.mknod(path, kind | 0o600, os.makedev(major, minor))
    except PermissionError:
        pytest.skip("making device nodes is not permitted here")


@contextlib.contextmanager
def fifo_writer(path: Path, data: bytes, *, forever: bool = False) -> Iterator[None]:
    """A FIFO at `path` and a thread that writes `data` into it once a reader has opened it (or,
    `forever`, writes `data` again and again until the reader goes)."""
    os.mkfifo(path)
    done = threading.Event()

    def write() -> None:
        deadline = time.monotonic() + 60
        fd = None
        while fd is None and not done.is_set() and time.monotonic() < deadline:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            except OSError as exc:
                if exc.errno != errno.ENXIO:  # no reader yet
                    raise
                time.sleep(0.01)
        if fd is None:
            return
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        try:
            while True:
                os.write(fd, data)
                if not forever or time.monotonic() > deadline:
                    break
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)

    thread = threading.Thread(target=write, name="fifo-writer")
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join(70)
        assert not thread.is_alive()


def make_special(workdir: Path, name: str) -> Path:
    path = workdir / name
    if name == "zero":
        own_node(path, stat.S_IFCHR, 1, 5)  # what /dev/zero is
    elif name == "disk":
        own_node(path, stat.S_IFBLK, 7, 0)  # a loop device
    elif name == "folder":
        path.mkdir()
    elif name == "socket":
        # A socket's address is short: bound in a short folder, then moved.
        short = Path(tempfile.mkdtemp(prefix="ns"))
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(str(short / "s"))
        (short / "s").rename(path)
        short.rmdir()
    elif name == "big.txt":
        path.write_bytes(b"#" * LIMIT + b"\n")
    elif name == "link-to-zero":
        make_special(workdir, "zero")
        path.symlink_to("zero")
    return path


REFUSED = [
    pytest.param("zero", "not a regular file or a FIFO but a character device", id="dev-zero"),
    pytest.param("disk", "not a regular file or a FIFO but a block device", id="block-device"),
    pytest.param(
        "link-to-zero",
        "not a regular file or a FIFO but a character device",
        id="symlink-to-a-device",
    ),
    pytest.param("socket", "not a regular file or a FIFO but a socket", id="socket"),
    pytest.param("folder", "Is a directory", id="folder"),
    pytest.param("big.txt", TOO_BIG, id="one-byte-too-big"),
]


@pytest.mark.parametrize(("name", "why"), REFUSED)
@pytest.mark.parametrize(
    ("option", "shown"),
    [("-l", "-l/--limit"), ("-x", "-x/--exclude"), ("--broker", "--broker")],
)
def test_an_option_file_that_is_not_a_bounded_file_is_a_usage_error(
    scenario, name, why, option, shown
):
    workdir = scenario.workdir(INVENTORY)
    make_special(workdir, name)
    before = sorted(p.name for p in workdir.iterdir())

    outcome = scenario.netsweep_in(workdir, [option, f"@{name}"], timeout=60)

    assert outcome.returncode == 2, outcome.stderr
    assert outcome.stdout == ""
    assert outcome.stderr.startswith("usage: netsweep ")
    assert outcome.stderr.endswith(
        f"netsweep: error: argument {shown}: cannot read '{name}': {why}\n"
    )
    assert sorted(p.name for p in workdir.iterdir()) == before


def test_a_fifo_that_never_ends_is_read_only_to_the_bound(scenario):
    """`-l @<(yes)`: the reading stops past 4 MiB, however much the writer has left."""
    workdir = scenario.workdir(INVENTORY)

    with fifo_writer(workdir / "endless", b"r1\n" * 65536, forever=True):
        outcome = scenario.netsweep_in(workdir, ["-l", "@endless"], timeout=60)

    assert outcome.returncode == 2, outcome.stderr
    assert outcome.stderr.endswith(f"argument -l/--limit: cannot read 'endless': {TOO_BIG}\n")


@pytest.mark.parametrize(
    ("option", "content", "said"),
    [
        # Read whole: the names it lists are chosen (none of them is in the inventory here).
        pytest.param("-l", b"r9\nr8\n", "netsweep: no device matches --limit @handed", id="names"),
        # The broker URL is its first line; nothing listens there.
        pytest.param(
            "--broker",
            b"redis://127.0.0.1:9/0\n",
            "netsweep: cannot reach the broker redis://127.0.0.1:9/0",
            id="broker-url",
        ),
    ],
)
def test_a_fifo_hands_over_its_text(scenario, option, content, said):
    workdir = scenario.workdir(INVENTORY)

    with fifo_writer(workdir / "handed", content):
        outcome = scenario.netsweep_in(workdir, [option, "@handed"], timeout=60)

    assert outcome.returncode == 1, outcome.stderr
    assert said in outcome.stderr
    assert "cannot read" not in outcome.stderr


def test_a_file_of_exactly_the_bound_is_read(scenario):
    workdir = scenario.workdir(INVENTORY)
    (workdir / "names.txt").write_bytes(b"#" * (LIMIT - 1) + b"\n")

    outcome = scenario.netsweep_in(workdir, ["-l", "@names.txt"])

    assert outcome.returncode == 1, outcome.stderr
    assert outcome.stderr == "netsweep: no device matches --limit @names.txt\n"
