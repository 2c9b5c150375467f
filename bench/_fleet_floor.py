"""The floor of a fleet run: the same SSH sessions as netsweep's, driven by plain netmiko.

Run by bench_fleet.py and bench_workers.py, never imported. Reads a JSON document {"devices":
[connection parameters...], "commands": [...], "workers": N} from the file named on the command
line and, in a ThreadPoolExecutor of N ("workers" left out: ten), opens each session with
ConnectHandler and the same parameters that netsweep passes, enters enable mode when a secret is
given, sends every command and disconnects.
Nothing is recorded. Prints {"sessions": n, "commands": n, "failures": [...]} as JSON.
"""

from __future__ import annotations

import json
import sys
from concurrent.futures import ThreadPoolExecutor

from _netmiko_session import plain_session


def session(device: dict, commands: list[str]) -> int:
    plain_session(device, commands)
    return len(commands)


def main() -> None:
    with open(sys.argv[1], encoding="utf-8") as source:
        work = json.load(source)
    commands = work["commands"]
    done = 0
    failures = []
    with ThreadPoolExecutor(max_workers=work.get("workers", 10)) as executor:
        futures = [executor.submit(session, device, commands) for device in work["devices"]]
        for future in futures:
            try:
                done += future.result()
            except Exception as exc:
                failures.append(repr(exc))
    print(json.dumps({"sessions": len(futures), "commands": done, "failures": failures}))


if __name__ == "__main__":
    main()
