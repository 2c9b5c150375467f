"""A huge output (a `show tech-support` of tens of megabytes) beside a healthy fleet.

On the lab (served by a process of its own, as bench_fleet.py serves it): one device `big`
whose `show tech-support` is 40 MB (quick mode 10 MB) and nine healthy devices of eight show
commands each. In interleaved repetitions (the order rotates):

- read: netmiko's own read of the big output (`send_command` timed, nothing recorded; a
  session of its own, _huge_output_sessions.py);
- beside: a netsweep run of all ten devices (the `netsweep` console script, selection "0",
  standard output to a file, as bench_fleet.py runs it);
- alone: a netsweep run of the nine healthy devices only.

From the runs' log files and their peak resident set sizes (wait4):

(a) big session / read ≤ 3: the big device's session, from its command's "Executing" log line
    to its "Disconnected" line, over netmiko's read time of the same output (median);
(b) (peak RSS beside - peak RSS alone) / output size ≤ 4 (median);
(c) healthy beside / alone ≤ 1.5 in every run: the time from the run's first "Connecting" line
    to the last healthy device's "Disconnected" line (the worst repetition is judged);
    for context, the same ratio for plain netmiko sessions in a pool of ten (the floor);
(d) a 100 MB output recorded whole (file entry, panel, CSV row; fake connection, console to a
    file) in a process of its own beside a 25 MB one (quick: 20 MB and 5 MB): the memory it
    needs above the output itself, per byte of output, at the large size over the small size
    ≤ 1 (memory grows no faster than the output), with each size's own figure shown.

Every netsweep run must leave the expected number of CSV rows and the whole output in the big
device's file and CSV row.
"""

from __future__ import annotations

import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from pathlib import Path

import yaml
from _common import (
    MIN_REPETITIONS,
    at_most,
    bench_env,
    device_parameters,
    median_row,
    ratio_row,
    row,
    target_row,
)
from _lab import COMMANDS, LabProcess, netsweep_command, quiet_env

NAME = "huge_output"
SESSIONS = Path(__file__).with_name("_huge_output_sessions.py")
RECORDER = Path(__file__).with_name("_huge_output_worker.py")
BIG = "big"
BIG_COMMAND = "show tech-support"
HEALTHY = 9
HEALTHY_COMMANDS = COMMANDS[:8]
BIG_SIZE = {False: 40_000_000, True: 10_000_000}
REPETITIONS = {False: MIN_REPETITIONS, True: 1}
WHOLE_SIZES = {False: (25_000_000, 100_000_000), True: (5_000_000, 20_000_000)}
WHOLE_ROUNDS = {False: MIN_REPETITIONS, True: 1}
MB = 1_000_000
LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}) - INFO - (.*)$")


class HugeLab(LabProcess):
    """The big device and the healthy ones, served by `python -m netsweep_lab.cli`."""

    def __init__(self, big_size: int, workdir: Path):
        groups = {"healthy": list(HEALTHY_COMMANDS), "tech": [BIG_COMMAND]}
        devices = [
            {"name": BIG, "groups": ["tech"], "output_size": big_size},
            {"name": "dev-{n:02d}", "count": HEALTHY, "groups": ["healthy"]},
        ]
        self.describe(HEALTHY + 1, workdir / "lab", groups, devices)

    @property
    def big(self) -> str:
        """The big device's host name in the inventory (its address)."""
        (host,) = [h["hostname"] for h in self.config["hosts"] if "tech" in h["groups"]]
        return host

    def hosts(self, with_big: bool) -> list[dict]:
        return [h for h in self.config["hosts"] if with_big or h["hostname"] != self.big]

    def inventory_of(self, with_big: bool) -> str:
        return yaml.safe_dump(dict(self.config, hosts=self.hosts(with_big)), sort_keys=False)

    def work(self, read: str | None, with_big: bool = True) -> dict:
        """The sessions' work: netmiko's read of device `read`, or the sessions of all devices
        (without the big one unless `with_big`)."""
        password = self.config["credentials"]["default_password"]
        groups = self.config["groups"]
        hosts = self.hosts(with_big)
        if read is not None:
            hosts = [h for h in hosts if h["hostname"] == read]
        return {
            "devices": [device_parameters(h, password) for h in hosts],
            "commands": {
                h["hostname"]: [c for g in h["groups"] for c in groups[g]["commands"]]
                for h in hosts
            },
            "read": read,
        }


def waited(command: list[str], **popen) -> tuple[int, int]:
    """Runs `command` to its end: its exit status and its peak resident set size in bytes."""
    process = subprocess.Popen(command, **popen)
    _pid, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, usage.ru_maxrss * 1024


