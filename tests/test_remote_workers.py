"""Runs whose sessions go to `netsweep worker`s at the sites, through a real Redis broker.

    broker (redis-server)  --veth--  site A (lab A, worker A)
                           --veth--  site B (lab B, worker B)
                           --veth--  operator (the driving run)

Each namespace reaches only its own devices and the broker, so a device is recorded only if the
worker of its site ran it. The driving run writes every record: the CSV file, the per-device
files and the log, from the records the tasks return; the workers write none.
"""

from __future__ import annotations

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
from collections import Counter
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from subprocess import Popen

import pytest
import yaml
from brokerkit import RedisServer, Worker
from labfixtures import enter_private_netns, run_readme_in_lab
from netsweep_lab import Device, Lab
from runkit import (
    COMPLETION_LINE,
    FinishedRun,
    child_env,
    command_on_terminal,
    errors,
    executed,
    netsweep_argv,
    panels,
    reaped,
    result_files,
    run_to_end,
    signal_delivered,
    spawn,
    wait_for,
)
from sshkit import Namespace, join, real_root

pytestmark = pytest.mark.lab

BROKER_PASSWORD = "broker-pw-Hq72"
DEFAULT_PASSWORD = "lab-default-Zr40"
# Outputs that the lab makes the same on every run (the console of two runs is compared).
COMMANDS = ["show version", "show privilege"]
GROUPS = {"g": COMMANDS}
SITE_A = [Device(f"a{n}", address=f"127.0.0.{n + 1}") for n in range(1, 5)]
SITE_B = [Device(f"b{n}", address=f"127.0.1.{n + 1}") for n in range(1, 4)]
# A device of site A whose first command never ends.
HANGING = Device("a9", address="127.0.0.20", hang_on=["show version"])
# A device of site A whose first command waits until the test releases it.
HOLDER = Device("a8", address="127.0.0.19", hold_on=["show version"])
for _device in SITE_A + SITE_B + [HANGING, HOLDER]:
    _device.password = f"pw-{_device.name}-Xq31"
    _device.secret = f"en-{_device.name}-Wk88"
    _device.groups = ["g"]
SECRETS = [DEFAULT_PASSWORD] + [
    text for d in SITE_A + SITE_B + [HANGING, HOLDER] for text in (d.password, d.secret)
]
QUEUES = {"a": "site-a", "b": "site-b"}


def host_of(device: Device, **keys) -> dict:
    record = {
        "hostname": device.address,
        "device_type": "cisco_ios",
        "username": device.username,
        "password": device.password,
        "secret": device.secret,
        "groups": ["g"],
        "queue": QUEUES[device.name[0]],
    }
    record.update(keys)
    return {k: v for k, v in record.items() if v is not None}


def inventory(hosts: list[dict]) -> dict:
    return {
        "credentials": {"default_password": DEFAULT_PASSWORD},
        "groups": {name: {"commands": list(cmds)} for name, cmds in GROUPS.items()},
        "hosts": hosts,
    }


def write_inventory(directory: Path, hosts: list[dict]) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "config.yaml").write_text(yaml.safe_dump(inventory(hosts), sort_keys=False))
    return directory


@dataclass
class Site:
    namespace: Namespace
    lab: Lab
    broker_url: str
    home: Path


@dataclass
class Sites:
    broker: Namespace
    redis: RedisServer
    operator: Namespace
    operator_url: str
    a: Site
    b: Site
    directory: Path


@pytest.fixture(scope="module")
def sites(tmp_path_factory):
    if not real_root():
        pytest.skip("network namespaces joined by veth pairs need root of the machine")
    enter_private_netns()
    directory = tmp_path_factory.mktemp("sites")
    made: list[Namespace] = []
    labs: list[Lab] = []
    try:
        broker, site_a, site_b, operator = (Namespace() for _ in range(4))
        made += [broker, site_a, site_b, operator]
        addresses = []
        for pair, ns in enumerate((site_a, site_b, operator), start=1):
            near, _ = join(broker, ns, f"10.77.{20 + pair}", pair=pair)
            addresses.append(near)
        for ns, devices in ((site_a, SITE_A + [HANGING, HOLDER]), (site_b, SITE_B)):
            with ns.entered():
                lab = Lab(devices, groups=GROUPS, default_password=DEFAULT_PASSWORD)
                lab.start()
            labs.append(lab)
        redis = RedisServer(directory / "redis", broker, addresses, password=BROKER_PASSWORD)
        try:
            site = []
            for n, (ns, lab) in enumerate(zip((site_a, site_b), labs, strict=True)):
                home = lab.write_home(directory / f"home-{n}")
                site.append(Site(ns, lab, redis.url(addresses[n]), home))
            yield Sites(broker, redis, operator, redis.url(addresses[2]), *site, directory)
        finally:
            redis.stop()
    finally:
        for lab in labs:
            lab.stop()
        for ns in made:
            ns.close()


def netsweep(namespace: Namespace, workdir: Path, home: Path, *args: str) -> FinishedRun:
    return FinishedRun.of(
        run_to_end(namespace.argv(*netsweep_argv(*args)), workdir, home=home), workdir
    )


@contextlib.contextmanager
def driving(namespace: Namespace, workdir: Path, home: Path, *args: str) -> Iterator[Popen]:
    """A driving run while the block runs, its output read at the end (communicate); killed if
    the block leaves it running."""
    driver = spawn(
        namespace.argv(*netsweep_argv(*args)),
        cwd=workdir,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=child_env(HOME=str(home)),
    )
    with reaped(driver):
        yield driver


def wait_recorded(workdir: Path, device: Device) -> None:
    """Until the driving run in `workdir` has logged the end of `device`'s session."""
    wait_for(
        lambda: any(f"Disconnected from {device.address}" in line for line in read_log(workdir)),
        f"the record of {device.name}",
    )


def worker_dir(sites: Sites, name: str, hosts: list[dict]) -> Path:
    return write_inventory(sites.directory / name, hosts)


def start_worker(site: Site, workdir: Path, queue: str, *extra: str) -> Worker:
    worker = Worker(site.namespace, workdir, site.home, site.broker_url, (queue,), extra=extra)
    try:
        worker.wait_ready()
    except BaseException:
        worker.stop()
        raise
    return worker


def settle(*labs: Lab) -> None:
    for lab in labs:
        assert lab.wait_idle()
        lab.reset_counters()


def assert_recorded_once(run: FinishedRun, devices: list[Device]) -> None:
    """Every device's commands once in the CSV file, its file and the log, and nothing else."""
    rows = run.rows()
    assert Counter((r[0], r[2]) for r in rows) == Counter(
        (d.address, cmd) for d in devices for cmd in COMMANDS
    )
    files = result_files(run.workdir)
    assert sorted(files) == sorted(f"{d.address}_{name_part(run)}.txt" for d in devices)
    messages = run.messages()
    for device in devices:
        assert sorted(executed(messages, device.address)) == sorted(COMMANDS)
        connecting = [m for _, m in messages if m.startswith(f"Connecting to {device.address} (")]
        assert len(connecting) == 1, connecting
        text = files[f"{device.address}_{name_part(run)}.txt"]
        for cmd in COMMANDS:
            assert text.count(f"Command: {cmd}\n") == 1


def name_part(run: FinishedRun) -> str:
    (path,) = run.workdir.glob("command_results_*.csv")
    return path.stem.removeprefix("command_results_")


def assert_no_secrets(*texts: str) -> None:
    for text in texts:
        for secret in SECRETS:
            assert secret not in text, secret


def run_files_text(workdir: Path) -> list[str]:
    return [
        p.read_text(errors="replace")
        for p in workdir.rglob("*")
        if p.is_file() and p.name != "config.yaml"
    ]


