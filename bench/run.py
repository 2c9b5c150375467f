#!/usr/bin/env python3
"""Runs the benchmarks and prints one table of their results.

    bench/run.py [--quick] [--only NAME]

Every `bench/bench_NAME.py` is a benchmark: a module with `run(quick: bool) -> list[dict]`, whose
rows are described in `_common.py`. The rows of all benchmarks are printed as one aligned table
and written to `bench/results.json`. `--only NAME` runs one benchmark (NAME as in bench_NAME.py);
`--quick` asks each benchmark for its shorter variant. The exit status is 1 when a target was
missed or a benchmark failed, 0 otherwise.
"""

from __future__ import annotations

import argparse
import importlib
import json
import math
import platform
import sys
import time
import traceback
from datetime import datetime
from pathlib import Path

BENCH = Path(__file__).resolve().parent
RESULTS = BENCH / "results.json"

# The benchmarks must leave nothing behind in the work tree, not even bytecode caches.
sys.dont_write_bytecode = True
if str(BENCH) not in sys.path:
    sys.path.insert(0, str(BENCH))

from _common import ROW_KEYS, row  # noqa: E402

COLUMNS = ("benchmark", "case", "figure", "unit", "target", "met", "note")


def discover() -> dict[str, Path]:
    return {path.stem.removeprefix("bench_"): path for path in sorted(BENCH.glob("bench_*.py"))}


def checked(rows) -> list[dict]:
    """The rows, after making sure each has exactly the expected keys and types."""
    if not isinstance(rows, list):
        raise TypeError(f"run() returned {type(rows).__name__}, not a list of rows")
    for found in rows:
        if not isinstance(found, dict) or tuple(sorted(found)) != tuple(sorted(ROW_KEYS)):
            raise TypeError(f"not a row of {', '.join(ROW_KEYS)}: {found!r}")
        if not isinstance(found["figure"], float) or found["met"] not in (True, False, None):
            raise TypeError(f"figure must be a float and met True, False or None: {found!r}")
    return rows


def run_one(name: str, path: Path, quick: bool) -> tuple[list[dict], float]:
    start = time.perf_counter()
    try:
        rows = checked(importlib.import_module(path.stem).run(quick))
    except Exception as exc:
        traceback.print_exc()
        rows = [row(name, "(the benchmark failed)", float("nan"), "", met=False, note=repr(exc))]
    return rows, time.perf_counter() - start


def shown(value, key: str) -> str:
    if key == "figure":
        return f"{value:.4g}"
    if key == "met":
        return {True: "yes", False: "NO", None: "-"}[value]
    return str(value)


def table(rows: list[dict]) -> str:
    cells = [list(COLUMNS)] + [[shown(found[key], key) for key in COLUMNS] for found in rows]
    widths = [max(len(line[i]) for line in cells) for i in range(len(COLUMNS))]
    right = {COLUMNS.index("figure")}
    lines = []
    for n, line in enumerate(cells):
        padded = [
            cell.rjust(widths[i]) if i in right else cell.ljust(widths[i])
            for i, cell in enumerate(line)
        ]
        lines.append("  ".join(padded).rstrip())
        if n == 0:
            lines.append("  ".join("-" * width for width in widths))
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    benchmarks = discover()
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the shorter variant of each")
    parser.add_argument("--only", metavar="NAME", choices=sorted(benchmarks), help="one benchmark")
    args = parser.parse_args(argv)

    chosen = {args.only: benchmarks[args.only]} if args.only else benchmarks
    started = datetime.now().astimezone()
    rows: list[dict] = []
    durations = {}
    for name, path in chosen.items():
        print(f"running {name} ...", file=sys.stderr, flush=True)
        found, durations[name] = run_one(name, path, args.quick)
        rows += found

    print(table(rows))
    RESULTS.write_text(
        json.dumps(
            {
                "started": started.replace(microsecond=0).isoformat(),
                "quick": args.quick,
                "only": args.only,
                "python": sys.version.split()[0],
                "platform": platform.platform(),
                "seconds": {name: round(seconds, 1) for name, seconds in durations.items()},
                # A failed benchmark's figure is NaN, which JSON cannot hold.
                "rows": [
                    {**found, "figure": None if math.isnan(found["figure"]) else found["figure"]}
                    for found in rows
                ],
            },
            indent=2,
            ensure_ascii=False,
        )
        + "\n",
        encoding="utf-8",
    )
    return 1 if any(found["met"] is False for found in rows) else 0


if __name__ == "__main__":
    sys.exit(main())
