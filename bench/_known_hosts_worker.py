"""One measured process of the known_hosts benchmark. Run by bench_known_hosts.py, never imported.

    _known_hosts_worker.py netsweep POOL         config.yaml in the working directory
    _known_hosts_worker.py netmiko POOL FILE      FILE: {"devices": [...], "commands": [...]}
    _known_hosts_worker.py load NAME             paramiko's own reading, as netmiko has it

`netsweep` loads the module (which reads HOME's known_hosts once) and runs `execute_commands`
for every host of the inventory in a pool of POOL threads; `netmiko` runs the same sessions
through plain netmiko (system_host_keys=True, so paramiko reads the file for each one); `load`
does what each such connection does with the file: SSHClient.load_system_host_keys, then the
lookup of NAME. Each prints one JSON line: processor seconds of the process (user + system) for
the module load, the sessions or the reading, the sessions' wall time and their failures.
"""

from __future__ import annotations

import json
import os
import resource
import sys
import time
from concurrent.futures import ThreadPoolExecutor


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def pooled(function, items, pool: int) -> tuple[float, float, list[str]]:
    """Wall and processor seconds of `function` over `items` in a pool, and what failed."""
    failures = []
    wall, start = time.perf_counter(), cpu()
    with ThreadPoolExecutor(max_workers=pool) as executor:
        for future in [executor.submit(function, item) for item in items]:
            try:
                future.result()
            except Exception as exc:
                failures.append(repr(exc))
    return time.perf_counter() - wall, cpu() - start, failures


def netsweep(pool: int) -> dict:
    start = cpu()
    import main

    load = cpu() - start
    from _common import terminal_console

    sink = open(os.devnull, "w")  # noqa: SIM115 (open for the whole run)
    main.console = terminal_console(sink)
    wall, spent, failures = pooled(main.execute_commands, main.hosts_config, pool)
    with open("network_automation.log", encoding="utf-8") as log:
        failures += [line for line in log if " - ERROR - " in line]
    return {"load": load, "wall": wall, "cpu": spent, "failures": failures[:3]}


def netmiko(pool: int, path: str) -> dict:
    from _netmiko_session import plain_session

    with open(path, encoding="utf-8") as source:
        work = json.load(source)
    wall, spent, failures = pooled(
        lambda device: plain_session(device, work["commands"]), work["devices"], pool
    )
    return {"load": 0.0, "wall": wall, "cpu": spent, "failures": failures[:3]}


def load(name: str) -> dict:
    import paramiko

    start = cpu()
    client = paramiko.SSHClient()
    client.load_system_host_keys()
    found = client._system_host_keys.get(name)
    return {"load": 0.0, "wall": 0.0, "cpu": cpu() - start, "failures": [] if found else [name]}


def main() -> None:
    mode = sys.argv[1]
    if mode == "netsweep":
        result = netsweep(int(sys.argv[2]))
    elif mode == "netmiko":
        result = netmiko(int(sys.argv[2]), sys.argv[3])
    else:
        result = load(sys.argv[2])
    print(json.dumps(result))


if __name__ == "__main__":
    main()
