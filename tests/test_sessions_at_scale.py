"""Sessions at scale: connection retries, the device time limit, the pool size and slices of the
inventory, through the `netsweep` command against the lab and a real OpenSSH server.

Each retry case gets a lab of its own, since a device that resets its first connections does so
once per lab. Timing is never measured against a target here: a pause is checked from below (the
log's timestamps, which a slow machine only spreads further apart), and a run under the device
time limit is checked to end long before netmiko's own timeouts, which the inventory sets to ten
minutes for the devices that hang.
"""

from __future__ import annotations

import itertools
import json
import re
import subprocess
from datetime import datetime
from pathlib import Path

import pytest
import yaml
from labfixtures import enter_private_netns, prepare_run, running_lab
from netsweep_lab import Device, Lab, load_description
from runkit import (
    DEVICE_FAILURE,
    DEVICE_FAILURE_PANEL,
    LOG_LINE,
    REPO,
    child_env,
    csv_rows,
    entry,
    executed,
    log_records,
    netsweep_argv,
    panels_of,
    parse_log,
    readme_lab_blocks,
    result_files,
    run_process,
    spawn,
    wait_for,
)
from sshkit import FlakyRelay, Sshd, ThisNamespace, keypair, public_line, real_root

PASSWORD = "pw-scale-Hw27"
SECRET = "en-scale-Pq64"
# Commands whose output does not depend on the moment, so that a record compares exactly.
GROUPS = {"g": ["show version", "show ip route"]}
# Long enough that a run which waited for netmiko's own timeouts could not pass for one that
# ended at the device time limit.
NETMIKO_PATIENCE = 600


def address(n: int) -> str:
    return f"127.0.19.{n}"


def device(n: int, name: str, **attrs) -> Device:
    attrs.setdefault("groups", ["g"])
    return Device(name, address=address(n), password=PASSWORD, secret=SECRET, latency=0.01, **attrs)


def run_netsweep(scenario, lab: Lab, workdir: Path, *argv: str, config=None, timeout=300):
    """The command with `argv` against `lab` (its inventory, or `config`), every device
    chosen."""
    home = prepare_run(lab, workdir, workdir.parent / f"{workdir.name}-home")
    if config is not None:
        (workdir / "config.yaml").write_text(yaml.safe_dump(config, sort_keys=False))
    return scenario.netsweep_in(workdir, [*argv, "--all"], env={"HOME": str(home)}, timeout=timeout)


def log_time(line: str) -> datetime:
    return datetime.strptime(line[:23], "%Y-%m-%d %H:%M:%S,%f")


def records(outcome) -> list[tuple[datetime, str, str]]:
    """(time, level, message) of every log record of the run."""
    found = []
    for first, *rest in log_records(outcome.log_lines()):
        match = LOG_LINE.match(first)
        found.append((log_time(first), match["level"], "\n".join([match["message"], *rest])))
    return found


RETRY_LINE = re.compile(
    r"Connection attempt (\d+) of (\d+) to (\S+) failed, trying again in (\d+) s: (.+)"
)


def retry_lines(outcome, name: str) -> list[tuple[datetime, int, int, int, str]]:
    """(time, attempt, attempts allowed, pause, reason) of each INFO line of a repeat for `name`."""
    found = []
    for when, level, message in records(outcome):
        match = RETRY_LINE.fullmatch(message)
        if match and match[3] == name:
            assert level == "INFO", message
            found.append((when, int(match[1]), int(match[2]), int(match[4]), match[5]))
    return found


def device_errors(outcome, name: str) -> list[str]:
    return [
        message
        for _, level, message in records(outcome)
        if level == "ERROR" and message.startswith(f"{DEVICE_FAILURE}{name}: ")
    ]