# --- a run over two sites ---------------------------------------------------------------------


def test_a_run_over_two_sites_records_every_device_once(sites, tmp_path):
    """Two workers, each at its site; one driving run elsewhere. The broker never sees a secret
    (every command that reaches it is watched, and every key it holds afterwards is read); the
    workers' directories hold nothing but their inventories."""
    hosts = [host_of(d) for d in SITE_A + SITE_B]
    dirs = {name: worker_dir(sites, f"two-{name}", hosts) for name in "ab"}
    settle(sites.a.lab, sites.b.lab)
    workers = [
        start_worker(sites.a, dirs["a"], "site-a"),
        start_worker(sites.b, dirs["b"], "site-b"),
    ]
    commands: list[bytes] = []
    try:
        with sites.redis.watching(commands):
            run = netsweep(
                sites.operator,
                write_inventory(tmp_path / "driver", hosts),
                tmp_path / "home",
                "--broker",
                sites.operator_url,
                "--all",
                "--task-size",
                "2",
            )
    finally:
        for worker in workers:
            worker.stop()
    assert run.returncode == 0, run.stderr[-3000:] + workers[0].output()[-3000:]
    assert_recorded_once(run, SITE_A + SITE_B)
    # Both queues have their worker: the inspection at the start names none.
    assert "no worker serves" not in run.stderr
    assert errors(run.messages()) == []
    assert run.messages()[-1] == ("INFO", COMPLETION_LINE)
    # Each device's session ran once, at its site.
    for site, devices in ((sites.a, SITE_A), (sites.b, SITE_B)):
        logins = site.lab.counters()["logins"]
        assert {d.name: logins[d.name] for d in devices} == {d.name: 1 for d in devices}
    for directory in dirs.values():
        assert sorted(p.name for p in directory.iterdir()) == ["config.yaml"]
    # The broker: the tasks and the records went through it, the secrets did not.
    assert any(b"netsweep.sessions" in c for c in commands)
    assert_no_secrets(*(c.decode("utf-8", "replace") for c in commands))
    assert_no_secrets(
        *(k.decode("utf-8", "replace") + v.decode("utf-8", "replace")
          for k, v in sites.redis.dump().items())
    )  # fmt: skip
    assert_no_secrets(run.stdout, run.stderr, *run_files_text(run.workdir))
    assert BROKER_PASSWORD not in run.stdout + run.stderr
    for worker in workers:
        assert BROKER_PASSWORD not in worker.output()


def test_the_console_is_a_local_runs_apart_from_order(sites, tmp_path):
    """The same devices, once on the local pool at the site and once through its worker: the
    same tables, the same panels (in another order) and the same completion panel."""
    hosts = [host_of(d) for d in SITE_A]
    worker = start_worker(sites.a, worker_dir(sites, "console-a", hosts), "site-a")
    try:
        settle(sites.a.lab)
        remote = netsweep(
            sites.operator,
            write_inventory(tmp_path / "remote", hosts),
            tmp_path / "home",
            "--broker",
            sites.operator_url,
            "--all",
        )
    finally:
        worker.stop()
    settle(sites.a.lab)
    local = netsweep(
        sites.a.namespace, write_inventory(tmp_path / "local", hosts), sites.a.home, "--all"
    )
    assert remote.returncode == local.returncode == 0, remote.stderr[-3000:]

    def shown(run: FinishedRun):
        return Counter((p.title, tuple(p.body)) for p in panels(run.stdout))

    assert shown(remote) == shown(local)
    assert len(panels(local.stdout)) == len(SITE_A) * len(COMMANDS) + 1

    def table(run: FinishedRun) -> list[str]:
        lines = run.stdout.splitlines()
        start = next(i for i, line in enumerate(lines) if "Selected Devices" in line)
        end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("└"))
        return lines[start : end + 1]

    assert table(remote) == table(local)


def test_a_run_on_workers_on_a_terminal(sites, tmp_path):
    """On the operator's terminal the records' panels come up above the spinner, which is gone
    at the end, as in a local run."""
    hosts = [host_of(d) for d in SITE_A]
    worker = start_worker(sites.a, worker_dir(sites, "terminal-a", hosts), "site-a")
    workdir = write_inventory(tmp_path / "driver", hosts)
    try:
        settle(sites.a.lab)
        terminal, proc = command_on_terminal(
            workdir,
            tmp_path / "home",
            ["--broker", sites.operator_url, "--all"],
            100,
            40,
            prefix=sites.operator.argv(),
        )
        with reaped(proc, terminal):
            assert proc.wait(120) == 0
    finally:
        worker.stop()
    view = terminal.view()
    every_line, text = view.lines, view.text()
    assert "Executing Commands..." not in text
    for device in SITE_A:
        titles = [line for line in every_line if f" {device.address} " in line and "╭" in line]
        assert len(titles) == len(COMMANDS), titles
    assert "All tasks completed!" in text
    assert_recorded_once(FinishedRun(0, "", "", workdir), SITE_A)


# --- delivery: at least once, recorded once --------------------------------------------------


# The workers' visibility timeout in the kill tests: a whole worker's task is delivered again
# after this many seconds.
VISIBILITY = "15"


def pool_processes(worker: Worker) -> list[int]:
    """The pids of the worker's pool processes (its children)."""
    children = Path(f"/proc/{worker.process.pid}/task/{worker.process.pid}/children")
    return [int(pid) for pid in children.read_text().split()]


@pytest.mark.parametrize("killed", ["pool process", "whole worker"])
def test_a_worker_killed_mid_task_leaves_every_device_recorded_once(sites, tmp_path, killed):
    """A task of two devices, one quick and one slow: once the quick one is recorded, the
    worker dies (SIGKILL). A pool process's task goes back on the queue at once and runs again
    whole: the driver keeps the first record of the quick device and drops the second. The
    whole worker's lease on its task lapses: the driver sends the slow device again, alone, to
    a worker started afterwards (whose visibility timeout, an hour, is not what takes over)."""
    quick, slow = SITE_A[0], SITE_A[1]
    # Each line the session sends takes this long: the slow session lasts seconds, well within
    # the visibility timeout (a task that outlasts it would be delivered again meanwhile).
    sites.a.lab.device(slow.name).latency = 0.5
    hosts = [host_of(quick), host_of(slow)]
    directory = worker_dir(sites, f"kill-{killed.replace(' ', '-')}", hosts)
    settle(sites.a.lab)
    workers = [start_worker(sites.a, directory, "site-a", "--visibility-timeout", VISIBILITY)]
    driver_dir = write_inventory(tmp_path / "driver", hosts)
    try:
        with driving(
            sites.operator, driver_dir, tmp_path / "home", "--broker", sites.operator_url, "--all"
        ) as driver:
            wait_recorded(driver_dir, quick)
            if killed == "pool process":
                (child,) = pool_processes(workers[0])
                os.kill(child, 9)
            else:
                workers[0].kill()
                workers.append(start_worker(sites.a, directory, "site-a"))
            stdout, stderr = driver.communicate(timeout=120)
    finally:
        sites.a.lab.device(slow.name).latency = 0.05
        for worker in workers:
            worker.stop()
    run = FinishedRun(driver.returncode, stdout, stderr, driver_dir)
    assert run.returncode == 0, stderr[-3000:]
    assert_recorded_once(run, [quick, slow])
    assert errors(run.messages()) == []
    logins = sites.a.lab.counters()["logins"]
    if killed == "pool process":
        # The quick device really ran twice: the second record was dropped.
        assert (logins[quick.name], logins[slow.name]) == (2, 2)
    else:
        # Only the unfinished device was sent again.
        assert (logins[quick.name], logins[slow.name]) == (1, 2)
        assert "The worker running a task was lost (its lease on the broker lapsed): its 1 " \
            "unfinished devices are sent again to the queue site-a" in stderr  # fmt: skip


