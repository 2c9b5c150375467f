"""Places a run writes to that are not plain files, made by the tests themselves under their own
temporary folder (never the system's nodes): device nodes with the numbers of /dev/null and
/dev/full, a tmpfs that is full or read-only in a private mount namespace; and a snapshot of a
folder tree, to show that a run changed nothing but what it was meant to."""

from __future__ import annotations

import os
import shlex
import stat
from pathlib import Path

import pytest

# The numbers of /dev/null and /dev/full on Linux.
NULL = (1, 3)
FULL = (1, 7)


def own_device_node(path: Path, numbers: tuple[int, int], kind: int = stat.S_IFCHR) -> Path:
    """A device node of our own at `path` with the device numbers `numbers` (a character
    device, or `kind`). Creating one needs root outside a user namespace, and opening a character
    device a file system that allows device nodes: the test is skipped otherwise."""
    try:
        os.mknod(path, 0o666 | kind, os.makedev(*numbers))
    except PermissionError:
        pytest.skip("making a device node needs root outside a user namespace")
    if kind == stat.S_IFCHR:
        try:
            os.close(os.open(path, os.O_WRONLY))
        except PermissionError:
            pytest.skip(f"device nodes cannot be opened on the file system of {path.parent}")
    return path


def node(path: Path) -> tuple:
    """What lies at `path`, the path itself not followed: its kind and what it holds (a link's
    target, a file's bytes, a device's numbers)."""
    info = path.lstat()
    mode = info.st_mode
    if stat.S_ISLNK(mode):
        return ("link", os.readlink(path))
    if stat.S_ISREG(mode):
        return ("file", path.read_bytes())
    if stat.S_ISDIR(mode):
        return ("folder",)
    if stat.S_ISFIFO(mode):
        return ("fifo",)
    if stat.S_ISCHR(mode):
        return ("character device", os.major(info.st_rdev), os.minor(info.st_rdev))
    if stat.S_ISBLK(mode):
        return ("block device", os.major(info.st_rdev), os.minor(info.st_rdev))
    if stat.S_ISSOCK(mode):
        return ("socket",)
    return ("other", mode)


def tree(root: Path, *, leave_out: tuple[str, ...] = ()) -> dict[str, tuple]:
    """Every entry below `root` (links not followed) by relative path, with `node`'s view of it;
    the entries whose relative path starts with one of `leave_out` are left out."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in [*folders, *files]:
            path = Path(folder, name)
            relative = path.relative_to(root).as_posix()
            if not relative.startswith(leave_out):
                found[relative] = node(path)
    return found


# What a run of the netsweep command leaves in its working directory.
RUN_RECORDS = ("results", "command_results_", "network_automation.log", "failed_")


def in_own_tmpfs(folder: Path, argv: list[str], prepare: str = "", after: str = "") -> list[str]:
    """The command line that runs `argv` in a private mount namespace, a small tmpfs of its own
    mounted on `folder`: the shell text `prepare` runs first (with $out the folder), then `argv`,
    then `after`; it ends with the exit status of `argv`. The tmpfs goes when it ends, and no
    mount is seen outside."""
    script = "\n".join(
        [
            "set -e",
            f"out={shlex.quote(str(folder))}",
            'mount -t tmpfs -o size=64k,mode=0755 netsweep-test "$out"',
            prepare,
            "set +e",
            shlex.join(argv),
            "status=$?",
            after,
            "exit $status",
        ]
    )
    return ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script]


def needs_mount_namespace() -> None:
    """Skips the test unless this process may mount a tmpfs in a mount namespace of its own (as
    root, or as the root of a user namespace)."""
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root (real or mapped)")
