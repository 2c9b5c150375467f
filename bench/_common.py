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


def run_worker(worker: Path, *args: str) -> dict:
    """Runs a worker script to its end; returns the JSON document of its last output line."""
    env = dict(os.environ)
    env.pop("PYTHONDEVMODE", None)  # its checks would slow down the very code being timed
    completed = subprocess.run(
        [sys.executable, str(worker), *args], capture_output=True, text=True, env=env, check=False
    )
    if completed.returncode != 0:
        raise RuntimeError(
            f"{worker.name} exited with status {completed.returncode}:\n{completed.stderr}"
        )
    return json.loads(completed.stdout.splitlines()[-1])
