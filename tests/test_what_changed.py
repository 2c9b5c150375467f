"""What changed between runs: `netsweep diff` over the runs' CSV files, the noise filters (the
groups' `ignore` and `--ignore`), a run's `--diff`, and the history of outputs in git.

The comparisons are tested on CSV files written here exactly as netsweep writes them (one
DictWriter row per command), where every case can be stated; the runs against the lab show the
same through real sessions: devices whose answers change from one run to the next.
"""

from __future__ import annotations

import contextlib
import csv
import difflib
import fcntl
import hashlib
import json
import random
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pyte
import pytest
import yaml
from labfixtures import (
    host_record,
    lab_home,
    run_readme_in_lab,
    running_lab,
    settled,
)
from netsweep_lab import Device
from runkit import (
    COMMAND,
    CSV_HEADER,
    PseudoTerminal,
    child_env,
    csv_rows,
    reaped,
    run_to_end,
    start_command,
    wait_for,
)


def netsweep(
    workdir: Path, *args: str, home: Path | None = None, **env: str
) -> subprocess.CompletedProcess:
    """`netsweep ARGS...` in `workdir`, to its end, with no terminal (NO_COLOR, 100 columns)."""
    argv = [sys.executable, "-X", "faulthandler", "-c", COMMAND, *args]
    return run_to_end(argv, workdir, home=home, env=env, timeout=300)


def write_run(workdir: Path, label: str, rows: list[tuple[str, str, str]]) -> Path:
    """command_results_LABEL.csv as netsweep writes it: the header, then one DictWriter row per
    (hostname, command, output)."""
    path = workdir / f"command_results_{label}.csv"
    with path.open("w", newline="", encoding="utf-8") as csvfile:
        writer = csv.DictWriter(csvfile, fieldnames=CSV_HEADER)
        writer.writeheader()
        for hostname, command, output in rows:
            writer.writerow(
                {
                    "Hostname": hostname,
                    "Device Type": "cisco_ios",
                    "Command": command,
                    "Output": output,
                    "Timestamp": "2026-12-19 05:00:00",
                }
            )
    return path


def summary(stdout: str) -> dict[str, int]:
    """The counts of the summary table, by column."""
    lines = stdout.splitlines()
    (at,) = [i for i, line in enumerate(lines) if "Compared" in line and "Failed" in line]
    names = re.findall(r"\w+", lines[at])
    values = [int(v) for v in re.findall(r"\d+", lines[at + 2])]
    return dict(zip(names, values, strict=True))


OLD = "20261219_050000"
NEW = "20261219_060000"
LATER = "20261219_070000"


# --- netsweep diff: the pairs ---------------------------------------------------------------------

# (hostname, command, old output or None, new output or None): every state a pair can be in.
PAIRS = [
    ("r1", "show clock", "*05:00:00.000 UTC", "*06:00:00.000 UTC"),  # changed
    ("r1", "show version", "v1\nuptime is 1 hour", "v1\nuptime is 1 hour"),  # unchanged
    ("r1", "show users", "admin", None),  # gone
    ("r1", "show arp", None, "10.0.0.1"),  # new
    ("r2", "show logging", "ERROR: Pattern not detected", "log"),  # failed before
    ("r2", "show ip route", "10.0.0.0/8", "ERROR: Socket is closed"),  # failed now
    ("r2", "show tech-support", "ERROR: one", "ERROR: two"),  # failed in both
    ("r3", "show inventory", None, "ERROR: timed out"),  # new, but failed: failed
    ("r4", "show version", "v4", None),  # the whole device gone
]

PAIR_LINES = [
    "new       r1: show arp",
    "r1: show clock",
    "--- 20261219_050000/r1/show clock",
    "+++ 20261219_060000/r1/show clock",
    "@@ -1 +1 @@",
    "-*05:00:00.000 UTC",
    "+*06:00:00.000 UTC",
    "gone      r1: show users",
    "unchanged r1: show version",
    "failed    r2: show ip route (failed in the new run)",
    "failed    r2: show logging (failed in the old run)",
    "failed    r2: show tech-support (failed in both runs)",
    "failed    r3: show inventory (failed in the new run)",
    "gone      r4: show version",
]


def write_pairs(workdir: Path, pairs) -> None:
    write_run(workdir, OLD, [(h, c, old) for h, c, old, _ in pairs if old is not None])
    write_run(workdir, NEW, [(h, c, new) for h, c, _, new in pairs if new is not None])


@pytest.mark.parametrize("listed", [False, True], ids=["changes", "--all"])
def test_every_state_of_a_pair_in_one_comparison(tmp_path, listed):
    write_pairs(tmp_path, PAIRS)

    run = netsweep(tmp_path, "diff", *(["--all"] if listed else []))

    assert run.returncode == 1, run.stderr
    assert run.stderr == ""
    lines = run.stdout.splitlines()
    expected = [line for line in PAIR_LINES if listed or not line.startswith("unchanged")]
    assert lines[: len(expected)] == expected
    assert lines[len(expected)].strip() == f"Changes from {OLD} to {NEW}"
    assert summary(run.stdout) == {
        "Compared": 9,
        "Changed": 1,
        "Unchanged": 1,
        "New": 1,
        "Gone": 2,
        "Failed": 4,
    }
    assert lines[-1].strip() == "Devices with changes: r1, r4"
    # netsweep diff reads the runs and makes nothing: no log, no results, no CSV file.
    assert sorted(p.name for p in tmp_path.iterdir()) == [
        f"command_results_{OLD}.csv",
        f"command_results_{NEW}.csv",
    ]


def console_diff_lines(stdout: str, headings: list[str]) -> list[str]:
    """The diff lines of the console: what follows each heading up to the next line that is
    neither a heading nor a diff line (the summary table's title)."""
    found = []
    inside = False
    for line in stdout.splitlines():
        if line in headings:
            inside = True
        elif inside and line[:1] in ("-", "+", "@", " ") and not line.startswith("  "):
            found.append(line)
        else:
            inside = False
    return found


# (old output, new output, the patch's lines after its "---"/"+++" pair, or None: unchanged)
CONTENTS = {
    "commas and quotes": (
        'Gi0/1, "uplink", up\nGi0/2, "spare", down',
        'Gi0/1, "uplink", up\nGi0/2, "spare", "admin" down',
        [
            "@@ -1,2 +1,2 @@",
            ' Gi0/1, "uplink", up',
            '-Gi0/2, "spare", down',
            '+Gi0/2, "spare", "admin" down',
        ],
    ),
    "CRLF and blank lines": (
        "a\r\n\r\nb\r\nc\r\n",
        "a\n\nb\nd\n",
        ["@@ -1,4 +1,4 @@", " a", " ", " b", "-c", "+d"],
    ),
    "blank lines added": ("x\ny", "x\n\n\ny", ["@@ -1,2 +1,4 @@", " x", "+", "+", " y"]),
    "line ends only": ("x\r\ny", "x\ny\n", None),
    "empty and blank": ("", "\n", ["@@ -0,0 +1 @@", "+"]),
}


