"""Host keys at fleet size: what the operator's known_hosts costs per connection and per run.

D lab devices (200; quick mode 50) sharing one host key, one command each, sessions in a pool of
50 threads. HOME's known_hosts holds the lab's line after other hosts' lines, as a fleet's file
looks (netsweep_lab.known_hosts: ed25519, ECDSA and RSA keys, half the lines hashed, every tenth
host on another port), N lines in all: 100, 1,000 and 10,000 (quick mode: 100 and 1,000).

- netsweep: `_known_hosts_worker.py netsweep 50` in a subprocess: the module load (which reads
  the file once) and `execute_commands` per device in the pool; processor time of the process
  for each. In interleaved repetitions, the sizes in turn.
- plain netmiko with system_host_keys=True: the same sessions through `plain_session` in a pool
  of 50, with the 100-line file (twice); and paramiko's reading of the file as each of its
  connections does it (`load_system_host_keys`, then the lookup), with 100 and 1,000 lines.
  That reading grows with the square of the lines, so 10,000 lines is extrapolated from 1,000
  (× 100); its devices per hour are bounded by it, since the reading holds the interpreter lock.

Targets (from the issue): at 10,000 lines, host keys cost netsweep at most 0.02 CPU-s per
connection more than with 100 lines ((processor time of the sessions with N lines - with 100)
/ D), its devices per hour are within 1.1 × the rate with 100 lines, and the one reading at the
start takes about a second or less (the module load with N lines less the load with 100).
"""

from __future__ import annotations

import json
import statistics
from pathlib import Path
from tempfile import TemporaryDirectory

from _common import (
    MIN_REPETITIONS,
    at_most,
    bench_env,
    median_row,
    ratio_row,
    row,
    run_worker,
    target_row,
)
from _lab import LabProcess
from netsweep_lab.known_hosts import fleet_lines

NAME = "known_hosts"
WORKER = Path(__file__).with_name("_known_hosts_worker.py")
POOL = 50
DEVICES = {False: 200, True: 50}
SIZES = {False: (100, 1_000, 10_000), True: (100, 1_000)}
BASE = 100
LARGEST = 10_000
COMMANDS = ["show clock"]
# paramiko's reading is measured up to this size; beyond, extrapolated with the square.
MEASURED_PLAIN = 1_000
# Whole runs of plain netmiko (for context, without a target): each connection reads the file.
PLAIN_RUNS = 2


def write_home(lab: LabProcess, lines: int, directory: Path) -> Path:
    """A HOME whose known_hosts has `lines` lines: other hosts', then the lab's own."""
    own = (lab.home / ".ssh" / "known_hosts").read_text().splitlines(keepends=True)
    ssh = directory / ".ssh"
    ssh.mkdir(parents=True)
    (ssh / "known_hosts").write_text("".join(fleet_lines(lines - len(own))) + "".join(own))
    return directory


def checked(result: dict, what: str) -> dict:
    if result["failures"]:
        raise RuntimeError(f"{what}: {result['failures']}")
    return result


def run_netsweep(lab: LabProcess, home: Path, inventory: str, workdir: Path) -> dict:
    workdir.mkdir()
    (workdir / "config.yaml").write_text(inventory)
    result = run_worker(WORKER, "netsweep", str(POOL), cwd=workdir, env=bench_env(HOME=str(home)))
    return checked(result, f"netsweep with {home.name}")


def run_plain(lab: LabProcess, home: Path, sessions: Path, workdir: Path) -> dict:
    workdir.mkdir()
    result = run_worker(
        WORKER, "netmiko", str(POOL), str(sessions), cwd=workdir, env=bench_env(HOME=str(home))
    )
    return checked(result, "plain netmiko")


def plain_reading(home: Path, name: str) -> float:
    result = run_worker(WORKER, "load", name, env=bench_env(HOME=str(home)))
    return checked(result, f"paramiko's reading of {home.name}")["cpu"]


