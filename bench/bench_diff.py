"""`netsweep diff` of a huge output with many changed lines.

Two runs' CSV files in a temporary directory, one device, one command: a generated
`show running-config` of 1,000,000 lines (about 22 MB; quick mode 100,000 lines, 2 MB), and the
same with 1 % of its lines changed, far apart (every one in its own hunk: about 87,000 diff
lines). In interleaved repetitions, `netsweep diff OLD NEW --patch FILE` (the console script's
body, standard output to the null device) is timed:

- changed: the two outputs above;
- unchanged: the old output against itself: reading both files, splitting and comparing the
  lines, with no diff to make (the floor of any comparison).

Target: changed / unchanged ≤ 6, the median of the per-repetition ratios: the diff costs a small
multiple of reading the records, whatever the size. (difflib's matcher alone, on which the
comparison once rested for every size, takes time quadratic in the lines: for context, the
median time of `difflib.unified_diff` over 20,000 lines with 1 % changed beside `netsweep diff`
of the same.)
"""

from __future__ import annotations

import csv
import difflib
import random
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _common import MIN_REPETITIONS, at_most, bench_env, median_row, ratio_row

NAME = "diff"
LINES = {False: 1_000_000, True: 100_000}
SAMPLE_LINES = 20_000
CHANGED_SHARE = 0.01
HEADER = ["Hostname", "Device Type", "Command", "Output", "Timestamp"]
COMMAND = "import sys\nfrom netsweep_command import main\nsys.exit(main())\n"


def configuration(count: int) -> list[str]:
    lines: list[str] = []
    n = 0
    while len(lines) < count:
        n += 1
        lines += [
            f"interface GigabitEthernet{n // 48}/{n % 48}",
            f" description uplink {n}",
            f" ip address 10.{n // 65536 % 256}.{n // 256 % 256}.{n % 256} 255.255.255.0",
            " no shutdown",
            "!",
        ]
    return lines[:count]


def changed(lines: list[str]) -> list[str]:
    new = list(lines)
    for at in random.Random(1).sample(range(len(lines)), int(len(lines) * CHANGED_SHARE)):
        new[at] += " shutdown"
    return new


def write_run(path: Path, output: str) -> None:
    with path.open("w", newline="", encoding="utf-8") as csvfile:
        writer = csv.DictWriter(csvfile, fieldnames=HEADER)
        writer.writeheader()
        writer.writerow(
            dict(zip(HEADER, ["r1", "cisco_ios", "show running-config", output, "t"], strict=True))
        )


def timed_diff(workdir: Path, old: str, new: str, status: int) -> float:
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", COMMAND, "diff", old, new, "--patch", "changes.patch"],
        cwd=workdir,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        env=bench_env(COLUMNS="120"),
    )
    seconds = time.perf_counter() - start
    if done.returncode != status:
        raise RuntimeError(f"netsweep diff {old} {new}: status {done.returncode}\n{done.stderr}")
    return seconds


def run(quick: bool) -> list[dict]:
    count = LINES[quick]
    old = configuration(count)
    new = changed(old)
    sample_old = configuration(SAMPLE_LINES)
    sample_new = changed(sample_old)
    with tempfile.TemporaryDirectory(prefix="netsweep-bench-diff-") as name:
        workdir = Path(name)
        write_run(workdir / "old.csv", "\n".join(old))
        write_run(workdir / "new.csv", "\n".join(new))
        write_run(workdir / "sample_old.csv", "\n".join(sample_old))
        write_run(workdir / "sample_new.csv", "\n".join(sample_new))
        size = (workdir / "old.csv").stat().st_size
        diff_lines = 0
        with_changes, without, by_difflib, sample = [], [], [], []
        for repetition in range(MIN_REPETITIONS):
            order = [0, 1] if repetition % 2 == 0 else [1, 0]
            for which in order:
                if which == 0:
                    with_changes.append(timed_diff(workdir, "old.csv", "new.csv", 1))
                    with (workdir / "changes.patch").open(encoding="utf-8") as patch:
                        diff_lines = sum(1 for _ in patch)
                else:
                    without.append(timed_diff(workdir, "old.csv", "old.csv", 0))
            start = time.perf_counter()
            for _ in difflib.unified_diff(sample_old, sample_new, lineterm=""):
                pass
            by_difflib.append(time.perf_counter() - start)
            sample.append(timed_diff(workdir, "sample_old.csv", "sample_new.csv", 1))
    what = f"{count:,} lines, {size / 1e6:.0f} MB, 1 % changed"
    return [
        median_row(
            NAME, f"netsweep diff ({what})", with_changes, "s", f"{diff_lines:,} diff lines"
        ),
        median_row(NAME, f"netsweep diff, unchanged ({count:,} lines)", without, "s"),
        ratio_row(NAME, f"changed / unchanged ({what})", with_changes, without, at_most(6)),
        median_row(
            NAME,
            f"difflib.unified_diff alone ({SAMPLE_LINES:,} lines, 1 % changed)",
            by_difflib,
            "s",
        ),
        median_row(NAME, f"netsweep diff ({SAMPLE_LINES:,} lines, 1 % changed)", sample, "s"),
    ]