def test_the_patch_holds_the_console_diff_with_outputs_of_any_shape(tmp_path):
    rows_old, rows_new, expected_patch, headings = [], [], [], []
    for number, (old, new, hunks) in enumerate(CONTENTS.values()):
        command = f"show case {number}"
        rows_old.append(("r1", command, old))
        rows_new.append(("r1", command, new))
        if hunks is not None:
            headings.append(f"r1: {command}")
            expected_patch += [f"--- {OLD}/r1/{command}", f"+++ {NEW}/r1/{command}", *hunks]
    write_run(tmp_path, OLD, rows_old)
    write_run(tmp_path, NEW, rows_new)

    run = netsweep(tmp_path, "diff", "--patch", "changes.patch")

    assert run.returncode == 1, run.stderr
    patch = (tmp_path / "changes.patch").read_bytes()
    assert patch.decode("utf-8").split("\n") == [*expected_patch, ""]
    assert console_diff_lines(run.stdout, headings) == expected_patch
    assert summary(run.stdout)["Unchanged"] == 1


def test_a_patch_of_no_change_is_empty(tmp_path):
    write_run(tmp_path, OLD, [("r1", "show version", "v1")])
    write_run(tmp_path, NEW, [("r1", "show version", "v1")])

    run = netsweep(tmp_path, "diff", "--patch", "changes.patch")

    assert (run.returncode, run.stderr) == (0, "")
    assert (tmp_path / "changes.patch").read_bytes() == b""
    assert summary(run.stdout) == {
        "Compared": 1,
        "Changed": 0,
        "Unchanged": 1,
        "New": 0,
        "Gone": 0,
        "Failed": 0,
    }
    assert run.stdout.splitlines()[-1].strip() == "Devices with changes: none"


# Outputs of more than 2,000 lines are matched on the lines unique to both sides first (difflib
# alone takes time quadratic in the lines). Whatever the matching, the diff must be a unified
# diff that turns the old output into the new one; where difflib would find the same hunks (a
# configuration whose changed lines are far apart), the very same lines.


def configuration(blocks: int) -> list[str]:
    lines = []
    for n in range(blocks):
        lines += [f"interface Gi0/{n}", f" description port {n}", " no shutdown", "!"]
    return lines


def scattered(lines: list[str]) -> list[str]:
    changed = list(lines)
    for n in range(5, len(changed), 400):
        changed[n] += " (changed)"
    return changed


def repetitive(count: int, seed: int) -> list[str]:
    generator = random.Random(seed)
    return [f"entry {generator.randrange(3)}" for _ in range(count)]


