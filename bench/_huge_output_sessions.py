"""Plain netmiko sessions beside the huge-output benchmark; run by bench_huge_output.py.

    _huge_output_sessions.py WORK.json

WORK.json is {"devices": [connection parameters...], "commands": {name: [command, ...]},
"read": name or null}. With "read" set, opens that one device's session and times
`send_command` of its one command: netmiko's own read of the output, nothing recorded. Otherwise
runs every device's session (ConnectHandler with the parameters netsweep passes, enable when a
secret is given, send_command per command, disconnect) in a ThreadPoolExecutor of ten, as the
floor of a netsweep run, and takes the time from the start to each session's end. Prints one
JSON document: {"read": seconds, "chars": n} or {"ends": {name: seconds}}, with the peak
resident set size.
"""

from __future__ import annotations

import json
import resource
import sys
import time
from concurrent.futures import ThreadPoolExecutor

from _netmiko_session import plain_session
from netmiko import ConnectHandler


def session(device: dict, commands: list[str], start: float) -> float:
    plain_session(device, commands)
    return time.perf_counter() - start


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as source:
        work = json.load(source)
    devices = {device["host"]: device for device in work["devices"]}
    found: dict = {}
    if work["read"] is not None:
        device = devices[work["read"]]
        (cmd,) = work["commands"][work["read"]]
        connection = ConnectHandler(**device)
        if device["secret"]:
            connection.enable()
        start = time.perf_counter()
        output = connection.send_command(cmd)
        found["read"] = time.perf_counter() - start
        found["chars"] = len(output)
        connection.disconnect()
    else:
        start = time.perf_counter()
        with ThreadPoolExecutor(max_workers=10) as executor:
            futures = {
                name: executor.submit(session, device, work["commands"][name], start)
                for name, device in devices.items()
            }
            found["ends"] = {name: future.result() for name, future in futures.items()}
    found["peak_rss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps(found))


if __name__ == "__main__":
    main()