def run(quick: bool) -> list[dict]:
    devices, sizes = DEVICES[quick], SIZES[quick]
    repetitions = 2 if quick else MIN_REPETITIONS
    with (
        TemporaryDirectory(prefix="bench-known-hosts-") as tmp,
        LabProcess(devices, Path(tmp)) as lab,
    ):
        root = Path(tmp)
        homes = {n: write_home(lab, n, root / f"home-{n}") for n in sizes}
        inventory = lab.inventory(COMMANDS)
        sessions = root / "sessions.json"
        sessions.write_text(json.dumps(lab.sessions(COMMANDS)))
        name = lab.config["hosts"][0]["hostname"]

        # One untimed run first: the lab's first sessions and the page cache warm up.
        run_netsweep(lab, homes[BASE], inventory, root / "warm-up")
        ours = {n: [] for n in sizes}
        plain = []
        for rep in range(repetitions):
            order = list(sizes[rep % len(sizes) :] + sizes[: rep % len(sizes)])
            for n in order:
                ours[n].append(run_netsweep(lab, homes[n], inventory, root / f"ours-{n}-{rep}"))
            if rep < PLAIN_RUNS:
                plain.append(run_plain(lab, homes[BASE], sessions, root / f"plain-{rep}"))
        readings = {
            n: [plain_reading(homes[n], name) for _ in range(repetitions if n == BASE else 1)]
            for n in sizes
            if n <= MEASURED_PLAIN
        }
    return rows(devices, sizes, ours, plain, readings)


def per_hour(devices: int, wall: float) -> float:
    return devices / wall * 3600


def rows(devices, sizes, ours, plain, readings) -> list[dict]:
    out = []
    base = ours[BASE]
    note = f"{devices} devices, pool of {POOL}"
    for n in sizes:
        runs = ours[n]
        loads = [r["load"] - b["load"] for r, b in zip(runs, base, strict=True)]
        extra = [(r["cpu"] - b["cpu"]) / devices for r, b in zip(runs, base, strict=True)]
        rates = [per_hour(devices, r["wall"]) for r in runs]
        base_rates = [per_hour(devices, b["wall"]) for b in base]
        case = f"{n:,} lines"
        if n == LARGEST:
            out.append(
                target_row(NAME, f"{case}: netsweep, the one reading at the start", loads,
                           "CPU-s", at_most(1.0), "module load less the load with 100 lines")
            )  # fmt: skip
            out.append(
                target_row(NAME, f"{case}: netsweep, host keys per connection beyond 100 lines",
                           extra, "CPU-s", at_most(0.02), note)
            )  # fmt: skip
            out.append(
                ratio_row(NAME, f"{case}: netsweep, devices per hour with 100 lines / with {case}",
                          base_rates, rates, at_most(1.1), note)
            )  # fmt: skip
        elif n != BASE:
            out.append(median_row(NAME, f"{case}: netsweep, the one reading at the start", loads,
                                  "CPU-s"))  # fmt: skip
            out.append(median_row(NAME, f"{case}: netsweep, host keys per connection beyond "
                                  "100 lines", extra, "CPU-s", note))  # fmt: skip
        out.append(median_row(NAME, f"{case}: netsweep, devices per hour", rates, "1/h", note))
        out.append(plain_rows(n, devices, plain, readings))
    return [r for group in out for r in (group if isinstance(group, list) else [group])]


def plain_rows(n: int, devices: int, plain: list[dict], readings: dict) -> list[dict]:
    case = f"{n:,} lines"
    if n in readings:
        reading = statistics.median(readings[n])
        how = "measured"
    else:
        reading = statistics.median(readings[MEASURED_PLAIN]) * (n / MEASURED_PLAIN) ** 2
        how = f"extrapolated from {MEASURED_PLAIN:,} lines (× {(n / MEASURED_PLAIN) ** 2:g})"
    found = [
        row(NAME, f"{case}: plain netmiko, host keys per connection", reading, "CPU-s", note=how)
    ]
    if n == BASE:
        rates = [per_hour(devices, r["wall"]) for r in plain]
        found.append(
            median_row(NAME, f"{case}: plain netmiko, devices per hour", rates, "1/h",
                       f"{devices} devices, pool of {POOL}")
        )  # fmt: skip
    else:
        found.append(
            row(NAME, f"{case}: plain netmiko, devices per hour (at most)", 3600 / reading, "1/h",
                note="one reading per connection, under the interpreter lock")
        )  # fmt: skip
    return found