def edited(lines: list[str], seed: int) -> list[str]:
    generator = random.Random(seed)
    changed = list(lines)
    for _ in range(len(lines) // 20):
        at = generator.randrange(len(changed))
        what = generator.random()
        if what < 0.4:
            changed[at] = f"changed {generator.randrange(3)}"
        elif what < 0.7:
            changed.insert(at, "inserted")
        else:
            del changed[at]
    return changed


def applied(old: list[str], patch: list[str]) -> list[str]:
    """`old` with the unified diff `patch` (its lines, "---" and "+++" first) applied; fails if a
    hunk's context or removed lines are not those of `old`."""
    assert patch[0].startswith("--- ") and patch[1].startswith("+++ ")
    new, at, k = [], 0, 2
    while k < len(patch):
        hunk = re.fullmatch(r"@@ -(\d+)(?:,(\d+))? \+\d+(?:,\d+)? @@", patch[k])
        assert hunk, patch[k]
        start = int(hunk[1]) - (0 if hunk[2] == "0" else 1)
        assert start >= at
        new += old[at:start]
        at, k = start, k + 1
        while k < len(patch) and not patch[k].startswith("@@"):
            kind, line = patch[k][0], patch[k][1:]
            assert kind in " -+", patch[k]
            if kind in " -":
                assert old[at] == line, (at, old[at], line)
                at += 1
            if kind in " +":
                new.append(line)
            k += 1
    return new + old[at:]


HUGE = {
    "changes far apart": (configuration(2000), scattered(configuration(2000)), True),
    "repeated lines edited": (repetitive(6000, 1), edited(repetitive(6000, 1), 2), False),
    "grown from a few lines": (configuration(2), configuration(1500), True),
    "all of it replaced": (configuration(1000), [f"x{n}" for n in range(5000)], True),
}


@pytest.mark.parametrize(("old", "new", "as_difflib"), HUGE.values(), ids=HUGE)
def test_a_diff_of_huge_outputs_is_a_sound_unified_diff(tmp_path, old, new, as_difflib):
    write_run(tmp_path, OLD, [("r1", "show running-config", "\n".join(old))])
    write_run(tmp_path, NEW, [("r1", "show running-config", "\n".join(new))])

    run = netsweep(tmp_path, "diff", "--patch", "changes.patch")

    assert (run.returncode, run.stderr) == (1, "")
    patch = (tmp_path / "changes.patch").read_text(encoding="utf-8").splitlines()
    assert patch[:2] == [f"--- {OLD}/r1/show running-config", f"+++ {NEW}/r1/show running-config"]
    assert applied(old, patch) == new
    if as_difflib:
        headers = (f"{OLD}/r1/show running-config", f"{NEW}/r1/show running-config")
        assert patch == list(difflib.unified_diff(old, new, *headers, lineterm=""))
    # The console shows the same lines.
    lines = run.stdout.splitlines()
    at = lines.index("r1: show running-config")
    assert lines[at + 1 : at + 1 + len(patch)] == patch


# --- netsweep diff: which runs, and its exit statuses --------------------------------------------


def run_names(*labels: str) -> list[str]:
    return [f"command_results_{label}.csv" for label in labels]


@pytest.mark.parametrize(
    ("labels", "args", "compared"),
    [
        # By the timestamp in the name, then the same-second suffix as a number.
        (
            ["20261218_235959", "20261219_050000", "20261219_050000_2", "20261219_050000_10"],
            [],
            ("20261219_050000_2", "20261219_050000_10"),
        ),
        (["20261219_050000_2", "20261219_050000", "20250101_000000"], [], (OLD, OLD + "_2")),
        # One file: against the newest other one.
        (["20261219_040000", OLD, NEW], [f"command_results_{OLD}.csv"], (OLD, NEW)),
        (["20261219_040000", OLD, NEW], [f"command_results_{NEW}.csv"], (NEW, OLD)),
        (["20261219_040000", OLD, NEW], [f"./command_results_{NEW}.csv"], (NEW, OLD)),
        # Two files, in the order given; any file name.
        ([OLD, NEW], [f"command_results_{NEW}.csv", f"command_results_{OLD}.csv"], (NEW, OLD)),
        # A run of a slice (--slice K/N), with runs of the same slice only; a run of all the
        # chosen devices with runs of all of them.
        (
            [f"{OLD}_slice1of2", f"{OLD}_slice2of2", f"{NEW}_slice1of2", f"{NEW}_slice2of2"],
            [],
            (f"{OLD}_slice2of2", f"{NEW}_slice2of2"),
        ),
        (
            [f"{OLD}_slice1of2", f"{OLD}_slice1of2_2", f"{NEW}_slice1of3", f"{LATER}_slice1of2"],
            [],
            (f"{OLD}_slice1of2_2", f"{LATER}_slice1of2"),
        ),
        ([OLD, f"{OLD}_slice2of2", f"{NEW}_slice1of2", LATER], [], (OLD, LATER)),
        (
            [f"{OLD}_slice1of2", f"{NEW}_slice2of2", LATER],
            [f"command_results_{OLD}_slice1of2.csv"],
            None,
        ),
        (
            [f"{OLD}_slice1of2", "20261219_055959_slice1of2", f"{NEW}_slice2of2", NEW],
            [f"command_results_{OLD}_slice1of2.csv"],
            (f"{OLD}_slice1of2", "20261219_055959_slice1of2"),
        ),
        # A file of another name: with the newest run of any slice.
        ([OLD, f"{NEW}_slice2of2"], ["monday.csv"], ("monday", f"{NEW}_slice2of2")),
    ],
)
def test_which_runs_are_compared(tmp_path, labels, args, compared):
    for label in labels:
        write_run(tmp_path, label, [("r1", "show clock", label)])
    (tmp_path / "monday.csv").write_bytes(
        write_run(tmp_path, "x", [("r1", "show clock", "monday")]).read_bytes()
    )
    (tmp_path / "command_results_x.csv").unlink()
    # Files that only look like runs are not runs.
    (tmp_path / "command_results_20991231_235959.csv.bak").write_text("x")
    (tmp_path / "command_results_latest.csv").write_text("x")
    (tmp_path / "command_results_20991231_235959.csv.d").mkdir()
    (tmp_path / "command_results_20991231_235959_slice0of2.csv").write_text("x")
    (tmp_path / "command_results_20991231_235959_slice1of.csv").write_text("x")

    run = netsweep(tmp_path, "diff", *args)

    if compared is None:
        assert run.returncode == 2
        assert run.stderr == (
            "netsweep diff: no other run in this directory to compare it with "
            "(command_results_*.csv)\n"
        )
        return
    assert run.returncode == 1, run.stderr
    old, new = compared
    # (the table's title wraps to its width when the labels are long)
    assert f"Changes from {old} to {new}" in " ".join(run.stdout.split())
    assert f"--- {old}/r1/show clock" in run.stdout.splitlines()


def test_any_file_name_is_its_own_label(tmp_path):
    old = write_run(tmp_path, OLD, [("r1", "show clock", "a")])
    (tmp_path / "monday.csv").write_bytes(old.read_bytes().replace(b",a,", b",b,"))

    run = netsweep(tmp_path, "diff", "monday.csv", old.name)

    assert run.returncode == 1, run.stderr
    assert "--- monday/r1/show clock" in run.stdout.splitlines()
    assert f"+++ {OLD}/r1/show clock" in run.stdout.splitlines()


NOT_NETSWEEPS = "not a netsweep results file (its header row is not "
HEADER_TEXT = "Hostname,Device Type,Command,Output,Timestamp"


def setup_missing(d: Path) -> list[str]:
    write_run(d, OLD, [])
    return [f"command_results_{OLD}.csv", "nowhere.csv"]


def setup_directory(d: Path) -> list[str]:
    write_run(d, OLD, [])
    (d / "folder.csv").mkdir()
    return [f"command_results_{OLD}.csv", "folder.csv"]


def setup_header(header: bytes):
    def setup(d: Path) -> list[str]:
        write_run(d, OLD, [])
        (d / "other.csv").write_bytes(header + b"r1,cisco_ios,show clock,x,t\r\n")
        return [f"command_results_{OLD}.csv", "other.csv"]

    return setup


def setup_runs(count: int):
    def setup(d: Path) -> list[str]:
        for n in range(count):
            write_run(d, f"20261219_05000{n}", [])
        return []

    return setup


def setup_labels(*labels: str):
    def setup(d: Path) -> list[str]:
        for label in labels:
            write_run(d, label, [])
        return []

    return setup


def setup_short_row(d: Path) -> list[str]:
    write_run(d, OLD, [])
    path = write_run(d, NEW, [("r1", "show clock", "x")])
    path.write_bytes(path.read_bytes() + b"r2,cisco_ios,show clock\r\n")
    return []


def setup_not_utf8(d: Path) -> list[str]:
    write_run(d, OLD, [])
    path = write_run(d, NEW, [])
    path.write_bytes(path.read_bytes() + b"r1,cisco_ios,show clock,\xff\xfe,t\r\n")
    return []


def setup_with(rows_old, rows_new, config: str | None = None):
    def setup(d: Path) -> list[str]:
        write_run(d, OLD, rows_old)
        write_run(d, NEW, rows_new)
        if config is not None:
            (d / "config.yaml").write_text(textwrap.dedent(config))
        return []

    return setup


SAME = [("r1", "show version", "v1")]

# (setup, extra arguments, exit status, what standard error holds: a pattern or "")
STATUSES = {
    "nothing changed": (setup_with(SAME, SAME), [], 0, ""),
    "failed only": (setup_with(SAME, [("r1", "show version", "ERROR: gone")]), [], 0, ""),
    "changed": (setup_with(SAME, [("r1", "show version", "v2")]), [], 1, ""),
    "new": (setup_with(SAME, [*SAME, ("r1", "show clock", "c")]), [], 1, ""),
    "gone": (setup_with(SAME, []), [], 1, ""),
    "a file missing": (
        setup_missing,
        [],
        2,
        r"netsweep diff: \[Errno 2\] No such file or directory: 'nowhere.csv'\n",
    ),
    "a directory": (setup_directory, [], 2, r"netsweep diff: \[Errno 21\] Is a directory: "),
    "no run": (setup_runs(0), [], 2, r"netsweep diff: fewer than two runs to compare: 0 "),
    "one run": (setup_runs(1), [], 2, r"netsweep diff: fewer than two runs to compare: 1 "),
    "one run of the newest run's slice": (
        setup_labels(f"{OLD}_slice1of2", f"{NEW}_slice1of3", f"{NEW}_slice2of2"),
        [],
        2,
        r"netsweep diff: fewer than two runs of slice 2/2 to compare: 1 "
        r"command_results_\*_slice2of2\.csv file\(s\) in this directory\n",
    ),
    "runs of slices only, the newest of all": (
        setup_labels(f"{OLD}_slice1of2", f"{OLD}_slice2of2", NEW),
        [],
        2,
        r"netsweep diff: fewer than two runs to compare: 1 ",
    ),
    "one run, one file": (
        setup_runs(1),
        ["command_results_20261219_050000.csv"],
        2,
        r"netsweep diff: no other run in this directory to compare it with",
    ),
    "another header": (
        setup_header(b"Host,Type,Command,Output,Time\r\n"),
        [],
        2,
        "netsweep diff: other.csv: " + re.escape(NOT_NETSWEEPS + HEADER_TEXT + ")") + "\n",
    ),
    "columns in another order": (
        setup_header(b"Device Type,Hostname,Command,Output,Timestamp\r\n"),
        [],
        2,
        "netsweep diff: other.csv: " + re.escape(NOT_NETSWEEPS),
    ),
    "an empty file": (setup_header(b""), [], 2, re.escape(NOT_NETSWEEPS)),
    "a short row": (setup_short_row, [], 2, r": line 3: 3 fields, not 5\n"),
    "not UTF-8": (setup_not_utf8, [], 2, r"\.csv: 'utf-8' codec can't decode byte 0xff"),
    "a bad --ignore": (
        setup_with(SAME, SAME),
        ["--ignore", "up("],
        2,
        r"netsweep diff: error: argument --ignore: 'up\(' is not a valid regular expression "
        r"\(missing \), unterminated subpattern at position 2\)\n",
    ),
    "a bad ignore in config.yaml": (
        setup_with(
            SAME, SAME, "groups:\n  core:\n    commands: [show version]\n    ignore: ['a[']\n"
        ),
        [],
        2,
        r"netsweep diff: Error in config.yaml: group 'core': ignore: 'a\[' is not a valid "
        r"regular expression \(unterminated character set at position 1\)\n",
    ),
    "config.yaml not YAML": (
        setup_with(SAME, SAME, "groups: [\n"),
        [],
        2,
        r"netsweep diff: Error parsing config.yaml: ",
    ),
    "a patch file that cannot be written": (
        setup_with(SAME, SAME),
        ["--patch", "no/such/dir/changes.patch"],
        2,
        r"netsweep diff: \[Errno 2\] No such file or directory: 'no/such/dir/changes.patch'\n",
    ),
}


@pytest.mark.parametrize(("setup", "args", "status", "stderr"), STATUSES.values(), ids=STATUSES)
def test_exit_statuses_as_diff_gives_them(tmp_path, setup, args, status, stderr):
    files = setup(tmp_path)

    run = netsweep(tmp_path, "diff", *args, *files)

    assert run.returncode == status, run.stderr
    if stderr:
        assert re.search(stderr, run.stderr), run.stderr
        assert "Traceback" not in run.stderr
    else:
        assert run.stderr == ""
    if status == 2 and "--patch" not in args:
        assert "Compared" not in run.stdout
    assert not (tmp_path / "network_automation.log").exists()
    assert not (tmp_path / "results").exists()


def test_the_help_gives_the_exit_statuses(tmp_path):
    run = netsweep(tmp_path, "diff", "--help")

    assert run.returncode == 0
    assert "exit status:\n  0  nothing changed\n  1  changes found" in run.stdout
    assert "\n  2  trouble: " in run.stdout
    assert list(tmp_path.iterdir()) == []


# --- Noise filters ------------------------------------------------------------------------------

FILTERED_INVENTORY = """\
groups:
  core:
    commands: [show version, show clock]
    ignore: [' uptime is ', '^Last reload']
  audit:
    commands: [show version]
    ignore: ['^Configuration register']
  access:
    commands: [show logging]
hosts: []
"""

V_OLD = "IOS 15.9\nr1 uptime is 1 hour\nConfiguration register is 0x2102\nLast reload: power"
V_NEW = "IOS 15.9\nr1 uptime is 2 hours\nConfiguration register is 0x2142\nLast reload: crash"
LOG_OLD = "r1 uptime is 1 hour\n%LINK-3-UPDOWN: Gi0/1 up"
LOG_NEW = "r1 uptime is 2 hours\n%LINK-3-UPDOWN: Gi0/1 up"

# (command, old, new, --ignore patterns, the diff's hunks, or None: unchanged)
FILTERS = {
    "the patterns of every group that lists the command": ("show version", V_OLD, V_NEW, [], None),
    "no pattern of another group's command": (
        "show logging",
        LOG_OLD,
        LOG_NEW,
        [],
        [
            "@@ -1,2 +1,2 @@",
            "-r1 uptime is 1 hour",
            "+r1 uptime is 2 hours",
            " %LINK-3-UPDOWN: Gi0/1 up",
        ],
    ),
    "--ignore for every command": ("show logging", LOG_OLD, LOG_NEW, ["uptime"], None),
    "ignored lines are left out of the diff on both sides": (
        "show version",
        V_OLD + "\nflash: 1",
        V_NEW + "\nflash: 2",
        [],
        ["@@ -1,2 +1,2 @@", " IOS 15.9", "-flash: 1", "+flash: 2"],
    ),
    "--ignore adds to the inventory's": (
        "show version",
        V_OLD + "\nflash: 1",
        V_NEW + "\nflash: 2",
        ["^flash", "never"],
        None,
    ),
    "a command no group lists": (
        "show users",
        "r1 uptime is 1 hour",
        "r1 uptime is 2 hours",
        [],
        ["@@ -1 +1 @@", "-r1 uptime is 1 hour", "+r1 uptime is 2 hours"],
    ),
}


@pytest.mark.parametrize(
    ("command", "old", "new", "patterns", "hunks"), FILTERS.values(), ids=FILTERS
)
def test_noise_filters(tmp_path, command, old, new, patterns, hunks):
    (tmp_path / "config.yaml").write_text(FILTERED_INVENTORY)
    write_run(tmp_path, OLD, [("r1", command, old)])
    write_run(tmp_path, NEW, [("r1", command, new)])
    ignore = [arg for pattern in patterns for arg in ("--ignore", pattern)]

    run = netsweep(tmp_path, "diff", *ignore, "--patch", "changes.patch")

    patch = (tmp_path / "changes.patch").read_text().splitlines()
    if hunks is None:
        assert run.returncode == 0, run.stderr
        assert summary(run.stdout)["Unchanged"] == 1
        assert patch == []
    else:
        assert run.returncode == 1, run.stderr
        assert patch == [f"--- {OLD}/r1/{command}", f"+++ {NEW}/r1/{command}", *hunks]
    # The records keep every line.
    assert [row[3] for row in csv_rows(tmp_path / f"command_results_{NEW}.csv")] == [new]


# --- On a terminal --------------------------------------------------------------------------------

HOSTILE = "\x1b]0;pwned\x07\x1b[2J[red]not markup[/red]"


def test_colours_on_a_terminal_as_git_shows_them(tmp_path):
    write_run(tmp_path, OLD, [("r1\x1b[5m", "show run", f"hostname r1\n{HOSTILE} old\nend")])
    write_run(tmp_path, NEW, [("r1\x1b[5m", "show run", f"hostname r1\n{HOSTILE} new\nend")])
    terminal = PseudoTerminal(100, 40)
    env = child_env(TERM="xterm-256color", COLUMNS="100", LINES="40")
    del env["NO_COLOR"]
    proc = subprocess.Popen(
        [sys.executable, "-X", "faulthandler", "-c", COMMAND, "diff"],
        cwd=tmp_path,
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=terminal.slave,
        stderr=terminal.slave,
        start_new_session=True,
    )
    terminal.close_slave()
    with reaped(proc, terminal):
        assert proc.wait(120) == 1
    screen = pyte.Screen(100, 40)
    pyte.ByteStream(screen).feed(bytes(terminal.shown))
    rows = [row.rstrip() for row in screen.display]

    shown = "\\x1b]0;pwned\\x07\\x1b[2J[red]not markup[/red]"
    expected = {
        # pyte names SGR 33 (yellow) "brown"
        "r1\\x1b[5m: show run": ("brown", True),
        "--- 20261219_050000/r1\\x1b[5m/show run": ("default", True),
        "+++ 20261219_060000/r1\\x1b[5m/show run": ("default", True),
        "@@ -1,3 +1,3 @@": ("cyan", False),
        " hostname r1": ("default", False),
        f"-{shown} old": ("red", False),
        f"+{shown} new": ("green", False),
        " end": ("default", False),
    }
    at = rows.index("r1\\x1b[5m: show run")
    assert rows[at : at + len(expected)] == list(expected)
    for y, (fg, bold) in enumerate(expected.values(), start=at):
        first = screen.buffer[y][0]
        assert (first.fg, first.bold) == (fg, bold), rows[y]
    # The device could neither set the window title nor clear the screen.
    assert screen.title == ""
    assert "Devices with changes: r1\\x1b[5m" in "\\n".join(rows)


# --- The inventory's ignore key ------------------------------------------------------------------

BAD_IGNORES = {
    "not a list": (
        {"core": {"commands": ["show version"], "ignore": "uptime"}},
        ["group 'core': ignore must be a list of regular expressions, not str"],
    ),
    "an item not text": (
        {"core": {"commands": ["show version"], "ignore": ["uptime", 7]}},
        ["group 'core': ignore: item 2 is not text"],
    ),
    "not a regular expression": (
        {"core": {"ignore": ["(up"]}, "edge": {"ignore": ["ok", "a{2,1}"]}},
        [
            "group 'core': ignore: '(up' is not a valid regular expression (missing ), "
            "unterminated subpattern at position 0)",
            "group 'edge': ignore: 'a{2,1}' is not a valid regular expression (min repeat "
            "greater than max repeat at position 2)",
        ],
    ),
}


@pytest.mark.parametrize(("groups", "messages"), BAD_IGNORES.values(), ids=BAD_IGNORES)
def test_a_bad_ignore_ends_the_load(scenario, groups, messages):
    run = scenario(yaml.safe_dump({"groups": groups, "hosts": []}))

    assert run.returncode == 1
    expected = [("ERROR", "Error in config.yaml: " + message) for message in messages]
    assert run.log_messages() == expected
    assert run.stderr == (run.workdir / "network_automation.log").read_text()
    assert list(run.files()) == ["network_automation.log"]


@pytest.mark.parametrize("value", [None, [], ["uptime", "^!"]])
def test_a_good_ignore_loads(scenario, value):
    run = scenario(yaml.safe_dump({"groups": {"core": {"ignore": value}}, "hosts": []}))

    assert (run.returncode, run.stderr) == (0, "")
    assert run.log_messages() == []


# --- Against the lab: runs whose outputs change, and the history in git -------------------------

PASSWORD = "pw-Hx42tq"
SECRET = "en-Lw93ze"
ARP = "show ip arp"


def git(repo: Path, *args: str) -> str:
    return subprocess.run(
        ["git", "-C", str(repo), *args], capture_output=True, text=True, check=True, timeout=60
    ).stdout


def commits(repo: Path) -> list[tuple[str, str]]:
    """(commit date as the run's TIMESTAMP, subject) of every commit, newest first."""
    log = git(repo, "log", "--format=%cd%x00%ad%x00%s", "--date=format-local:%Y%m%d_%H%M%S")
    found = []
    for line in log.splitlines():
        committed, authored, subject = line.split("\0")
        assert committed == authored
        found.append((committed, subject))
    return found


def digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def run_labels(workdir: Path) -> list[str]:
    names = sorted(p.name for p in workdir.glob("command_results_*.csv"))
    return [name.removeprefix("command_results_").removesuffix(".csv") for name in names]


@pytest.fixture(scope="module")
def changing_lab():
    attrs = {"password": PASSWORD, "secret": SECRET, "latency": 0.01}
    devices = [
        Device("r1", address="127.0.41.2", outputs={ARP: ["arp one", "arp two"]}, **attrs),
        Device("r2", address="127.0.41.3", outputs={ARP: "arp of r2"}, **attrs),
        Device("r3", address="127.0.41.4", **attrs),
    ]
    with running_lab(devices) as lab:
        yield lab


def write_inventory(workdir: Path, hosts: list[dict], groups: dict) -> None:
    workdir.mkdir(parents=True, exist_ok=True)
    document = {"credentials": {"default_password": "unused"}, "groups": groups, "hosts": hosts}
    (workdir / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))


