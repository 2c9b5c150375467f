"""--json FILE and --json -: one JSON document when the run ends, completed, failed or
interrupted, with the counts of the summary and one entry per chosen device; written whole
(a reader never sees part of it), never holding an output or a secret."""

from __future__ import annotations

import json
import signal
import subprocess
import threading
from datetime import datetime
from pathlib import Path

import pytest
import yaml
from labfixtures import prepare_run, run_readme_in_lab, running_lab, settled
from netsweep_lab import Device, Lab
from runkit import (
    reaped,
    start_command,
    wait_for,
)

pytestmark = pytest.mark.lab

PASSWORD = "pw-json-Hq27"
SECRET = "en-json-Vx64"
MARKER = "marker-output-Zq93"
COMMANDS = ["show version", "show marker"]
# A command that would drive a terminal, during which the device drops the connection: the
# command fails, and its text is in the device's reason.
ODD = "show \x1b]0;owned\x07 odd"

DOCUMENT_KEYS = {
    "netsweep",
    "timestamp",
    "started",
    "ended",
    "choosing_options",
    "exit_status",
    "summary",
    "devices",
    "csv_file",
    "failures_file",
}
DEVICE_KEYS = {
    "hostname",
    "device_type",
    "groups",
    "status",
    "reason",
    "attempts",
    "duration",
    "commands",
}


@pytest.fixture(scope="module")
def lab():
    specs = [
        ("good1", {}),
        ("refuser", {"login_refused": True}),
        ("good2", {}),
        ("dropper", {"drop_on": [ODD], "groups": ["odd"]}),
        ("holder", {"hold_on": ["show marker"]}),
    ]
    fleet = [
        Device(
            name,
            address=f"127.0.32.{n}",
            password=PASSWORD,
            secret=SECRET,
            latency=0.02,
            outputs={"show marker": MARKER},
            **{"groups": ["all"], **faults},
        )
        for n, (name, faults) in enumerate(specs, start=2)
    ]
    with running_lab(
        fleet, groups={"all": COMMANDS, "odd": [ODD]}, default_password=PASSWORD
    ) as running:
        yield running


def run_command(lab: Lab, tmp_path: Path, args: list[str], **streams) -> subprocess.Popen:
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    return start_command(workdir, home, args, **streams)


def finish(proc: subprocess.Popen) -> int:
    with reaped(proc):
        return proc.wait(120)


def checked_document(text: str, lab: Lab, workdir: Path, statuses: dict[str, str]) -> dict:
    """The document parsed and checked against what the run did: `statuses` maps the names of
    the chosen devices, in inventory order, to their status."""
    doc = json.loads(text)
    assert set(doc) == DOCUMENT_KEYS
    assert isinstance(doc["netsweep"], str) and doc["netsweep"]
    started = datetime.fromisoformat(doc["started"])
    ended = datetime.fromisoformat(doc["ended"])
    assert started.tzinfo is not None and ended.tzinfo is not None
    assert started <= ended
    (csv_file,) = workdir.glob("command_results_*.csv")
    assert doc["csv_file"] == csv_file.name
    assert csv_file.name == f"command_results_{doc['timestamp']}.csv"
    chosen = [lab.device(name) for name in statuses]
    assert [d["hostname"] for d in doc["devices"]] == [d.address for d in chosen]
    values = list(statuses.values())
    assert doc["summary"] == {
        "chosen": len(values),
        "ok": values.count("ok"),
        "failed": values.count("failed"),
        "not_started": values.count("not_started"),
    }
    if doc["failures_file"] is not None:
        assert "failed" in values
        # The failures file of the run: the failed devices' hostnames, in inventory order.
        failed = [d.address for d, status in zip(chosen, values, strict=True) if status == "failed"]
        assert (workdir / doc["failures_file"]).read_text().splitlines() == failed
    for entry, device in zip(doc["devices"], chosen, strict=True):
        assert set(entry) == DEVICE_KEYS
        assert entry["device_type"] == "cisco_ios"
        assert entry["groups"] == device.groups
        assert entry["status"] == statuses[device.name]
        assert isinstance(entry["duration"], float) and entry["duration"] >= 0
        if entry["status"] == "ok":
            assert entry["reason"] is None
            assert entry["attempts"] == 1
            assert entry["commands"] == [
                {
                    "command": cmd,
                    "status": "ok",
                    "characters": len(lab.expected_output(device.name, cmd)),
                }
                for cmd in COMMANDS
            ]
        elif entry["status"] == "failed":
            # One line, the first of the error.
            assert entry["reason"] and "\n" not in entry["reason"]
            assert [(c["command"], c["status"]) for c in entry["commands"]] in (
                [],
                [(ODD, "failed")],
            )
    return doc


