"""Verdicts of what changed that an unattended run can trust: a run that contacted no device is no
run; a device that failed is failed, not gone; a device's own answer that begins with "ERROR: "
is an answer; noise the inventory's patterns absorb is no change of the history; the history's
names are the README's; and the history is written as the operator's own repository, never
through a link, with git running nothing the repository configures.

Each case runs real sessions against the lab and real git; the hostile repositories are built
here.
"""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest
from labfixtures import host_record, lab_home, running_lab, settled
from netsweep_lab import Device
from test_what_changed import (
    commits,
    digest,
    git,
    netsweep,
    run_labels,
    summary,
    write_inventory,
    write_run,
)

PASSWORD = "pw-Vc83mw"
SECRET = "en-Rt51qa"
ARP = "show ip arp"
MIGRATION = "netsweep: the history's files take the names HOSTNAME/COMMAND.txt"


@pytest.fixture(scope="module")
def verdict_lab():
    attrs = {"password": PASSWORD, "secret": SECRET, "latency": 0.01}
    devices = [
        Device("v1", address="127.0.43.2", outputs={ARP: "arp of v1"}, **attrs),
        Device("v2", address="127.0.43.3", outputs={ARP: "arp of v2"}, **attrs),
    ]
    with running_lab(devices) as lab:
        yield lab


class Site:
    """A working directory with an inventory of the lab's v1 and v2 (ARP each), and HOME."""

    def __init__(self, lab, tmp_path: Path, ignore: list[str] | None = None, **v2_changes):
        self.lab = lab
        self.home = lab_home(lab, tmp_path / "home")
        self.workdir = tmp_path / "work"
        self.ignore = ignore
        self.inventory(**v2_changes)
        self.v1, self.v2 = lab.address("v1"), lab.address("v2")
        lab.set_output("v1", ARP, "arp of v1")
        lab.set_output("v2", ARP, "arp of v2")

    def inventory(self, **v2_changes) -> None:
        group = {"commands": [ARP]}
        if self.ignore:
            group["ignore"] = self.ignore
        hosts = [
            host_record(self.lab.device("v1"), ["core"]),
            host_record(self.lab.device("v2"), ["core"], **v2_changes),
        ]
        write_inventory(self.workdir, hosts, {"core": group})

    def run(self, *args: str, status: int = 0, **env: str) -> subprocess.CompletedProcess:
        settled(self.lab)
        done = netsweep(self.workdir, *args, home=self.home, **env)
        assert done.returncode == status, done.stdout[-2000:] + done.stderr
        return done

    def runs(self) -> list[str]:
        return run_labels(self.workdir)


# --- A run that contacted no device -----------------------------------------------------------


@pytest.mark.lab
@pytest.mark.parametrize(
    ("args", "status"),
    [(["-l", "group=acess"], 1), (["--all", "--slice", "3/3"], 0)],
    ids=["no device matches", "an empty slice"],
)
def test_a_run_that_contacts_no_device_is_no_run(verdict_lab, tmp_path, args, status):
    site = Site(verdict_lab, tmp_path)
    site.run("--all")
    (first,) = site.runs()

    empty = site.run(*args, "--json", "run.json", status=status)

    # No CSV file, no manifest: nothing that a comparison takes for a run of no devices.
    assert site.runs() == [first]
    assert sorted(p.name for p in site.workdir.glob("command_results_*")) == [
        f"command_results_{first}.csv",
        f"command_results_{first}.json",
    ]
    assert json.loads((site.workdir / "run.json").read_text())["csv_file"] is None
    assert sum(site.lab.counters()["connections"].values()) == 0, empty.stdout
    # The next run compares with the last real one: nothing new, nothing gone.
    again = site.run("--all", "--diff")
    assert summary(again.stdout) == {
        "Compared": 2,
        "Changed": 0,
        "Unchanged": 2,
        "New": 0,
        "Gone": 0,
        "Failed": 0,
    }
    assert netsweep(site.workdir, "diff").returncode == 0


# --- The manifest: each device's and each command's outcome -------------------------------------


