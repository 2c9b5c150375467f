"""The pool size: devices per hour and processor time at 10 to 200 workers, and slices.

DEVICES lab devices (200; quick mode 100) × 5 commands, every command answered after
_lab.py's LATENCY seconds, served by LAB_PARTS lab processes of their own (one host key, one
state directory), so that the lab's own interpreter lock is not what limits the measured clients.
Per pool size N, in interleaved repetitions (the order alternates):

- netsweep: the `netsweep` console script with `--all --workers N`, in a fresh working directory
  holding the inventory, standard output to a file;
- the floor: `_fleet_floor.py`, the same sessions (the connection parameters netsweep passes,
  enable, send_command per command, disconnect) in a ThreadPoolExecutor of N recording nothing.

Per N: devices per hour of each, their processor time (user + system, of the whole process) as a
share of one core, the busiest lab process's share of a core, and netsweep / floor (wall time).
Target: netsweep / floor ≤ 1.05 wherever the floor itself still scales (its devices per hour at
least FLOOR_SCALES × those at the previous N); beyond that knee the ratio is shown, not judged.

Slices: K netsweep processes at once, each `--slice k/K --workers W`, against one process with
`--workers K × W` (the same sessions in flight): wall time of one process / wall time of the K.

Where the time goes: one netsweep run at the largest N under py-spy (bench_fleet's profile).
"""

from __future__ import annotations

import itertools
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import yaml
from _common import MIN_REPETITIONS, at_most, csv_rows_row, device_parameters, median_row, row
from _lab import COMMANDS, LabProcess, csv_row_count, netsweep_command, quiet_env
from bench_fleet import profile_rows
from netsweep_lab.devices import addresses

NAME = "workers"
FLOOR = Path(__file__).with_name("_fleet_floor.py")
DEVICES = {False: 200, True: 100}
WORKERS = {False: (10, 25, 50, 100, 200), True: (10, 50, 100)}
REPETITIONS = {False: MIN_REPETITIONS, True: 1}
COMMAND_COUNT = 5
LAB_PARTS = 4
# (K processes, W workers each) against one process of K × W workers.
SLICES = {False: ((2, 100), (4, 50)), True: ((2, 50),)}
# The floor still scales at N when its devices per hour are at least this many times those at
# the previous N.
FLOOR_SCALES = 1.2
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class LabFarm:
    """`count` lab devices over `parts` lab processes, with one host key and one HOME."""

    def __init__(self, count: int, parts: int, workdir: Path):
        self.count = count
        self.dir = workdir / "labs"
        self.dir.mkdir()
        self.home = self.dir / "home"
        state = self.dir / "state"
        names = [f"dev-{n:04d}" for n in range(1, count + 1)]
        places = list(itertools.islice(addresses(), count))
        # Inventory order is address order, the order of the device names.
        self.order = {address: n for n, address in enumerate(places)}
        self.parts: list[LabProcess] = []
        for i in range(parts):
            devices = [
                {"name": names[n], "address": places[n], "groups": ["bench"]}
                for n in range(i, count, parts)
            ]
            part = LabProcess.__new__(LabProcess)
            part.describe(len(devices), self.dir / f"part-{i}", {"bench": list(COMMANDS)}, devices)
            part.options = ["--state-dir", str(state)]
            self.parts.append(part)

    def __enter__(self) -> LabFarm:
        try:
            # One after the other: the first makes the shared host key, the others load it.
            for part in self.parts:
                part.__enter__()
        except BaseException:
            self.__exit__()
            raise
        (self.home / ".ssh").mkdir(parents=True)
        (self.home / ".ssh" / "known_hosts").write_text(
            "".join((part.home / ".ssh" / "known_hosts").read_text() for part in self.parts)
        )
        self.config = dict(self.parts[0].config)
        hosts = [host for part in self.parts for host in part.config["hosts"]]
        self.config["hosts"] = sorted(hosts, key=lambda host: self.order[host["hostname"]])
        return self

    def __exit__(self, *exc) -> None:
        for part in self.parts:
            part.__exit__()

    def inventory(self, commands: list[str]) -> str:
        config = dict(self.config)
        config["groups"] = {"bench": {"commands": list(commands)}}
        config["hosts"] = [dict(host, groups=["bench"]) for host in self.config["hosts"]]
        return yaml.safe_dump(config, sort_keys=False)

    def sessions(self, commands: list[str], workers: int) -> dict:
        default_password = self.config["credentials"]["default_password"]
        devices = [device_parameters(host, default_password) for host in self.config["hosts"]]
        return {"devices": devices, "commands": list(commands), "workers": workers}

    def cpu_seconds(self) -> list[float]:
        """Processor time so far of each lab process."""
        seconds = []
        for part in self.parts:
            fields = Path(f"/proc/{part.process.pid}/stat").read_text().rsplit(")", 1)[1].split()
            seconds.append((int(fields[11]) + int(fields[12])) / CLOCK_TICKS)
        return seconds


