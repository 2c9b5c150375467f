"""Whole fleet runs against the lab: netsweep next to plain netmiko driving the same sessions.

N lab devices (10, 50, 200, 1000; quick mode 10 and 50) × M commands (5 and 20), every command
answered after LATENCY seconds. The lab serves from a process of its own (`netsweep_lab.cli`),
so its event loop never competes with the measured clients for an interpreter lock. Per (N, M),
in interleaved repetitions (the order alternates):

- netsweep: the `netsweep` console script in a subprocess, in a fresh working directory holding
  the inventory, selection "0" on standard input, standard output to a file, HOME holding the
  lab's known_hosts;
- the floor: `_fleet_floor.py` in a subprocess, the same sessions (the connection parameters
  netsweep passes, enable, send_command per command, disconnect) in a ThreadPoolExecutor of ten
  that records nothing.

Target: netsweep / floor ≤ 1.05, the median of the per-repetition ratios. Every netsweep run must
leave exactly N × M rows in its CSV file; the row count of the last one is reported per size.
All devices share one host key (one known_hosts line), so paramiko's known_hosts loading, which
grows with the square of the file's lines, costs both sides the same small amount.

Where the time goes: one more netsweep run of the largest size under py-spy (found on PATH or
named by the environment variable PY_SPY; sampling wall-clock stacks of every thread, idle ones
included, native frames too), summarised as shares of the run's wall time.
"""

from __future__ import annotations

import json
import os
import shutil
import statistics
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

from _common import (
    MIN_REPETITIONS,
    at_most,
    csv_rows_row,
    median_row,
    ratio_row,
    row,
    run_worker,
)
from _lab import COMMANDS, LATENCY, LabProcess, netsweep_command, quiet_env, timed_run

NAME = "fleet"
FLOOR = Path(__file__).with_name("_fleet_floor.py")
SIZES = {False: (10, 50, 200, 1000), True: (10, 50)}
COMMAND_COUNTS = (5, 20)
# Repetitions per size; the 1000-device pair runs once (it takes minutes).
REPETITIONS = {10: MIN_REPETITIONS, 50: MIN_REPETITIONS, 200: MIN_REPETITIONS, 1000: 1}
# Samples per second of the profile: every sample pauses the process to unwind its native
# stacks, so a low rate keeps the profiled run close to an unprofiled one.
PROFILE_RATE = 10


def run_netsweep(
    lab: LabProcess, inventory: str, workdir: Path, prefix=(), args=()
) -> tuple[float, int]:
    """Seconds for one whole run (netsweep with the options `args`, selection "0" typed), and the
    rows of its CSV file."""
    return timed_run(
        lab, inventory, workdir, [*prefix, *netsweep_command(), *args], "netsweep", b"0\n"
    )


def run_floor(lab: LabProcess, sessions: dict, workdir: Path) -> float:
    workdir.mkdir()
    work = workdir / "sessions.json"
    work.write_text(json.dumps(sessions))
    start = time.perf_counter()
    found = run_worker(FLOOR, str(work), cwd=workdir, env=quiet_env(lab.home))
    elapsed = time.perf_counter() - start
    if found["failures"]:
        raise RuntimeError(f"floor sessions failed: {found['failures'][:3]}")
    return elapsed


def measure_size(lab: LabProcess, commands: list[str], workdir: Path, repetitions: int):
    inventory = lab.inventory(commands)
    sessions = lab.sessions(commands)
    workdir.mkdir()
    netsweep, floor, rows = [], [], []
    # One untimed floor run first: the lab's first sessions and the page cache warm up.
    run_floor(lab, sessions, workdir / "warm-up")
    for rep in range(repetitions):
        order = ("netsweep", "floor") if rep % 2 == 0 else ("floor", "netsweep")
        for way in order:
            if way == "netsweep":
                seconds, found = run_netsweep(lab, inventory, workdir / f"netsweep-{rep}")
                netsweep.append(seconds)
                rows.append(found)
            else:
                floor.append(run_floor(lab, sessions, workdir / f"floor-{rep}"))
    return netsweep, floor, rows