# What a worker logs for a withdrawn task: begun and found withdrawn, or dropped unbegun.
SKIPPED = "skipped a task of a run that its driver stopped: "
REVOKED = "Discarding revoked task: netsweep.sessions["


@pytest.mark.parametrize(
    ("stop", "status", "next_worker"),
    [
        pytest.param(signal.SIGINT, 130, "started afterwards", id="ctrl-c"),
        pytest.param(signal.SIGTERM, 143, "alive then", id="sigterm"),
        pytest.param(signal.SIGINT, 130, "none: a second ctrl-c", id="ctrl-c-twice"),
    ],
)
def test_a_driver_cut_short_withdraws_the_tasks_no_worker_has_begun(
    sites, tmp_path, stop, status, next_worker
):
    """Tasks of one device each, on a worker that runs one at a time: the first one holds on its
    device when the driver is stopped. The tasks no worker has begun are withdrawn, and no
    worker runs them: neither one started afterwards (it finds them withdrawn on the broker) nor
    the one alive then (Celery's revoke told it). The begun one ends and is recorded (unless a
    second Ctrl-C ends the wait for it: it fails), and the JSON document says the others were not
    started."""
    waiting = SITE_A[:3]
    hosts = [host_of(HOLDER)] + [host_of(d) for d in waiting]
    directory = worker_dir(sites, f"cut-{stop.name}", hosts)
    settle(sites.a.lab)
    with sites.redis.client() as client:
        for key in client.scan_iter("netsweep.claim.*"):
            client.delete(key)  # earlier runs' claims
    workers = [start_worker(sites.a, directory, "site-a")]
    driver_dir = write_inventory(tmp_path / "driver", hosts)
    args = ["--broker", sites.operator_url, "--all", "--task-size", "1", "--json", "report.json"]
    try:
        with driving(sites.operator, driver_dir, tmp_path / "home", *args) as driver:
            try:
                assert sites.a.lab.wait_held(HOLDER.name)
                driver.send_signal(stop)
                wait_for(lambda: signal_delivered(driver.pid, stop), "the signal delivered")
                # The driver has withdrawn the tasks not begun: only then does the next worker come.
                withdrawn = [b"begun"] + [b"stopped"] * len(waiting)
                wait_for(lambda: sorted(claims(sites.redis).values()) == withdrawn,
                         "the driver to withdraw the tasks not begun")  # fmt: skip
                # ... and has revoked them (the worker alive hears it).
                wait_for(lambda: "Tasks flagged as revoked: " in workers[0].output(),
                         "the revoke to reach the worker")  # fmt: skip
                if next_worker == "started afterwards":
                    workers.append(start_worker(sites.a, directory, "site-a"))
                    wait_for(lambda: workers[1].output().count(SKIPPED) == len(waiting),
                             "the new worker to take the withdrawn tasks")  # fmt: skip
                if next_worker == "none: a second ctrl-c":
                    driver.send_signal(stop)
                    stdout, stderr = driver.communicate(timeout=120)
                sites.a.lab.release(HOLDER.name)
                if next_worker != "none: a second ctrl-c":
                    stdout, stderr = driver.communicate(timeout=120)
                if next_worker != "started afterwards":
                    # Done with the begun task, the worker takes the others and drops each unrun.
                    wait_for(lambda: workers[0].output().count(REVOKED) == len(waiting),
                             "the worker to drop the withdrawn tasks")  # fmt: skip
                    assert SKIPPED not in workers[0].output()
                    # Without a result backend, by design, Celery's warning that it cannot mark
                    # them revoked there says nothing wrong: the worker leaves it out.
                    assert "as revoked in backend" not in workers[0].output()
                with sites.redis.client() as client:
                    assert client.llen("site-a") == 0
            finally:
                sites.a.lab.release(HOLDER.name)
    finally:
        for worker in workers:
            worker.stop()
    assert driver.returncode == status, stderr[-3000:]
    document = json.loads((driver_dir / "report.json").read_text())
    held = "failed" if next_worker == "none: a second ctrl-c" else "ok"
    assert [(d["hostname"], d["status"]) for d in document["devices"]] == [
        (HOLDER.address, held)
    ] + [(d.address, "not_started") for d in waiting]
    assert document["summary"] == {
        "chosen": 4,
        "ok": int(held == "ok"),
        "failed": int(held == "failed"),
        "not_started": 3,
    }
    assert document["exit_status"] == status
    run = FinishedRun(driver.returncode, stdout, stderr, driver_dir)
    if held == "ok":
        # The begun session was recorded whole.
        assert_recorded_once(run, [HOLDER])
        assert errors(run.messages()) == []
    else:
        reason = "the run was stopped before the worker's record came"
        assert document["devices"][0]["reason"] == reason
        assert errors(run.messages()) == [f"Task for {HOLDER.address} failed: {reason}"]
        assert run.rows() == []
    # The withdrawn devices were never contacted.
    connections = sites.a.lab.counters()["connections"]
    assert {d.name: connections[d.name] for d in waiting} == {d.name: 0 for d in waiting}


def claims(redis: RedisServer) -> dict[bytes, bytes]:
    """The tasks' claims on the broker: key -> b"begun" or b"stopped"."""
    with redis.client() as client:
        return {key: client.get(key) for key in client.scan_iter("netsweep.claim.*")}


def read_log(workdir: Path) -> list[str]:
    log = workdir / "network_automation.log"
    return log.read_text().splitlines() if log.exists() else []


# --- failures that say what is wrong ------------------------------------------------------------


def test_a_host_goes_to_its_sites_queue_and_fails_where_the_worker_lacks_it(sites, tmp_path):
    """A site-b host on the site-a queue is run by worker A, which cannot reach it; a host that
    worker A's inventory lacks fails with that reason; a queue no worker serves times out; the
    run's device time limit holds on the worker's sessions too."""
    moved, unknown, nowhere = SITE_B[0], SITE_A[2], SITE_A[3]
    driver_hosts = [
        host_of(SITE_A[0]),
        host_of(moved, queue="site-a"),
        host_of(unknown),
        host_of(nowhere, queue="nowhere"),
        host_of(HANGING, queue="site-a"),
    ]
    worker_hosts = [h for h in driver_hosts if h["hostname"] != unknown.address]
    worker = start_worker(sites.a, worker_dir(sites, "queues-a", worker_hosts), "site-a")
    try:
        settle(sites.a.lab, sites.b.lab)
        run = netsweep(
            sites.operator,
            write_inventory(tmp_path / "driver", driver_hosts),
            tmp_path / "home",
            "--broker",
            sites.operator_url,
            "--all",
            "--task-timeout",
            "8",
            "--device-timeout",
            "3",
        )
    finally:
        worker.stop()
    assert run.returncode == 3, run.stderr[-3000:]
    # The one device that worked; the hanging one has its (empty) file and no row.
    assert Counter((r[0], r[2]) for r in run.rows()) == Counter(
        (SITE_A[0].address, cmd) for cmd in COMMANDS
    )
    files = result_files(run.workdir)
    assert sorted(files) == sorted(
        f"{d.address}_{name_part(run)}.txt" for d in (SITE_A[0], HANGING)
    )
    assert files[f"{HANGING.address}_{name_part(run)}.txt"] == ""
    failures = errors(run.messages())
    assert sum(f.startswith(f"Failed to connect or execute commands on {moved.address}: ")
               for f in failures) == 1  # fmt: skip
    assert f"Failed to connect or execute commands on {unknown.address}: not in the inventory" \
        " of the worker on " in "\n".join(failures)  # fmt: skip
    assert f"Task for {nowhere.address} failed: no worker finished the task within 8 s" in failures
    # The run said so at its start: no worker serves that queue; the others' are served.
    assert re.findall(r"^netsweep: no worker serves .*$", run.stderr, re.M) == [
        "netsweep: no worker serves the queue nowhere now: its devices wait for one until the "
        "task timeout (8 s)"
    ]
    assert (
        f"Failed to connect or execute commands on {HANGING.address}: exceeded the device time "
        "limit of 3 s" in failures
    )
    assert sites.b.lab.counters()["connections"][moved.name] == 0
    assert run.messages()[-1] == ("INFO", COMPLETION_LINE)