def assert_no_secret_and_no_output(text: str, lab: Lab) -> None:
    for secret in (PASSWORD, SECRET):
        assert secret not in text
    assert MARKER not in text
    assert lab.expected_output("good1", "show version").splitlines()[0] not in text


EVERY = {"good1": "ok", "refuser": "failed", "good2": "ok", "dropper": "failed"}


@pytest.mark.parametrize(
    ("choosing", "statuses", "exit_status"),
    [
        pytest.param(
            ["--limit", "127.0.32.2", "--limit", "127.0.32.4"],
            {"good1": "ok", "good2": "ok"},
            0,
            id="completed",
        ),
        pytest.param(["--exclude", "127.0.32.6"], EVERY, 3, id="with-failures"),
    ],
)
def test_the_document_of_a_run_that_ends(lab, tmp_path, choosing, statuses, exit_status):
    proc = run_command(
        lab,
        tmp_path,
        [*choosing, "--json", "report.json"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    assert finish(proc) == exit_status
    workdir = tmp_path / "run"
    text = (workdir / "report.json").read_text()
    doc = checked_document(text, lab, workdir, statuses)
    assert doc["exit_status"] == exit_status
    # A run that completed with failures names its failures file; one without has none.
    assert (doc["failures_file"] is not None) == ("failed" in statuses.values())
    assert doc["choosing_options"] == choosing
    assert_no_secret_and_no_output(text, lab)
    # No temporary file left beside it.
    assert [p.name for p in workdir.iterdir() if p.name.startswith(".")] == []
    if "dropper" in statuses:
        (dropper,) = [d for d in doc["devices"] if d["hostname"] == "127.0.32.5"]
        # The reason names the command as the inventory has it: JSON escapes its controls,
        # nothing replaces them.
        assert dropper["reason"].startswith(f"Command '{ODD}' failed: ")
        assert [(c["command"], c["status"]) for c in dropper["commands"]] == [(ODD, "failed")]
        assert "\\u001b]0;owned\\u0007" in text


def test_the_document_of_an_interrupted_run(lab, tmp_path):
    errors = tmp_path / "stderr"
    with errors.open("wb") as err:
        proc = run_command(
            lab,
            tmp_path,
            ["--all", "--json", "report.json"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=err,
        )
    try:
        assert lab.wait_held("holder")
        proc.send_signal(signal.SIGINT)
        # Released once the run has answered the interrupt: the held session then ends, the
        # run does not go on to a normal end.
        answered = b"netsweep: interrupted: "
        wait_for(lambda: answered in errors.read_bytes(), "the interrupt answered")
    finally:
        lab.release("holder")
    assert finish(proc) == 130
    workdir = tmp_path / "run"
    text = (workdir / "report.json").read_text()
    doc = checked_document(text, lab, workdir, {**EVERY, "holder": "ok"})
    assert doc["exit_status"] == 130
    assert_no_secret_and_no_output(text, lab)


def test_json_to_standard_output_leaves_it_the_document_alone(lab, tmp_path):
    proc = run_command(
        lab,
        tmp_path,
        ["--exclude", "127.0.32.6", "--json", "-"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    stdout, stderr = proc.communicate(timeout=120)
    assert proc.returncode == 3
    doc = checked_document(stdout.decode(), lab, tmp_path / "run", EVERY)
    assert stdout.decode() == json.dumps(doc, indent=2) + "\n"
    # Everything else the run printed went to standard error: the table, the panels.
    err = stderr.decode()
    assert "Selected Devices" in err
    assert "Command: show marker" in err and MARKER in err
    assert "All tasks completed!" in err
    assert not (tmp_path / "run" / "-").exists()


def test_a_reader_never_sees_part_of_the_document(lab, tmp_path):
    """The document of an earlier run lies in the file; a reader polling it during the next run
    reads either that one or the new one, whole, each time."""
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    report = workdir / "report.json"
    args = ["--exclude", "127.0.32.6", "--json", "report.json"]
    quiet = {
        "stdin": subprocess.DEVNULL,
        "stdout": subprocess.DEVNULL,
        "stderr": subprocess.DEVNULL,
    }
    assert finish(start_command(workdir, home, args, **quiet)) == 3
    first = json.loads(report.read_text())

    # What the reader keeps, however many reads it makes: each distinct text it read that is a
    # whole document, parsed, in the order first read (as many as the runs wrote documents), and
    # how many reads were no whole document, with the first of them.
    documents: dict[str, dict] = {}
    broken = 0
    broken_example: str | None = None
    stop = threading.Event()

    def poll() -> None:
        nonlocal broken, broken_example
        while not stop.is_set():
            text = report.read_text()
            if text in documents:
                continue
            try:
                documents[text] = json.loads(text)
            except json.JSONDecodeError:
                broken += 1
                if broken_example is None:
                    broken_example = text

    reader = threading.Thread(target=poll)
    reader.start()
    try:
        settled(lab)
        assert finish(start_command(workdir, home, args, **quiet)) == 3
    finally:
        stop.set()
        reader.join(60)
    assert not reader.is_alive()
    last = json.loads(report.read_text())
    # The second run's document (its own CSV file), and every read one of the two, whole.
    assert last["csv_file"] != first["csv_file"]
    assert (broken, broken_example) == (0, None)
    seen = list(documents.values())
    assert seen[0] == first
    assert all(document in (first, last) for document in seen)


@pytest.mark.parametrize(
    "destination",
    ["missing-folder/report.json", "results", ""],
    ids=["no-folder", "a-folder", "empty"],
)
def test_a_destination_that_cannot_be_written_is_a_usage_error(lab, tmp_path, destination):
    workdir = tmp_path / "run"
    home = prepare_run(lab, workdir, tmp_path / "home")
    (workdir / "results").mkdir()
    proc = start_command(
        workdir,
        home,
        ["--all", "--json", destination],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    _, stderr = proc.communicate(timeout=60)
    assert proc.returncode == 2
    assert "--json" in stderr.decode()
    assert sorted(p.name for p in workdir.iterdir()) == ["config.yaml", "results"]


def test_the_readme_example_runs_against_the_lab(tmp_path):
    """The README's lines as they stand: the built-in lab, its commands, and jq reading the
    document."""
    done, workdir = run_readme_in_lab(tmp_path, "## How far a run is", lab_of="## Unattended runs")
    chosen = len(yaml.safe_load((workdir / "config.yaml").read_text())["hosts"])
    # edge-r1's group holds a command IOS rejects, and edge-r2 refuses every login.
    summary = {"chosen": chosen, "ok": chosen - 2, "failed": 2, "not_started": 0}
    lines = done.stdout.splitlines()
    # The first run's summary comes first (--quiet keeps it); the README's own lines follow.
    end_of_summary = lines.index("exit status 3")
    assert lines[0] == f"Devices: {chosen} chosen, {chosen - 2} succeeded, 2 failed"
    assert lines[end_of_summary - 1].startswith("Re-run the failed devices: netsweep --limit @")
    lines = lines[end_of_summary:]
    assert lines[:5] == [
        "exit status 3",
        # edge-r1, on the lab's ninth address, runs a command IOS rejects: a failed device.
        "127.0.0.10\tCommand 'show ip bogus-table' rejected: % Invalid input detected at '^' "
        "marker.",
        # edge-r2, on the lab's tenth address, refuses every login.
        "127.0.0.11\tAuthentication to device failed.",
        json.dumps(summary, separators=(",", ":")),
        "5",
    ]
    # The progress lines of the last run: at least the one at the end.
    assert len(lines) == 6 and int(lines[5]) >= 1
