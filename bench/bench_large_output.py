"""Recording one large command output: linear in its size, and well ahead of a markup string.

One command of 100 KB, 1 MB and 5 MB (lines of 100 characters) is recorded through the module
(`execute_commands` with a fake connection: per-device file, panel, CSV row) on a console of
width 200 writing to /dev/null, once as a terminal with colours and once as a plain stream.
Beside it, in the same process and interleaved with it, the baseline: the same recording in
plain Python (the same file entry and CSV row) with the panel's body handed to `Panel.fit` as
one markup string, which rich splits line by line at a cost that grows with the square of the
size.

Targets, each per console: module t(5 MB) / t(1 MB) ≤ 6, module t(1 MB) / t(100 KB) ≤ 12, and
baseline(5 MB) / module(5 MB) ≥ 5. Each ratio is taken within one round and the median over the
rounds is judged. The 5 MB baseline takes seconds per repetition, so it runs in at most five
rounds, and in quick mode in the first round only (its ratio is then shown but not judged).
"""

from __future__ import annotations

from collections import defaultdict
from pathlib import Path

from _common import at_least, at_most, median_row, run_worker, target_row

NAME = "large_output"
WORKER = Path(__file__).with_name("_large_output_worker.py")
ROUNDS = 5
BASELINE_5MB_ROUNDS = {False: 5, True: 1}
MODULE = "module"
BASELINE = "markup string"


def measure(quick: bool) -> dict:
    """Runs the worker; returns its samples keyed by (console, way, size), then round."""
    found = run_worker(
        WORKER, "--rounds", str(ROUNDS), "--baseline-5mb-rounds", str(BASELINE_5MB_ROUNDS[quick])
    )
    samples: dict[tuple[str, str, str], dict[int, float]] = defaultdict(dict)
    for sample in found["samples"]:
        key = (sample["console"], sample["way"], sample["size"])
        samples[key][sample["round"]] = sample["seconds"]
    return samples


def ratios(numerator: dict[int, float], denominator: dict[int, float]) -> list[float]:
    """numerator / denominator within each round that measured both."""
    return [numerator[r] / denominator[r] for r in sorted(numerator) if r in denominator]


def run(quick: bool) -> list[dict]:
    samples = measure(quick)
    rows = []
    for console in ("terminal", "plain"):
        for size in ("100 KB", "1 MB", "5 MB"):
            for way in (MODULE, BASELINE):
                times = list(samples[console, way, size].values())
                rows.append(median_row(NAME, f"{console}: {way}, {size}", times, "s"))
        module = {size: samples[console, MODULE, size] for size in ("100 KB", "1 MB", "5 MB")}
        baseline = {size: samples[console, BASELINE, size] for size in ("100 KB", "1 MB", "5 MB")}
        rows += [
            target_row(
                NAME,
                f"{console}: module t(5 MB) / t(1 MB)",
                ratios(module["5 MB"], module["1 MB"]),
                "ratio",
                at_most(6),
                "5 for linear growth",
            ),
            target_row(
                NAME,
                f"{console}: module t(1 MB) / t(100 KB)",
                ratios(module["1 MB"], module["100 KB"]),
                "ratio",
                at_most(12),
                "10 for linear growth",
            ),
            median_row(
                NAME,
                f"{console}: markup string t(5 MB) / t(1 MB)",
                ratios(baseline["5 MB"], baseline["1 MB"]),
                "ratio",
                "the baseline's growth, for comparison; 25 for quadratic",
            ),
            target_row(
                NAME,
                f"{console}: markup string / module, 5 MB",
                ratios(baseline["5 MB"], module["5 MB"]),
                "ratio",
                at_least(5),
            ),
        ]
    return rows
