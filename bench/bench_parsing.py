"""What parsing costs: the processor time of `netsweep --parse` against the same run without it.

The lab serves from a process of its own (`_lab.LabProcess`), so the measured figure is the
netsweep process's own processor time (user + system, from the rusage of the waited child).
Runs with and without `--parse` alternate, each in a fresh working directory, `--quiet`:

- a run's cost: ten devices × five commands (show version, show clock, show ip interface brief,
  show inventory, show ip route), every one parsed by its ntc-templates template; target: the
  parsing run takes at most 10 % more processor time (the median of the per-pair ratios);
- per command, small and large: `show version` on ten devices (1.8 KB each), and `show ip
  interface brief` of one device with 2,000 interfaces (170 KB): the processor time that
  parsing adds per command (net of what it costs once per run), beside what the run costs per
  command without it;
- once per run: what --parse adds to a run of one device whose one command has no template
  (importing the libraries, reading the ntc-templates index); the per-command figures above
  are net of it.
"""

from __future__ import annotations

import resource
import statistics
import subprocess
import tempfile
from pathlib import Path

import yaml
from _common import MIN_REPETITIONS, at_most, median_row, target_row
from _lab import LabProcess, netsweep_command, quiet_env

NAME = "parsing"
FIVE = ["show version", "show clock", "show ip interface brief", "show inventory", "show ip route"]


class ParsingLab(LabProcess):
    """Ten devices of eight interfaces and one of 2,000."""

    def __init__(self, workdir: Path):
        devices = [
            {"name": "p-{n:02d}", "count": 10, "groups": ["fleet"]},
            {"name": "big", "groups": ["big"], "outputs": {"show ip interface brief": big_brief()}},
        ]
        groups = {"fleet": FIVE, "big": ["show ip interface brief"]}
        self.describe(11, workdir / "lab", groups, devices)

    def inventory_of(self, chosen: slice, commands: list[str]) -> str:
        """The inventory of the hosts at `chosen` (the lab's order: the ten, then the big one)."""
        config = dict(self.config)
        config["groups"] = {"bench": {"commands": list(commands)}}
        config["hosts"] = [dict(host, groups=["bench"]) for host in config["hosts"][chosen]]
        return yaml.safe_dump(config, sort_keys=False)


def big_brief(count: int = 2000) -> str:
    """`show ip interface brief` of `count` interfaces, laid out as IOS lays it out (a lab
    device has 48 ports at most, so the large answer is a literal output of its description)."""
    lines = ["Interface                  IP-Address      OK? Method Status                Protocol"]
    for n in range(count):
        name = f"GigabitEthernet{n // 48}/{n % 48}"
        shut = n % 10 == 9
        address = "unassigned" if shut else f"10.{n // 250}.{n % 250}.1"
        method = "unset" if shut else "NVRAM"
        status = "administratively down" if shut else "up"
        lines.append(
            f"{name:<27}{address:<16}YES {method:<7}{status:<22}{'down' if shut else 'up'}"
        )
    return "\n".join(lines)


def cpu_of_run(lab: LabProcess, inventory: str, workdir: Path, parse: bool) -> float:
    """Processor seconds of one whole netsweep run in `workdir` (made here)."""
    workdir.mkdir()
    (workdir / "config.yaml").write_text(inventory)
    argv = [*netsweep_command(), "--all", "--quiet", *(["--parse"] if parse else [])]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(workdir / "out.txt", "w") as out:
        done = subprocess.run(
            argv, stdout=out, stderr=subprocess.STDOUT, cwd=workdir, env=quiet_env(lab.home)
        )
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise RuntimeError(
            f"netsweep exited with {done.returncode}:\n{(workdir / 'out.txt').read_text()[-3000:]}"
        )
    if parse:
        text = "".join(p.read_text() for p in workdir.glob("parsed_*.jsonl"))
        if not text or '"status": "failed"' in text:
            raise RuntimeError(f"the parsing run did not parse every output:\n{text[:3000]}")
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def pairs(
    lab, inventory: str, base: Path, name: str, repetitions: int
) -> list[tuple[float, float]]:
    """(plain, parsing) processor seconds, in alternating order."""
    found = []
    for n in range(repetitions):
        order = (False, True) if n % 2 == 0 else (True, False)
        cpu = {
            parse: cpu_of_run(lab, inventory, base / f"{name}-{n}-{parse}", parse)
            for parse in order
        }
        found.append((cpu[False], cpu[True]))
    return found


def run(quick: bool) -> list[dict]:
    repetitions = MIN_REPETITIONS if not quick else 3
    rows = []
    with tempfile.TemporaryDirectory(prefix="netsweep-bench-parsing-") as temp:
        base = Path(temp)
        with ParsingLab(base) as lab:
            fleet, big = slice(0, 10), slice(10, 11)
            five = pairs(lab, lab.inventory_of(fleet, FIVE), base, "five", repetitions)
            rows.append(
                target_row(
                    NAME,
                    "10 devices x 5 commands: --parse / plain, processor time",
                    [parsed / plain for plain, parsed in five],
                    "ratio",
                    at_most(1.10),
                )
            )
            # What a parsing run pays once: the libraries and the index (a command that has
            # no template parses nothing).
            once = pairs(
                lab, lab.inventory_of(slice(0, 1), ["show privilege"]), base, "once", repetitions
            )
            fixed = statistics.median(parsed - plain for plain, parsed in once)
            rows.append(
                median_row(
                    NAME,
                    "once per run: the libraries and the index",
                    [(parsed - plain) * 1000 for plain, parsed in once],
                    "ms",
                )
            )
            for case, chosen, command, count in (
                ("show version (1.8 KB)", fleet, "show version", 10),
                (
                    "show ip interface brief, 2,000 interfaces (170 KB)",
                    big,
                    "show ip interface brief",
                    1,
                ),
            ):
                found = pairs(
                    lab,
                    lab.inventory_of(chosen, [command]),
                    base,
                    command.replace(" ", "_"),
                    repetitions,
                )
                added = [(parsed - plain - fixed) / count * 1000 for plain, parsed in found]
                own = [plain / count * 1000 for plain, _ in found]
                rows.append(median_row(NAME, f"{case}: parsing, per command", added, "ms"))
                rows.append(
                    median_row(NAME, f"{case}: the run without parsing, per command", own, "ms")
                )
    return rows
