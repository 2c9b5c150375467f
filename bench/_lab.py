"""The lab that the fleet benchmarks run against, in a process of its own, and one timed run
against it.

`LabProcess` serves N devices of one host key from `python -m netsweep_lab.cli`, LATENCY seconds
per command, so that the lab's event loop never competes with the measured clients for an
interpreter lock; `timed_run` runs one process in a fresh working directory holding the
inventory and counts the rows of the CSV file it left.
"""

from __future__ import annotations

import csv
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import yaml
from _common import bench_env, device_parameters

LATENCY = 0.05
# Realistic show commands of the lab's IOS CLI, 30 B to 12 KB of output each; M takes the first M.
COMMANDS = [
    "show version",
    "show clock",
    "show ip interface brief",
    "show ip route",
    "show running-config",
    "show inventory",
    "show users",
    "show privilege",
    "show logging",
    "show startup-config",
    *(f"show interfaces GigabitEthernet0/{n}" for n in range(8)),
    "show interfaces",
    "show version | include uptime",
]
LAB_START_TIMEOUT = 300.0


def quiet_env(home: Path) -> dict[str, str]:
    return bench_env(HOME=str(home), PYTHONDONTWRITEBYTECODE="1")


class LabProcess:
    """N devices served by `python -m netsweep_lab.cli` in a process of its own."""

    def __init__(self, count: int, workdir: Path):
        devices = [{"name": "dev-{n:04d}", "count": count, "groups": ["bench"]}]
        self.describe(count, workdir / f"lab-{count}", {"bench": list(COMMANDS)}, devices)

    def describe(self, count: int, directory: Path, groups: dict, devices: list[dict]) -> None:
        """Makes `directory` and writes the lab's description there: `count` devices of one
        host key, LATENCY seconds per command, eight interfaces, `groups` and `devices`."""
        self.count = count
        self.dir = directory
        self.dir.mkdir()
        self.home = self.dir / "home"
        self.config_path = self.dir / "config.yaml"
        self.log = self.dir / "lab.log"
        # More options of netsweep_lab.cli (a --state-dir shared by several labs, say).
        self.options: list[str] = []
        description = {
            "shared_host_key": True,
            "defaults": {"latency": LATENCY, "interfaces": 8},
            "groups": groups,
            "devices": devices,
        }
        (self.dir / "lab.yaml").write_text(yaml.safe_dump(description, sort_keys=False))
        self.process: subprocess.Popen | None = None

    def __enter__(self) -> LabProcess:
        command = [
            sys.executable,
            "-m",
            "netsweep_lab.cli",
            "--description",
            str(self.dir / "lab.yaml"),
            "--config-out",
            str(self.config_path),
            "--home",
            str(self.home),
            "--shared-host-key",
            *self.options,
        ]
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                command, stdout=log, stderr=log, env=quiet_env(self.dir), cwd=self.dir
            )
        deadline = time.monotonic() + LAB_START_TIMEOUT
        while "netsweep-lab: serving" not in self.log.read_text():
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.__exit__()
                raise RuntimeError(f"the lab did not start:\n{self.log.read_text()[-3000:]}")
            time.sleep(0.1)
        self.config = yaml.safe_load(self.config_path.read_text())
        return self

    def __exit__(self, *exc) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def inventory(self, commands: list[str]) -> str:
        """The netsweep inventory: every device in one group of `commands`."""
        config = dict(self.config)
        config["groups"] = {"bench": {"commands": list(commands)}}
        config["hosts"] = [dict(host, groups=["bench"]) for host in config["hosts"]]
        return yaml.safe_dump(config, sort_keys=False)

    def sessions(self, commands: list[str]) -> dict:
        """The floor's work: the connection parameters that netsweep builds, per device."""
        default_password = self.config["credentials"]["default_password"]
        devices = [device_parameters(host, default_password) for host in self.config["hosts"]]
        return {"devices": devices, "commands": list(commands)}


def netsweep_command() -> list[str]:
    script = shutil.which("netsweep", path=str(Path(sys.executable).parent))
    if script is None:
        raise RuntimeError(f"no netsweep console script beside {sys.executable}")
    return [script]


def csv_row_count(workdir: Path) -> int:
    """The rows of the one results CSV file in `workdir`, after its header."""
    (csv_file,) = workdir.glob("command_results_*.csv")
    with open(csv_file, newline="", encoding="utf-8") as f:
        return sum(1 for _ in csv.reader(f)) - 1


def timed_run(
    lab: LabProcess, inventory: str, workdir: Path, argv: list[str], what: str, stdin: bytes = b""
) -> tuple[float, int]:
    """Seconds for one run of `argv` (`what` names it in an error) in `workdir` (made here,
    holding `inventory`), with `stdin` on its standard input, and the rows of its CSV file."""
    workdir.mkdir()
    (workdir / "config.yaml").write_text(inventory)
    with open(workdir / "stdout.txt", "w") as out, open(workdir / "stderr.txt", "w") as err:
        start = time.perf_counter()
        completed = subprocess.run(
            argv,
            input=stdin,
            stdout=out,
            stderr=err,
            cwd=workdir,
            env=quiet_env(lab.home),
            check=False,
        )
        elapsed = time.perf_counter() - start
    if completed.returncode != 0:
        raise RuntimeError(
            f"{what} exited with {completed.returncode}:\n"
            f"{(workdir / 'stderr.txt').read_text()[-3000:]}"
        )
    return elapsed, csv_row_count(workdir)
