"""Sessions on local worker processes: devices per hour of `--processes K` against K slices of
the command and against K plain-netmiko processes, and the driver's own CPU per device.

PER_PROCESS × K lab devices (5 commands each, _lab.py's LATENCY per command) served by LAB_PARTS
lab processes (one host key), so that the lab is not what limits the measured clients; the
busiest lab process's share of a core is shown beside each case. Per K in K_VALUES, in
interleaved repetitions (the order rotates):

- processes: one `netsweep --all --processes K --workers W --quiet`;
- slices: K `netsweep --all --slice k/K --workers W --quiet` at once, each in its own directory;
- floor: K `_fleet_floor.py` processes at once, each with its share of the devices on W threads,
  recording nothing;
- at K = 1 also today's run, `netsweep --all --workers W --quiet`, on the pool of one process.

Targets: processes ≥ 0.9 × slices (devices per hour) at every K; at K = 1, `--processes 1`
takes at most 1.05 × today's run's wall time. The driver's own CPU (user + system of the
driving process alone, read from /proc while it runs) per device, with and without --quiet, at
the largest K.

The machine's load average (1 min) is recorded before and after each K: on a shared machine
the figures are only as good as it is quiet.
"""

from __future__ import annotations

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
from _common import MIN_REPETITIONS, at_least, at_most, median_row, row
from _lab import COMMANDS, csv_row_count, netsweep_command
from bench_workers import CLOCK_TICKS, FLOOR, LabFarm, env, per_hour, run_processes

NAME = "processes"
K_VALUES = {False: (1, 2, 4, 8, 15), True: (1, 2, 4)}
PER_PROCESS = {False: 100, True: 40}
WORKERS = 50
LAB_PARTS = {False: 8, True: 4}
REPETITIONS = {False: MIN_REPETITIONS, True: 1}
COMMAND_COUNT = 5


def load() -> str:
    return f"{os.getloadavg()[0]:.1f}"


def inventory(lab: LabFarm, count: int) -> str:
    config = dict(lab.config)
    config["groups"] = {"bench": {"commands": list(COMMANDS[:COMMAND_COUNT])}}
    config["hosts"] = [dict(host, groups=["bench"]) for host in lab.config["hosts"][:count]]
    return yaml.safe_dump(config, sort_keys=False)