@pytest.mark.lab
def test_a_history_of_runs_whose_outputs_change(changing_lab, tmp_path):
    lab = changing_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    r1 = host_record(lab.device("r1"), ["core"], connection_options={"read_timeout_override": 2})
    r2 = host_record(lab.device("r2"), ["core"])
    groups = {"core": {"commands": [ARP, "show version"], "ignore": ["^Never matches$"]}}
    write_inventory(workdir, [r1, r2], groups)
    history = workdir / "history"
    # Names already safe are kept as they are (a blank becomes "_").
    folder = {name: lab.address(name) for name in ("r1", "r2")}
    arp_file = "show_ip_arp.txt"
    version_file = "show_version.txt"

    def stored(name: str, file: str) -> str:
        return (history / folder[name] / file).read_text(encoding="utf-8")

    # 1: the repository is made; both devices are new to it, and there is nothing to compare.
    settled(lab)
    first = netsweep(workdir, "--all", "--history", "history", "--diff", home=home)
    assert first.returncode == 0, first.stderr
    assert "No earlier run in this directory to compare with." in first.stdout.splitlines()
    (label1,) = run_labels(workdir)
    assert commits(history) == [(label1[:15], f"netsweep run {label1}: 2 devices, 2 changed")]
    assert stored("r1", arp_file) == "arp one"
    assert stored("r2", version_file) == lab.expected_output("r2", "show version")
    index = json.loads((history / folder["r1"] / "index.json").read_text(encoding="utf-8"))
    assert index == {
        "files": {arp_file: ARP, version_file: "show version"},
        "hostname": lab.address("r1"),
    }
    assert f"History in history: committed the run {label1}" in first.stdout

    # 2: r1 and r2 answer otherwise; --diff shows r1's change after the run, whose exit status
    # stays 0; r2's is noise to --ignore, but the history keeps it.
    lab.set_output("r2", ARP, "arp of r2, again")
    settled(lab)
    second = netsweep(
        workdir, "--all", "--history", "history", "--diff", "--ignore", "^arp of r2", home=home
    )
    assert second.returncode == 0, second.stderr
    label2 = run_labels(workdir)[-1]
    lines = second.stdout.splitlines()
    at = lines.index(f"{lab.address('r1')}: {ARP}")
    assert lines[at + 1 : at + 6] == [
        f"--- {label1}/{lab.address('r1')}/{ARP}",
        f"+++ {label2}/{lab.address('r1')}/{ARP}",
        "@@ -1 +1 @@",
        "-arp one",
        "+arp two",
    ]
    assert summary(second.stdout) == {
        "Compared": 4,
        "Changed": 1,
        "Unchanged": 3,
        "New": 0,
        "Gone": 0,
        "Failed": 0,
    }
    assert f"{lab.address('r2')}: {ARP}" not in lines
    assert commits(history)[0] == (label2[:15], f"netsweep run {label2}: 2 devices, 2 changed")
    assert git(history, "show", "--format=", "--name-only", "HEAD").split() == [
        f"{folder['r1']}/{arp_file}",
        f"{folder['r2']}/{arp_file}",
    ]
    assert stored("r2", arp_file) == "arp of r2, again"

    # 3: the same answers again: no commit.
    settled(lab)
    third = netsweep(workdir, "--all", "--history", "history", home=home)
    assert third.returncode == 0, third.stderr
    assert len(commits(history)) == 2
    assert "History in history: nothing changed, no commit" in third.stdout

    # 4: r1's command fails: its last good output stays, and nothing else changed.
    lab.set_drop_on("r1", [ARP])
    try:
        settled(lab)
        fourth = netsweep(workdir, "--all", "--history", "history", "--diff", home=home)
    finally:
        lab.set_drop_on("r1", [])
    assert fourth.returncode == 3, fourth.stderr
    assert f"failed    {lab.address('r1')}: {ARP} (failed in the new run)" in fourth.stdout
    assert stored("r1", arp_file) == "arp two"
    assert len(commits(history)) == 2

    # 5: a new answer: a third commit, the commits in the order of the runs.
    lab.set_output("r1", ARP, "arp three")
    settled(lab)
    fifth = netsweep(workdir, "--all", "--history", "history", home=home)
    assert fifth.returncode == 0, fifth.stderr
    labels = run_labels(workdir)
    assert [subject for _, subject in commits(history)] == [
        f"netsweep run {labels[4]}: 2 devices, 1 changed",
        f"netsweep run {labels[1]}: 2 devices, 2 changed",
        f"netsweep run {labels[0]}: 2 devices, 2 changed",
    ]
    assert git(history, "show", "HEAD:" + f"{folder['r1']}/{arp_file}") == "arp three"
    assert git(history, "status", "--porcelain") == ""
    # The repository holds outputs only: no password, no secret of the inventory.
    everything = git(history, "log", "-p", "--all") + "".join(
        p.read_text(errors="replace") for p in history.rglob("*") if p.is_file()
    )
    for secret in (PASSWORD, SECRET):
        assert secret not in everything