@pytest.mark.lab
def test_a_device_that_failed_is_failed_not_gone(verdict_lab, tmp_path):
    site = Site(verdict_lab, tmp_path)
    site.run("--all", "--history", "history")
    label1 = site.runs()[0]
    manifest = json.loads((site.workdir / f"command_results_{label1}.json").read_text())
    assert manifest == {
        "netsweep_run_manifest": 1,
        "csv_file": f"command_results_{label1}.csv",
        "devices": [
            {"hostname": h, "status": "ok", "commands": [{"command": ARP, "status": "ok"}]}
            for h in (site.v1, site.v2)
        ],
    }

    # v2 cannot be reached (nothing listens on its port), v1's answer changed.
    site.inventory(port=1)
    site.lab.set_output("v1", ARP, "arp of v1, again")
    second = site.run("--all", "--history", "history", "--diff", status=3)

    lines = second.stdout.splitlines()
    assert f"failed    {site.v2}: {ARP} (failed in the new run)" in lines
    assert f"gone      {site.v2}: {ARP}" not in lines
    counts = {"Compared": 2, "Changed": 1, "Unchanged": 0, "New": 0, "Gone": 0, "Failed": 1}
    assert summary(second.stdout) == counts
    # The commit counts the run's devices, the one that failed too; v2's output stays.
    label2 = site.runs()[-1]
    history = site.workdir / "history"
    assert commits(history)[0][1] == f"netsweep run {label2}: 2 devices, 1 changed"
    assert (history / site.v2 / "show_ip_arp.txt").read_text() == "arp of v2"

    # netsweep diff reads the same: failed is no change (exit status 0 when nothing else is).
    site.lab.set_output("v1", ARP, "arp of v1, again")
    site.run("--all", status=3)
    later = netsweep(site.workdir, "diff")
    assert later.returncode == 0, later.stdout
    assert f"failed    {site.v2}: {ARP} (failed in both runs)" in later.stdout.splitlines()


@pytest.mark.lab
def test_an_answer_that_begins_with_error_is_an_answer(verdict_lab, tmp_path):
    site = Site(verdict_lab, tmp_path)
    site.lab.set_output("v2", ARP, "ERROR: the device's own words, one")
    site.run("--all", "--history", "history")
    history = site.workdir / "history"
    assert (history / site.v2 / "show_ip_arp.txt").read_text() == (
        "ERROR: the device's own words, one"
    )

    site.lab.set_output("v2", ARP, "ERROR: the device's own words, two")
    second = site.run("--all", "--history", "history", "--diff")

    lines = second.stdout.splitlines()
    at = lines.index(f"{site.v2}: {ARP}")
    assert lines[at + 4 : at + 6] == [
        "-ERROR: the device's own words, one",
        "+ERROR: the device's own words, two",
    ]
    assert (history / site.v2 / "show_ip_arp.txt").read_text() == (
        "ERROR: the device's own words, two"
    )
    assert netsweep(site.workdir, "diff").returncode == 1
    # CSV files without their manifests are read as before: by their text.
    for manifest in site.workdir.glob("command_results_*.json"):
        manifest.unlink()
    fallback = netsweep(site.workdir, "diff")
    assert fallback.returncode == 0, fallback.stdout
    assert f"failed    {site.v2}: {ARP} (failed in both runs)" in fallback.stdout.splitlines()


# --- Noise in the history -----------------------------------------------------------------------


@pytest.mark.lab
def test_noise_the_ignore_patterns_absorb_is_no_change_of_the_history(verdict_lab, tmp_path):
    site = Site(verdict_lab, tmp_path, ignore=["^uptime "])
    history = site.workdir / "history"
    stored = history / site.v1 / "show_ip_arp.txt"
    site.lab.set_output("v1", ARP, "arp A\nuptime 1")
    site.run("--all", "--history", "history")
    assert len(commits(history)) == 1

    site.lab.set_output("v1", ARP, "arp A\nuptime 2")
    noise = site.run("--all", "--history", "history")
    assert "History in history: nothing changed, no commit" in noise.stdout
    assert stored.read_text() == "arp A\nuptime 1"
    assert len(commits(history)) == 1
    assert git(history, "status", "--porcelain") == ""

    site.lab.set_output("v1", ARP, "arp B\nuptime 3")
    real = site.run("--all", "--history", "history")
    label = site.runs()[-1]
    assert f"History in history: committed the run {label}" in real.stdout
    assert commits(history)[0][1] == f"netsweep run {label}: 2 devices, 1 changed"
    assert stored.read_text() == "arp B\nuptime 3"