# -- retries against the lab ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "faults, retries, connects, logs_in, repeats",
    [
        # Reset twice, then served: a third attempt is allowed, so the device succeeds.
        ({"drop_first": 2}, 2, 3, True, 2),
        # One repeat is not enough: the second attempt is reset too, and that is the last.
        ({"drop_first": 2}, 1, 2, False, 1),
        # A refused login is never repeated, however many attempts are allowed.
        ({"login_refused": True}, 3, 1, False, 0),
    ],
    ids=["reset-twice-retries-2", "reset-twice-retries-1", "wrong-password-retries-3"],
)
def test_retries_against_the_lab(scenario, faults, retries, connects, logs_in, repeats):
    flaky = device(2, "flaky", **faults)
    steady = device(3, "steady")
    with running_lab([flaky, steady], groups=GROUPS) as lab:
        outcome = run_netsweep(scenario, lab, scenario.workdir(), "--retries", str(retries))
        counters = lab.counters()
    assert counters["connections"]["flaky"] == connects
    assert counters["logins"]["flaky"] == int(logs_in)
    if "login_refused" in faults:
        assert counters["login_attempts"]["flaky"] == 1
    # The other device is not held up or repeated.
    assert counters["connections"]["steady"] == 1 and counters["logins"]["steady"] == 1

    repeated = retry_lines(outcome, flaky.address)
    assert [(attempt, allowed, pause) for _, attempt, allowed, pause, _ in repeated] == [
        (n, retries + 1, 2 ** (n - 1)) for n in range(1, repeats + 1)
    ]
    for *_, reason in repeated:
        # What failed, by its type: the reset, or the SSH banner it broke off.
        assert re.match(r"(EOFError|ConnectionResetError|SSHException)\b", reason), reason
    errors = device_errors(outcome, flaky.address)
    titled = panels_of(outcome.stdout, flaky.address)
    if logs_in:
        assert errors == [] and titled and all("Command: " in p.body[0] for p in titled)
        rows = csv_rows(outcome.workdir / outcome.csv_files()[0].name)
        assert sorted(r[2] for r in rows if r[0] == flaky.address) == sorted(GROUPS["g"])
        assert outcome.returncode == 0
    else:
        # The ERROR line and the red panel once, after the last attempt, with today's texts.
        assert len(errors) == 1
        ((panel,),) = [titled]
        assert panel.body[0].startswith(DEVICE_FAILURE_PANEL.rstrip())
        if repeated:
            error_time = next(
                when for when, level, m in records(outcome) if level == "ERROR" and m == errors[0]
            )
            assert error_time >= repeated[-1][0]
        assert outcome.returncode == 3


# paramiko's words for a session that broke off before the login, as netmiko passes them on
# (wrapped in an exception of its own, the original as the wrapper's context), and a host-key
# refusal in the same shape, which must never be repeated.
BROKEN_OFF = [
    ("Error reading SSH protocol banner[Errno 104] Connection reset by peer", True),
    ("Negotiation failed.", True),
    # The transport ended while its negotiation was awaited: paramiko's two threads can meet so
    # that only these words reach the caller.
    ("No existing session", True),
    ("Server '127.0.19.2' not found in known_hosts", False),
]


@pytest.mark.parametrize(("words", "repeated"), BROKEN_OFF, ids=[w[:24] for w, _ in BROKEN_OFF])
def test_which_ssh_failures_are_tried_again(scenario, words, repeated):
    flaky = device(2, "flaky")
    with running_lab([flaky], groups=GROUPS) as lab:
        workdir = scenario.workdir()
        home = prepare_run(lab, workdir, workdir.parent / "home")
        outcome = scenario.run_in(
            workdir,
            f"""
            import json, main, paramiko
            from netmiko import NetmikoTimeoutException
            real = main.ConnectHandler
            calls = []

            def first_breaks_off(**device):
                calls.append(device["host"])
                if len(calls) == 1:
                    try:
                        raise paramiko.SSHException({words!r})
                    except paramiko.SSHException as e:
                        raise NetmikoTimeoutException(f"Paramiko: {{e}}")
                return real(**device)

            main.ConnectHandler = first_breaks_off
            (o,) = main.run_hosts(main.hosts_config, {{"retries": 1}})
            print(json.dumps([o["status"], o["attempts"], len(calls)]))
            """,
            env={"HOME": str(home)},
        )
    assert outcome.returncode == 0, outcome.stderr
    expected = ["ok", 2, 2] if repeated else ["failed", 1, 1]
    assert json.loads(outcome.stdout.splitlines()[-1]) == expected