HOSTILE_COMMANDS = [
    "show running-config | include /",
    "show version",
    "SHOW VERSION",  # differs only by case
    "show ip route",
    "show ip  route",  # differs only by a character the safe name drops
]


@pytest.mark.lab
def test_hostile_names_stay_in_their_folders(changing_lab, tmp_path):
    lab = changing_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    workdir.mkdir()
    # The hostname "../x" reaches r3 through the SSH config's HostName.
    (workdir / "ssh_config").write_text(f"Host ../x\n  HostName {lab.address('r3')}\n")
    hostile = host_record(
        lab.device("r3"),
        ["hostile"],
        hostname="../x",
        connection_options={"ssh_config_file": str(workdir / "ssh_config")},
    )
    write_inventory(workdir, [hostile], {"hostile": {"commands": HOSTILE_COMMANDS}})
    settled(lab)

    run = netsweep(workdir, "--all", "--history", "history", home=home)

    assert run.returncode == 0, run.stderr
    rows = csv_rows(workdir / f"command_results_{run_labels(workdir)[0]}.csv")
    assert sorted(row[2] for row in rows) == sorted(HOSTILE_COMMANDS)
    history = workdir / "history"
    folder = history / f"x-{digest('../x')}"
    # A name that had to change, and two names that would meet (by case), get the short hash;
    # a name already safe and unique is kept.
    expected_files = {
        f"show_running-config_include-{digest(HOSTILE_COMMANDS[0])}.txt": HOSTILE_COMMANDS[0],
        f"show_version-{digest('show version')}.txt": "show version",
        f"SHOW_VERSION-{digest('SHOW VERSION')}.txt": "SHOW VERSION",
        "show_ip_route.txt": "show ip route",
        f"show_ip_route-{digest('show ip  route')}.txt": "show ip  route",
    }
    index = json.loads((folder / "index.json").read_text(encoding="utf-8"))
    assert index == {"files": expected_files, "hostname": "../x"}
    outputs = {row[2]: row[3] for row in rows}
    for file, command in expected_files.items():
        assert (folder / file).read_text(encoding="utf-8") == outputs[command]
    # Nothing outside its device's folder, and nothing outside the repository.
    tracked = git(history, "ls-files").split()
    assert sorted(tracked) == sorted(
        f"{folder.name}/{name}" for name in [*expected_files, "index.json"]
    )
    assert sorted(p.name for p in workdir.iterdir()) == sorted(
        [
            "config.yaml",
            "ssh_config",
            "results",
            "history",
            "network_automation.log",
            f"command_results_{run_labels(workdir)[0]}.csv",
            f"command_results_{run_labels(workdir)[0]}.json",
        ]
    )


