"""Reading a fleet from Nautobot against reading the same devices from config.yaml.

A real Nautobot (tests/nautobotkit.py; `make nautobot` builds it) is loaded with 10,000 devices
(each with an interface and a primary IPv4 address) by bulk creates of its own models (through
its API that takes over an hour; see the worker); then, in
each round, `import main` (the module's whole setup, in a fresh process) reads the inventory
once from that Nautobot (the inventory's `nautobot` key, 1,000 devices a page) and once from a
config.yaml holding the same host records (those the source gave). Quick mode loads 1,000.

No target: the figures say what a source of truth costs a run's start, for the README.
"""

from __future__ import annotations

from pathlib import Path

from _common import MIN_REPETITIONS, median_row, row, run_worker

NAME = "nautobot_inventory"
WORKER = Path(__file__).with_name("_nautobot_inventory_worker.py")
DEVICES = {False: 10_000, True: 1_000}


def run(quick: bool) -> list[dict]:
    devices = DEVICES[quick]
    found = run_worker(WORKER, str(devices), str(MIN_REPETITIONS))
    samples = found["samples"]
    source = [s["nautobot"] for s in samples]
    local = [s["yaml"] for s in samples]
    size = f"{devices:,} devices"
    return [
        row(NAME, f"loading Nautobot ({size})", found["seeding"], "s",
            note="nbshell, bulk creates: devices, interfaces, IP addresses, primary IPs"),
        median_row(NAME, f"import main, devices from Nautobot ({size})", source, "s"),
        median_row(NAME, f"import main, devices from config.yaml ({size})", local, "s"),
        median_row(NAME, f"Nautobot / config.yaml ({size})",
                   [a / b for a, b in zip(source, local, strict=True)], "ratio"),
    ]  # fmt: skip