def test_the_pauses_between_attempts_double(scenario):
    absent = device(2, "absent", not_listening=True)
    with running_lab([absent], groups=GROUPS) as lab:
        outcome = run_netsweep(scenario, lab, scenario.workdir(), "--retries", "3")
    repeated = retry_lines(outcome, absent.address)
    assert [(attempt, pause) for _, attempt, _, pause, _ in repeated] == [(1, 1), (2, 2), (3, 4)]
    for *_, reason in repeated:
        assert reason.startswith("NoValidConnectionsError: "), reason
    (error,) = device_errors(outcome, absent.address)
    error_time = next(when for when, level, m in records(outcome) if m == error)
    # Each line is written just before its pause, the ERROR line after the last attempt: the
    # gaps between them are at least the pauses (the log's times are to the millisecond).
    times = [when for when, *_ in repeated] + [error_time]
    gaps = [(later - earlier).total_seconds() for earlier, later in itertools.pairwise(times)]
    for gap, pause in zip(gaps, (1, 2, 4), strict=True):
        assert gap >= pause - 0.002, gaps


def test_the_attempts_are_part_of_each_device_outcome(scenario):
    """The run path hands each device's attempts to whoever reads its outcomes."""
    flaky = device(2, "flaky", drop_first=1)
    refused = device(3, "refused", login_refused=True)
    with running_lab([flaky, refused], groups=GROUPS) as lab:
        workdir = scenario.workdir()
        home = prepare_run(lab, workdir, workdir.parent / "home")
        outcome = scenario.run_in(
            workdir,
            """
            import json, main
            outcomes = main.run_hosts(main.hosts_config, {"retries": 2})
            print(json.dumps({o["hostname"]: [o["status"], o["attempts"]] for o in outcomes}))
            """,
            env={"HOME": str(home)},
        )
    assert outcome.returncode == 0, outcome.stderr
    assert json.loads(outcome.stdout.splitlines()[-1]) == {
        flaky.address: ["ok", 2],
        refused.address: ["failed", 1],
    }


# -- retries against OpenSSH ---------------------------------------------------------------------

SSHD_ADDRESS = address(20)
RELAY_ADDRESS = address(21)
SSHD_PORT = 2222


@pytest.fixture
def openssh(tmp_path):
    """A real sshd in this namespace (root's shell, by key), and the keys of a client it knows
    and of one it does not."""
    if not real_root():
        pytest.skip("sshd's privilege separation needs root of the machine (CI runs as root)")
    enter_private_netns()
    keys = tmp_path / "keys"
    known = keypair(keys, "id_known")
    stranger = keypair(keys, "id_stranger")
    sshd = Sshd(ThisNamespace(), tmp_path / "sshd", SSHD_ADDRESS, SSHD_PORT, known)
    try:
        yield sshd, known, stranger
    finally:
        sshd.stop()


def openssh_inventory(key: Path) -> dict:
    return {
        "credentials": {"default_password": None},
        "groups": {"shell": {"commands": ["echo netsweep-$((6 * 7))"]}},
        "hosts": [
            {
                "hostname": RELAY_ADDRESS,
                "device_type": "linux",
                "username": "root",
                "password": None,
                "groups": ["shell"],
                "connection_options": {
                    "use_keys": True,
                    "key_file": str(key),
                    "allow_agent": False,
                },
            }
        ],
    }