def own_cpu(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def driver_run(lab: LabFarm, config: str, workdir: Path, *options: str) -> tuple[float, float, int]:
    """One netsweep run: its wall time, the driving process's own CPU seconds (its last reading
    before it ended, a tenth of a second apart), and the rows of its CSV file."""
    workdir.mkdir()
    (workdir / "config.yaml").write_text(config)
    argv = [*netsweep_command(), "--all", *options]
    with open(workdir / "stdout.txt", "wb") as out, open(workdir / "stderr.txt", "wb") as err:
        start = time.perf_counter()
        process = subprocess.Popen(
            argv, stdin=subprocess.DEVNULL, stdout=out, stderr=err, cwd=workdir, env=env(lab)
        )
        cpu = 0.0
        while process.poll() is None:
            try:
                cpu = own_cpu(process.pid)
            except (OSError, IndexError, ValueError):
                pass
            time.sleep(0.1)
        wall = time.perf_counter() - start
    if process.returncode != 0:
        raise RuntimeError(
            f"exit {process.returncode}: {(workdir / 'stderr.txt').read_text()[-2000:]}"
        )
    return wall, cpu, csv_row_count(workdir)


def slices_run(lab: LabFarm, config: str, workdir: Path, k: int) -> tuple[float, int]:
    places = []
    for i in range(1, k + 1):
        place = workdir / f"slice-{i}"
        place.mkdir(parents=True)
        (place / "config.yaml").write_text(config)
        argv = [*netsweep_command(), "--all", "--workers", str(WORKERS), "--quiet"]
        argv += ["--slice", f"{i}/{k}"]
        places.append((argv, place))
    wall, _, _ = run_processes(places, lab)
    return wall, sum(csv_row_count(place) for _, place in places)


def floor_run(lab: LabFarm, count: int, workdir: Path, k: int) -> tuple[float, float]:
    sessions = lab.sessions(COMMANDS[:COMMAND_COUNT], WORKERS)
    devices = sessions["devices"][:count]
    places = []
    for i in range(k):
        place = workdir / f"floor-{i}"
        place.mkdir(parents=True)
        share = dict(sessions, devices=devices[i::k])
        (place / "sessions.json").write_text(json.dumps(share))
        places.append(([sys.executable, str(FLOOR), str(place / "sessions.json")], place))
    wall, _, lab_cpu = run_processes(places, lab)
    for _, place in places:
        found = json.loads((place / "stdout.txt").read_text().splitlines()[-1])
        if found["failures"]:
            raise RuntimeError(f"floor sessions failed: {found['failures'][:3]}")
    return wall, lab_cpu


def k_rows(lab: LabFarm, workdir: Path, k: int, quick: bool) -> list[dict]:
    count = PER_PROCESS[quick] * k
    config = inventory(lab, count)
    expected = count * COMMAND_COUNT
    ways = ["processes", "slices", "floor"] + (["today"] if k == 1 else [])
    walls: dict[str, list[float]] = {way: [] for way in ways}
    lab_cpu: list[float] = []
    before = load()
    for rep in range(REPETITIONS[quick]):
        for way in ways[rep % len(ways) :] + ways[: rep % len(ways)]:
            place = workdir / f"{k}-{way}-{rep}"
            if way == "processes":
                wall, _, rows = driver_run(
                    lab, config, place, "--processes", str(k), "--workers", str(WORKERS), "--quiet"
                )
            elif way == "today":
                wall, _, rows = driver_run(lab, config, place, "--workers", str(WORKERS), "--quiet")
            elif way == "slices":
                wall, rows = slices_run(lab, config, place, k)
            else:
                wall, busiest = floor_run(lab, count, place, k)
                lab_cpu.append(100 * busiest / wall)
                rows = expected
            if rows != expected:
                raise RuntimeError(f"{way} at K = {k} recorded {rows} rows, not {expected}")
            walls[way].append(wall)
            shutil.rmtree(place)
    after = load()
    case = f"K = {k}, {count} devices × {COMMAND_COUNT} commands, {WORKERS} sessions a process"
    note = f"load average {before} before, {after} after"

    def rate(way: str) -> list[float]:
        return [per_hour(count, wall) for wall in walls[way]]

    def judged(case: str, ratios: list[float], target, note: str) -> dict:
        enough = len(ratios) >= MIN_REPETITIONS
        figure = statistics.median(ratios)
        if not enough:
            note += f"; not judged: fewer than {MIN_REPETITIONS} repetitions"
        met = target.holds(figure) if enough else None
        return row(NAME, case, figure, "ratio", target=target.text, met=met, note=note)

    rows = [
        median_row(NAME, f"{case}: --processes {k}", rate("processes"), "devices/h", note=note),
        median_row(NAME, f"{case}: {k} slices", rate("slices"), "devices/h"),
        median_row(
            NAME, f"{case}: {k} plain-netmiko processes (floor)", rate("floor"), "devices/h"
        ),
        median_row(
            NAME,
            f"{case}: busiest of {len(lab.parts)} lab processes",
            lab_cpu,
            "% of a core",
            note="during the floor runs",
        ),
        judged(
            f"{case}: --processes / slices",
            [s / p for p, s in zip(walls["processes"], walls["slices"], strict=True)],
            at_least(0.9),
            f"devices per hour, median of {len(walls['slices'])}",
        ),
    ]
    if k == 1:
        rows += [
            median_row(NAME, f"{case}: today's run (the pool)", rate("today"), "devices/h"),
            judged(
                f"{case}: --processes 1 / today's run",
                [p / t for p, t in zip(walls["processes"], walls["today"], strict=True)],
                at_most(1.05),
                f"wall time, median of {len(walls['today'])}",
            ),
        ]
    print(f"  K = {k}: {statistics.median(walls['processes']):.1f} s", file=sys.stderr, flush=True)
    return rows


def driver_cpu_rows(lab: LabFarm, workdir: Path, quick: bool) -> list[dict]:
    k = K_VALUES[quick][-1]
    count = PER_PROCESS[quick] * k
    config = inventory(lab, count)
    found: dict[str, list[float]] = {"--quiet": [], "panels": []}
    for rep in range(REPETITIONS[quick]):
        for way in ("--quiet", "panels") if rep % 2 == 0 else ("panels", "--quiet"):
            place = workdir / f"driver-{way}-{rep}"
            quiet = ["--quiet"] if way == "--quiet" else []
            _, cpu, _ = driver_run(
                lab, config, place, "--processes", str(k), "--workers", str(WORKERS), *quiet
            )
            found[way].append(1000 * cpu / count)
            shutil.rmtree(place)
    case = f"K = {k}, {count} devices × {COMMAND_COUNT} commands: the driver's own CPU per device"
    return [
        median_row(NAME, f"{case}, --quiet", found["--quiet"], "ms"),
        median_row(
            NAME, f"{case}, panels shown", found["panels"], "ms", note="standard output to a file"
        ),
    ]


def run(quick: bool) -> list[dict]:
    rows = []
    with tempfile.TemporaryDirectory(prefix="netsweep-bench-processes-") as temp:
        workdir = Path(temp)
        largest = PER_PROCESS[quick] * K_VALUES[quick][-1]
        with LabFarm(largest, LAB_PARTS[quick], workdir) as lab:
            for k in K_VALUES[quick]:
                rows += k_rows(lab, workdir, k, quick)
            rows += driver_cpu_rows(lab, workdir, quick)
    return rows
