"""A console that goes away: standard output a pipe whose reader has left (`| head -c 100`), or
a full device (/dev/full). With options the run goes on whole (every device's session, its file,
the CSV file, the log, the JSON document), nothing more is shown, one line on standard error
says why, and the exit status is the sessions'. `netsweep diff` ends with status 2 and one line.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest
from labfixtures import prepare_run, run_readme_in_lab, running_lab
from netsweep_lab import Device, Lab
from nodekit import FULL, RUN_RECORDS, own_device_node, tree
from runkit import (
    COMMAND,
    CSV_HEADER,
    child_env,
    entry,
    errors,
    executed,
    log_messages,
    reaped,
    spawn,
    the_csv_rows_in,
)

pytestmark = pytest.mark.lab

PASSWORD = "pw-gone-Tz58"
MARKER = "marker-gone-Pe04"
COMMANDS = ["show version", "show marker", "show ip interface brief"]
GOOD = ["good1", "good2", "good3", "holder"]
# The holder's session waits at its second command until the test lets it go on.
HELD = "show marker"
GONE = "netsweep: cannot write to standard output ({}): nothing more is shown, the run goes on"


@pytest.fixture(scope="module")
def lab():
    fleet = [
        Device(
            name,
            address=f"127.0.62.{n}",
            password=PASSWORD,
            latency=0.01,
            groups=["all"],
            outputs={HELD: MARKER},
            hold_on=[HELD] if name == "holder" else [],
        )
        for n, name in enumerate(GOOD, start=2)
    ]
    fleet.append(
        Device(
            "refuser",
            address="127.0.62.9",
            password=PASSWORD,
            latency=0.01,
            groups=["all"],
            login_refused=True,
        )
    )
    with running_lab(fleet, groups={"all": COMMANDS}, default_password=PASSWORD) as running:
        yield running


def command_argv(*args: str) -> list[str]:
    return [sys.executable, "-X", "faulthandler", "-c", COMMAND, *args]


def assert_every_record(lab: Lab, workdir: Path, names: list[str]) -> None:
    """Every command of each good device among `names` ran on the device and is in its file,
    the CSV file, the log and the JSON document, with what the device sent; the refuser is a
    failed device there."""
    good = [n for n in names if n != "refuser"]
    commands = lab.counters()["commands"]
    messages = log_messages(workdir)
    expected_rows = set()
    for name in good:
        address = lab.device(name).address
        assert commands[name] == COMMANDS
        assert executed(messages, address) == COMMANDS
        outputs = [lab.expected_output(name, cmd) for cmd in COMMANDS]
        (device_file,) = (workdir / "results").glob(f"{address}_*.txt")
        assert device_file.read_text() == "".join(map(entry, COMMANDS, outputs))
        expected_rows |= {(address, cmd, out) for cmd, out in zip(COMMANDS, outputs, strict=True)}
    rows = the_csv_rows_in(workdir)
    assert {(r[0], r[2], r[3]) for r in rows} == expected_rows
    assert len(rows) == len(expected_rows)
    assert [m for m in errors(messages) if "127.0.62.9" not in m] == []
    doc = json.loads((workdir / "run.json").read_text())
    assert [(d["hostname"], d["status"]) for d in doc["devices"]] == [
        (lab.device(n).address, "failed" if n == "refuser" else "ok") for n in names
    ]
    for device in doc["devices"]:
        if device["status"] == "ok":
            assert [c["command"] for c in device["commands"]] == COMMANDS
    # The failures file, which the summary names (that summary went nowhere).
    failed = [lab.device(n).address for n in names if n == "refuser"]
    if failed:
        assert (workdir / doc["failures_file"]).read_text().splitlines() == failed
    else:
        assert doc["failures_file"] is None


def closed_pipe_after(proc: subprocess.Popen, size: int) -> None:
    """`| head -c SIZE`: reads that much of the run's standard output, then closes the pipe."""
    proc.stdout.read(size)
    proc.stdout.close()