def test_the_verdicts_of_a_run_on_workers_are_a_local_runs(sites, tmp_path):
    """A command the device rejects and a command that times out, judged in the worker's session
    and replayed by the driver: the same statuses and reasons as a local run, and nothing sent
    after the timeout."""
    rejecting = SITE_A[1]
    hosts = [host_of(rejecting, groups=["bad"]), host_of(HANGING)]
    groups = {"bad": {"commands": ["show version", "show ip bogus-table"]},
              "g": {"commands": COMMANDS}}  # fmt: skip

    def written(directory: Path) -> Path:
        directory.mkdir(parents=True, exist_ok=True)
        config = inventory(hosts) | {"groups": groups}
        (directory / "config.yaml").write_text(yaml.safe_dump(config, sort_keys=False))
        return directory

    worker = start_worker(sites.a, written(sites.directory / "verdicts-a"), "site-a")
    try:
        settle(sites.a.lab)
        run = netsweep(
            sites.operator,
            written(tmp_path / "driver"),
            tmp_path / "home",
            "--broker",
            sites.operator_url,
            "--all",
            "--command-timeout",
            "2",
            "--json",
            "report.json",
        )
    finally:
        worker.stop()
    assert run.returncode == 3, run.stderr[-3000:]
    document = json.loads((run.workdir / "report.json").read_text())
    found = {d["hostname"]: d for d in document["devices"]}
    assert [(c["command"], c["status"]) for c in found[rejecting.address]["commands"]] == [
        ("show version", "ok"),
        ("show ip bogus-table", "rejected"),
    ]
    assert found[rejecting.address]["reason"] == (
        "Command 'show ip bogus-table' rejected: % Invalid input detected at '^' marker."
    )
    assert [(c["command"], c["status"]) for c in found[HANGING.address]["commands"]] == [
        ("show version", "failed"),
        ("show privilege", "not_sent"),
    ]
    assert found[HANGING.address]["reason"] == (
        "Command 'show version' failed: timed out after 2 s; 1 command not sent"
    )
    assert sites.a.lab.counters()["commands"][HANGING.name] == ["show version"]
    assert "Commands: 1 succeeded, 2 failed, 1 not sent" in run.stdout.splitlines()
    # The rejected command's text is the device's, in the driver's records.
    rejected_rows = [r for r in run.rows() if r[2] == "show ip bogus-table"]
    assert [r[3].strip().splitlines()[-1] for r in rejected_rows] == [
        "% Invalid input detected at '^' marker."
    ]


def test_an_unreachable_broker_ends_the_run_before_any_device(sites, tmp_path):
    """Nothing listens on the port: exit status 1, the reason on standard error with the URL's
    password masked, no device contacted and no run file made."""
    settle(sites.a.lab)
    url = sites.operator_url.replace(":6379/", ":6390/")
    workdir = write_inventory(tmp_path / "driver", [host_of(d) for d in SITE_A])
    run = netsweep(sites.operator, workdir, tmp_path / "home", "--broker", url, "--all")
    assert run.returncode == 1
    shown = url.replace(BROKER_PASSWORD, "**")
    assert re.fullmatch(
        rf"netsweep: cannot reach the broker {re.escape(shown)}: Error 111 connecting to "
        r"\S+\. Connection refused\.\n",
        run.stderr,
    ), run.stderr
    assert BROKER_PASSWORD not in run.stdout + run.stderr
    assert sorted(p.name for p in workdir.iterdir()) == ["config.yaml"]
    assert sum(sites.a.lab.counters()["connections"].values()) == 0


@pytest.mark.parametrize("broker", ["closed port", "stopped redis"])
def test_an_unreachable_broker_still_gives_the_json_document(sites, tmp_path, broker):
    """--json: a script gets a document that says the run did not start and why, whether
    nothing ever listened on the port or a Redis did and has stopped. With "-" the document is
    standard output's alone and the reason is on standard error as well."""
    if broker == "closed port":
        url, destination = sites.operator_url.replace(":6379/", ":6390/"), "report.json"
    else:
        gone = RedisServer(tmp_path / "gone", sites.operator, ["127.0.0.1"], password="gone-pw-7")
        url, destination = gone.url(), "-"
        # A run against it while it lives reaches it; then it stops.
        with gone.client() as client:
            assert client.ping()
        gone.stop()
    settle(sites.a.lab)
    workdir = write_inventory(tmp_path / "driver", [host_of(d) for d in SITE_A])
    run = netsweep(
        sites.operator, workdir, tmp_path / "home", "--broker", url, "--all", "--json", destination
    )
    assert run.returncode == 1
    shown = re.sub(r":[^:@/]+@", ":**@", url)
    (said,) = run.stderr.splitlines()
    assert re.fullmatch(
        rf"netsweep: cannot reach the broker {re.escape(shown)}: Error 111 connecting to "
        r"\S+\. Connection refused\.",
        said,
    ), run.stderr
    text = run.stdout if destination == "-" else (workdir / destination).read_text()
    document = json.loads(text)
    assert document["exit_status"] == 1
    assert document["error"] == said.removeprefix("netsweep: ")
    assert document["summary"] == {"chosen": 0, "ok": 0, "failed": 0, "not_started": 0}
    assert document["devices"] == []
    assert document["timestamp"] is document["csv_file"] is document["failures_file"] is None
    assert document["choosing_options"] == ["--all"]
    assert "gone-pw-7" not in run.stdout + run.stderr and BROKER_PASSWORD not in text
    made = ["config.yaml"] if destination == "-" else ["config.yaml", destination]
    assert sorted(p.name for p in workdir.iterdir()) == made
    assert sum(sites.a.lab.counters()["connections"].values()) == 0


def test_a_broker_lost_during_the_run_fails_the_devices_still_awaited(sites, tmp_path):
    """A Redis of its own, which stops while the second of two tasks holds on its device: the
    first device stays recorded, the one whose record can no longer come fails with the reason,
    and the run ends as usual, its JSON document written."""
    quick = SITE_A[0]
    hosts = [host_of(quick), host_of(HOLDER)]
    settle(sites.a.lab)
    lost = RedisServer(tmp_path / "lost", sites.broker, sites.redis.addresses, port=6380)
    addresses = sites.redis.addresses
    try:
        worker = Worker(
            sites.a.namespace,
            worker_dir(sites, "lost-a", hosts),
            sites.a.home,
            lost.url(addresses[0]),
            ("site-a",),
        )
        try:
            worker.wait_ready()
            driver_dir = write_inventory(tmp_path / "driver", hosts)
            args = ["--broker", lost.url(addresses[2]), "--all", "--task-size", "1"]
            with driving(
                sites.operator, driver_dir, tmp_path / "home", *args, "--json", "report.json"
            ) as driver:
                assert sites.a.lab.wait_held(HOLDER.name)
                wait_recorded(driver_dir, quick)
                lost.stop()
                stdout, stderr = driver.communicate(timeout=120)
        finally:
            sites.a.lab.release(HOLDER.name)
            worker.stop()
    finally:
        lost.stop()
    assert driver.returncode == 3, stderr[-3000:]
    run = FinishedRun(driver.returncode, stdout, stderr, driver_dir)
    document = json.loads((driver_dir / "report.json").read_text())
    (first, second) = document["devices"]
    assert (first["hostname"], first["status"]) == (quick.address, "ok")
    assert (second["hostname"], second["status"]) == (HOLDER.address, "failed")
    assert second["reason"].startswith("the broker was lost: "), second["reason"]
    assert errors(run.messages()) == [f"Task for {HOLDER.address} failed: {second['reason']}"]
    assert Counter(r[0] for r in run.rows()) == {quick.address: len(COMMANDS)}
    assert run.messages()[-1] == ("INFO", COMPLETION_LINE)


