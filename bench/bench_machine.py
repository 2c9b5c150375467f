"""The whole machine in one run: `netsweep --all --processes auto --workers WORKERS --quiet` over
DEVICES lab devices (5 commands each, _lab.py's LATENCY per command, LAB_PARTS lab processes),
with netmiko's pacing and with `--paced`, alternating, REPETITIONS runs of each.

Per way: devices per hour (target with netmiko's pacing: at least 1,000,000), the processor time
per device of the run (the driver and its worker processes, from wait4), of the driver alone and
of the lab, and how busy the machine's cores were over the run (/proc/stat): when they are all
busy, processor time is what stops the run; when they are not, the sessions' waits are.

Quick mode leaves it out: its size is the point. The machine's load average (1 min) is recorded
before and after: on a shared machine the figures are only as good as it is quiet.
"""

from __future__ import annotations

import os
import resource
import shutil
import statistics
import sys
import tempfile
from pathlib import Path

from _common import at_least, median_row, row
from bench_processes import COMMAND_COUNT, driver_run, inventory, load
from bench_workers import LabFarm, per_hour

NAME = "machine"
DEVICES = 15000
WORKERS = 100
LAB_PARTS = 12
REPETITIONS = 3
TARGET = at_least(1_000_000)


def cores_busy() -> tuple[int, int]:
    """The machine's busy and total jiffies so far, over all its cores (/proc/stat)."""
    fields = [int(n) for n in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:9]]
    total = sum(fields)
    return total - fields[3] - fields[4], total


def children_cpu() -> float:
    """Processor seconds of this process's children that have been waited for, theirs included."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def machine_run(lab: LabFarm, config: str, workdir: Path, *options: str) -> dict:
    """One run of the whole machine: wall time, processor seconds of the run (the driver with
    its worker processes), of the driver alone, of the lab, the cores' busy share, CSV rows."""
    lab_before = sum(lab.cpu_seconds())
    busy_before, total_before = cores_busy()
    children_before = children_cpu()
    wall, driver, rows = driver_run(lab, config, workdir, *options)
    busy_after, total_after = cores_busy()
    return {
        "wall": wall,
        # The driver's with its worker processes' (which it waited for).
        "children": children_cpu() - children_before,
        "driver": driver,
        "lab": sum(lab.cpu_seconds()) - lab_before,
        "busy": (busy_after - busy_before) / max(total_after - total_before, 1),
        "rows": rows,
    }


def machine_rows(lab: LabFarm, workdir: Path) -> list[dict]:
    count = DEVICES
    config = inventory(lab, count)
    cores = len(os.sched_getaffinity(0))
    ways = ("netmiko's pacing", "--paced")
    found: dict[str, list[dict]] = {way: [] for way in ways}
    before = load()
    for rep in range(REPETITIONS):
        for way in ways if rep % 2 == 0 else ways[::-1]:
            paced = ["--paced"] if way == "--paced" else []
            place = workdir / f"machine-{rep}-{'paced' if paced else 'netmiko'}"
            options = ["--processes", "auto", "--workers", str(WORKERS), "--quiet", *paced]
            one = machine_run(lab, config, place, *options)
            if one["rows"] != count * COMMAND_COUNT:
                raise RuntimeError(f"{way}: {one['rows']} rows, not {count * COMMAND_COUNT}")
            found[way].append(one)
            shutil.rmtree(place)
            print(f"  whole machine, {way}: {one['wall']:.1f} s", file=sys.stderr, flush=True)
    after = load()
    case = (
        f"whole machine: {count} devices × {COMMAND_COUNT} commands, --processes auto ({cores}) "
        f"--workers {WORKERS} --quiet"
    )
    rows = []
    for way, runs in found.items():
        rates = [per_hour(count, one["wall"]) for one in runs]
        if way == "netmiko's pacing":
            figure = statistics.median(rates)
            note = f"load average {before} before, {after} after; median of {len(rates)}"
            rows.append(
                row(
                    NAME,
                    f"{case}, {way}",
                    figure,
                    "devices/h",
                    target=TARGET.text,
                    met=TARGET.holds(figure),
                    note=note,
                )
            )
        else:
            rows.append(median_row(NAME, f"{case}, {way}", rates, "devices/h"))
        per_device = {
            "the run (driver and workers)": [1000 * one["children"] / count for one in runs],
            "the driver alone": [1000 * one["driver"] / count for one in runs],
            "the lab": [1000 * one["lab"] / count for one in runs],
        }
        for what, samples in per_device.items():
            rows.append(median_row(NAME, f"{case}, {way}: CPU per device, {what}", samples, "ms"))
        rows.append(
            median_row(
                NAME,
                f"{case}, {way}: the cores' busy share",
                [100 * one["busy"] for one in runs],
                "%",
                note="of every core of the machine, over the run",
            )
        )
    return rows


def run(quick: bool) -> list[dict]:
    if quick:
        return []
    with tempfile.TemporaryDirectory(prefix="netsweep-bench-machine-") as temp:
        workdir = Path(temp)
        with LabFarm(DEVICES, LAB_PARTS, workdir) as lab:
            return machine_rows(lab, workdir)
