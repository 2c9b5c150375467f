"""Memory of recording, in a process of its own; run by bench_memory.py, never imported.

    _memory_worker.py peak --way module|plain --devices N --outputs K --size BYTES
    _memory_worker.py growth --first N --second N --per-call N

`peak`: in a temporary working directory, imports the module, puts a fake connection in place of
`main.ConnectHandler` (each device answers its K commands with K distinct outputs of BYTES
characters, made once and shared by all devices) and runs the N devices as the run driver does,
in a ThreadPoolExecutor of ten, through the module's `execute_commands` or the plain Python one
(_plain_recording.py); the console writes to /dev/null as a colour terminal. Prints the peak
resident set size (ru_maxrss) with the size before the run.

`growth`: records commands of 100 B through `execute_commands`, PER-CALL commands per call (one
host each), and prints the resident set size and the number of live objects (after a full
collection) once FIRST and once SECOND commands have been recorded.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import resource
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import terminal_console  # noqa: E402
from _recording_worker import INVENTORY, output_of  # noqa: E402


def rss_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_rss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


class Device:
    """Stands for netmiko's connection: command n of a device returns outputs[n]."""

    outputs: dict[str, str] = {}

    def __init__(self, **device):
        self.device = device

    def enable(self):
        pass

    def send_command(self, cmd):
        return Device.outputs[cmd]

    def disconnect(self):
        pass


def peak(args, main) -> dict:
    import _plain_recording as plain

    commands = [f"show bench {n}" for n in range(args.outputs)]
    Device.outputs = {
        cmd: output_of(args.size)[:-8] + f"{n:07d}\n" for n, cmd in enumerate(commands)
    }
    main.groups_config = {"bench": {"commands": commands}}
    main.ConnectHandler = Device
    plain.bind_to(main)
    hosts = [
        {"hostname": f"R{n:02d}", "device_type": "cisco_ios", "username": "a", "groups": ["bench"]}
        for n in range(args.devices)
    ]
    work = main.execute_commands if args.way == "module" else plain.execute_commands
    gc.collect()
    before = rss_bytes()
    with ThreadPoolExecutor(max_workers=10) as executor:
        for future in [executor.submit(work, host) for host in hosts]:
            future.result()
    recorded = sum(1 for _ in Path("results").iterdir())
    return {"before": before, "peak": peak_rss_bytes(), "files": recorded}


def growth(args, main) -> dict:
    Device.outputs = {}
    output = output_of(100)
    points = {}
    done = 0
    call = 0
    while done < args.second:
        commands = [f"show bench {call:04d} {n:05d}" for n in range(args.per_call)]
        for cmd in commands:
            Device.outputs[cmd] = output
        main.groups_config = {"bench": {"commands": commands}}
        main.execute_commands(
            {
                "hostname": f"R{call:04d}",
                "device_type": "cisco_ios",
                "username": "a",
                "groups": ["bench"],
            }
        )
        Device.outputs = {}
        call += 1
        done += args.per_call
        if done in (args.first, args.second):
            main.groups_config = {}
            commands = None
            gc.collect()
            points[str(done)] = {"rss": rss_bytes(), "objects": len(gc.get_objects())}
    return {"points": points}


def main() -> None:
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("peak")
    p.add_argument("--way", choices=("module", "plain"), required=True)
    p.add_argument("--devices", type=int, required=True)
    p.add_argument("--outputs", type=int, required=True)
    p.add_argument("--size", type=int, required=True)
    g = sub.add_parser("growth")
    g.add_argument("--first", type=int, required=True)
    g.add_argument("--second", type=int, required=True)
    g.add_argument("--per-call", type=int, required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="netsweep-bench-") as workdir:
        previous = os.getcwd()
        os.chdir(workdir)
        Path("config.yaml").write_text(INVENTORY)
        import main as module

        with open(os.devnull, "w", encoding="utf-8") as sink:
            module.console = terminal_console(sink)
            module.ConnectHandler = Device
            found = peak(args, module) if args.what == "peak" else growth(args, module)
        os.chdir(previous)
    print(json.dumps(found))


if __name__ == "__main__":
    main()