def test_a_worker_refuses_the_task_of_another_version(sites, tmp_path):
    """A driver of another netsweep version sends a task: the worker runs none of its sessions
    and answers why."""
    from celery import Celery

    worker = start_worker(sites.a, worker_dir(sites, "version-a", [host_of(SITE_A[0])]), "site-a")
    try:
        settle(sites.a.lab)
        with sites.operator.entered():
            app = Celery("other", broker=sites.operator_url, set_as_current=False)
            with app.connection_for_write() as connection:
                records = connection.SimpleQueue("netsweep.records.r-old", no_ack=True)
                app.send_task(
                    "netsweep.sessions",
                    kwargs={"run": "r-old", "version": "0.0.1", "hosts": [[0, SITE_A[0].address]]},
                    queue="site-a",
                    connection=connection,
                )
                record = records.get(timeout=60).payload
                records.close()
    finally:
        worker.stop()
    assert record["run"] == "r-old" and record["indices"] == [0]
    assert re.fullmatch(
        r"the worker netsweep-\d+@\S+ runs netsweep \S+, this run netsweep 0\.0\.1",
        record["refused"],
    ), record
    assert "refused a task: " + record["refused"] in worker.output()
    assert sites.a.lab.counters()["connections"][SITE_A[0].name] == 0


# --- the worker's own failures -----------------------------------------------------------------


@pytest.mark.parametrize(
    ("case", "config", "broker", "expected"),
    [
        ("no inventory", None, "ok",
         r".* - ERROR - Configuration file config\.yaml not found\.\n"),
        ("bad queue key", {"queue": 7}, "ok",
         r".* - ERROR - Error in config\.yaml: host 1 \(127\.0\.0\.2\): key queue must be a "
         r"text, not int\n"),
        ("broker down", {}, "down",
         r"netsweep worker: cannot reach the broker redis://:\*\*@10\.77\.21\.1:6390/0: "
         r"Error 111 connecting to 10\.77\.21\.1:6390\. Connection refused\.\n"),
    ],
)  # fmt: skip
def test_a_worker_that_cannot_start_says_why(sites, tmp_path, case, config, broker, expected):
    workdir = tmp_path / "worker"
    workdir.mkdir()
    if config is not None:
        write_inventory(workdir, [host_of(SITE_A[0], **config)])
    url = sites.a.broker_url if broker == "ok" else sites.a.broker_url.replace(":6379", ":6390")
    done = run_to_end(
        sites.a.namespace.argv(*netsweep_argv("worker", "--broker", url)),
        workdir,
        home=sites.a.home,
        timeout=60,
    )
    assert done.returncode == 1
    assert re.fullmatch(expected, done.stderr), done.stderr
    assert BROKER_PASSWORD not in done.stdout + done.stderr
    assert sorted(p.name for p in workdir.iterdir()) == ([] if config is None else ["config.yaml"])


def test_a_queue_key_is_checked_when_a_run_loads_the_inventory(scenario):
    """The key is checked before any device is contacted, for a local run too."""
    outcome = scenario(
        yaml.safe_dump(inventory([host_of(SITE_A[0], queue=""), host_of(SITE_A[1], queue=[1])]))
    )
    assert outcome.returncode == 1
    assert [m for level, m in outcome.log_messages() if level == "ERROR"] == [
        "Error in config.yaml: host 1 (127.0.0.2): key queue must be a queue name, not ''",
        "Error in config.yaml: host 2 (127.0.0.3): key queue must be a text, not list",
    ]


# --- the README's example -------------------------------------------------------------------------


def test_the_readme_example_runs_two_sites_on_one_machine(tmp_path):
    """As the README has it: the lab of lab/examples/two-sites.yaml, redis-server, two workers
    and one run, in the lab's shell."""
    done, workdir = run_readme_in_lab(tmp_path, "## Running on several machines")
    run = FinishedRun.of(done, workdir)
    # The workers were ready when the run asked which queues they serve.
    assert "no worker serves" not in done.stderr
    assert errors(run.messages()) == []
    assert sorted(tuple(row[:3]) for row in run.rows()) == sorted(
        (f"127.0.0.{n}", "cisco_ios", cmd)
        for n in (2, 3, 4, 5)
        for cmd in ("show version", "show clock")
    )
    assert run.messages()[-1] == ("INFO", COMPLETION_LINE)
    for site in ("site-a", "site-b"):
        # The worker writes nothing where it runs; its own lines tell of its tasks.
        assert sorted(p.name for p in (workdir / site).iterdir()) == ["config.yaml"]
        log = (workdir / f"{site}.log").read_text()
        assert "Task netsweep.sessions[" in log and "succeeded" in log, log[-2000:]


def test_outputs_are_parsed_on_the_workers_and_travel_with_the_records(sites, tmp_path):
    """--parse on workers: each worker parses with the plans of its own inventory (site A's
    names a TTP template for show version that the driver's inventory lacks), and the records
    reach the driver's JSON Lines file with each device's record, their statuses the JSON
    document (through the driver's check of every record)."""
    hosts = [host_of(d) for d in SITE_A + SITE_B]
    dirs = {name: worker_dir(sites, f"parsing-{name}", hosts) for name in "ab"}
    (dirs["a"] / "version.ttp").write_text(
        "<group>\n{{ name }} uptime is {{ uptime | ORPHRASE }}\n</group>\n"
    )
    document = yaml.safe_load((dirs["a"] / "config.yaml").read_text())
    document["groups"]["g"]["parse"] = {"ttp": {"show version": "version.ttp"}}
    (dirs["a"] / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))
    settle(sites.a.lab, sites.b.lab)
    for queue in ("site-a", "site-b"):
        purge_queue(sites.redis, queue)
    workers = [
        start_worker(sites.a, dirs["a"], "site-a"),
        start_worker(sites.b, dirs["b"], "site-b"),
    ]
    try:
        run = netsweep(
            sites.operator,
            write_inventory(tmp_path / "driver", hosts),
            tmp_path / "home",
            "--broker",
            sites.operator_url,
            "--all",
            "--parse",
            "--json",
            "report.json",
        )
    finally:
        for worker in workers:
            worker.stop()
    assert run.returncode == 0, run.stderr[-3000:] + workers[0].output()[-3000:]
    assert errors(run.messages()) == []
    report = json.loads((tmp_path / "driver" / "report.json").read_text())
    statuses = {
        (d["hostname"], c["command"]): (c["status"], c["parse"]["status"], c["parse"]["records"])
        for d in report["devices"]
        for c in d["commands"]
    }
    assert statuses == {
        key: ("ok", status, 1 if status == "parsed" else 0)
        for device in SITE_A + SITE_B
        for key, status in (
            ((device.address, "show version"), "parsed"),
            ((device.address, "show privilege"), "no_template"),
        )
    }
    (parsed,) = (tmp_path / "driver").glob("parsed_*.jsonl")
    lines = [json.loads(line) for line in parsed.read_text().splitlines()]
    found = {(line["hostname"], line["command"]): line for line in lines}
    assert len(found) == len(lines) == 2 * len(SITE_A + SITE_B)
    for device in SITE_A + SITE_B:
        version = found[device.address, "show version"]
        privilege = found[device.address, "show privilege"]
        assert version["status"] == "parsed" and privilege["status"] == "no_template"
        if device in SITE_A:
            assert (version["parser"], version["template"]) == ("ttp", "version.ttp")
            assert version["records"] == [
                {"name": device.name, "uptime": version["records"][0]["uptime"]}
            ]
        else:
            assert version["template"] == "cisco_ios_show_version.textfsm"
            assert version["records"][0]["hostname"] == device.name
    assert "Parsed: 7 parsed, 7 no template, 0 failed, 0 not parsed" in run.stdout.splitlines()
    for directory in dirs.values():
        assert "parsed" not in " ".join(p.name for p in directory.iterdir())


