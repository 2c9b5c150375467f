"""Times the recording of many commands, the module's and plain Python's, in a process of its own.

Run by bench_recording.py, never imported. Works in a temporary directory holding an inventory,
imports the module there, puts a fake connection in place of `main.ConnectHandler` and records,
through `execute_commands` of one host whose group holds COUNT distinct commands, every command
returning the same output. The plain Python recording (_plain_recording.py) runs the same host
and data in the same process, interleaved with the module.

The split into steps: each run is timed in four variants that replace steps' callees, through
the module globals (the same names in the plain Python module), by cheap stand-ins:

    all     everything real (console writing to /dev/null as a colour terminal, width 120)
    nopanel Panel.fit, console.print and escape replaced by stand-ins that do nothing
    nocsv   nopanel, and the CSV row's lock, csv.DictWriter, datetime.now and CSV_FILE replaced
            (the file opened and closed per row is then /dev/null)

    panel step     = all - nopanel
    CSV row step   = nopanel - nocsv
    file entry     = nocsv: the entry written to the per-device file, with what a command costs
                     besides recording (the fake send_command, the "Executing" log line, the
                     loop), which the module's cached `open` keeps from being replaced

Prints the samples as one JSON document on standard output.
"""

from __future__ import annotations

import argparse
import contextlib
import gc
import json
import os
import sys
import tempfile
import time
from pathlib import Path

from _common import FakeConnection, terminal_console

sys.dont_write_bytecode = True

INVENTORY = """\
credentials:
  default_password: bench-pw
groups: {}
hosts: []
"""

SIZES = {"100 B": 100, "10 KB": 10_000, "1 MB": 1_000_000}
LINE_BYTES = 100
VARIANTS = ("all", "nopanel", "nocsv")


def output_of(size: int) -> str:
    """`size` characters of device output in lines of at most LINE_BYTES, the last one ended."""
    lines = []
    i = 0
    remaining = size
    while remaining > 0:
        text = (
            f"GigabitEthernet1/0/{i % 48 + 1} is up, line protocol is up  "
            f"10.{i % 256}.{i // 256 % 256}.1/24 input errors {i % 97}, CRC 0 "
        ) * 2
        length = min(LINE_BYTES, remaining)
        lines.append(text[: length - 1] + "\n")
        remaining -= length
        i += 1
    return "".join(lines)


class NoPanel:
    @staticmethod
    def fit(renderable, **kwargs):
        return renderable


class NoConsole:
    def print(self, *objects, **kwargs):
        pass


class NoWriter:
    def __init__(self, csvfile, fieldnames):
        pass

    def writerow(self, row):
        pass


class NoCsv:
    DictWriter = NoWriter


class NoTime:
    @staticmethod
    def now():
        return NoTime

    @staticmethod
    def strftime(fmt):
        return "2024-01-01 00:00:00"


def variant_values(variant: str, real: dict) -> dict:
    values = dict(real)
    if variant in ("nopanel", "nocsv"):
        values.update(Panel=NoPanel, console=NoConsole(), escape=str)
    if variant == "nocsv":
        values.update(
            csv=NoCsv, csv_lock=contextlib.nullcontext(), datetime=NoTime, CSV_FILE=os.devnull
        )
    return values


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument("--counts", required=True, help="JSON: commands per size")
    args = parser.parse_args()
    counts = json.loads(args.counts)

    with tempfile.TemporaryDirectory(prefix="netsweep-bench-") as workdir:
        previous = os.getcwd()
        os.chdir(workdir)
        Path("config.yaml").write_text(INVENTORY)
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        import _plain_recording as plain

        import main

        main.ConnectHandler = FakeConnection
        sink = open(os.devnull, "w", encoding="utf-8")
        console = terminal_console(sink)
        main.console = console
        plain.bind_to(main)
        names = ("Panel", "console", "escape", "csv", "csv_lock", "datetime", "CSV_FILE")
        real = {
            "module": {name: getattr(main, name) for name in names},
            "plain": {name: getattr(plain, name) for name in names},
        }
        targets = {"module": main, "plain": plain}
        csv_path = Path(main.CSV_FILE)
        results = Path(main.results_dir)

        def timed(way: str, variant: str, host: dict) -> float:
            target = targets[way]
            for name, value in variant_values(variant, real[way]).items():
                setattr(target, name, value)
            gc.collect()
            start = time.perf_counter()
            target.execute_commands(host)
            elapsed = time.perf_counter() - start
            for name, value in real[way].items():
                setattr(target, name, value)
            for path in results.iterdir():
                path.unlink()
            csv_path.write_bytes(b"")
            return elapsed

        samples = []
        for size_name, size in SIZES.items():
            count = counts[size_name]
            FakeConnection.output = output_of(size)
            commands = [f"show bench {n:06d}" for n in range(count)]
            main.groups_config = plain.groups_config = {"bench": {"commands": commands}}
            host = {
                "hostname": "R1",
                "device_type": "cisco_ios",
                "username": "admin",
                "groups": ["bench"],
            }
            warm = dict(host, hostname="warm")
            main.groups_config["warm"] = {"commands": commands[: max(1, count // 20)]}
            for way in targets:
                for variant in VARIANTS:
                    timed(way, variant, dict(warm, groups=["warm"]))
            for round_ in range(args.rounds):
                for variant in VARIANTS:
                    order = list(targets) if round_ % 2 == 0 else list(reversed(targets))
                    for way in order:
                        seconds = timed(way, variant, host)
                        samples.append(
                            {
                                "round": round_,
                                "size": size_name,
                                "way": way,
                                "variant": variant,
                                "per_command": seconds / count,
                            }
                        )
        sink.close()
        os.chdir(previous)
        print(json.dumps({"samples": samples, "counts": counts}))


if __name__ == "__main__":
    main()