# --- The history's names ------------------------------------------------------------------------


def old_history(site: Site, outputs: dict[str, str]) -> Path:
    """A history as the first netsweep wrote it: every name hashed, committed."""
    history = site.workdir / "history"
    history.mkdir(parents=True)
    git(history, "init", "--quiet")
    for hostname, output in outputs.items():
        folder = history / f"{hostname}-{digest(hostname)}"
        folder.mkdir()
        file = f"show_ip_arp-{digest(ARP)}.txt"
        (folder / file).write_text(output)
        index = {"files": {file: ARP}, "hostname": hostname}
        (folder / "index.json").write_text(json.dumps(index, indent=2, sort_keys=True) + "\n")
    git(history, "add", ".")
    git(history, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "netsweep run X")
    return history


@pytest.mark.lab
def test_an_old_history_moves_to_the_new_names_in_a_commit_of_its_own(verdict_lab, tmp_path):
    site = Site(verdict_lab, tmp_path)
    history = old_history(site, {site.v1: "arp of v1", site.v2: "arp of v2"})

    same = site.run("--all", "--history", "history")

    # The same answers: the move is the one commit, and it only renames.
    assert "History in history: nothing changed, no commit" in same.stdout
    assert [subject for _, subject in commits(history)] == [MIGRATION, "netsweep run X"]
    status = git(history, "show", "--format=", "--name-status", "-M", "HEAD").splitlines()
    renames = sorted(line.split("\t")[1:] for line in status if line.startswith("R100"))
    assert renames == sorted(
        [
            f"{h}-{digest(h)}/show_ip_arp-{digest(ARP)}.txt",
            f"{h}/show_ip_arp.txt",
        ]
        for h in (site.v1, site.v2)
    )
    assert sorted(git(history, "ls-files").split()) == sorted(
        f"{h}/{name}" for h in (site.v1, site.v2) for name in ("index.json", "show_ip_arp.txt")
    )
    index = json.loads((history / site.v1 / "index.json").read_text())
    assert index == {"files": {"show_ip_arp.txt": ARP}, "hostname": site.v1}

    # The next change lands on the new name, whose log follows it back.
    site.lab.set_output("v1", ARP, "arp of v1, again")
    site.run("--all", "--history", "history")
    assert len(commits(history)) == 3
    followed = git(history, "log", "--follow", "--format=%s", "--", f"{site.v1}/show_ip_arp.txt")
    assert len(followed.splitlines()) == 3
    assert git(history, "status", "--porcelain") == ""


# --- Links in the history -----------------------------------------------------------------------


def linked_file(history: Path, site: Site, outside: Path) -> str:
    target = history / site.v1 / "show_ip_arp.txt"
    target.unlink()
    target.symlink_to(outside / "victim.txt")
    return f"history/{site.v1}/show_ip_arp.txt"


def linked_folder(history: Path, site: Site, outside: Path) -> str:
    folder = history / site.v1
    for file in folder.iterdir():
        file.unlink()
    folder.rmdir()
    folder.symlink_to(outside)
    return f"history/{site.v1}"


def linked_index(history: Path, site: Site, outside: Path) -> str:
    index = history / site.v1 / "index.json"
    index.unlink()
    index.symlink_to(outside / "victim.txt")
    return f"history/{site.v1}/index.json"