# --- what the driver takes from the broker -------------------------------------------------------


def records_queues(redis: RedisServer) -> set[bytes]:
    with redis.client() as client:
        return set(client.scan_iter("_kombu.binding.netsweep.records.*"))


def test_forged_records_fail_only_the_devices_they_claim(sites, tmp_path):
    """Anyone who can write to the broker can push onto a run's records queue. While the run
    waits for its first device (held), the test pushes a pickle message, a refusal without
    indices, a record whose hostname is hostile, one whose duration is a text, one of another
    run and one whose output no file can hold: the driver lives on, the three devices those
    records claim fail with a reason that says the record was refused, the others are logged
    once each, and nothing forged reaches the summary, the failures file or the JSON
    document."""
    from kombu import Connection

    hostile, wordy, fine, broken = SITE_A[0], SITE_A[1], SITE_A[2], SITE_A[3]
    hosts = [host_of(d) for d in (HOLDER, hostile, wordy, fine, broken)]
    settle(sites.a.lab)
    purge_queue(sites.redis, "site-a")
    worker = start_worker(sites.a, worker_dir(sites, "forged-a", hosts), "site-a")
    driver_dir = write_inventory(tmp_path / "driver", hosts)
    before = records_queues(sites.redis)
    args = ["--broker", sites.operator_url, "--all", "--task-size", "1", "--json", "report.json"]
    forged_name = "../../etc/FORGED\n--all"
    try:
        with driving(sites.operator, driver_dir, tmp_path / "home", *args) as driver:
            try:
                assert sites.a.lab.wait_held(HOLDER.name)
                (key,) = records_queues(sites.redis) - before
                queue = key.decode().removeprefix("_kombu.binding.")
                run = queue.removeprefix("netsweep.records.")

                def outcome(device: Device, **changed) -> dict:
                    base = {"hostname": device.address, "device_type": "cisco_ios",
                            "groups": ["g"], "status": "ok", "reason": None, "attempts": 1,
                            "duration": 0.5, "commands": []}  # fmt: skip
                    return base | changed

                with sites.operator.entered():
                    connection = Connection(sites.operator_url)
                    records = connection.SimpleQueue(
                        queue, no_ack=True, queue_opts={"expires": 86400}
                    )
                    records.put({"run": run, "index": 2}, serializer="pickle")
                    records.put({"run": run, "refused": "no indices"})
                    records.put(
                        {
                            "run": run,
                            "index": 1,
                            "events": [],
                            "outcome": outcome(hostile, hostname=forged_name),
                        }  # fmt: skip
                    )
                    records.put(
                        {
                            "run": run,
                            "index": 2,
                            "events": [],
                            "outcome": outcome(wordy, duration="text"),
                        }  # fmt: skip
                    )
                    records.put(
                        {"run": "another", "index": 3, "events": [], "outcome": outcome(fine)}
                    )
                    # An output that no file can hold (a lone surrogate, which JSON carries).
                    unwritable = [["file"], ["command", "show version", "up \ud800", True, 1e9]]
                    records.put(
                        {"run": run, "index": 4, "events": unwritable, "outcome": outcome(broken)}
                    )
                    records.close()
                    connection.release()
                wait_for(
                    lambda: sum("Refused a " in line for line in read_log(driver_dir)) == 3,
                    "the driver to refuse the records that claim no device it awaits",
                )
                assert driver.poll() is None
            finally:
                sites.a.lab.release(HOLDER.name)
            stdout, stderr = driver.communicate(timeout=120)
    finally:
        worker.stop()
    assert driver.returncode == 3, stderr[-3000:]
    run = FinishedRun(driver.returncode, stdout, stderr, driver_dir)
    refused = "the record from the broker was refused: "
    reasons = {
        hostile.address: refused + "its outcome's hostname is not the device's",
        wordy.address: refused + "its outcome's duration is not a number of seconds",
        broken.address: refused + "its event 2 is of no known shape",
    }
    assert errors(run.messages()) == [
        "Refused a message from the broker: it does not decode here (ContentDisallowed)",
        "Refused a record from the broker: its indices are not a list of devices this run sent",
        f"Task for {hostile.address} failed: {reasons[hostile.address]}",
        f"Task for {wordy.address} failed: {reasons[wordy.address]}",
        "Refused a record from the broker: it is not a record of this run",
        f"Task for {broken.address} failed: {reasons[broken.address]}",
    ]
    document = json.loads((driver_dir / "report.json").read_text())
    assert [(d["hostname"], d["status"], d["reason"]) for d in document["devices"]] == [
        (HOLDER.address, "ok", None),
        (hostile.address, "failed", reasons[hostile.address]),
        (wordy.address, "failed", reasons[wordy.address]),
        (fine.address, "ok", None),
        (broken.address, "failed", reasons[broken.address]),
    ]
    assert all(isinstance(d["duration"], float) for d in document["devices"])
    (failures,) = driver_dir.glob("failed_*.txt")
    assert failures.read_text().split() == [hostile.address, wordy.address, broken.address]
    # Nothing of the refused record was written: the device has no file, no row.
    assert not [name for name in result_files(driver_dir) if name.startswith(f"{broken.address}_")]
    assert "FORGED" not in stdout + stderr + "".join(run_files_text(driver_dir))
    # The devices whose forged records came first ran all the same; their records were dropped.
    assert_recorded_once(run, [HOLDER, fine])


