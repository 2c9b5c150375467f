"""Records one huge command output in a process of its own; run by bench_huge_output.py.

    _huge_output_worker.py --size BYTES [--width COLUMNS] [--tracemalloc]

In a temporary working directory: writes an inventory, imports the module, makes an output of
BYTES characters (lines of 100, as _large_output_worker.py makes them), then records it through
`execute_commands` with a fake connection in place of `ConnectHandler` (per-device file, panel,
CSV row) on a console that writes to /dev/null as a plain stream of 80 columns (--width), as
netsweep's standard output redirected to a file does. Prints one JSON document: the seconds of
the recording, the resident set size once the output exists, the peak resident set size during
the recording (VmHWM, reset once the output exists), and the sizes of the file entry and the
CSV file, so that the caller sees it was all written. With --tracemalloc, the peak of traced
Python allocations during the recording too.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import FakeConnection  # noqa: E402
from _large_output_worker import HOST, INVENTORY, console_of, output_of  # noqa: E402


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak_rss() -> None:
    """Makes the current resident set size the peak again (Linux: clear_refs 5), so that the
    peak read after the recording is the recording's own, not that of making the output."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def peak_rss_bytes() -> int:
    """The peak resident set size since the last reset_peak_rss (VmHWM)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, required=True)
    parser.add_argument("--tracemalloc", action="store_true")
    parser.add_argument("--width", type=int, default=80, help="the console's width")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="netsweep-bench-huge-") as workdir:
        previous = os.getcwd()
        os.chdir(workdir)
        Path("config.yaml").write_text(INVENTORY)
        import main

        main.ConnectHandler = FakeConnection
        main.groups_config = {"bench": {"commands": ["show tech-support"]}}
        with open(os.devnull, "w", encoding="utf-8") as sink:
            main.console = console_of("plain", sink)
            main.console.width = args.width
            # Warm-up: first-use costs (regular expressions, caches) stay out.
            FakeConnection.output = output_of(100_000)
            main.execute_commands(HOST)
            for path in Path("results").iterdir():
                path.unlink()
            FakeConnection.output = output_of(args.size)
            gc.collect()
            reset_peak_rss()
            before = rss_bytes()
            if args.tracemalloc:
                tracemalloc.start()
            start = time.perf_counter()
            main.execute_commands(HOST)
            seconds = time.perf_counter() - start
            traced = tracemalloc.get_traced_memory()[1] if args.tracemalloc else 0
            peak = peak_rss_bytes()
        (entry,) = Path("results").iterdir()
        found = {
            "size": args.size,
            "seconds": seconds,
            "rss_before": before,
            "peak_rss": peak,
            "traced_peak": traced,
            "entry_bytes": entry.stat().st_size,
            "csv_bytes": Path(main.CSV_FILE).stat().st_size,
        }
        os.chdir(previous)
        print(json.dumps(found))


if __name__ == "__main__":
    main()
