"""Runs whose sessions take place on local worker processes (`--processes N`).

The driver sends the devices to its worker processes and records what each session collected,
through the same recording code as a local run: the records of a run on four processes are
those of a run on the pool, byte for byte but for the times in them. A worker process that dies
(SIGKILL) has its sessions under way run again on another, once; a device whose second worker
dies too fails with a reason that says so. Ctrl-C once and twice: tests/test_cut_short.py runs
its interrupted runs on processes too.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
from collections import Counter
from pathlib import Path

import pytest
from labfixtures import prepare_run, running_lab
from netsweep_lab import Device, Lab
from runkit import (
    child_env,
    csv_rows,
    log_messages,
    netsweep_argv,
    panels,
    reaped,
    run_to_end,
    spawn,
    the_csv_rows_in,
    wait_for,
)

pytestmark = [pytest.mark.lab, pytest.mark.slow]

PASSWORD = "pw-proc-Qa71"
SECRET = "en-proc-Lm28"
# None whose output holds the time: the records compare byte for byte.
COMMANDS = ["show version", "show inventory", "show ip interface brief", "show nonsense"]
HEALTHY = 21


def fleet(subnet: int) -> list[Device]:
    devices = [
        Device(
            f"p{n:02d}",
            address=f"127.0.{subnet}.{n + 1}",
            password=PASSWORD,
            secret=SECRET,
            latency=0.01,
            groups=["all"],
        )
        for n in range(1, HEALTHY + 1)
    ]
    # A refused login and a dropped session (ERROR lines and red panels), a command the device
    # rejects: every kind of event a session collects.
    # An output recorded in slices, its panel printed in pieces (a huge text).
    devices.append(
        Device("huge", address=f"127.0.{subnet}.103", password=PASSWORD, secret=SECRET,
               latency=0.01, groups=["all"], huge_output={"show inventory": 3_000_000})
    )  # fmt: skip
    devices.append(
        Device("refused", address=f"127.0.{subnet}.101", password=PASSWORD, secret=SECRET,
               latency=0.01, groups=["all"], login_refused=True)
    )  # fmt: skip
    devices.append(
        Device("dropped", address=f"127.0.{subnet}.102", password=PASSWORD, secret=SECRET,
               latency=0.01, groups=["all"], drop_on=["show inventory"])
    )  # fmt: skip
    return devices


@pytest.fixture(scope="module")
def fleet_lab():
    with running_lab(fleet(41), groups={"all": COMMANDS}, default_password=PASSWORD) as lab:
        yield lab


TIMESTAMP = re.compile(r"\d{8}_\d{6}")
LOG_TIME = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ")


def records(workdir: Path) -> dict:
    """What a run recorded, its times taken out: the CSV rows, the results files by name, the log
    lines (the progress lines aside, whose rates and times are the run's own)."""
    (csv_file,) = workdir.glob("command_results_*.csv")
    rows = sorted(tuple(row[:4]) for row in csv_rows(csv_file))
    files = {
        TIMESTAMP.sub("T", path.name): path.read_bytes() for path in (workdir / "results").iterdir()
    }
    log = [
        LOG_TIME.sub("", line)
        for line in (workdir / "network_automation.log").read_text().splitlines()
        if " - Progress: " not in line
    ]
    document = json.loads(TIMESTAMP.sub("T", (workdir / "report.json").read_text()))
    for device in document["devices"]:
        device.pop("duration")
    for key in ("started", "ended", "elapsed", "csv_file", "run_options"):
        document.pop(key, None)
    return {"rows": rows, "files": files, "log": Counter(log), "document": document}


def run(
    lab: Lab, tmp_path: Path, name: str, *options: str
) -> tuple[subprocess.CompletedProcess, Path]:
    workdir = tmp_path / name
    home = prepare_run(lab, workdir, tmp_path / f"{name}-home")
    done = run_to_end(
        netsweep_argv("--all", "--retries", "1", "--json", "report.json", *options),
        workdir,
        home=home,
    )
    return done, workdir


def test_a_run_on_four_processes_records_what_a_local_run_records(fleet_lab: Lab, tmp_path: Path):
    lab = fleet_lab
    local, local_dir = run(lab, tmp_path, "local")
    local_logins = lab.counters()["logins"]
    spread, spread_dir = run(lab, tmp_path, "processes", "--processes", "4", "--workers", "3")
    assert lab.wait_idle()
    assert (spread.returncode, local.returncode) == (3, 3), spread.stderr[-3000:]
    assert "Traceback" not in spread.stderr + spread.stdout

    # Every device once: one session each.
    assert lab.counters()["logins"] == local_logins
    assert all(count == 1 for name, count in local_logins.items() if name != "refused")
    got, expected = records(spread_dir), records(local_dir)
    assert got["rows"] == expected["rows"]
    assert len(got["rows"]) == len(set(got["rows"]))
    assert got["files"] == expected["files"]
    assert got["log"] == expected["log"]
    assert got["document"] == expected["document"]

    # One CSV file, one results directory, one log: nothing of the workers' own beside them.
    def names(workdir: Path) -> list[str]:
        return sorted(TIMESTAMP.sub("T", p.name) for p in workdir.iterdir())

    assert names(spread_dir) == names(local_dir)

    # The same panels, and the same summary.
    def shown(stdout: str) -> list[tuple[str, tuple[str, ...]]]:
        return sorted((panel.title, tuple(panel.body)) for panel in panels(stdout))

    assert shown(spread.stdout) == shown(local.stdout)

    def summary(stdout: str) -> list[str]:
        lines = TIMESTAMP.sub("T", stdout).splitlines()
        return [
            line for line in lines[lines.index("Failed devices:") - 3 :] if "Elapsed" not in line
        ]

    assert summary(spread.stdout) == summary(local.stdout)


def test_quiet_on_processes_prints_no_panel_and_keeps_the_records(fleet_lab: Lab, tmp_path: Path):
    lab = fleet_lab
    loud, loud_dir = run(lab, tmp_path, "loud", "--processes", "2")
    quiet, quiet_dir = run(lab, tmp_path, "quiet", "--processes", "2", "--quiet")
    assert (quiet.returncode, loud.returncode) == (3, 3)
    assert panels(quiet.stdout) == []
    assert "Selected Devices" not in quiet.stdout
    # The summary alone, as the loud run's. With options a rejected command fails its device:
    # every device that answers fails on "show nonsense".
    assert quiet.stdout.startswith(
        f"Devices: {HEALTHY + 3} chosen, 0 succeeded, {HEALTHY + 3} failed\n"
        f"Commands: {3 * (HEALTHY + 1) + 1} succeeded, {HEALTHY + 2} failed, 2 not sent\n"
    )
    shown = TIMESTAMP.sub("T", quiet.stdout).splitlines()
    assert shown[3:] == TIMESTAMP.sub("T", loud.stdout).splitlines()[-len(shown) + 3 :]
    got, expected = records(quiet_dir), records(loud_dir)
    assert got["rows"] == expected["rows"]
    assert got["files"] == expected["files"]
    assert got["log"] == expected["log"]


def test_a_run_on_processes_makes_one_history_commit(fleet_lab: Lab, tmp_path: Path):
    done, workdir = run(fleet_lab, tmp_path, "history", "--processes", "3", "--history", "history")
    assert done.returncode == 3, done.stderr[-3000:]
    history = workdir / "history"

    def git(*args: str) -> str:
        return subprocess.run(
            ["git", "-C", str(history), *args], capture_output=True, text=True, check=True
        ).stdout

    assert git("rev-list", "--count", "HEAD").strip() == "1"
    (csv_file,) = workdir.glob("command_results_*.csv")
    recorded = {row[0] for row in csv_rows(csv_file)}
    kept = {
        json.loads((history / name).read_text())["hostname"]
        for name in git("ls-files").split()
        if name.endswith("/index.json")
    }
    assert kept == recorded


# What the module's console renders during a quiet run: with the panels off the console, none
# is drawn to be thrown away (rich renders whatever it is given before it looks at `quiet`).
COUNT_RENDERED = """
import sys
import rich.console
import main

rendered = []
render = rich.console.Console.render


def counted(self, *args, **kwargs):
    if self is main.console:
        rendered.append(type(args[0]).__name__)
    return render(self, *args, **kwargs)


rich.console.Console.render = counted
main.run_hosts(main.hosts_config, {"quiet": QUIET, "processes": PROCESSES})
print(len(rendered), file=sys.stderr)
"""


@pytest.mark.parametrize("processes", [None, 2], ids=["pool", "processes"])
@pytest.mark.parametrize("quiet", [False, True], ids=["panels", "quiet"])
def test_a_quiet_run_renders_nothing_on_the_console(
    fleet_lab: Lab, tmp_path: Path, scenario, processes, quiet
):
    workdir = tmp_path / "run"
    home = prepare_run(fleet_lab, workdir, tmp_path / "home")
    code = COUNT_RENDERED.replace("QUIET", str(quiet)).replace("PROCESSES", str(processes))
    done = scenario.run_in(workdir, code, env={"HOME": str(home)})
    assert done.returncode == 0, done.stderr[-3000:]
    rendered = int(done.stderr.splitlines()[-1])
    if quiet:
        # (The spinner's own console ends its line.)
        assert (rendered, done.stdout.strip()) == (0, "")
    else:
        # The table, a panel per command and per failed device, the completion panel.
        assert rendered > len(fleet_lab.devices) * len(COMMANDS)
    (csv_file,) = workdir.glob("command_results_*.csv")
    assert len(csv_rows(csv_file)) > HEALTHY * len(COMMANDS)


# --- Worker processes that die ------------------------------------------------------------------

HELD = ["show version", "show clock"]
KILL_DEVICES = 8
NOTICE = re.compile(
    r"A worker process died \(killed by SIGKILL\): its (\d+) sessions? under way runs? again "
    r"on another"
)


@pytest.fixture(scope="module")
def held_lab():
    devices = [
        Device(
            f"k{n:02d}",
            address=f"127.0.42.{n + 1}",
            password=PASSWORD,
            secret=SECRET,
            latency=0.01,
            groups=["held"],
            hold_on=["show clock"],
            config_overrides={"connection_options": {"read_timeout_override": 120}},
        )
        for n in range(1, KILL_DEVICES + 1)
    ]
    with running_lab(devices, groups={"held": HELD}, default_password=PASSWORD) as lab:
        yield lab


def workers_of(pid: int) -> list[int]:
    """The worker processes of the run `pid`: its children that serve sessions."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        if parent == pid and b"serve_sessions" in cmdline:
            found.append(int(entry.name))
    return sorted(found)


def logins(lab: Lab) -> dict[str, int]:
    return lab.counters()["logins"]


def start(lab: Lab, tmp_path: Path, *options: str, cores: set[int] | None = None):
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    out = (tmp_path / "stdout").open("wb")
    err = (tmp_path / "stderr").open("wb")
    proc = spawn(
        netsweep_argv("--all", "--json", "report.json", *options),
        cwd=workdir,
        env=child_env(HOME=str(home)),
        stdout=out,
        stderr=err,
        preexec_fn=None if cores is None else lambda: os.sched_setaffinity(0, cores),
    )
    out.close()
    err.close()
    return workdir, proc


def release_all(lab: Lab) -> None:
    for device in lab.devices:
        lab.release(device.name)


@pytest.mark.timeout(240)
def test_auto_is_one_worker_process_per_core_the_run_may_use(held_lab: Lab, tmp_path: Path):
    lab = held_lab
    cores = set(sorted(os.sched_getaffinity(0))[:2])
    # The run's directory is not where the workers find their modules.
    (tmp_path / "run").mkdir()
    (tmp_path / "run" / "main.py").write_text("raise SystemExit('not the module main')\n")
    workdir, proc = start(lab, tmp_path, "--processes", "auto", "--workers", "3", cores=cores)
    with reaped(proc):
        try:
            # Three sessions on each worker, one worker a core, the other devices queued.
            under_way = 3 * len(cores)
            wait_for(lambda: lab.counters()["open_sessions"] >= under_way, "sessions under way")
            assert len(workers_of(proc.pid)) == len(cores)
            assert lab.counters()["open_sessions"] == under_way
        finally:
            release_all(lab)
        proc.wait(120)
    assert proc.returncode == 0, (tmp_path / "stderr").read_text()[-3000:]
    assert Counter(row[0] for row in the_csv_rows_in(workdir)) == {
        d.address: len(HELD) for d in lab.devices
    }


@pytest.mark.timeout(240)
def test_the_device_time_limit_holds_in_the_workers(held_lab: Lab, tmp_path: Path):
    lab = held_lab
    limit = "exceeded the device time limit of 3 s"
    workdir, proc = start(
        lab, tmp_path, "--processes", "2", "--workers", "4", "--device-timeout", "3"
    )
    with reaped(proc):
        try:
            # Every session held: the limit ends each.
            proc.wait(120)
        finally:
            release_all(lab)
    assert lab.wait_idle()
    assert proc.returncode == 3, (tmp_path / "stderr").read_text()[-3000:]
    doc = json.loads((workdir / "report.json").read_text())
    assert [(d["status"], d["reason"]) for d in doc["devices"]] == [
        ("failed", limit)
    ] * KILL_DEVICES
    assert sorted(m for level, m in log_messages(workdir) if level == "ERROR") == sorted(
        f"Failed to connect or execute commands on {d.address}: {limit}" for d in lab.devices
    )
    # The command before the held one is recorded, once.
    assert Counter(row[:3] for row in map(tuple, the_csv_rows_in(workdir))) == {
        (d.address, "cisco_ios", "show version"): 1 for d in lab.devices
    }


@pytest.mark.timeout(240)
def test_a_killed_worker_has_its_sessions_run_again_on_another(held_lab: Lab, tmp_path: Path):
    lab = held_lab
    workdir, proc = start(lab, tmp_path, "--processes", "2", "--workers", "2")
    with reaped(proc):
        try:
            wait_for(lambda: lab.counters()["open_sessions"] >= 4, "four sessions under way")
            wait_for(lambda: len(workers_of(proc.pid)) == 2, "two workers")
            before = logins(lab)
            os.kill(workers_of(proc.pid)[0], signal.SIGKILL)
            # Its two sessions log in again, on another worker.
            wait_for(lambda: sum(logins(lab).values()) >= sum(before.values()) + 2, "the rerun")
        finally:
            release_all(lab)
        proc.wait(120)
    assert lab.wait_idle()
    stderr = (tmp_path / "stderr").read_text()
    assert proc.returncode == 0, stderr[-3000:]
    counts = logins(lab)
    assert sorted(counts.values()) == [1] * (KILL_DEVICES - 2) + [2, 2]
    # Each device recorded once, whole.
    rows = the_csv_rows_in(workdir)
    assert Counter(row[0] for row in rows) == {d.address: len(HELD) for d in lab.devices}
    assert len(list((workdir / "results").iterdir())) == KILL_DEVICES
    messages = log_messages(workdir)
    notices = [m for level, m in messages if level == "WARNING" and NOTICE.fullmatch(m)]
    assert len(notices) == 1 and NOTICE.fullmatch(notices[0]).group(1) == "2"
    assert [m for level, m in messages if level == "ERROR"] == []
    for device in lab.devices:
        assert messages.count(("INFO", f"Disconnected from {device.address}")) == 1
    doc = json.loads((workdir / "report.json").read_text())
    assert [d["status"] for d in doc["devices"]] == ["ok"] * KILL_DEVICES


@pytest.mark.timeout(240)
def test_a_device_whose_second_worker_dies_too_fails_for_it(held_lab: Lab, tmp_path: Path):
    lab = held_lab
    workdir, proc = start(lab, tmp_path, "--processes", "1", "--workers", "2")
    with reaped(proc):
        try:
            wait_for(lambda: sum(logins(lab).values()) >= 2, "two sessions under way")
            wait_for(lambda: lab.counters()["open_sessions"] >= 2, "two sessions open")
            (first,) = workers_of(proc.pid)
            os.kill(first, signal.SIGKILL)
            wait_for(lambda: sorted(logins(lab).values())[-2:] == [2, 2], "the rerun")
            wait_for(lambda: workers_of(proc.pid) not in ([], [first]), "the second worker")
            (second,) = workers_of(proc.pid)
            os.kill(second, signal.SIGKILL)
        finally:
            release_all(lab)
        proc.wait(120)
    assert lab.wait_idle()
    stderr = (tmp_path / "stderr").read_text()
    assert proc.returncode == 3, stderr[-3000:]
    twice = [name for name, count in logins(lab).items() if count == 2]
    assert len(twice) == 2 and sum(logins(lab).values()) == 4
    by_address = {d.address: d.name for d in lab.devices}
    doc = json.loads((workdir / "report.json").read_text())
    reasons = {by_address[d["hostname"]]: (d["status"], d["reason"]) for d in doc["devices"]}
    died_twice = (
        "the worker process running it died (killed by SIGKILL), as had the one it ran on before"
    )
    left = "no worker process is left to run it: the last one died (killed by SIGKILL)"
    assert reasons == {
        name: ("failed", died_twice if name in twice else left) for name in by_address.values()
    }
    messages = log_messages(workdir)
    assert sorted(m for level, m in messages if level == "ERROR") == sorted(
        f"Task for {address} failed: {died_twice if name in twice else left}"
        for address, name in by_address.items()
    )
    assert the_csv_rows_in(workdir) == []


def test_processes_is_not_for_a_run_on_a_broker(tmp_path: Path):
    done = run_to_end(
        netsweep_argv("--all", "--broker", "redis://127.0.0.1:1/0", "--processes", "2"), tmp_path
    )
    assert done.returncode == 2
    assert done.stderr.endswith("error: argument --processes: not allowed with argument --broker\n")
    assert not list(tmp_path.iterdir())


@pytest.mark.parametrize("given", ["0", "many", "1025", "-1", "2.5"])
def test_processes_takes_a_count_or_auto(tmp_path: Path, given: str):
    done = run_to_end(netsweep_argv("--all", "--processes", given), tmp_path)
    assert done.returncode == 2
    assert done.stderr.endswith(
        "error: argument --processes: expected a whole number from 1 to 1024, or auto, "
        f"not {given!r}\n"
    )
    assert not list(tmp_path.iterdir())


# A stand-in for the worker process that answers each session with frames it should not send:
# ones that name no session of its own (a message that is no list, an index beyond any run),
# and then, by the device's name, one frame of its session that brings no usable record.
BROKEN_WORKER = """\
import marshal, sys

requests, replies = sys.stdin.buffer, sys.stdout.buffer

def read():
    head = requests.read(8)
    if len(head) < 8:
        return None
    return marshal.loads(requests.read(int.from_bytes(head, "little")))

def write(message):
    payload = marshal.dumps(message)
    replies.write(len(payload).to_bytes(8, "little") + payload)
    replies.flush()

read()  # the run's options
while (message := read()) is not None:
    if message[0] != "session":
        continue
    _, index, position, named = message
    name = named if position is not None else named["hostname"]
    write("not a message")
    write([2**70, None, "no place in any run"])
    write({"short": [index], "no-reason": [index, None, 7],
           "said": [index, None, "its record cannot go to the driver: TypeError: x"],
           "bad-outcome": [index, {"outcome": 5, "events": []}],
           "no-events": [index, {"outcome": {}}]}[name])
"""

BROKEN_FRAMES_RUN = """
import json, sys, main
sys.executable = {worker!r}
outcomes = main.run_hosts(main.hosts_config, {{"processes": 1, "quiet": True}})
print(json.dumps({{o["hostname"]: [o["status"], o["reason"]] for o in outcomes}}))
"""


def test_frames_that_bring_no_record_fail_their_device_and_nothing_else(scenario, tmp_path: Path):
    names = ["short", "no-reason", "said", "bad-outcome", "no-events"]
    hosts = "".join(
        f"  - {{hostname: {name}, device_type: cisco_ios, username: u, groups: [g]}}\n"
        for name in names
    )
    config = "credentials: {default_password: pw}\ngroups:\n  g: {commands: [show a]}\nhosts:\n"
    worker = tmp_path / "broken-worker"
    worker.write_text(f"#!{sys.executable}\n{BROKEN_WORKER}")
    worker.chmod(0o755)
    done = scenario(config + hosts, BROKEN_FRAMES_RUN.format(worker=str(worker)))
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Traceback" not in done.stderr
    unreadable = "a record that cannot be read: "
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "short": ["failed", unreadable + "it has no record"],
        "no-reason": ["failed", unreadable + "it has no record"],
        "said": ["failed", "its record cannot go to the driver: TypeError: x"],
        "bad-outcome": ["failed", unreadable + "ValueError: a record's outcome is not a mapping"],
        "no-events": ["failed", unreadable + "KeyError: 'events'"],
    }