@pytest.mark.lab
@pytest.mark.parametrize("hostile", [linked_file, linked_folder, linked_index])
def test_no_write_of_the_history_follows_a_link(verdict_lab, tmp_path, hostile):
    site = Site(verdict_lab, tmp_path)
    site.run("--all", "--history", "history")
    history = site.workdir / "history"
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.txt").write_text("the victim's own text")
    # The link is committed, as a pull from a shared remote would bring it.
    entry = hostile(history, site, outside)
    git(history, "add", "-A")
    git(history, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "a link")
    head = git(history, "rev-parse", "HEAD")

    site.lab.set_output("v1", ARP, "arp of v1, again")
    site.lab.set_output("v2", ARP, "arp of v2, again")
    done = site.run("--all", "--history", "history", status=3)

    assert done.stderr == (
        f"netsweep: --history: {entry} is a symbolic link: the history writes nothing through one\n"
    )
    assert "committed" not in done.stdout
    assert sorted(p.name for p in outside.iterdir()) == ["victim.txt"]
    assert (outside / "victim.txt").read_text() == "the victim's own text"
    assert git(history, "rev-parse", "HEAD") == head
    # Nothing was written anywhere in the history either: all is checked before the first write.
    assert (history / site.v2 / "show_ip_arp.txt").read_text() == "arp of v2"


# --- How git runs -------------------------------------------------------------------------------


@pytest.mark.lab
def test_git_takes_nothing_from_the_caller_s_environment(verdict_lab, tmp_path):
    site = Site(verdict_lab, tmp_path)
    other = tmp_path / "other"
    other.mkdir()
    git(other, "init", "--quiet")
    (other / "mine.txt").write_text("mine")
    git(other, "add", ".")
    git(other, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "theirs")

    done = site.run(
        "--all",
        "--history",
        "hist",
        GIT_DIR=str(other / ".git"),
        GIT_WORK_TREE=str(other),
        GIT_INDEX_FILE=str(other / ".git" / "index"),
        GIT_AUTHOR_NAME="someone",
    )

    label = site.runs()[0]
    assert f"History in hist: committed the run {label}" in done.stdout
    hist = site.workdir / "hist"
    assert (hist / ".git").is_dir()
    assert [subject for _, subject in commits(hist)] == [
        f"netsweep run {label}: 2 devices, 2 changed"
    ]
    assert git(hist, "log", "--format=%an").split() == ["netsweep"]
    assert [subject for _, subject in commits(other)] == ["theirs"]
    assert git(other, "status", "--porcelain") == ""


@pytest.mark.lab
def test_git_runs_no_program_the_repository_configures(verdict_lab, tmp_path):
    site = Site(verdict_lab, tmp_path)
    site.run("--all", "--history", "history")
    history = site.workdir / "history"
    marks = tmp_path / "marks"
    marks.mkdir()
    programs = tmp_path / "programs"
    programs.mkdir()
    for name in ("pre-commit", "post-commit", "commit-msg", "fsmonitor", "clean"):
        script = programs / name
        script.write_text(f"#!/bin/sh\necho ran >> {marks / name}\ncat\n")
        script.chmod(0o755)
    hooks = history / ".git" / "hooks"
    for name in ("pre-commit", "post-commit", "commit-msg"):
        (hooks / name).write_text((programs / name).read_text())
        (hooks / name).chmod(0o755)
    git(history, "config", "core.hooksPath", str(programs))
    git(history, "config", "core.fsmonitor", str(programs / "fsmonitor"))
    git(history, "config", "filter.evil.clean", str(programs / "clean"))
    git(history, "config", "filter.evil.required", "true")
    git(history, "config", "commit.gpgSign", "true")
    git(history, "config", "gpg.program", str(programs / "clean"))
    (history / ".git" / "info" / "attributes").write_text("* filter=evil\n")

    site.lab.set_output("v1", ARP, "arp of v1, again")
    done = site.run("--all", "--history", "history")

    label = site.runs()[-1]
    assert f"History in history: committed the run {label}" in done.stdout
    assert sorted(p.name for p in marks.iterdir()) == []
    assert git(history, "show", f"HEAD:{site.v1}/show_ip_arp.txt") == "arp of v1, again"


