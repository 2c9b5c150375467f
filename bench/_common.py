"""What every benchmark module shares: result rows, targets, medians.

A benchmark module `bench_NAME.py` exposes `run(quick: bool) -> list[dict]`; each dict is one row
of the results table, built with `row` or `target_row`:

    benchmark  the benchmark's name (NAME)
    case       what was measured
    figure     the number (a float)
    unit       "s", "ratio", ...
    target     the target as text ("≤ 6", "≥ 5"), or "" for a figure shown for context
    met        True or False against the target; None when there is no target or too few
               repetitions to judge
    note       anything the reader needs to read the figure right

Every target is a ratio of two things measured in the same run, in interleaved repetitions, and
is judged on the median of at least MIN_REPETITIONS of them; there are no absolute thresholds,
so a target means the same on a slow machine and a fast one.
"""

from __future__ import annotations

import json
import os
import statistics
import subprocess
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

MIN_REPETITIONS = 5
ROW_KEYS = ("benchmark", "case", "figure", "unit", "target", "met", "note")


@dataclass(frozen=True)
class Target:
    text: str
    holds: Callable[[float], bool]


def at_most(bound: float) -> Target:
    return Target(f"≤ {bound:g}", lambda figure: figure <= bound)


def at_least(bound: float) -> Target:
    return Target(f"≥ {bound:g}", lambda figure: figure >= bound)


def row(
    benchmark: str,
    case: str,
    figure: float,
    unit: str,
    *,
    target: str = "",
    met: bool | None = None,
    note: str = "",
) -> dict:
    return {
        "benchmark": benchmark,
        "case": case,
        "figure": float(figure),
        "unit": unit,
        "target": target,
        "met": met,
        "note": note,
    }


def median_row(benchmark: str, case: str, samples: Sequence[float], unit: str, note: str = ""):
    """A figure without a target: the median of `samples`."""
    return row(benchmark, case, statistics.median(samples), unit, note=_joined(samples, note))


def target_row(
    benchmark: str,
    case: str,
    samples: Sequence[float],
    unit: str,
    target: Target,
    note: str = "",
) -> dict:
    """The median of `samples` judged against `target`; not judged (met None) with fewer than
    MIN_REPETITIONS samples."""
    figure = statistics.median(samples)
    met = target.holds(figure) if len(samples) >= MIN_REPETITIONS else None
    if met is None:
        note = "; ".join(
            filter(None, [note, f"not judged: fewer than {MIN_REPETITIONS} repetitions"])
        )
    return row(
        benchmark, case, figure, unit, target=target.text, met=met, note=_joined(samples, note)
    )


def ratio_row(
    benchmark: str,
    case: str,
    over: Sequence[float],
    under: Sequence[float],
    target: Target,
    note: str = "",
) -> dict:
    """The per-repetition ratios over / under (the two measured in the same repetitions, in the
    same order), judged as `target_row` judges them."""
    ratios = [a / b for a, b in zip(over, under, strict=True)]
    return target_row(benchmark, case, ratios, "ratio", target, note)


def csv_rows_row(benchmark: str, case: str, rows: Sequence[int], expected: int) -> dict:
    """The rows that every run of `case` left in its CSV file (`rows`, one count a run) against
    the `expected` count: the last run's count, met when every run's is right."""
    wrong = [found for found in rows if found != expected]
    return row(
        benchmark,
        f"{case}: CSV rows",
        float(rows[-1]),
        "rows",
        target=f"= {expected}",
        met=not wrong,
        note=f"every run checked; wrong counts: {wrong}" if wrong else "every run checked",
    )


def _joined(samples: Sequence[float], note: str) -> str:
    count = f"median of {len(samples)}" if len(samples) > 1 else "1 repetition"
    return "; ".join(filter(None, [count, note]))


class FakeConnection:
    """Stands for netmiko's connection in the workers: every command returns `output`."""

    output = ""

    def __init__(self, **device):
        self.device = device

    def enable(self):
        pass

    def send_command(self, cmd):
        return FakeConnection.output

    def disconnect(self):
        pass


def terminal_console(sink):
    """The console the workers record through: a 120 × 50 true-colour terminal writing to
    `sink` (the null device, so that writing costs what it costs on a terminal that keeps up)."""
    from rich.console import Console

    return Console(
        file=sink,
        width=120,
        height=50,
        force_terminal=True,
        color_system="truecolor",
        legacy_windows=False,
        force_jupyter=False,
        force_interactive=False,
    )


def device_parameters(host: dict, default_password) -> dict:
    """The connection parameters netsweep passes to netmiko for the host record `host`."""
    return {
        "device_type": host["device_type"],
        "host": host["hostname"],
        "username": host["username"],
        "password": host.get("password", default_password),
        "secret": host.get("secret", ""),
        "fast_cli": False,
        "system_host_keys": True,
    }


def bench_env(**extra: str) -> dict[str, str]:
    """The environment of a measured process: this one's without development mode (its checks
    would slow down the very code being timed), and `extra`."""
    env = dict(os.environ)
    env.pop("PYTHONDEVMODE", None)
    env.update(extra)
    return env


def start_worker(
    worker: Path, *args: str, env: dict[str, str] | None = None, cwd: Path | None = None
) -> subprocess.Popen:
    """A worker script started in this interpreter, its output piped; `env` defaults to
    `bench_env()`. `worker_result` waits for it."""
    return subprocess.Popen(
        [sys.executable, str(worker), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=bench_env() if env is None else env,
        cwd=cwd,
    )


def worker_result(worker: Path, process: subprocess.Popen) -> dict:
    """Waits for a worker started by `start_worker`; the JSON document of its last output line.
    A worker that fails raises RuntimeError with its standard error."""
    out, err = process.communicate()
    if process.returncode != 0:
        raise RuntimeError(f"{worker.name} exited with status {process.returncode}:\n{err}")
    return json.loads(out.splitlines()[-1])


def run_worker(worker: Path, *args: str, **options) -> dict:
    """Runs a worker script to its end; returns the JSON document of its last output line.
    `options` as for `start_worker`."""
    return worker_result(worker, start_worker(worker, *args, **options))
