"""Memory: the peak of recording large outputs, and no growth with the work.

Peak: a run of 20 devices whose fake connections each return 2 outputs of 5 MB, worked on by a
ThreadPoolExecutor of ten as the run driver does, through the module's `execute_commands` and
through the plain Python recording of the same outputs (_plain_recording.py), each in a fresh
process (_memory_worker.py). Target: peak resident set size, module / plain Python ≤ 1.05, the
median of the per-round ratios. The memory of a process does not depend on its speed, so the two
processes of a round run at the same time.

Growth: one process records 100 B outputs through `execute_commands`, 1000 commands per call;
after 10,000 and after 100,000 commands it takes the resident set size and the number of live
objects (`len(gc.get_objects())` after `gc.collect()`). Target: each after/before ratio ≤ 1.01.
Quick mode runs one round of the peak (not judged) and the growth run as in full mode.
"""

from __future__ import annotations

import subprocess
from pathlib import Path

from _common import (
    MIN_REPETITIONS,
    at_most,
    median_row,
    row,
    start_worker,
    target_row,
    worker_result,
)

NAME = "memory"
WORKER = Path(__file__).with_name("_memory_worker.py")
DEVICES = 20
OUTPUTS = 2
SIZE = 5_000_000
ROUNDS = {False: MIN_REPETITIONS, True: 1}
FIRST, SECOND, PER_CALL = 10_000, 100_000, 1_000
MB = 1024 * 1024


def start(*args: str) -> subprocess.Popen:
    return start_worker(WORKER, *args)


def result(process: subprocess.Popen) -> dict:
    return worker_result(WORKER, process)


def peak_rounds(rounds: int) -> dict[str, list[dict]]:
    found: dict[str, list[dict]] = {"module": [], "plain": []}
    for _ in range(rounds):
        running = {
            way: start(
                "peak",
                "--way",
                way,
                "--devices",
                str(DEVICES),
                "--outputs",
                str(OUTPUTS),
                "--size",
                str(SIZE),
            )
            for way in found
        }
        for way, process in running.items():
            found[way].append(result(process))
    return found


def run(quick: bool) -> list[dict]:
    growth_run = start(
        "growth", "--first", str(FIRST), "--second", str(SECOND), "--per-call", str(PER_CALL)
    )
    peaks = peak_rounds(ROUNDS[quick])
    growth = result(growth_run)["points"]
    case = f"{DEVICES} devices × {OUTPUTS} outputs of 5 MB: peak RSS"
    module = [p["peak"] / MB for p in peaks["module"]]
    plain = [p["peak"] / MB for p in peaks["plain"]]
    before = [p["before"] / MB for p in peaks["module"]]
    rows = [
        median_row(
            NAME, f"{case}, module", module, "MiB", f"RSS before the run {min(before):.0f} MiB"
        ),
        median_row(NAME, f"{case}, plain Python", plain, "MiB"),
        target_row(
            NAME,
            f"{case}, module / plain Python",
            [m / p for m, p in zip(module, plain, strict=True)],
            "ratio",
            at_most(1.05),
            "each round: the two processes at the same time",
        ),
    ]
    first, second = growth[str(FIRST)], growth[str(SECOND)]
    for key, label, unit, scale in (("rss", "RSS", "MiB", MB), ("objects", "live objects", "", 1)):
        rows.append(
            row(NAME, f"{label} after {FIRST:,} commands", first[key] / scale, unit or "objects")
        )
        rows.append(
            row(NAME, f"{label} after {SECOND:,} commands", second[key] / scale, unit or "objects")
        )
        ratio = second[key] / first[key]
        rows.append(
            row(
                NAME,
                f"{label}, after {SECOND:,} / after {FIRST:,} commands",
                ratio,
                "ratio",
                target="≤ 1.01",
                met=ratio <= 1.01,
                note="100 B outputs, 1000 commands per call of execute_commands"
                + ("; objects counted after gc.collect()" if key == "objects" else ""),
            )
        )
    return rows
