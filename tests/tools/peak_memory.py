"""The peak memory of a command and of every process it starts.

    python3 tests/tools/peak_memory.py [--interval SECONDS] [--top N] -- COMMAND [ARG...]

Runs COMMAND and, every INTERVAL seconds (0.2 by default) until it has ended, reads the memory
of each of its descendants from /proc/PID/status:

- a process's peak is the largest VmHWM seen for it: the kernel's own high-water mark of the
  process's resident memory, so a peak between two samples counts as well, as long as the
  process is seen once after it;
- the total is the largest sum of VmRSS over all the descendants at one sample.

It makes itself a child subreaper, so that a process whose parent has ended stays one of its
descendants (and is reaped by it). At the end it prints, on standard error, the TOP processes
with the highest peaks (resident size, process id, name, command line, and its working directory
when its peak was seen: a test's processes mostly run in that test's temporary directory), the
total, and the largest resident size of any descendant that was waited for (getrusage), which
also counts processes too short-lived to be sampled. It exits with COMMAND's exit status.

Only the standard library: it runs under any Python 3 interpreter of the machine, before the
project's virtual environment exists.
"""

from __future__ import annotations

import argparse
import ctypes
import os
import resource
import signal
import sys
import time
from dataclasses import dataclass

PR_SET_CHILD_SUBREAPER = 36
# Seconds that the processes the command left running have to end after it.
LINGER = 10.0


@dataclass
class Peak:
    """The highest VmHWM seen for one process, with what the process was when it was seen."""

    kib: int
    name: str
    command: str
    cwd: str
    at: float


def parent_of(pid: str) -> int | None:
    """The parent process id of process `pid`, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read()
    except OSError:
        return None
    # The name, in parentheses, may hold anything: the fields after its last ")" are fixed.
    fields = text[text.rfind(b")") + 2 :].split()
    return int(fields[1]) if len(fields) > 1 else None


def descendants(root: int) -> list[int]:
    """Every process whose chain of parents reaches `root`."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = parent_of(entry)
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    found: list[int] = []
    pending = list(children.get(root, ()))
    while pending:
        pid = pending.pop()
        found.append(pid)
        pending.extend(children.get(pid, ()))
    return found


def memory_of(pid: int) -> tuple[str, int, int] | None:
    """(name, VmHWM, VmRSS) of process `pid` in KiB, or None for a process that has gone or
    holds no memory of its own (a zombie, a kernel thread)."""
    try:
        with open(f"/proc/{pid}/status") as status:
            lines = status.read().splitlines()
    except OSError:
        return None
    values = {}
    for line in lines:
        key, _, value = line.partition(":")
        if key in ("Name", "VmHWM", "VmRSS"):
            values[key] = value.strip()
    if "VmHWM" not in values or "VmRSS" not in values:
        return None
    return values.get("Name", "?"), int(values["VmHWM"].split()[0]), int(values["VmRSS"].split()[0])


def command_of(pid: int, limit: int = 160) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            text = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"
    return text if len(text) <= limit else text[: limit - 3] + "..."


def cwd_of(pid: int) -> str:
    try:
        return os.readlink(f"/proc/{pid}/cwd")
    except OSError:
        return "?"


def mib(kib: int) -> str:
    return f"{kib / 1024:,.0f} MiB"


def main() -> int:
    parser = argparse.ArgumentParser(
        description="Run a command; report the peak resident memory of its processes."
    )
    parser.add_argument("--interval", type=float, default=0.2, help="seconds between samples")
    parser.add_argument("--top", type=int, default=5, help="processes to list")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")

    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("peak_memory: cannot become a child subreaper", file=sys.stderr)
    started = time.monotonic()
    root = os.posix_spawnp(command[0], command, os.environ)
    # The command's own answer to a stop request; this process only reports.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda signum, frame: os.kill(root, signum))

    peaks: dict[int, Peak] = {}
    total, total_at, total_count = 0, 0.0, 0
    status: int | None = None
    ended = 0.0
    left: list[int] = []
    while True:
        now = time.monotonic() - started
        resident = 0
        left = descendants(os.getpid())
        for pid in left:
            memory = memory_of(pid)
            if memory is None:
                continue
            name, hwm, rss = memory
            resident += rss
            peak = peaks.get(pid)
            if peak is None or hwm > peak.kib:
                # The command line of a process is read once (an exec changes its name).
                same = peak is not None and peak.name == name
                peaks[pid] = Peak(
                    hwm, name, peak.command if same else command_of(pid), cwd_of(pid), now
                )
        if resident > total:
            total, total_at, total_count = resident, now, len(left)
        # Reaps the command and every orphan handed to this process.
        while True:
            try:
                pid, wait_status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                break
            if pid == root:
                status = os.waitstatus_to_exitcode(wait_status)
                ended = now
        # Once the command has ended, what it left running has LINGER seconds to end too.
        if status is not None and (not left or now - ended > LINGER):
            break
        time.sleep(args.interval)
    elapsed = time.monotonic() - started

    ranked = sorted(peaks.items(), key=lambda item: item[1].kib, reverse=True)
    out = sys.stderr
    print(f"peak_memory: {' '.join(command)}: exit status {status}, {elapsed:.0f} s", file=out)
    print(f"peak_memory: {len(peaks)} processes sampled; the highest peaks:", file=out)
    for pid, peak in ranked[: args.top]:
        print(
            f"peak_memory:   {mib(peak.kib):>10}  pid {pid} ({peak.name}) at {peak.at:.0f} s:"
            f" {peak.command}\n"
            f"peak_memory:                 in {peak.cwd}",
            file=out,
        )
    print(
        f"peak_memory: total resident at the busiest sample: {mib(total)}"
        f" ({total_count} processes, at {total_at:.0f} s)",
        file=out,
    )
    reaped = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    print(f"peak_memory: largest descendant waited for (getrusage): {mib(reaped)}", file=out)
    if left:
        print(f"peak_memory: {len(left)} processes still running: {left}", file=out)
    assert status is not None
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