def not_a_repository(workdir: Path) -> str:
    (workdir / "history").mkdir()
    (workdir / "history" / "notes.txt").write_text("mine")
    return "history exists and is not the top folder of a git repository"


def a_file(workdir: Path) -> str:
    (workdir / "history").write_text("a file")
    return "history exists and is not the top folder of a git repository"


def inside_another_repository(workdir: Path) -> str:
    git(workdir, "init", "--quiet")
    (workdir / "history").mkdir()
    return "history exists and is not the top folder of a git repository"


def no_git(workdir: Path) -> str:
    return (
        "git not found: --history keeps the outputs in a git repository and needs the git command"
    )


@pytest.mark.lab
@pytest.mark.parametrize("case", [not_a_repository, a_file, inside_another_repository, no_git])
def test_a_history_that_cannot_be_kept_ends_the_run_before_any_device(changing_lab, tmp_path, case):
    lab = changing_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    write_inventory(
        workdir, [host_record(lab.device("r2"), ["core"])], {"core": {"commands": [ARP]}}
    )
    message = case(workdir)
    before = sorted(p.name for p in workdir.iterdir())
    env = {"PATH": str(tmp_path / "empty")} if case is no_git else {}
    settled(lab)

    run = netsweep(workdir, "--all", "--history", "history", home=home, **env)

    assert run.returncode == 1
    assert run.stderr == f"netsweep: --history: {message}\n"
    assert sum(lab.counters()["connections"].values()) == 0
    assert sorted(p.name for p in workdir.iterdir()) == before