def size_rows(count: int, m: int, netsweep, floor, rows, note: str) -> list[dict]:
    case = f"{count} devices × {m} commands"
    expected = count * m
    return [
        median_row(NAME, f"{case}: netsweep", netsweep, "s"),
        median_row(NAME, f"{case}: floor (plain netmiko)", floor, "s"),
        ratio_row(NAME, f"{case}: netsweep / floor", netsweep, floor, at_most(1.05), note),
        csv_rows_row(NAME, case, rows, expected),
    ]


# -- where the time goes ---------------------------------------------------------------------

# Native frames in which a thread waits without the interpreter lock (sleeping, reading a socket,
# waiting on a lock or condition); the libc frames below them are often unnamed.
WAITS = (
    "time_sleep",
    "PyThread_acquire_lock_timed",
    "internal_select",
    "sock_call_ex",
    "select_select_impl",
    "select_poll_poll_impl",
    "select_epoll_poll_impl",
    "os_read_impl",
    "clock_nanosleep",
)
# Waiting to take the interpreter lock back (take_gil waits on a condition variable).
GIL_WAIT = "pthread_cond_timedwait"
# A pool thread with no session left to run, waiting on the pool's queue.
POOL_IDLE = "_queue_SimpleQueue_get_impl"


def frame_names(frames: list[str]) -> list[str]:
    return [frame.split(" (", 1)[0] for frame in frames]


def waiting_for_gil(names: list[str]) -> bool:
    return GIL_WAIT in names[-3:] and "PyThread_acquire_lock_timed" not in names[-3:]


def idle(names: list[str]) -> bool:
    return any(name in WAITS for name in names[-4:])


CATEGORIES = (
    "waiting for the interpreter lock",
    "SSH waiting (netmiko and paramiko idle while devices answer)",
    "netmiko and paramiko on the CPU",
    "rich rendering",
    "file and CSV writing",
    "logging",
    "the module's own code",
    "start-up (imports, inventory, tables) and other",
)


def classify(frames: list[str]) -> str | None:
    """The category of one sample of a pool thread (`frames` from the root to the leaf); None
    for a pool thread that has no session left to run."""
    names = frame_names(frames)
    places = [frame.rsplit(" (", 1)[-1] for frame in frames]
    if POOL_IDLE in names:
        return None
    if waiting_for_gil(names):
        return CATEGORIES[0]
    python = [p for p in places if ".py:" in p]

    def within(*parts: str) -> bool:
        return any(part in place for place in python for part in parts)

    if idle(names) and within("netmiko", "paramiko"):
        return CATEGORIES[1]
    if "main.cpython" in places[-1]:
        return CATEGORIES[6]
    if within("rich/"):
        return CATEGORIES[3]
    if within("logging/"):
        return CATEGORIES[5]
    if within("netmiko", "paramiko", "cryptography"):
        return CATEGORIES[2]
    if within("csv.py") or any(
        n.startswith(("_io_", "_bufferedwriter", "_io__", "csv_", "datetime_")) for n in names
    ):
        return CATEGORIES[4]
    if not python or python[-1].startswith("thread.py"):
        # In the pool thread's run() with no Python callee below: the module's C++ code.
        return CATEGORIES[6]
    return CATEGORIES[7]


def py_spy() -> str | None:
    return os.environ.get("PY_SPY") or shutil.which("py-spy")