def test_forged_parse_outcomes_fail_only_the_devices_they_claim(sites, tmp_path):
    """A parse outcome is checked as the rest of a record: a command's parse whose records are
    no count, and a command event whose parse outcome nests deeper than any template's, fail
    the devices they claim; the others' records, parse and all, make the run."""
    from kombu import Connection

    wordy, deep, fine = SITE_A[0], SITE_A[1], SITE_A[2]
    hosts = [host_of(d) for d in (HOLDER, wordy, deep, fine)]
    settle(sites.a.lab)
    purge_queue(sites.redis, "site-a")
    worker = start_worker(sites.a, worker_dir(sites, "forged-parse-a", hosts), "site-a")
    driver_dir = write_inventory(tmp_path / "driver", hosts)
    before = records_queues(sites.redis)
    args = ["--broker", sites.operator_url, "--all", "--task-size", "1", "--parse"]
    args += ["--json", "report.json"]
    try:
        with driving(sites.operator, driver_dir, tmp_path / "home", *args) as driver:
            try:
                assert sites.a.lab.wait_held(HOLDER.name)
                (key,) = records_queues(sites.redis) - before
                queue = key.decode().removeprefix("_kombu.binding.")
                run = queue.removeprefix("netsweep.records.")
                parse = {"parser": "textfsm", "template": "t.textfsm", "status": "parsed",
                         "records": 1, "reason": None, "line": None}  # fmt: skip

                def outcome(device: Device, **parsed) -> dict:
                    command = {"command": "show version", "status": "ok", "chars": 3,
                               "parse": parse | parsed}  # fmt: skip
                    return {"hostname": device.address, "device_type": "cisco_ios",
                            "groups": ["g"], "status": "ok", "reason": None, "attempts": 1,
                            "duration": 0.5, "commands": [command]}  # fmt: skip

                nested: list = []
                for _ in range(40):
                    nested = [nested]
                whole = parse | {"records": [{"version": nested}], "keys": []}
                events = [["file"], ["command", "show version", "out", True, 1e9, whole]]
                with sites.operator.entered():
                    connection = Connection(sites.operator_url)
                    records = connection.SimpleQueue(
                        queue, no_ack=True, queue_opts={"expires": 86400}
                    )
                    records.put(
                        {"run": run, "index": 1, "events": [],
                         "outcome": outcome(wordy, records="three")}  # fmt: skip
                    )
                    records.put(
                        {"run": run, "index": 2, "events": events, "outcome": outcome(deep)}
                    )
                    records.close()
                    connection.release()
                wait_for(
                    lambda: sum("Task for " in line for line in read_log(driver_dir)) == 2,
                    "the driver to refuse both records",
                )
            finally:
                sites.a.lab.release(HOLDER.name)
            stdout, stderr = driver.communicate(timeout=120)
    finally:
        worker.stop()
    assert driver.returncode == 3, stderr[-3000:]
    run = FinishedRun(driver.returncode, stdout, stderr, driver_dir)
    refused = "the record from the broker was refused: "
    reasons = {
        wordy.address: refused + "its outcome's command 1 has a parse of no known shape",
        deep.address: refused + "its event 2 is of no known shape",
    }
    assert errors(run.messages()) == [
        f"Task for {wordy.address} failed: {reasons[wordy.address]}",
        f"Task for {deep.address} failed: {reasons[deep.address]}",
    ]
    document = json.loads((driver_dir / "report.json").read_text())
    assert [(d["hostname"], d["status"], d["reason"]) for d in document["devices"]] == [
        (HOLDER.address, "ok", None),
        (wordy.address, "failed", reasons[wordy.address]),
        (deep.address, "failed", reasons[deep.address]),
        (fine.address, "ok", None),
    ]
    # The worker's own records carry their parse outcomes through the check.
    for device in document["devices"]:
        if device["status"] == "ok":
            assert [c["parse"]["status"] for c in device["commands"]] == ["parsed", "no_template"]
        else:
            assert device["commands"] == []
    assert_recorded_once(run, [HOLDER, fine])


def purge_queue(redis: RedisServer, queue: str) -> None:
    """No task left on `queue` by earlier tests of the module (withdrawn, expired, or taken by
    a worker killed since, which a worker's visibility timeout would put back): a test that
    counts what its workers receive starts from nothing. Only this module's workers use the
    broker, and none runs between tests."""
    with redis.client() as client:
        for key in [*client.scan_iter(f"{queue}*"), *client.scan_iter("unacked*")]:
            client.delete(key)


def test_a_dead_workers_devices_are_taken_over_by_another_of_its_queue(sites, tmp_path):
    """Two workers serve one queue; the one that runs the task (a quick device and one held)
    is killed outright once the quick device is recorded. Its lease on the task lapses within
    seconds: the driver sends the held device again to the same queue, the other worker runs
    it, and every device is recorded once, long before the task timeout (300 s) and the
    visibility timeout (an hour). When the visibility timeout of the live worker (15 s here)
    then puts the dead worker's task back on the queue, that copy runs nothing."""
    quick = SITE_A[0]
    hosts = [host_of(quick), host_of(HOLDER)]
    directory = worker_dir(sites, "lease-a", hosts)
    settle(sites.a.lab)
    purge_queue(sites.redis, "site-a")
    workers = [start_worker(sites.a, directory, "site-a", "--visibility-timeout", VISIBILITY)
               for _ in range(2)]  # fmt: skip
    driver_dir = write_inventory(tmp_path / "driver", hosts)
    args = ["--broker", sites.operator_url, "--all", "--task-timeout", "300"]
    try:
        with driving(sites.operator, driver_dir, tmp_path / "home", *args) as driver:
            try:
                assert sites.a.lab.wait_held(HOLDER.name)
                wait_recorded(driver_dir, quick)
                (running,) = [w for w in workers if "Task netsweep.sessions[" in w.output()]
                (other,) = [w for w in workers if w is not running]
                running.kill()
            finally:
                sites.a.lab.release(HOLDER.name)
            stdout, stderr = driver.communicate(timeout=120)
            # The dead worker's task comes back to the live one, which finds it taken over.
            wait_for(lambda: SKIPPED in other.output(), "the task put back to be skipped")
    finally:
        for worker in workers:
            worker.stop()
    run = FinishedRun(driver.returncode, stdout, stderr, driver_dir)
    assert run.returncode == 0, stderr[-3000:]
    assert_recorded_once(run, [quick, HOLDER])
    assert errors(run.messages()) == []
    logins = sites.a.lab.counters()["logins"]
    assert (logins[quick.name], logins[HOLDER.name]) == (1, 2)
    assert other.output().count("Task netsweep.sessions[") >= 2  # the resent and the skipped one


# --- signed messages ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def signing(sites):
    """The operators' identity (its certificate the only one trusted, in a folder) and a
    forger's, whose certificate nobody trusts."""
    from brokerkit import signing_identity

    directory = sites.directory / "signing"
    key, cert = signing_identity(directory, "ops")
    forger = signing_identity(directory, "forger")
    trusted = directory / "trusted"
    trusted.mkdir()
    (trusted / "ops.crt").write_bytes(cert.read_bytes())
    options = ("--sign-key", str(key), "--sign-cert", str(cert), "--sign-certs", str(trusted))
    return {"options": options, "forger": forger, "cert": cert}


def test_a_signed_run_works_and_only_signed_messages_cross_the_broker(sites, tmp_path, signing):
    hosts = [host_of(d) for d in SITE_A[:2]]
    settle(sites.a.lab)
    purge_queue(sites.redis, "site-a")
    worker = start_worker(sites.a, worker_dir(sites, "signed-a", hosts), "site-a",
                          *signing["options"])  # fmt: skip
    commands: list[bytes] = []
    try:
        with sites.redis.watching(commands):
            run = netsweep(
                sites.operator,
                write_inventory(tmp_path / "driver", hosts),
                tmp_path / "home",
                "--broker",
                sites.operator_url,
                "--all",
                *signing["options"],
            )
    finally:
        worker.stop()
    assert run.returncode == 0, run.stderr[-3000:] + worker.output()[-3000:]
    assert_recorded_once(run, SITE_A[:2])
    assert errors(run.messages()) == []
    # The inspection at the start was answered, signed, too.
    assert "no worker serves" not in run.stderr
    pushed = [c for c in commands if b'"LPUSH"' in c or b'"lpush"' in c]
    assert pushed, commands[:20]
    # Every message pushed (the task, the records, the control messages) is signed.
    for command in pushed:
        assert b"application/data" in command and b"application/json" not in command, command


