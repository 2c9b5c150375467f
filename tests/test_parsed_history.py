"""Parsed records beside the history's text, and the parse status of commands the verdicts
judge: the records file is the text file's own name with ".json" (its uniqueness, and never the
folder's index), written with the same care as the text (nothing through a link, moved with the
old names, kept when only noise changed, removed when the new text was not parsed); a rejected
command and one not sent after a timeout are "not_parsed".

Each case runs real sessions against the lab and real git.
"""

from __future__ import annotations

import json
import subprocess
from pathlib import Path

import pytest
from labfixtures import host_record, lab_home, running_lab, settled
from netsweep_lab import Device
from test_what_changed import commits, digest, git, netsweep, write_inventory

PASSWORD = "pw-Qe62pd"
SECRET = "en-Wz47ks"
ARP = "show ip arp"
INDEX = "index"
INVALID = "% Invalid input detected at '^' marker."
MIGRATION = "netsweep: the history's files take the names HOSTNAME/COMMAND.txt"
TEMPLATE = (
    "Value NAME (\\S+)\nValue STATE (\\S+)\nValue UPTIME (\\d+)\n\n"
    "Start\n  ^${NAME} is ${STATE}\n  ^uptime ${UPTIME}\n  ^garbage -> Error\n"
)


@pytest.fixture(scope="module")
def parsed_lab():
    attrs = {"password": PASSWORD, "secret": SECRET, "latency": 0.01}
    devices = [
        Device("p1", address="127.0.54.2", **attrs),
        Device("p2", address="127.0.54.3", **attrs),
        Device("stuck", address="127.0.54.4", hang_on=["show privilege"], **attrs),
    ]
    with running_lab(devices) as lab:
        yield lab


class Site:
    """A working directory whose group runs `commands` on p1 and p2, parsed by the template
    above, its "uptime" lines ignored; and HOME."""

    def __init__(self, lab, tmp_path: Path, commands: list[str] = [ARP]) -> None:  # noqa: B006
        self.lab = lab
        self.home = lab_home(lab, tmp_path / "home")
        self.workdir = tmp_path / "work"
        self.p1, self.p2 = lab.address("p1"), lab.address("p2")
        group = {
            "commands": commands,
            "ignore": ["^uptime "],
            "parse": {"textfsm": {command: "arp.textfsm" for command in commands}},
        }
        hosts = [host_record(lab.device(name), ["core"]) for name in ("p1", "p2")]
        write_inventory(self.workdir, hosts, {"core": group})
        (self.workdir / "arp.textfsm").write_text(TEMPLATE)
        for name in ("p1", "p2"):
            for command in commands:
                lab.set_output(name, command, f"{name} is up\nuptime 1")
        self.history = self.workdir / "history"

    def run(self, status: int = 0) -> subprocess.CompletedProcess:
        settled(self.lab)
        done = netsweep(self.workdir, "--all", "--history", "history", home=self.home)
        assert done.returncode == status, done.stdout[-2000:] + done.stderr
        return done


def records_text(name: str, state: str, uptime: str) -> str:
    records = [{"name": name, "state": state, "uptime": uptime}]
    return json.dumps(records, indent=2, ensure_ascii=False, sort_keys=True) + "\n"


@pytest.mark.lab
def test_the_records_follow_their_text(parsed_lab, tmp_path):
    site = Site(parsed_lab, tmp_path, [ARP, INDEX])
    folder = site.history / site.p1
    records = folder / "show_ip_arp.json"
    hashed_index = f"index-{digest(INDEX)}"

    site.run()
    assert records.read_text() == records_text("p1", "up", "1")
    # The command "index" is named around the folder's index: its records are no index.
    assert sorted(p.name for p in folder.iterdir()) == sorted(
        ["index.json", "show_ip_arp.txt", "show_ip_arp.json"]
        + [f"{hashed_index}.txt", f"{hashed_index}.json"]
    )
    assert json.loads((folder / "index.json").read_text()) == {
        "files": {"show_ip_arp.txt": ARP, f"{hashed_index}.txt": INDEX},
        "hostname": site.p1,
    }
    assert (folder / f"{hashed_index}.json").read_text() == records_text("p1", "up", "1")
    assert len(commits(site.history)) == 1

    # Only the ignored uptime changed: the text stays, and so do its records.
    site.lab.set_output("p1", ARP, "p1 is up\nuptime 2")
    noise = site.run()
    assert "History in history: nothing changed, no commit" in noise.stdout
    assert records.read_text() == records_text("p1", "up", "1")
    assert git(site.history, "status", "--porcelain") == ""

    site.lab.set_output("p1", ARP, "p1 is down\nuptime 3")
    site.run()
    assert records.read_text() == records_text("p1", "down", "3")
    patch = git(site.history, "show", "--format=", "--", f"{site.p1}/show_ip_arp.json")
    changed = [
        line for line in patch.splitlines() if line[:1] in "+-" and line[:3] not in ("+++", "---")
    ]
    assert sorted(changed) == sorted(
        ['-    "state": "up",', '+    "state": "down",', '-    "uptime": "1"', '+    "uptime": "3"']
    )

    # A new text that the template stops on: no records that it would contradict.
    site.lab.set_output("p1", ARP, "garbage")
    site.run()
    assert (folder / "show_ip_arp.txt").read_text() == "garbage"
    assert not records.exists()
    tracked = git(site.history, "ls-files").split()
    assert f"{site.p1}/show_ip_arp.json" not in tracked
    assert f"{site.p2}/show_ip_arp.json" in tracked
    assert git(site.history, "status", "--porcelain") == ""