def log_times(log: Path) -> list[tuple[datetime, str]]:
    found = []
    for line in log.read_text(encoding="utf-8", errors="replace").splitlines():
        match = LOG_LINE.match(line)
        if match:
            found.append((datetime.strptime(match[1], "%Y-%m-%d %H:%M:%S,%f"), match[2]))
    return found


def run_netsweep(lab: HugeLab, with_big: bool, workdir: Path, big_size: int) -> dict:
    """One netsweep run: the healthy devices' time, the big session's time, the peak RSS."""
    workdir.mkdir()
    (workdir / "config.yaml").write_text(lab.inventory_of(with_big))
    (workdir / "selection.txt").write_text("0\n")
    with (
        open(workdir / "selection.txt", "rb") as selection,
        open(workdir / "stdout.txt", "wb") as out,
        open(workdir / "stderr.txt", "wb") as err,
    ):
        status, peak = waited(
            netsweep_command(),
            stdin=selection,
            stdout=out,
            stderr=err,
            cwd=workdir,
            env=quiet_env(lab.home),
        )
    if status != 0:
        tail = (workdir / "stderr.txt").read_text(errors="replace")[-3000:]
        raise RuntimeError(f"netsweep exited with {status}:\n{tail}")
    times = log_times(workdir / "network_automation.log")
    start = next(t for t, message in times if message.startswith("Connecting to "))
    healthy_ends = [
        t
        for t, message in times
        if message.startswith("Disconnected from ") and message != f"Disconnected from {lab.big}"
    ]
    if len(healthy_ends) != HEALTHY:
        raise RuntimeError(f"{len(healthy_ends)} of {HEALTHY} healthy sessions ended")
    found = {"healthy": (max(healthy_ends) - start).total_seconds(), "peak_rss": peak}
    (csv_file,) = workdir.glob("command_results_*.csv")
    csv.field_size_limit(1 << 30)
    with open(csv_file, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    expected = HEALTHY * len(HEALTHY_COMMANDS) + (1 if with_big else 0)
    if len(rows) != expected:
        raise RuntimeError(f"{len(rows)} CSV rows, {expected} expected")
    if with_big:
        executing = f"Executing '{BIG_COMMAND}' on {lab.big}"
        began = next(t for t, message in times if message == executing)
        ended = next(t for t, message in times if message == f"Disconnected from {lab.big}")
        found["big"] = (ended - began).total_seconds()
        (big_row,) = [r for r in rows if r["Hostname"] == lab.big]
        if len(big_row["Output"]) < big_size - 1000:
            raise RuntimeError(f"the big row holds {len(big_row['Output'])} characters")
    shutil.rmtree(workdir)
    return found


def run_sessions(lab: HugeLab, read: str | None, workdir: Path, with_big: bool = True) -> dict:
    workdir.mkdir()
    work = workdir / "work.json"
    work.write_text(json.dumps(lab.work(read, with_big)))
    completed = subprocess.run(
        [sys.executable, str(SESSIONS), str(work)],
        capture_output=True,
        text=True,
        cwd=workdir,
        env=quiet_env(lab.home),
        check=False,
    )
    if completed.returncode != 0:
        raise RuntimeError(f"the sessions exited with {completed.returncode}:\n{completed.stderr}")
    shutil.rmtree(workdir)
    return json.loads(completed.stdout.splitlines()[-1])


def floor_healthy(lab: HugeLab, found: dict) -> float:
    return max(seconds for name, seconds in found["ends"].items() if name != lab.big)


def lab_rows(quick: bool, workdir: Path) -> list[dict]:
    big_size = BIG_SIZE[quick]
    size_text = f"{big_size // MB} MB"
    reads, bigs, extras, healthy, floors = [], [], [], [], []
    with HugeLab(big_size, workdir) as lab:
        run_sessions(lab, lab.big, workdir / "warm-up")  # the lab makes and caches the output
        for rep in range(REPETITIONS[quick]):
            ways = ["read", "beside", "alone", "floor beside", "floor alone"]
            ways = ways[rep % len(ways) :] + ways[: rep % len(ways)]
            got: dict = {}
            for way in ways:
                place = workdir / f"{way.replace(' ', '-')}-{rep}"
                if way == "read":
                    got[way] = run_sessions(lab, lab.big, place)
                elif way == "beside":
                    got[way] = run_netsweep(lab, True, place, big_size)
                elif way == "alone":
                    got[way] = run_netsweep(lab, False, place, big_size)
                elif way == "floor beside":
                    got[way] = floor_healthy(lab, run_sessions(lab, None, place))
                else:
                    got[way] = floor_healthy(lab, run_sessions(lab, None, place, with_big=False))
            reads.append(got["read"]["read"])
            bigs.append(got["beside"]["big"])
            extras.append((got["beside"]["peak_rss"] - got["alone"]["peak_rss"]) / big_size)
            healthy.append(got["beside"]["healthy"] / got["alone"]["healthy"])
            floors.append(got["floor beside"] / got["floor alone"])
            print(
                f"  rep {rep}: read {reads[-1]:.1f} s, big session {bigs[-1]:.1f} s, "
                f"healthy {got['beside']['healthy']:.1f} / {got['alone']['healthy']:.1f} s, "
                f"extra RSS {extras[-1]:.2f} × output",
                file=sys.stderr,
                flush=True,
            )
    worst = max(healthy)
    judged = len(healthy) >= MIN_REPETITIONS
    return [
        median_row(NAME, f"{size_text}: netmiko's read", reads, "s"),
        median_row(NAME, f"{size_text}: big session beside 9 healthy", bigs, "s"),
        ratio_row(NAME, f"(a) {size_text}: big session / netmiko's read", bigs, reads, at_most(3)),
        target_row(
            NAME,
            f"(b) {size_text}: extra peak RSS beside / output",
            extras,
            "ratio",
            at_most(4),
            "netsweep's peak RSS with the big device minus without, over the output's size",
        ),
        row(
            NAME,
            f"(c) {size_text}: 9 healthy beside / alone, worst run",
            worst,
            "ratio",
            target="≤ 1.5",
            met=(worst <= 1.5) if judged else None,
            note=f"runs: {', '.join(f'{h:.2f}' for h in healthy)}"
            + ("" if judged else f"; not judged: fewer than {MIN_REPETITIONS} repetitions"),
        ),
        median_row(
            NAME,
            f"{size_text}: floor, 9 healthy beside / alone",
            floors,
            "ratio",
            "plain netmiko sessions in a pool of ten, nothing recorded",
        ),
    ]


def record_whole(size: int) -> dict:
    completed = subprocess.run(
        [sys.executable, str(RECORDER), "--size", str(size)],
        capture_output=True,
        text=True,
        env=bench_env(),
        check=False,
    )
    if completed.returncode != 0:
        raise RuntimeError(f"the recorder exited with {completed.returncode}:\n{completed.stderr}")
    found = json.loads(completed.stdout.splitlines()[-1])
    entry = len(f"Command: {BIG_COMMAND}\nOutput:\n\n") + 81
    if found["entry_bytes"] != size + entry or found["csv_bytes"] < size:
        raise RuntimeError(f"the recording is incomplete: {found}")
    return found


def whole_rows(quick: bool) -> list[dict]:
    small, large = WHOLE_SIZES[quick]
    rounds = WHOLE_ROUNDS[quick]
    # Memory does not depend on speed: the processes of all rounds run two at a time.
    with ThreadPoolExecutor(max_workers=2) as pool:
        futures = [(pool.submit(record_whole, small), pool.submit(record_whole, large))]
        futures += [
            (pool.submit(record_whole, small), pool.submit(record_whole, large))
            for _ in range(rounds - 1)
        ]
        found = [(a.result(), b.result()) for a, b in futures]

    def per_byte(sample: dict) -> float:
        return (sample["peak_rss"] - sample["rss_before"]) / sample["size"]

    return [
        median_row(
            NAME,
            f"(d) {small // MB} MB recorded whole: memory above the output / output",
            [per_byte(a) for a, _ in found],
            "ratio",
        ),
        median_row(
            NAME,
            f"(d) {large // MB} MB recorded whole: memory above the output / output",
            [per_byte(b) for _, b in found],
            "ratio",
        ),
        median_row(
            NAME,
            f"(d) {large // MB} MB recorded whole: time",
            [b["seconds"] for _, b in found],
            "s",
        ),
        target_row(
            NAME,
            f"(d) memory per byte of output, {large // MB} MB / {small // MB} MB",
            [per_byte(b) / per_byte(a) for a, b in found],
            "ratio",
            at_most(1),
            "≤ 1: the memory grows no faster than the output",
        ),
    ]


def run(quick: bool) -> list[dict]:
    with tempfile.TemporaryDirectory(prefix="netsweep-bench-huge-") as temp:
        rows = lab_rows(quick, Path(temp))
    return rows + whole_rows(quick)
