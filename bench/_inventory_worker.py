"""Worker of bench_inventory.py: loads one generated inventory through `main.load_config`, with
PyYAML's C parser and without it, in interleaved rounds, and times the C parser's two halves.

    _inventory_worker.py HOSTS ROUNDS      (prints one JSON document)

Runs in a directory of its own: the module is imported against a small config.yaml there.
"""

from __future__ import annotations

import json
import os
import shutil
import sys
import tempfile
import time
import types
from pathlib import Path

import yaml


def inventory(hosts: int) -> str:
    """An inventory of `hosts` hosts with five keys each, in two groups."""
    document = {
        "credentials": {"default_password": "fleet-pw"},
        "groups": {
            "core": {"commands": ["show version", "show ip interface brief"]},
            "edge": {"commands": ["show clock", "show interfaces"]},
        },
        "hosts": [
            {
                "hostname": f"r{n:05d}.site{n % 100:02d}.example.net",
                "device_type": "cisco_ios",
                "username": "admin",
                "password": f"pw-{n:06d}",
                "groups": ["core", "edge"] if n % 2 else ["core"],
            }
            for n in range(hosts)
        ],
    }
    return yaml.safe_dump(document, sort_keys=False)


def timed(function) -> tuple[float, object]:
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main() -> None:
    hosts, rounds = int(sys.argv[1]), int(sys.argv[2])
    work = Path(tempfile.mkdtemp(prefix="netsweep-bench-inventory-"))
    (work / "config.yaml").write_text("hosts: []\n")
    path = work / "fleet.yaml"
    path.write_text(inventory(hosts))
    os.chdir(work)
    sys.path.insert(0, "")
    import main as module

    with_c = module.yaml
    without_c = types.SimpleNamespace(safe_load=yaml.safe_load, YAMLError=yaml.YAMLError)
    text = path.read_text()
    samples = []
    for _ in range(rounds):
        module.yaml = with_c
        c_time, c_document = timed(lambda: module.load_config(str(path)))
        module.yaml = without_c
        pure_time, pure_document = timed(lambda: module.load_config(str(path)))
        assert repr(c_document) == repr(pure_document)
        compose_time, _ = timed(lambda: yaml.compose(text, Loader=yaml.CSafeLoader))
        samples.append({"c": c_time, "safe_load": pure_time, "compose": compose_time})
    size = path.stat().st_size
    os.chdir("/")
    shutil.rmtree(work)
    print(json.dumps({"bytes": size, "samples": samples}))


if __name__ == "__main__":
    main()