@pytest.mark.lab
@pytest.mark.skipif(os.geteuid() != 0, reason="another owner's repository needs root to make")
def test_a_repository_git_refuses_says_why(verdict_lab, tmp_path):
    site = Site(verdict_lab, tmp_path)
    site.run("--all", "--history", "history")
    history = site.workdir / "history"
    for path in [history, *history.rglob("*")]:
        os.lchown(path, 12345, 12345)

    done = site.run("--all", "--history", "history", status=1)

    prefix = "netsweep: --history: history: git refuses it: fatal: detected dubious ownership "
    assert done.stderr.startswith(prefix), done.stderr
    assert "safe.directory" in done.stderr
    assert len(done.stderr.splitlines()) == 1
    assert sum(site.lab.counters()["connections"].values()) == 0


def test_an_empty_history_name_is_a_usage_error(tmp_path):
    write_inventory(tmp_path, [], {})
    done = netsweep(tmp_path, "--all", "--history", "")
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(
        "error: argument --history: expected the folder of the history, not an empty name"
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.yaml"]


# --- Commands of odd text -----------------------------------------------------------------------


def test_a_command_holding_a_line_break_keeps_each_patch_header_on_one_line(tmp_path):
    command = "show clock\r\nshow version"
    write_run(tmp_path, "20261219_050000", [("r1", command, "one")])
    write_run(tmp_path, "20261219_060000", [("r1", command, "two")])

    done = netsweep(tmp_path, "diff", "--patch", "changes.patch")

    assert done.returncode == 1, done.stderr
    assert (tmp_path / "changes.patch").read_bytes().decode().split("\n") == [
        '--- "20261219_050000/r1/show clock\\r\\nshow version"',
        '+++ "20261219_060000/r1/show clock\\r\\nshow version"',
        "@@ -1 +1 @@",
        "-one",
        "+two",
        "",
    ]


@pytest.mark.lab
def test_a_command_with_a_lone_surrogate_is_an_inventory_error(verdict_lab, tmp_path):
    site = Site(verdict_lab, tmp_path)
    config = site.workdir / "config.yaml"
    config.write_text(config.read_text().replace("- show ip arp", '- "show \\ud800 arp"'))
    problem = (
        "config.yaml: group 'core': command 1 holds a lone surrogate (U+D800), which cannot be "
        "sent to a device"
    )

    check = netsweep(site.workdir, "check")
    assert check.returncode == 1
    assert problem in (check.stdout + check.stderr).splitlines()

    done = site.run("--all", status=1)
    assert problem in done.stderr.splitlines()
    assert sum(site.lab.counters()["connections"].values()) == 0


@pytest.mark.lab
def test_an_old_history_with_a_link_moves_nothing_through_it(verdict_lab, tmp_path):
    """The first history's names, a tracked output that is a link out of the repository."""
    site = Site(verdict_lab, tmp_path)
    history = old_history(site, {site.v1: "arp of v1", site.v2: "arp of v2"})
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "victim.txt").write_text("the victim's own text")
    # The second device's folder, so that the first one's moves are planned before it is met.
    old_file = history / f"{site.v2}-{digest(site.v2)}" / f"show_ip_arp-{digest(ARP)}.txt"
    old_file.unlink()
    old_file.symlink_to(outside / "victim.txt")
    git(history, "add", "-A")
    git(history, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "a link")
    head = git(history, "rev-parse", "HEAD")

    done = site.run("--all", "--history", "history", status=3)

    entry = f"history/{old_file.relative_to(history)}"
    assert done.stderr == (
        f"netsweep: --history: {entry} is a symbolic link: the history writes nothing through one\n"
    )
    assert (outside / "victim.txt").read_text() == "the victim's own text"
    assert sorted(p.name for p in outside.iterdir()) == ["victim.txt"]
    assert git(history, "rev-parse", "HEAD") == head
    # Nothing moved either: every entry is checked before the first move.
    assert git(history, "status", "--porcelain") == ""