def env(lab: LabFarm) -> dict[str, str]:
    return quiet_env(lab.home)


def run_processes(commands: list[tuple[list[str], Path]], lab: LabFarm, stdin: bytes = b""):
    """Runs the commands at once, each in its directory; the wall time until the last ended, the
    processor time of all, and the busiest lab process's processor time meanwhile."""
    lab_before = lab.cpu_seconds()
    started = []
    start = time.perf_counter()
    for argv, workdir in commands:
        out = open(workdir / "stdout.txt", "wb")
        err = open(workdir / "stderr.txt", "wb")
        process = subprocess.Popen(
            argv, stdin=subprocess.PIPE, stdout=out, stderr=err, cwd=workdir, env=env(lab)
        )
        process.stdin.write(stdin)
        process.stdin.close()
        started.append((process, workdir, out, err))
    cpu = 0.0
    failed = []
    for process, workdir, out, err in started:
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        out.close()
        err.close()
        cpu += usage.ru_utime + usage.ru_stime
        if process.returncode != 0:
            failed.append(
                f"{workdir.name}: exit {process.returncode}: "
                f"{(workdir / 'stderr.txt').read_text()[-2000:]}"
            )
    wall = time.perf_counter() - start
    lab_after = lab.cpu_seconds()
    lab_cpu = max(after - before for after, before in zip(lab_after, lab_before, strict=True))
    if failed:
        raise RuntimeError("; ".join(failed))
    return wall, cpu, lab_cpu


def netsweep_run(lab: LabFarm, inventory: str, workdir: Path, *options: str):
    workdir.mkdir()
    (workdir / "config.yaml").write_text(inventory)
    argv = [*netsweep_command(), "--all", *options]
    wall, cpu, lab_cpu = run_processes([(argv, workdir)], lab)
    return wall, cpu, lab_cpu, csv_row_count(workdir)


def floor_run(lab: LabFarm, sessions: dict, workdir: Path):
    workdir.mkdir()
    (workdir / "sessions.json").write_text(json.dumps(sessions))
    argv = [sys.executable, str(FLOOR), str(workdir / "sessions.json")]
    wall, cpu, lab_cpu = run_processes([(argv, workdir)], lab)
    found = json.loads((workdir / "stdout.txt").read_text().splitlines()[-1])
    if found["failures"]:
        raise RuntimeError(f"floor sessions failed: {found['failures'][:3]}")
    return wall, cpu, lab_cpu


def per_hour(count: int, seconds: float) -> float:
    return count / seconds * 3600