@pytest.mark.lab
def test_an_old_history_moves_its_records_with_their_text(parsed_lab, tmp_path):
    site = Site(parsed_lab, tmp_path)
    site.history.mkdir(parents=True)
    git(site.history, "init", "--quiet")
    for hostname, name in ((site.p1, "p1"), (site.p2, "p2")):
        folder = site.history / f"{hostname}-{digest(hostname)}"
        folder.mkdir()
        file = f"show_ip_arp-{digest(ARP)}"
        (folder / f"{file}.txt").write_text(f"{name} is up\nuptime 1")
        (folder / f"{file}.json").write_text(records_text(name, "up", "1"))
        # An index as a parsing netsweep once wrote it: the records' file listed too.
        index = {"files": {f"{file}.txt": ARP, f"{file}.json": ARP}, "hostname": hostname}
        (folder / "index.json").write_text(json.dumps(index, indent=2, sort_keys=True) + "\n")
    git(site.history, "add", ".")
    git(site.history, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "old run")

    same = site.run()

    assert "History in history: nothing changed, no commit" in same.stdout
    assert [subject for _, subject in commits(site.history)] == [MIGRATION, "old run"]
    status = git(site.history, "show", "--format=", "--name-status", "-M", "HEAD").splitlines()
    renames = sorted(line.split("\t")[1:] for line in status if line.startswith("R100"))
    assert renames == sorted(
        [f"{h}-{digest(h)}/show_ip_arp-{digest(ARP)}{suffix}", f"{h}/show_ip_arp{suffix}"]
        for h in (site.p1, site.p2)
        for suffix in (".txt", ".json")
    )
    index = json.loads((site.history / site.p1 / "index.json").read_text())
    assert index == {"files": {"show_ip_arp.txt": ARP}, "hostname": site.p1}
    assert git(site.history, "status", "--porcelain") == ""


@pytest.mark.lab
def test_no_write_of_the_records_follows_a_link(parsed_lab, tmp_path):
    site = Site(parsed_lab, tmp_path)
    site.run()
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "victim.json"
    victim.write_text("the victim's own text")
    records = site.history / site.p1 / "show_ip_arp.json"
    records.unlink()
    records.symlink_to(victim)
    git(site.history, "add", "-A")
    git(site.history, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "a link")
    head = git(site.history, "rev-parse", "HEAD")

    for name in ("p1", "p2"):
        site.lab.set_output(name, ARP, f"{name} is down\nuptime 2")
    done = site.run(status=3)

    assert done.stderr == (
        f"netsweep: --history: history/{site.p1}/show_ip_arp.json is a symbolic link: the "
        "history writes nothing through one\n"
    )
    assert victim.read_text() == "the victim's own text"
    assert git(site.history, "rev-parse", "HEAD") == head
    # Nothing was written anywhere: all is checked before the first write.
    assert (site.history / site.p2 / "show_ip_arp.txt").read_text() == "p2 is up\nuptime 1"
    assert (site.history / site.p2 / "show_ip_arp.json").read_text() == records_text(
        "p2", "up", "1"
    )


@pytest.mark.lab
def test_rejected_and_unsent_commands_are_not_parsed(parsed_lab, tmp_path):
    """p2 rejects show privilege; stuck hangs on it, so its show clock is never sent."""
    lab = parsed_lab
    home = lab_home(lab, tmp_path / "home")
    workdir = tmp_path / "work"
    commands = ["show version", "show privilege", "show clock"]
    hosts = [host_record(lab.device(name), ["core"]) for name in ("p1", "p2", "stuck")]
    write_inventory(workdir, hosts, {"core": {"commands": commands}})
    lab.set_output("p2", "show privilege", INVALID)
    settled(lab)

    done = netsweep(
        workdir, "--all", "--parse", "--command-timeout", "1", "--json", "run.json", home=home
    )

    assert done.returncode == 3, done.stderr
    document = json.loads((workdir / "run.json").read_text())
    found = {
        (d["hostname"], c["command"]): (c["status"], c["parse"]["status"])
        for d in document["devices"]
        for c in d["commands"]
    }
    p1, p2, stuck = (lab.address(name) for name in ("p1", "p2", "stuck"))
    assert found == {
        (p1, "show version"): ("ok", "parsed"),
        (p1, "show privilege"): ("ok", "no_template"),
        (p1, "show clock"): ("ok", "parsed"),
        (p2, "show version"): ("ok", "parsed"),
        (p2, "show privilege"): ("rejected", "not_parsed"),
        (p2, "show clock"): ("ok", "parsed"),
        (stuck, "show version"): ("ok", "parsed"),
        (stuck, "show privilege"): ("failed", "not_parsed"),
        (stuck, "show clock"): ("not_sent", "not_parsed"),
    }
    assert "Parsed: 5 parsed, 1 no template, 0 failed, 3 not parsed" in done.stdout.splitlines()
    # The records' file has a line for every command that ran (none for one never sent).
    (parsed,) = workdir.glob("parsed_*.jsonl")
    lines = {
        (line["hostname"], line["command"]): line["status"]
        for line in map(json.loads, parsed.read_text().splitlines())
    }
    assert lines == {
        key: status for key, (_, status) in found.items() if key != (stuck, "show clock")
    }