def test_a_signing_worker_runs_no_unsigned_or_forged_task(sites, tmp_path, signing):
    """A task without a signature and one signed by a certificate the worker does not trust:
    the worker refuses both, and no session starts."""
    from celery import Celery

    device = SITE_A[0]
    settle(sites.a.lab)
    purge_queue(sites.redis, "site-a")
    worker = start_worker(sites.a, worker_dir(sites, "refusing-a", [host_of(device)]), "site-a",
                          *signing["options"])  # fmt: skip
    kwargs = {"run": "r-forged", "version": "0", "hosts": [[0, device.address]]}
    forger_key, forger_cert = signing["forger"]
    forge = (
        "import sys, json\n"
        "from celery import Celery\n"
        "app = Celery('forger', broker=sys.argv[1], set_as_current=False)\n"
        "app.conf.update(task_serializer='auth', accept_content=['auth'],\n"
        "    security_key=sys.argv[2], security_certificate=sys.argv[3],\n"
        "    security_cert_store=sys.argv[3])\n"
        "app.setup_security(allowed_serializers=['json'], serializer='json')\n"
        "app.send_task('netsweep.sessions', kwargs=json.loads(sys.argv[4]), queue='site-a')\n"
    )
    try:
        with sites.operator.entered():
            app = Celery("plain", broker=sites.operator_url, set_as_current=False)
            with app.connection_for_write() as connection:
                app.send_task("netsweep.sessions", kwargs=kwargs, queue="site-a",
                              connection=connection)  # fmt: skip
        done = run_to_end(
            sites.operator.argv(sys.executable, "-c", forge, sites.operator_url,
                                str(forger_key), str(forger_cert), json.dumps(kwargs)),
            tmp_path,
            timeout=60,
        )  # fmt: skip
        assert done.returncode == 0, done.stderr
        wait_for(
            lambda: (
                worker.output().count("Received invalid task message: ") == 1
                and "Unknown certificate: " in worker.output()
            ),
            "the worker to refuse both tasks",
        )
        with sites.redis.client() as client:
            wait_for(lambda: client.llen("site-a") == 0, "the queue to be empty")
    finally:
        worker.stop()
    assert "Refusing to deserialize untrusted content of type json" in worker.output()
    assert sites.a.lab.counters()["connections"][device.name] == 0


def test_a_signing_driver_refuses_unsigned_and_forged_records(sites, tmp_path, signing):
    """While the signed run waits for its held device, an unsigned record and one signed by
    the forger's key arrive for its other device: both are refused unread, and the worker's
    own signed records make the run."""
    from celery.security.certificate import Certificate
    from celery.security.key import PrivateKey
    from celery.security.serialization import SecureSerializer
    from kombu import Connection

    other = SITE_A[0]
    hosts = [host_of(HOLDER), host_of(other)]
    settle(sites.a.lab)
    purge_queue(sites.redis, "site-a")
    worker = start_worker(sites.a, worker_dir(sites, "signed-records-a", hosts), "site-a",
                          *signing["options"])  # fmt: skip
    driver_dir = write_inventory(tmp_path / "driver", hosts)
    before = records_queues(sites.redis)
    args = ["--broker", sites.operator_url, "--all", "--task-size", "1", *signing["options"]]
    forger_key, forger_cert = signing["forger"]
    try:
        with driving(sites.operator, driver_dir, tmp_path / "home", *args) as driver:
            try:
                assert sites.a.lab.wait_held(HOLDER.name)
                (key,) = records_queues(sites.redis) - before
                queue = key.decode().removeprefix("_kombu.binding.")
                run = queue.removeprefix("netsweep.records.")
                record = {"run": run, "index": 1, "events": [], "outcome": {
                    "hostname": other.address, "device_type": "cisco_ios", "groups": ["g"],
                    "status": "failed", "reason": "forged", "attempts": 1, "duration": 0.1,
                    "commands": []}}  # fmt: skip
                signed = SecureSerializer(
                    PrivateKey(forger_key.read_text()),
                    Certificate(forger_cert.read_text()),
                    None,
                    "sha256",
                    "json",
                ).serialize(record)
                with sites.operator.entered():
                    connection = Connection(sites.operator_url)
                    producer = connection.Producer()
                    producer.publish(record, routing_key=queue, exchange=queue,
                                     serializer="json")  # fmt: skip
                    producer.publish(signed, routing_key=queue, exchange=queue,
                                     content_type="application/data",
                                     content_encoding="utf-8")  # fmt: skip
                    connection.release()
                wait_for(
                    lambda: sum("Refused a message" in line for line in read_log(driver_dir)) == 2,
                    "the driver to refuse both records",
                )
            finally:
                sites.a.lab.release(HOLDER.name)
            stdout, stderr = driver.communicate(timeout=120)
    finally:
        worker.stop()
    run_ = FinishedRun(driver.returncode, stdout, stderr, driver_dir)
    assert driver.returncode == 0, stderr[-3000:]
    assert errors(run_.messages()) == [
        "Refused a message from the broker: it does not decode here (ContentDisallowed)",
        "Refused a message from the broker: it does not decode here (DecodeError)",
    ]
    assert_recorded_once(run_, [HOLDER, other])
    assert "forged" not in stdout + stderr


def test_the_readme_signed_example_runs_two_sites_on_one_machine(tmp_path):
    """The README's signed run, in the lab of its two sites: the same records, signed."""
    done, workdir = run_readme_in_lab(
        tmp_path, "## Signed broker messages", lab_of="## Running on several machines"
    )
    run = FinishedRun.of(done, workdir)
    assert "no worker serves" not in done.stderr
    assert errors(run.messages()) == []
    assert sorted(tuple(row[:3]) for row in run.rows()) == sorted(
        (f"127.0.0.{n}", "cisco_ios", cmd)
        for n in (2, 3, 4, 5)
        for cmd in ("show version", "show clock")
    )
    assert run.messages()[-1] == ("INFO", COMPLETION_LINE)
    for site in ("site-a", "site-b"):
        log = (workdir / f"{site}.log").read_text()
        assert "Task netsweep.sessions[" in log and "succeeded" in log, log[-2000:]
        assert "invalid task message" not in log


def test_a_worker_whose_inventory_gives_other_groups_says_so(sites, tmp_path):
    """The worker's inventory gives the device one group more than the driver's: the worker
    runs its own groups' commands, and the driving run warns of the difference; the JSON
    document keeps the driver's groups."""
    device = SITE_A[0]
    worker_inventory = inventory([host_of(device, groups=["g", "extra"])])
    worker_inventory["groups"]["extra"] = {"commands": ["show clock"]}
    directory = sites.directory / "groups-a"
    directory.mkdir()
    (directory / "config.yaml").write_text(yaml.safe_dump(worker_inventory, sort_keys=False))
    settle(sites.a.lab)
    worker = start_worker(sites.a, directory, "site-a")
    try:
        run = netsweep(
            sites.operator,
            write_inventory(tmp_path / "driver", [host_of(device)]),
            tmp_path / "home",
            "--broker",
            sites.operator_url,
            "--all",
            "--json",
            "report.json",
        )
    finally:
        worker.stop()
    assert run.returncode == 0, run.stderr[-3000:]
    warning = (
        rf"The worker netsweep-\d+@\S+ ran {re.escape(device.address)} with the groups of its "
        r"own inventory: g, extra \(this run's inventory: g\)"
    )
    assert [m for level, m in run.messages() if level == "WARNING" and re.fullmatch(warning, m)]
    assert re.search(warning, run.stderr), run.stderr
    assert [r[2] for r in run.rows()] == [*COMMANDS, "show clock"]
    (entry,) = json.loads((run.workdir / "report.json").read_text())["devices"]
    assert entry["groups"] == ["g"]
