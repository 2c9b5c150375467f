"""Loading a fleet-size inventory: `load_config` with PyYAML's C parser, and with `safe_load`
alone (as where the C parser is missing), side by side.

A generated inventory of 50,000 hosts (five keys each, two groups; about 6.6 MB) is loaded
through the module's `load_config` both ways in each round, in one process (_inventory_worker.py);
the documents must be equal. Beside them: how much of the C parser's load is the parsing and
composing of nodes (libyaml and PyYAML's C extension) and how much the Python constructor that
turns the nodes into objects (the load's time less `yaml.compose`'s).

Target: safe_load / C parser ≥ 2, the median of the per-round ratios. Quick mode loads 5,000
hosts.
"""

from __future__ import annotations

from pathlib import Path

from _common import MIN_REPETITIONS, at_least, median_row, ratio_row, run_worker

NAME = "inventory"
WORKER = Path(__file__).with_name("_inventory_worker.py")
HOSTS = {False: 50_000, True: 5_000}


def run(quick: bool) -> list[dict]:
    hosts = HOSTS[quick]
    found = run_worker(WORKER, str(hosts), str(MIN_REPETITIONS))
    samples = found["samples"]
    size = f"{hosts:,} hosts, {found['bytes'] / 1e6:.1f} MB"
    c = [s["c"] for s in samples]
    pure = [s["safe_load"] for s in samples]
    compose = [s["compose"] for s in samples]
    construct = [s["c"] - s["compose"] for s in samples]
    return [
        median_row(NAME, f"load_config, safe_load ({size})", pure, "s"),
        median_row(NAME, f"load_config, C parser ({size})", c, "s"),
        ratio_row(NAME, f"safe_load / C parser ({size})", pure, c, at_least(2)),
        median_row(NAME, "C parser: parsing and composing nodes", compose, "s", "yaml.compose"),
        median_row(
            NAME,
            "C parser: the Python constructor",
            construct,
            "s",
            "load_config less yaml.compose: the safe constructor and resolver, in Python",
        ),
    ]