def workers_rows(lab: LabFarm, workdir: Path, quick: bool) -> tuple[list[dict], dict]:
    commands = COMMANDS[:COMMAND_COUNT]
    inventory = lab.inventory(commands)
    count = lab.count
    rows: list[dict] = []
    medians: dict[int, float] = {}
    previous_floor = None
    for n in WORKERS[quick]:
        sessions = lab.sessions(commands, n)
        ours: list[tuple] = []
        floor: list[tuple] = []
        found_rows = []
        for rep in range(REPETITIONS[quick]):
            order = ("netsweep", "floor") if rep % 2 == 0 else ("floor", "netsweep")
            for way in order:
                place = workdir / f"{n}-{way}-{rep}"
                if way == "netsweep":
                    wall, cpu, lab_cpu, found = netsweep_run(
                        lab, inventory, place, "--workers", str(n)
                    )
                    ours.append((wall, cpu, lab_cpu))
                    found_rows.append(found)
                else:
                    floor.append(floor_run(lab, sessions, place))
                shutil.rmtree(place)
        case = f"{count} devices × {COMMAND_COUNT} commands, {n} workers"
        floor_rate = statistics.median(per_hour(count, wall) for wall, _, _ in floor)
        scales = previous_floor is None or floor_rate >= FLOOR_SCALES * previous_floor
        previous_floor = floor_rate
        medians[n] = statistics.median(wall for wall, _, _ in ours)
        ratios = [a[0] / b[0] for a, b in zip(ours, floor, strict=True)]
        judged = at_most(1.05)
        figure = statistics.median(ratios)
        enough = len(ratios) >= MIN_REPETITIONS
        met = judged.holds(figure) if scales and enough else None
        why = []
        if not scales:
            why.append(f"not judged: the floor no longer scales ({FLOOR_SCALES}× the previous N)")
        elif not enough:
            why.append(f"not judged: fewer than {MIN_REPETITIONS} repetitions")
        rows += [
            median_row(
                NAME, f"{case}: netsweep", [per_hour(count, w) for w, _, _ in ours], "devices/h"
            ),
            median_row(
                NAME,
                f"{case}: floor (plain netmiko)",
                [per_hour(count, w) for w, _, _ in floor],
                "devices/h",
            ),
            row(
                NAME,
                f"{case}: netsweep / floor",
                figure,
                "ratio",
                target=judged.text,
                met=met,
                note="; ".join([f"wall time, median of {len(ratios)}", *why]),
            ),
            median_row(
                NAME, f"{case}: netsweep CPU", [100 * c / w for w, c, _ in ours], "% of a core"
            ),
            median_row(
                NAME, f"{case}: floor CPU", [100 * c / w for w, c, _ in floor], "% of a core"
            ),
            median_row(
                NAME,
                f"{case}: busiest lab process",
                [100 * lab_cpu / w for w, _, lab_cpu in ours],
                "% of a core",
                note=f"{LAB_PARTS} lab processes; during the netsweep runs",
            ),
            csv_rows_row(NAME, case, found_rows, count * COMMAND_COUNT),
        ]
        print(f"  {case}: {medians[n]:.1f} s", file=sys.stderr, flush=True)
    return rows, medians


def slice_rows(lab: LabFarm, workdir: Path, quick: bool) -> list[dict]:
    inventory = lab.inventory(COMMANDS[:COMMAND_COUNT])
    rows = []
    for k, w in SLICES[quick]:
        one, many = [], []
        for rep in range(REPETITIONS[quick]):
            single = workdir / f"one-{k * w}-{rep}"
            wall, cpu, _, _ = netsweep_run(lab, inventory, single, "--workers", str(k * w))
            one.append((wall, cpu))
            shutil.rmtree(single)
            places = []
            for i in range(1, k + 1):
                place = workdir / f"slice-{i}-of-{k}-{rep}"
                place.mkdir()
                (place / "config.yaml").write_text(inventory)
                argv = [*netsweep_command(), "--all", "--workers", str(w), "--slice", f"{i}/{k}"]
                places.append((argv, place))
            wall, cpu, _ = run_processes(places, lab)
            total = sum(csv_row_count(place) for _, place in places)
            if total != lab.count * COMMAND_COUNT:
                raise RuntimeError(f"{k} slices recorded {total} rows")
            many.append((wall, cpu))
            for _, place in places:
                shutil.rmtree(place)
        case = f"{lab.count} devices: {k} slices × {w} workers in {k} processes"
        rows += [
            median_row(NAME, f"{case}", [per_hour(lab.count, w) for w, _ in many], "devices/h"),
            median_row(
                NAME,
                f"{case}: one process of {k * w} workers",
                [per_hour(lab.count, w) for w, _ in one],
                "devices/h",
            ),
            row(
                NAME,
                f"{case}: one process / {k} processes",
                statistics.median(a[0] / b[0] for a, b in zip(one, many, strict=True)),
                "ratio",
                note="wall time; above 1: the slices are faster. CPU of the slices together: "
                f"{statistics.median(c for _, c in many):.1f} s, of the one process: "
                f"{statistics.median(c for _, c in one):.1f} s",
            ),
        ]
    return rows


def run(quick: bool) -> list[dict]:
    rows = []
    with tempfile.TemporaryDirectory(prefix="netsweep-bench-workers-") as temp:
        workdir = Path(temp)
        with LabFarm(DEVICES[quick], LAB_PARTS, workdir) as lab:
            found, medians = workers_rows(lab, workdir, quick)
            rows += found
            rows += slice_rows(lab, workdir, quick)
            largest = WORKERS[quick][-1]
            try:
                rows += profile_rows(
                    lab,
                    COMMANDS[:COMMAND_COUNT],
                    workdir,
                    medians[largest],
                    args=("--all", "--workers", str(largest)),
                    workers=largest,
                    benchmark=NAME,
                )
            except Exception as exc:  # the timings stand without the profile
                note = f"the profile failed: {exc!r}"[:300]
                rows.append(row(NAME, "profile", float("nan"), "", note=note))
    return rows