@pytest.mark.parametrize(
    "drop, retries, key, connects, succeeds",
    [
        (2, 2, "known", 3, True),
        (2, 1, "known", 2, False),
        # A login refused by OpenSSH (its key is not authorized): one attempt only.
        (0, 3, "stranger", 1, False),
    ],
    ids=["reset-twice-retries-2", "reset-twice-retries-1", "refused-key-retries-3"],
)
def test_retries_against_openssh(
    scenario, tmp_path, openssh, drop, retries, key, connects, succeeds
):
    sshd, known, stranger = openssh
    workdir = scenario.workdir()
    (workdir / "config.yaml").write_text(
        yaml.safe_dump(openssh_inventory(known if key == "known" else stranger), sort_keys=False)
    )
    home = tmp_path / "openssh-home"
    (home / ".ssh").mkdir(parents=True)
    (home / ".ssh" / "known_hosts").write_text(f"{RELAY_ADDRESS} {public_line(sshd.host_key)}\n")
    relay = FlakyRelay(RELAY_ADDRESS, 22, (SSHD_ADDRESS, SSHD_PORT), drop)
    try:
        outcome = scenario.netsweep_in(
            workdir, ["--all", "--retries", str(retries)], env={"HOME": str(home)}, timeout=300
        )
    finally:
        relay.close()
    assert relay.connections == connects
    repeated = retry_lines(outcome, RELAY_ADDRESS)
    assert [attempt for _, attempt, *_ in repeated] == list(range(1, min(drop, retries) + 1))
    errors = device_errors(outcome, RELAY_ADDRESS)
    if succeeds:
        assert errors == [] and outcome.returncode == 0
        (csv_file,) = outcome.csv_files()
        ((hostname, _, command, output, _),) = csv_rows(csv_file)
        assert (hostname, command, output.strip()) == (
            RELAY_ADDRESS,
            "echo netsweep-$((6 * 7))",
            "netsweep-42",
        )
    else:
        assert len(errors) == 1 and outcome.returncode == 3
        if key == "stranger":
            assert "Authentication" in errors[0]
            assert sshd.log().count("Connection from") == 1


# -- the device time limit -----------------------------------------------------------------------


def test_the_device_time_limit_ends_devices_that_hang(scenario):
    stuck = device(2, "stuck", groups=["slow"], hang_on=["show logging"])
    mute = device(3, "mute", no_ssh=True)
    fine = device(4, "fine")
    groups = {**GROUPS, "slow": ["show version", "show logging", "show inventory"]}
    with running_lab([stuck, mute, fine], groups=groups) as lab:
        workdir = scenario.workdir()
        config = lab.config()
        config["connection_options"] = {
            "banner_timeout": NETMIKO_PATIENCE,
            "read_timeout_override": NETMIKO_PATIENCE,
        }
        started = datetime.now()
        outcome = run_netsweep(
            scenario, lab, workdir, "--device-timeout", "3", config=config, timeout=300
        )
        elapsed = (datetime.now() - started).total_seconds()
        counters = lab.counters()
    limit = "exceeded the device time limit of 3 s"
    assert outcome.returncode == 3
    # Ended at the limit, not at netmiko's timeouts of ten minutes.
    assert elapsed < NETMIKO_PATIENCE / 4
    for name in (stuck.address, mute.address):
        assert device_errors(outcome, name) == [f"{DEVICE_FAILURE}{name}: {limit}"]
        assert [p.body for p in panels_of(outcome.stdout, name) if "limit" in p.body[0]] == [
            [f"{DEVICE_FAILURE_PANEL}{limit}"]
        ]
    # What the stuck device did before it hung is kept; the command it hung in is not recorded.
    ran = executed(outcome.log_messages(), stuck.address)
    assert ran[-1] == "show logging"
    before = ran[:-1]
    (csv_file,) = outcome.csv_files()
    rows = csv_rows(csv_file)
    assert [r[2] for r in rows if r[0] == stuck.address] == before
    files = result_files(workdir)
    (stuck_file,) = [text for name, text in files.items() if name.startswith(stuck.address)]
    assert stuck_file == "".join(entry(cmd, lab.expected_output("stuck", cmd)) for cmd in before)
    assert counters["commands"]["stuck"][-1] == "show logging"
    # The healthy device is not affected.
    assert sorted(r[2] for r in rows if r[0] == fine.address) == sorted(GROUPS["g"])
    assert device_errors(outcome, fine.address) == []


def test_the_time_limit_ends_a_pause_between_attempts(scenario):
    # Attempts at about 0, 1, 3 and 7 s, then a pause of 8 s: the limit ends it at 10 s.
    absent = device(2, "absent", not_listening=True)
    with running_lab([absent], groups=GROUPS) as lab:
        outcome = run_netsweep(
            scenario, lab, scenario.workdir(), "--retries", "6", "--device-timeout", "10"
        )
    repeated = retry_lines(outcome, absent.address)
    assert [(attempt, pause) for _, attempt, _, pause, _ in repeated] == [
        (1, 1),
        (2, 2),
        (3, 4),
        (4, 8),
    ]
    limit = "exceeded the device time limit of 10 s"
    assert device_errors(outcome, absent.address) == [f"{DEVICE_FAILURE}{absent.address}: {limit}"]
    error_time = next(when for when, _, m in records(outcome) if m.endswith(limit))
    # Well before the last pause would have ended.
    assert (error_time - repeated[-1][0]).total_seconds() < 8


