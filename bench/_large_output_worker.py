"""Times the recording of one large command output, in a process of its own.

Run by bench_large_output.py, never imported. The module loads once per process and reads
config.yaml from its working directory when it is imported, so this script works in a temporary
directory of its own: it writes an inventory there, imports the module, records one command of
each size through `execute_commands` (a fake connection in place of `ConnectHandler`, the
console writing to /dev/null) and the same recording in plain Python with the panel's body as
one markup string, interleaved, and prints the samples as one JSON document on standard output.
"""

from __future__ import annotations

import argparse
import csv
import gc
import io
import json
import os
import tempfile
import threading
import time
from datetime import datetime
from pathlib import Path

from _common import FakeConnection
from rich.console import Console
from rich.markup import escape
from rich.panel import Panel

INVENTORY = """\
credentials:
  default_password: bench-pw
groups:
  bench:
    commands: ["show tech-support"]
hosts:
  - {hostname: R1, device_type: cisco_ios, username: admin, groups: [bench]}
"""

HOST = {"hostname": "R1", "device_type": "cisco_ios", "username": "admin", "groups": ["bench"]}
COMMAND = "show tech-support"
LINE_BYTES = 100
SIZES = {"100 KB": 100_000, "1 MB": 1_000_000, "5 MB": 5_000_000}
CONSOLE_KINDS = {
    "terminal": {"force_terminal": True, "color_system": "truecolor"},
    "plain": {"force_terminal": False, "color_system": None},
}


def output_of(size: int) -> str:
    """`size` bytes of device output in lines of LINE_BYTES characters, line break included."""
    body = LINE_BYTES - 1
    lines = []
    for i in range(size // LINE_BYTES):
        text = (
            f"{i:07d} GigabitEthernet1/0/{i % 48 + 1} is up, line protocol is up [OK] "
            f"10.{i % 256}.{i // 256 % 256}.1/24 input errors {i % 97}, CRC 0, frame 0 "
        )
        lines.append((text * 2)[:body])
    return "\n".join(lines) + "\n"


def console_of(kind: str, sink: io.TextIOBase) -> Console:
    return Console(
        file=sink,
        width=200,
        height=50,
        no_color=False,
        legacy_windows=False,
        force_jupyter=False,
        force_interactive=False,
        **CONSOLE_KINDS[kind],
    )


class Recorders:
    """The two ways to record one command, each leaving the working directory as it found it
    apart from the CSV file, which is emptied after every sample."""

    def __init__(self, main):
        self.main = main
        self.csv_path = Path(main.CSV_FILE)
        self.results = Path(main.results_dir)
        self.csv_lock = threading.Lock()
        main.ConnectHandler = FakeConnection
        main.groups_config = {"bench": {"commands": [COMMAND]}}

    def module(self, console: Console, output: str) -> float:
        """Seconds for `execute_commands` of one host with one command: connection, per-device
        file, panel, CSV row."""
        self.main.console = console
        FakeConnection.output = output
        gc.collect()
        start = time.perf_counter()
        self.main.execute_commands(HOST)
        elapsed = time.perf_counter() - start
        self.tidy()
        return elapsed

    def markup_string(self, console: Console, output: str) -> float:
        """Seconds for the same recording in plain Python with the panel's body as one markup
        string: per-device file, `Panel.fit(markup)`, CSV row."""
        gc.collect()
        start = time.perf_counter()
        with open(self.results / "R1_baseline.txt", "x") as f:
            f.write(f"Command: {COMMAND}\nOutput:\n{output}\n{'-' * 80}\n")
            markup = "Command: [yellow]" + escape(COMMAND) + "[/yellow]\n\n" + escape(output)
            console.print(Panel.fit(markup, title="[green]R1[/green]", border_style="green"))
            with self.csv_lock:
                with open(self.csv_path, mode="a", newline="", encoding="utf-8") as csvfile:
                    writer = csv.DictWriter(csvfile, fieldnames=self.main.csv_headers)
                    writer.writerow(
                        {
                            "Hostname": "R1",
                            "Device Type": "cisco_ios",
                            "Command": COMMAND,
                            "Output": output,
                            "Timestamp": datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
                        }
                    )
        elapsed = time.perf_counter() - start
        self.tidy()
        return elapsed

    def tidy(self) -> None:
        for path in self.results.iterdir():
            path.unlink()
        self.csv_path.write_bytes(b"")


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, required=True)
    parser.add_argument(
        "--baseline-5mb-rounds",
        type=int,
        required=True,
        help="rounds, counted from the first, that also time the markup string at 5 MB",
    )
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="netsweep-bench-") as workdir:
        previous = os.getcwd()
        os.chdir(workdir)
        Path("config.yaml").write_text(INVENTORY)
        import main

        recorders = Recorders(main)
        outputs = {name: output_of(size) for name, size in SIZES.items()}
        samples = []
        with open(os.devnull, "w", encoding="utf-8") as sink:
            consoles = {kind: console_of(kind, sink) for kind in CONSOLE_KINDS}
            ways = {"module": recorders.module, "markup string": recorders.markup_string}
            # Warm-up: first-use costs (regular expressions, emoji table, caches) stay out.
            for console in consoles.values():
                for record in ways.values():
                    record(console, outputs["100 KB"])
            for round_ in range(args.rounds):
                order = list(ways) if round_ % 2 == 0 else list(reversed(ways))
                for size in SIZES:
                    for kind, console in consoles.items():
                        for way in order:
                            if (way, size) == ("markup string", "5 MB") and (
                                round_ >= args.baseline_5mb_rounds
                            ):
                                continue
                            seconds = ways[way](console, outputs[size])
                            samples.append(
                                {
                                    "round": round_,
                                    "size": size,
                                    "console": kind,
                                    "way": way,
                                    "seconds": seconds,
                                }
                            )
        os.chdir(previous)
        print(json.dumps({"samples": samples, "bytes": SIZES}))


if __name__ == "__main__":
    main()