def profile_rows(
    lab: LabProcess,
    commands: list[str],
    workdir: Path,
    unprofiled: float,
    args=(),
    workers: int = 10,
    benchmark: str = NAME,
) -> list[dict]:
    """A netsweep run (options `args`, a pool of `workers`) under py-spy, as shares of its wall
    time, as rows of `benchmark`."""
    case = f"profile, {lab.count} devices × {len(commands)} commands"
    if workers != 10:
        case += f", {workers} workers"
    spy = py_spy()
    if spy is None:
        return [
            row(
                benchmark,
                case,
                float("nan"),
                "",
                note="py-spy not found: put it on PATH or set PY_SPY",
            )
        ]
    raw = workdir / "profile.txt"
    prefix = [
        spy,
        "record",
        "--idle",
        "--threads",
        "--native",
        "--format",
        "raw",
        "--rate",
        str(PROFILE_RATE),
        "--output",
        str(raw),
        "--",
    ]
    seconds, _ = run_netsweep(lab, lab.inventory(commands), workdir / "profiled", prefix, args)
    pool: Counter[str] = Counter()
    main_thread: Counter[str] = Counter()
    others: Counter[str] = Counter()
    for line in raw.read_text().splitlines():
        stack, _, count = line.rpartition(" ")
        frames = stack.split(";")
        thread = frames[0]
        samples = int(count)
        if "ThreadPoolExecutor" in thread:
            category = classify(frames[1:])
            if category is not None:
                pool[category] += samples
        elif "MainThread" in thread:
            main_thread["waiting" if "as_completed" in stack else "serial"] += samples
        else:
            names = frame_names(frames[1:])
            others["gil" if waiting_for_gil(names) else "idle" if idle(names) else "cpu"] += samples
    # The wall time splits into the main thread's serial part (start-up, tables, completion)
    # and the pool's part, shared out in proportion to the pool threads' samples.
    main_total = sum(main_thread.values()) or 1
    serial_share = main_thread["serial"] / main_total
    pool_total = sum(pool.values()) or 1
    shares = {name: (1 - serial_share) * pool[name] / pool_total for name in CATEGORIES}
    shares[CATEGORIES[7]] += serial_share
    per_second = PROFILE_RATE * seconds
    note = (
        f"py-spy, {PROFILE_RATE} Hz wall-clock samples of every thread, native frames included; "
        f"the run took {seconds:.1f} s under the profiler ({unprofiled:.1f} s without); "
        f"main thread's serial part (start-up, tables) {100 * serial_share:.1f} %; "
        f"the pool's part split by the {workers} pool threads' samples (their idle tail left "
        f"out); "
        f"other threads (paramiko readers, rich's refresh): {others['cpu'] / per_second:.2f} "
        f"CPU-seconds per second on the CPU, {others['gil'] / per_second:.2f} waiting for "
        f"the interpreter lock"
    )
    return [
        row(benchmark, f"{case}: {name}", 100 * share, "% of wall", note=note if i == 0 else "")
        for i, (name, share) in enumerate(shares.items())
    ]


def run(quick: bool) -> list[dict]:
    rows = []
    sizes = SIZES[quick]
    with tempfile.TemporaryDirectory(prefix="netsweep-bench-fleet-") as temp:
        workdir = Path(temp)
        for count in sizes:
            with LabProcess(count, workdir) as lab:
                for m in COMMAND_COUNTS:
                    commands = COMMANDS[:m]
                    repetitions = REPETITIONS[count]
                    started = time.perf_counter()
                    netsweep, floor, found = measure_size(
                        lab, commands, workdir / f"{count}x{m}", repetitions
                    )
                    note = f"latency {LATENCY} s per command"
                    if repetitions < MIN_REPETITIONS:
                        note += "; the 1000-device pair runs once"
                    rows += size_rows(count, m, netsweep, floor, found, note)
                    print(f"  {rows[-2]['case']}: {rows[-2]['figure']:.4f}", file=sys.stderr)
                    print(
                        f"  {count} × {m}: {time.perf_counter() - started:.0f} s",
                        file=sys.stderr,
                        flush=True,
                    )
                    if count == sizes[-1] and m == COMMAND_COUNTS[-1]:
                        try:
                            rows += profile_rows(
                                lab, commands, workdir / f"{count}x{m}", statistics.median(netsweep)
                            )
                        except Exception as exc:  # the timings stand without the profile
                            rows.append(
                                row(
                                    NAME,
                                    f"profile, {count} × {m}",
                                    float("nan"),
                                    "",
                                    note=f"the profile failed: {exc!r}"[:300],
                                )
                            )
                    shutil.rmtree(workdir / f"{count}x{m}")
    return rows