# -- the pool size ---------------------------------------------------------------------------------


def test_fifty_workers_hold_fifty_sessions_at_once(tmp_path):
    # Every device hangs in its one command for ten minutes after logging in: the sessions
    # stay open, so the lab sees exactly as many at once as the pool runs.
    hanging = [
        Device(
            f"h{n:02d}",
            address=f"127.0.20.{n}",
            password=PASSWORD,
            secret=SECRET,
            latency=0.01,
            groups=["g"],
            hang_on=["show version"],
        )
        for n in range(1, 56)
    ]
    with running_lab(hanging, groups={"g": ["show version"]}) as lab:
        home = prepare_run(lab, tmp_path / "work", tmp_path / "home")
        config = lab.config()
        config["connection_options"] = {"read_timeout_override": NETMIKO_PATIENCE}
        (tmp_path / "work" / "config.yaml").write_text(yaml.safe_dump(config, sort_keys=False))
        process = spawn(
            netsweep_argv("--all", "--workers", "50"),
            cwd=tmp_path / "work",
            env=child_env(HOME=str(home)),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        try:
            wait_for(lambda: lab.counters()["open_sessions"] == 50, "50 sessions", limit=240)
            counters = lab.counters()
        finally:
            process.kill()
            process.wait(30)
    assert counters["max_open_sessions"] == 50
    # No 51st session was tried: each of the fifty holds its worker.
    assert sum(counters["connections"].values()) == 50


# -- slices ------------------------------------------------------------------------------------


def test_slices_cover_the_choice_exactly_once(scenario):
    devices = [device(n, f"s{n}") for n in range(2, 10)]
    with running_lab(devices, groups=GROUPS) as lab:
        excluded = devices[3].address
        chosen = [d.address for d in devices if d.address != excluded]
        seen = {}
        for k in (1, 2, 3):
            outcome = run_netsweep(
                scenario, lab, scenario.workdir(), "--slice", f"{k}/3", "-x", excluded
            )
            assert outcome.returncode == 0, outcome.stderr
            (csv_file,) = outcome.csv_files()
            hosts = {row[0] for row in csv_rows(csv_file)}
            seen[k] = hosts
            assert hosts == {name for i, name in enumerate(chosen) if i % 3 == k - 1}
    assert sorted(name for hosts in seen.values() for name in hosts) == sorted(chosen)


def test_an_empty_slice_runs_nothing_and_succeeds(scenario):
    devices = [device(n, f"e{n}") for n in (2, 3)]
    with running_lab(devices, groups=GROUPS) as lab:
        outcome = run_netsweep(scenario, lab, scenario.workdir(), "--slice", "3/3")
        counters = lab.counters()
    assert outcome.returncode == 0
    assert outcome.stderr == (
        "netsweep: slice 3/3 of the 2 chosen devices is empty: no device to run on\n"
    )
    assert sum(counters["connections"].values()) == 0
    # A run that contacted no device leaves no CSV file (its header alone would be taken for a
    # run of no devices by the next comparison).
    assert outcome.csv_files() == []
    assert outcome.stdout.splitlines() == [
        "Devices: 0 chosen, 0 succeeded, 0 failed",
        "Commands: 0 succeeded, 0 failed",
        "Elapsed: 0.0 s",
    ]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--workers", "0"], "--workers"),
        (["--workers", "201"], "--workers"),
        (["--workers", "x"], "--workers"),
        (["--retries", "-1"], "--retries"),
        (["--retries", "101"], "--retries"),
        (["--device-timeout", "0"], "--device-timeout"),
        (["--device-timeout", "-2"], "--device-timeout"),
        (["--device-timeout", "nan"], "--device-timeout"),
        (["--slice", "0/3"], "--slice"),
        (["--slice", "4/3"], "--slice"),
        (["--slice", "a/b"], "--slice"),
        (["--slice", "3"], "--slice"),
        (["--slice", "1/0"], "--slice"),
    ],
)
def test_bad_values_are_usage_errors(scenario, argv, message):
    workdir = scenario.workdir("hosts: []\n")
    outcome = scenario.netsweep_in(workdir, argv)
    assert outcome.returncode == 2
    assert message in outcome.stderr
    assert sorted(p.name for p in workdir.iterdir()) == ["config.yaml"]
    assert outcome.stdout == ""