# --- Slices of one choice (--slice K/N) ----------------------------------------------------------


def sliced_inventory(lab, workdir: Path, answers: dict[str, str]) -> None:
    """r1, r2, r3 in that order (slice 1/2: r1 and r3; slice 2/2: r2), each answering ARP with
    its entry of `answers`."""
    for name, answer in answers.items():
        lab.set_output(name, ARP, answer)
    hosts = [host_record(lab.device(name), ["core"]) for name in ("r1", "r2", "r3")]
    write_inventory(workdir, hosts, {"core": {"commands": [ARP]}})


def run_files_made(workdir: Path, before: set[str]) -> list[str]:
    return sorted({p.name for p in workdir.glob("command_results_*.csv")} - before)


@pytest.mark.lab
def test_each_slice_compares_with_its_own_previous_run(changing_lab, tmp_path):
    lab = changing_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    sliced_inventory(lab, workdir, {"r1": "arp A", "r2": "arp B", "r3": "arp C"})
    r1, r3 = lab.address("r1"), lab.address("r3")
    made: list[str] = []

    def run(*args: str) -> subprocess.CompletedProcess:
        before = {p.name for p in workdir.glob("command_results_*.csv")}
        settled(lab)
        done = netsweep(workdir, "--all", "--diff", *args, home=home)
        assert done.returncode == 0, done.stderr
        (name,) = run_files_made(workdir, before)
        made.append(name)
        return done

    first = run("--slice", "1/2")
    second = run("--slice", "2/2")
    # The CSV file's name carries the slice; each slice's first run has nothing to compare with,
    # whatever the other slice ran.
    assert re.fullmatch(r"command_results_[0-9]{8}_[0-9]{6}_slice1of2\.csv", made[0]), made
    assert re.fullmatch(r"command_results_[0-9]{8}_[0-9]{6}_slice2of2\.csv", made[1]), made
    for done, k in ((first, 1), (second, 2)):
        assert f"No earlier run of slice {k}/2 in this directory to compare with." in (
            done.stdout.splitlines()
        )
    assert sorted(row[0] for row in csv_rows(workdir / made[0])) == sorted([r1, r3])

    # Slice 1/2 again, r1's answer changed: compared with slice 1/2's previous run alone, so no
    # device of slice 2/2 is gone.
    lab.set_output("r1", ARP, "arp A, again")
    third = run("--slice", "1/2")
    label1 = made[0].removeprefix("command_results_").removesuffix(".csv")
    label3 = made[2].removeprefix("command_results_").removesuffix(".csv")
    lines = third.stdout.splitlines()
    at = lines.index(f"{r1}: {ARP}")
    assert lines[at + 1 : at + 3] == [f"--- {label1}/{r1}/{ARP}", f"+++ {label3}/{r1}/{ARP}"]
    assert summary(third.stdout) == {
        "Compared": 2,
        "Changed": 1,
        "Unchanged": 1,
        "New": 0,
        "Gone": 0,
        "Failed": 0,
    }

    # A run of all the devices compares with runs of all of them: there is none yet. Its file
    # is named as ever.
    whole = run()
    assert re.fullmatch(r"command_results_[0-9]{8}_[0-9]{6}\.csv", made[3]), made
    assert "No earlier run in this directory to compare with." in whole.stdout.splitlines()

    # netsweep diff: the newest run (of all the devices) has no earlier one of its kind; a
    # slice's file given alone is compared with the newest other run of its slice.
    alone = netsweep(workdir, "diff")
    assert alone.returncode == 2
    assert alone.stderr.startswith("netsweep diff: fewer than two runs to compare: 1 ")
    given = netsweep(workdir, "diff", made[0])
    assert given.returncode == 1, given.stderr
    assert f"--- {label1}/{r1}/{ARP}" in given.stdout.splitlines()
    assert f"+++ {label3}/{r1}/{ARP}" in given.stdout.splitlines()


def lock_waiters(path: Path, pids: set[int]) -> set[int]:
    """Those of `pids` that wait for a lock on the file at `path` (the kernel's table of locks:
    a waiter's line reads "N: -> FLOCK ADVISORY WRITE PID MAJ:MIN:INODE ...")."""
    inode = path.stat().st_ino
    waiting = set()
    for line in Path("/proc/locks").read_text().splitlines():
        fields = line.split()
        if len(fields) > 5 and fields[1] == "->" and fields[2] == "FLOCK":
            pid, file = int(fields[5]), fields[6]
            if pid in pids and int(file.rsplit(":", 1)[1]) == inode:
                waiting.add(pid)
    return waiting


def commit_files(repo: Path, commit: str) -> set[str]:
    """The device folders that `commit` changed."""
    names = git(repo, "show", "--format=", "--name-only", commit).split()
    return {name.split("/")[0] for name in names}


