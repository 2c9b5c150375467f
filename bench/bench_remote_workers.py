"""Sessions on workers: one run over three `netsweep worker`s against one local run.

DEVICES lab devices (200; quick mode 50) × 5 commands, every command answered after
_lab.py's LATENCY seconds, served by one lab process of its own. A redis-server on
loopback is the broker; three workers (`netsweep worker --concurrency 1`, each in a directory
of its own holding the inventory) serve its default queue. The same number of sessions is in
flight both ways: a task of TASK_SIZE devices runs them all at once on its worker, three tasks
at a time, against a local pool of 3 × TASK_SIZE threads. Per repetition (the order
alternates), each through the run path that the command takes, in a process of its own:

- local: main.run_hosts(every host, {"workers": 3 × TASK_SIZE});
- workers: main.run_hosts(every host, {"broker": URL, "task_size": TASK_SIZE}).

Target: workers / local ≤ 1.05 (the queue's overhead at most 5 % of the run's time), the median
of the per-repetition ratios. Every run must leave DEVICES × 5 rows in its CSV file. The workers
run in three processes and the local pool in one: a ratio under 1 says that the queue costs less
than the processes gain.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from _common import MIN_REPETITIONS, at_most, csv_rows_row, median_row, ratio_row
from _lab import COMMANDS, LabProcess, netsweep_command, quiet_env, timed_run

NAME = "remote_workers"
DEVICES = {False: 200, True: 50}
TASK_SIZE = 10
WORKERS = 3
REDIS_PORT = 6391
COMMAND_COUNT = 5

# A run in a process of its own, through the run path: "workers" or "local" as its argument.
RUN = f"""
import sys
import main
options = {{"workers": {WORKERS * TASK_SIZE}}}
if sys.argv[1] == "workers":
    options = {{"broker": sys.argv[2], "task_size": {TASK_SIZE}}}
outcomes = main.run_hosts(main.hosts_config, options)
sys.exit(0 if all(o["status"] == "ok" for o in outcomes) else 3)
"""


class Redis:
    def __init__(self, directory: Path) -> None:
        server = shutil.which("redis-server")
        if server is None:
            raise RuntimeError(
                "redis-server is not installed (Debian: apt-get install redis-server)"
            )
        directory.mkdir()
        self.log = directory / "redis.log"
        self.process = subprocess.Popen(
            [server, "--port", str(REDIS_PORT), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--dir", str(directory), "--logfile", str(self.log)],
            stdin=subprocess.DEVNULL,
        )  # fmt: skip
        deadline = time.monotonic() + 30
        while "Ready to accept connections" not in (
            self.log.read_text() if self.log.exists() else ""
        ):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("redis-server did not start")
            time.sleep(0.05)
        self.url = f"redis://127.0.0.1:{REDIS_PORT}/0"

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(30)


class Workers:
    def __init__(self, lab: LabProcess, inventory: str, directory: Path, url: str) -> None:
        self.processes = []
        self.logs = []
        for n in range(WORKERS):
            workdir = directory / f"worker-{n}"
            workdir.mkdir()
            (workdir / "config.yaml").write_text(inventory)
            log = workdir.parent / f"worker-{n}.log"
            self.logs.append(log)
            with open(log, "w") as out:
                self.processes.append(
                    subprocess.Popen(
                        [*netsweep_command(), "worker", "--broker", url, "--concurrency", "1"],
                        cwd=workdir,
                        stdin=subprocess.DEVNULL,
                        stdout=out,
                        stderr=out,
                        env=quiet_env(lab.home),
                    )
                )
        deadline = time.monotonic() + 120
        while not all(" ready." in log.read_text() for log in self.logs):
            if any(p.poll() is not None for p in self.processes) or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("a worker did not start:\n" + self.logs[0].read_text()[-2000:])
            time.sleep(0.1)

    def stop(self) -> None:
        for process in self.processes:
            if process.poll() is None:
                process.terminate()
        for process in self.processes:
            try:
                process.wait(60)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def way_run(lab: LabProcess, inventory: str, workdir: Path, *args: str) -> tuple[float, int]:
    """Seconds for one run (`RUN` with `args`), and the rows of its CSV file."""
    return timed_run(
        lab, inventory, workdir, [sys.executable, "-c", RUN, *args], f"the {args[0]} run"
    )


def run(quick: bool) -> list[dict]:
    count = DEVICES[quick]
    repetitions = 2 if quick else MIN_REPETITIONS
    commands = COMMANDS[:COMMAND_COUNT]
    with tempfile.TemporaryDirectory(prefix="netsweep-bench-remote-") as tmp:
        directory = Path(tmp)
        with LabProcess(count, directory) as lab:
            inventory = lab.inventory(commands)
            redis = Redis(directory / "redis")
            try:
                workers = Workers(lab, inventory, directory, redis.url)
                try:
                    local, remote, rows = [], [], []
                    # One untimed run each first: the lab's first sessions, the page cache and
                    # the workers' first tasks warm up.
                    way_run(lab, inventory, directory / "warm-local", "local")
                    way_run(lab, inventory, directory / "warm-workers", "workers", redis.url)
                    for rep in range(repetitions):
                        order = ("local", "workers") if rep % 2 == 0 else ("workers", "local")
                        for way in order:
                            args = (way,) if way == "local" else (way, redis.url)
                            seconds, found = way_run(
                                lab, inventory, directory / f"{way}-{rep}", *args
                            )
                            (local if way == "local" else remote).append(seconds)
                            rows.append(found)
                finally:
                    workers.stop()
            finally:
                redis.stop()
    case = f"{count} devices × {COMMAND_COUNT} commands, {WORKERS * TASK_SIZE} sessions at once"
    expected = count * COMMAND_COUNT
    return [
        median_row(NAME, f"{case}: local pool", local, "s"),
        median_row(NAME, f"{case}: {WORKERS} workers", remote, "s"),
        ratio_row(
            NAME,
            f"{case}: workers / local",
            remote,
            local,
            at_most(1.05),
            f"tasks of {TASK_SIZE}, one at a time per worker",
        ),
        csv_rows_row(NAME, case, rows, expected),
    ]