@pytest.mark.parametrize(
    ("console", "chosen", "status"),
    [
        pytest.param("pipe", GOOD, 0, id="broken-pipe"),
        pytest.param("dev-full", [*GOOD, "refuser"], 3, id="dev-full-a-device-failed"),
    ],
)
def test_a_run_goes_on_whole_when_its_console_goes(lab, tmp_path, console, chosen, status):
    """The pipe closes while the sessions run (the holder's waits at its second command): the
    next panel cannot be printed, on whichever session's thread it comes."""
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    limits = [word for name in chosen for word in ("--limit", lab.device(name).address)]
    argv = command_argv(*limits, "--json", "run.json")
    errors_file = tmp_path / "stderr.txt"
    if console == "pipe":
        stdout, words = subprocess.PIPE, "Broken pipe"
    else:
        stdout, words = (
            own_device_node(tmp_path / "full", FULL).open("wb"),
            "No space left on device",
        )
    # What the run writes: its records, its document, its standard error; nothing else.
    written = (*(f"run/{name}" for name in RUN_RECORDS), "run/run.json", "stderr.txt")
    before = tree(tmp_path, leave_out=written)
    with errors_file.open("wb") as err:
        proc = spawn(argv, cwd=workdir, env=child_env(HOME=str(home)), stdout=stdout, stderr=err)
    if stdout is not subprocess.PIPE:
        stdout.close()
    with reaped(proc):
        try:
            if console == "pipe":
                closed_pipe_after(proc, 100)
            assert lab.wait_held("holder")
        finally:
            lab.release("holder")
        assert proc.wait(120) == status

    err = errors_file.read_text()
    assert [line for line in err.splitlines() if line.startswith("netsweep")] == [
        GONE.format(words)
    ]
    assert "Traceback" not in err and "SystemExit" not in err
    if status == 0:
        assert err == GONE.format(words) + "\n"
    assert_every_record(lab, workdir, chosen)
    assert tree(tmp_path, leave_out=written) == before


def write_run(path: Path, output: str) -> None:
    rows = [",".join(CSV_HEADER), f"r1,cisco_ios,show version,{output},2026-12-19 05:00:00"]
    path.write_bytes("".join(row + "\r\n" for row in rows).encode())


@pytest.mark.parametrize(
    ("console", "words"),
    [("dev-full", "No space left on device"), ("closed-pipe", "Broken pipe")],
)
@pytest.mark.parametrize("new", ["a.csv", "b.csv"], ids=["same", "changed"])
def test_diff_on_a_console_that_cannot_be_written(tmp_path, console, words, new):
    workdir = tmp_path / "runs"
    workdir.mkdir()
    write_run(workdir / "a.csv", "v1")
    write_run(workdir / "b.csv", "v2")
    if console == "dev-full":
        full = own_device_node(tmp_path / "full", FULL)
        stdout = os.open(full, os.O_WRONLY)
    else:
        reader, stdout = os.pipe()
        os.close(reader)
    before = tree(tmp_path)
    try:
        proc = spawn(
            command_argv("diff", "a.csv", new),
            cwd=workdir,
            env=child_env(),
            stdout=stdout,
            stderr=subprocess.PIPE,
        )
    finally:
        os.close(stdout)
    with reaped(proc):
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == 2
    assert err.decode() == f"netsweep diff: cannot write to standard output ({words})\n"
    assert tree(tmp_path) == before


def test_the_readme_example_runs_against_the_lab(tmp_path):
    """The README's lines: a run whose console goes after its first three lines (`head -n 3`)
    runs every device, and its document says so."""
    done, workdir = run_readme_in_lab(
        tmp_path, "## When the console goes away", lab_of="## Unattended runs"
    )
    lines = done.stdout.splitlines()
    chosen = len(json.loads((workdir / "run.json").read_text())["devices"])
    # Two devices fail: edge-r1, whose `show ip bogus-table` the device rejects, and edge-r2.
    summary = {"chosen": chosen, "ok": chosen - 2, "failed": 2, "not_started": 0}
    # The first three lines of the run's console (its table's), then the README's own lines.
    assert lines[0].strip() == "Selected Devices"
    assert lines[3:] == ["exit status 3", json.dumps(summary, separators=(",", ":"))]
    assert GONE.format("Broken pipe") in done.stderr.splitlines()
    assert "Traceback" not in done.stderr