@pytest.mark.lab
def test_slices_write_one_history_at_once(changing_lab, tmp_path):
    lab = changing_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    sliced_inventory(lab, workdir, {"r1": "arp 1", "r2": "arp 2", "r3": "arp 3"})
    history = workdir / "history"
    folder = {name: lab.address(name) for name in ("r1", "r2", "r3")}
    slice_folders = {1: {folder["r1"], folder["r3"]}, 2: {folder["r2"]}}

    def both_slices(held: Path | None = None) -> dict[int, str]:
        """Both slices with --history at once; with `held`, the history's lock is held until
        both wait for it. The label of each slice's run."""
        before = {p.name for p in workdir.glob("command_results_*.csv")}
        settled(lab)
        runs = {
            k: start_command(
                workdir,
                home,
                ["--all", "--slice", f"{k}/2", "--history", "history"],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
            for k in (1, 2)
        }
        with contextlib.ExitStack() as stack:
            for run in runs.values():
                stack.enter_context(reaped(run))
            if held is not None:
                with held.open("a") as lock:
                    fcntl.flock(lock.fileno(), fcntl.LOCK_EX)
                    pids = {run.pid for run in runs.values()}
                    wait_for(
                        lambda: (
                            lock_waiters(held, pids) == pids
                            or any(run.poll() is not None for run in runs.values())
                        ),
                        "both slices waiting for the history's lock",
                        limit=120,
                    )
                    assert all(run.poll() is None for run in runs.values())
            outcomes = {k: run.communicate(timeout=300) for k, run in runs.items()}
        for k, run in runs.items():
            assert run.returncode == 0, outcomes[k][1]
            assert outcomes[k][1] == ""
        labels = {}
        for name in run_files_made(workdir, before):
            label = name.removeprefix("command_results_").removesuffix(".csv")
            k = int(re.fullmatch(r"[0-9_]+_slice([12])of2", label)[1])
            labels[k] = label
            stdout = outcomes[k][0]
            assert f"History in history: committed the run {label}" in stdout.splitlines()
        assert sorted(labels) == [1, 2]
        return labels

    # A history that does not exist yet, made by both at once.
    first = both_slices()
    # Both runs again, with new answers, while the lock is held: each waits for it, and then
    # both commit, one after the other.
    lab.set_output("r1", ARP, "arp 1, again")
    lab.set_output("r2", ARP, "arp 2, again")
    second = both_slices(held=history / ".git" / "netsweep-history.lock")

    log = git(history, "log", "--format=%H %s").splitlines()
    assert len(log) == 4
    subjects = {}
    for line in log:
        commit, subject = line.split(" ", 1)
        subjects[subject] = commit_files(history, commit)
    # Each run's commit holds its own slice's changed folders: all of them the first time, the
    # one whose answer changed the second.
    expected = {}
    for k in (1, 2):
        devices = len(slice_folders[k])
        expected[f"netsweep run {first[k]}: {devices} devices, {devices} changed"] = slice_folders[
            k
        ]
        expected[f"netsweep run {second[k]}: {devices} devices, 1 changed"] = {folder[f"r{k}"]}
    assert subjects == expected
    assert git(history, "status", "--porcelain") == ""
    assert (history / folder["r2"] / "show_ip_arp.txt").read_text() == "arp 2, again"
    # Nothing left beside the history by its making.
    assert sorted(p.name for p in workdir.iterdir() if p.name.startswith(".")) == []


# --- The README's example -------------------------------------------------------------------------


@pytest.mark.lab
def test_the_readme_example_runs_against_the_lab(tmp_path):
    """As the README has it: the lab of lab/examples/changes.yaml, and the README's shell block
    in the lab's shell."""
    done, workdir = run_readme_in_lab(tmp_path, "## What changed")
    assert "exit status 1\n" in done.stdout
    first, second, third = [label for label in run_labels(workdir) if "_slice" not in label]
    # core-r2's uptime is noise to the inventory's ignore patterns: the history keeps its output
    # as it was, and the second commit counts core-r1 alone.
    assert [subject for _, subject in commits(workdir / "history")] == [
        f"netsweep run {second}: 2 devices, 1 changed",
        f"netsweep run {first}: 2 devices, 2 changed",
    ]
    assert "History in history: nothing changed, no commit" in done.stdout
    assert (workdir / "changes.patch").read_text().splitlines() == [
        f"--- {first}/127.0.0.2/show ip arp",
        f"+++ {second}/127.0.0.2/show ip arp",
        "@@ -1,3 +1,3 @@",
        " Protocol  Address          Age (min)  Hardware Addr   Type   Interface",
        " Internet  10.0.0.1                -   5254.0000.0001  ARPA   GigabitEthernet0/0",
        "-Internet  10.0.0.5               12   5254.0000.0005  ARPA   GigabitEthernet0/0",
        "+Internet  10.0.0.7                0   5254.0000.0007  ARPA   GigabitEthernet0/0",
    ]
    assert "unchanged 127.0.0.3: show version" in done.stdout.splitlines()
    # The two slices at once: each run's own file, each compared with its own slice's runs (there
    # are none), and no commit (the devices answer as in the third run).
    sliced = [label.rsplit("_", 1)[1] for label in run_labels(workdir) if "_slice" in label]
    assert sorted(sliced) == ["slice1of2", "slice2of2"]
    assert done.stdout.splitlines()[-4:] == [
        "No earlier run of slice 1/2 in this directory to compare with.",
        "History in history: nothing changed, no commit",
        "No earlier run of slice 2/2 in this directory to compare with.",
        "History in history: nothing changed, no commit",
    ]


@pytest.mark.parametrize(
    ("patterns", "status", "stdout"),
    [
        ([" uptime is ", "^!"], 0, ["config.yaml: no problems: 1 hosts, 1 groups, 1 commands"]),
        (
            ["ok", "up("],
            1,
            [
                "config.yaml: group 'core': ignore: 'up(' is not a valid regular expression "
                "(missing ), unterminated subpattern at position 2)",
                "config.yaml: 1 problem",
            ],
        ),
    ],
    ids=["accepted", "a bad pattern"],
)
def test_netsweep_check_knows_the_ignore_key(tmp_path, patterns, status, stdout):
    document = {
        "groups": {"core": {"commands": ["show version"], "ignore": patterns}},
        "hosts": [
            {"hostname": "r1", "device_type": "cisco_ios", "username": "a", "groups": ["core"]}
        ],
    }
    (tmp_path / "config.yaml").write_text(yaml.safe_dump(document))

    run = netsweep(tmp_path, "check")

    assert run.returncode == status, run.stderr
    assert (run.stdout + run.stderr).splitlines() == stdout
