"""Recording overhead: what each of the three records of a command costs, module vs plain Python.

`execute_commands` with a fake connection in place of `main.ConnectHandler`: 10,000 commands with
outputs of 100 B and of 10 KB, and 100 commands of 1 MB, per repetition. Beside it, in the same
process and interleaved with it, the same worker and recording written as plain Python
(_plain_recording.py: the same file entry, `Panel.fit` around the plain Python form of the
module's panel body, the same CSV row). Time per command, split into the file entry, the panel
and the CSV row by replacing steps' callees with cheap stand-ins and subtracting (see
_recording_worker.py for the variants).

Target: module / plain Python ≤ 1.0 for each step, the median of the per-round ratios. Quick mode
records a fifth of the commands per round.
"""

from __future__ import annotations

import json
from collections import defaultdict
from pathlib import Path

from _common import MIN_REPETITIONS, at_most, median_row, run_worker, target_row

NAME = "recording"
WORKER = Path(__file__).with_name("_recording_worker.py")
COUNTS = {
    False: {"100 B": 10_000, "10 KB": 10_000, "1 MB": 100},
    True: {"100 B": 2_000, "10 KB": 2_000, "1 MB": 20},
}
STEPS = {
    "file entry (with the per-command loop)": lambda v: v["nocsv"],
    "panel": lambda v: v["all"] - v["nopanel"],
    "CSV row": lambda v: v["nopanel"] - v["nocsv"],
    "all three": lambda v: v["all"],
}
NOTES = {
    "file entry (with the per-command loop)": "panel and CSV callees replaced by no-ops; what is "
    "left is the entry written to the per-device file plus the fake send_command, the "
    "'Executing' log line and the loop (the module's cached open cannot be replaced)",
    "panel": "all - (Panel.fit, console.print and escape replaced by no-ops); console: colour "
    "terminal of width 120 writing to /dev/null",
    "CSV row": "(panel replaced) - (panel, csv_lock, csv.DictWriter, datetime replaced, "
    "CSV_FILE = /dev/null): the lock, writer, row, time and the append to a real file",
    "all three": "the whole per-command cost",
}


def measure(quick: bool) -> tuple[dict, dict]:
    counts = COUNTS[quick]
    found = run_worker(WORKER, "--rounds", str(MIN_REPETITIONS), "--counts", json.dumps(counts))
    # samples[size][way][round][variant] = seconds per command
    samples: dict = defaultdict(lambda: defaultdict(lambda: defaultdict(dict)))
    for s in found["samples"]:
        samples[s["size"]][s["way"]][s["round"]][s["variant"]] = s["per_command"]
    return samples, counts


def run(quick: bool) -> list[dict]:
    samples, counts = measure(quick)
    rows = []
    for size, by_way in samples.items():
        rounds = sorted(by_way["module"])
        for step, of in STEPS.items():
            module = [of(by_way["module"][r]) for r in rounds]
            plain = [of(by_way["plain"][r]) for r in rounds]
            case = f"{size} × {counts[size]}: {step}"
            rows.append(median_row(NAME, f"{case}, module", [1e6 * t for t in module], "µs"))
            rows.append(median_row(NAME, f"{case}, plain Python", [1e6 * t for t in plain], "µs"))
            rows.append(
                target_row(
                    NAME,
                    f"{case}, module / plain Python",
                    [m / p for m, p in zip(module, plain, strict=True)],
                    "ratio",
                    at_most(1.0),
                    NOTES[step] if size == next(iter(samples)) else "",
                )
            )
    return rows
