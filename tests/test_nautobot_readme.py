"""The README's example of devices from Nautobot, as an operator types it: a Nautobot of its own
(lab/examples/nautobot_lab.py) describing the lab's devices, the inventory naming only that
Nautobot and secrets by reference, a run, and a run from the cache once Nautobot is stopped.
"""

from __future__ import annotations

import csv
import re

import pytest
from labfixtures import run_readme_in_lab
from nautobotkit import available

pytestmark = [pytest.mark.lab, pytest.mark.slow]

if (why := available()) is not None:
    pytest.skip(why, allow_module_level=True)

HEADING = "## Devices from Nautobot, secrets by reference"
ADDRESSES = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def test_the_readme_example_runs_the_lab_from_nautobot(tmp_path):
    done, directory = run_readme_in_lab(tmp_path, HEADING)
    assert "config.yaml: no problems: 3 hosts, 1 groups, 2 commands\n" in done.stdout
    shown = re.findall(r"(?m)^- hostname: (\S+)$", done.stdout)
    assert shown == ADDRESSES
    assert done.stdout.count("password: '**'") == 3
    # Two runs, each with the three devices' two commands.
    files = sorted(directory.glob("command_results_*.csv"))
    assert len(files) == 2
    for path in files:
        with path.open(newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))[1:]
        assert sorted({row[0] for row in rows}) == ADDRESSES
        assert len(rows) == 6
    assert "Traceback" not in done.stderr and "Warning:" not in done.stderr, done.stderr
    warnings = re.findall(r" - WARNING - (.*)", done.stderr)
    assert len(warnings) == 1
    assert warnings[0].startswith(
        "nautobot: cannot reach http://127.0.0.1:8080: Connection refused: the devices come "
        "from the inventory cache nautobot-cache.json, written "
    )
    # Stopped: nothing of Nautobot left running, no secret in any output.
    assert not (directory / "nautobot-server" / "pid").exists()
    assert not (directory / "nautobot.env").exists()
    written = [
        p.read_text(errors="replace")
        for p in directory.rglob("*")
        if p.is_file() and p.name != "enable-secret" and "nautobot-server" not in p.parts
    ]
    for secret in ("lab-pass", "lab-enable"):
        for text in [done.stdout, done.stderr, *written]:
            assert secret not in text