# -- the README's example --------------------------------------------------------------------------


def test_the_readme_examples_run_against_the_lab(tmp_path):
    enter_private_netns()
    whole, sliced, on_processes = readme_lab_blocks("## Large fleets")
    description = load_description(REPO / "lab" / "examples" / "fleet.yaml")
    by_name = {d.name: d.address for d in description.devices}
    limit = "exceeded the device time limit of 25 s"

    def lab_shell(command: str, workdir: Path) -> subprocess.CompletedProcess:
        return run_process(
            ["bash", "-c", command],
            cwd=workdir,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            env=child_env(),
            timeout=300,
        )

    # As the README goes: the first block makes try-fleet, the second runs in it.
    done = lab_shell(whole, tmp_path)
    assert done.returncode == 3, done.stderr[-3000:]
    messages = parse_log(
        (tmp_path / "try-fleet" / "network_automation.log").read_text().splitlines()
    )
    errors = [m for level, m in messages if level == "ERROR"]
    # stuck's first command reaches netmiko's read timeout (10 s) before the limit, and no other
    # command is sent to it; mute fails at the limit.
    stuck = by_name["stuck"]
    timed_out = re.compile(rf"(?s)Error executing 'show version' on {re.escape(stuck)}': .*")
    assert sum(bool(timed_out.fullmatch(m)) for m in errors) == 1
    failed = sorted(m for m in errors if not timed_out.fullmatch(m))
    assert failed == sorted(
        [
            f"{DEVICE_FAILURE}{by_name['mute']}: {limit}",
            f"Not sending the 4 commands after 'show version' to {stuck}: it timed out after 10 s",
        ]
    )
    repeats = [m for level, m in messages if level == "INFO" and RETRY_LINE.fullmatch(m)]
    repeated = [RETRY_LINE.fullmatch(m)[3] for m in repeats]
    # mute's attempts time out in the SSH negotiation and are repeated until the limit ends them
    # (how many fit in it depends on the machine's pace).
    assert by_name["mute"] in repeated
    assert sorted(a for a in repeated if a != by_name["mute"]) == sorted(
        [by_name["flaky-1"], by_name["flaky-2"], by_name["flaky-2"]]
    )

    done = lab_shell(sliced, tmp_path / "try-fleet")
    assert done.returncode == 0, done.stderr[-3000:]
    seen = []
    for k in (1, 2, 3, 4):
        (csv_file,) = (tmp_path / "try-fleet" / f"slice-{k}").glob("command_results_*.csv")
        seen += sorted({row[0] for row in csv_rows(csv_file)})
    # Every device that records anything, in exactly one slice: mute records nothing, stuck the
    # commands that timed out before the limit (none if its login was slower than that).
    assert len(seen) == len(set(seen)), seen
    assert sorted(a for a in seen if a != by_name["stuck"]) == sorted(
        address for n, address in by_name.items() if n not in ("mute", "stuck")
    )

    # The whole fleet again on worker processes: the same failures, every device that records
    # anything in its one CSV file.
    done = lab_shell(on_processes, tmp_path / "try-fleet")
    assert done.returncode == 3, done.stderr[-3000:]
    workdir = tmp_path / "try-fleet" / "on-processes"
    messages = parse_log((workdir / "network_automation.log").read_text().splitlines())
    errors = [m for level, m in messages if level == "ERROR"]
    assert sorted(m for m in errors if not timed_out.fullmatch(m)) == failed
    (csv_file,) = workdir.glob("command_results_*.csv")
    recorded = {row[0] for row in csv_rows(csv_file)}
    assert sorted(a for a in recorded if a != by_name["stuck"]) == sorted(
        address for n, address in by_name.items() if n not in ("mute", "stuck")
    )
    # Quiet: the summary, no panel.
    assert "Devices: 60 chosen, 58 succeeded, 2 failed" in done.stdout
    assert "╭" not in done.stdout
