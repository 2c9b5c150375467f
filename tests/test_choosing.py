"""Choosing devices again: patterns that match nothing are named (with a close name) and the run
goes on; comma lists; the failures file read back exactly, whatever the hostnames; a hand-written
file of names with quoted lines.

Every run is the installed `netsweep` command in a working directory of its own, against the
simulated lab; the lab counts the logins each device saw, which is how a test tells which devices
a run contacted.
"""

from __future__ import annotations

import json
from pathlib import Path

import pytest
import yaml
from labfixtures import lab_home, running_lab, settled
from netsweep_lab import Device, Lab

PASSWORD = "pw-choose-Hd61"
GROUPS = {"core": ["show version"], "access": ["show clock"]}
# name: (address, groups, device type)
FLEET = {
    "c1": ("127.0.53.1", ["core"], "cisco_ios"),
    "c2": ("127.0.53.2", ["core"], "cisco_ios"),
    "a1": ("127.0.53.3", ["access"], "cisco_xe"),
    "a2": ("127.0.53.4", ["access"], "cisco_ios"),
}
NAMES = list(FLEET)


@pytest.fixture(scope="module")
def lab():
    devices = [
        Device(name, address=address, password=PASSWORD, latency=0.01, groups=groups)
        for name, (address, groups, _) in FLEET.items()
    ]
    devices.append(Device("refuses", address="127.0.53.9", password=PASSWORD, login_refused=True))
    with running_lab(devices, groups=GROUPS, default_password=PASSWORD) as running:
        yield running


@pytest.fixture(scope="module")
def home(lab: Lab, tmp_path_factory: pytest.TempPathFactory) -> Path:
    return lab_home(lab, tmp_path_factory.mktemp("choosing-home"))


def inventory(lab: Lab, names: list[str], extra_hosts: list[dict] = ()) -> str:
    config = lab.config(
        hosts=names,
        overrides={name: {"device_type": FLEET[name][2]} for name in names if name in FLEET},
    )
    config["hosts"] += list(extra_hosts)
    return yaml.safe_dump(config, sort_keys=False, allow_unicode=True)


class Ran:
    def __init__(self, outcome, logins: dict[str, int], connections: dict[str, int]):
        self.outcome = outcome
        self.logins = logins
        self.connections = connections

    def contacted(self) -> list[str]:
        return [name for name, count in self.logins.items() if count]

    def said(self) -> list[str]:
        """Our own lines on standard error (the log's records there are not)."""
        return [line for line in self.outcome.stderr.splitlines() if line.startswith("netsweep: ")]


@pytest.fixture
def netsweep(scenario, lab: Lab, home: Path):
    def run(argv, *, config: str | None = None, files=None, workdir=None) -> Ran:
        workdir = workdir or scenario.workdir()
        (workdir / "config.yaml").write_text(config or inventory(lab, NAMES), encoding="utf-8")
        for name, content in (files or {}).items():
            (workdir / name).write_text(content, encoding="utf-8")
        settled(lab)
        outcome = scenario.netsweep_in(workdir, argv, env={"HOME": str(home)})
        assert lab.wait_idle()
        counters = lab.counters()
        return Ran(
            outcome,
            {device.name: counters["logins"][device.name] for device in lab.devices},
            {device.name: counters["connections"][device.name] for device in lab.devices},
        )

    run.scenario = scenario
    return run


NAMES_FILE = "127.0.53.2\n127.0.53.22\nnothing-like-it\n"
MANY_FILE = "127.0.53.1\n" + "".join(f"gone-{n:02d}\n" for n in range(12))


@pytest.mark.parametrize(
    ("argv", "chosen", "said"),
    [
        pytest.param(
            ["--limit", "127.0.53.1", "--limit", "127.0.53.99"],
            ["c1"],
            ["netsweep: --limit 127.0.53.99 matches no device: did you mean 127.0.53.4?"],
            id="the-issue-s-two-limits",
        ),
        pytest.param(
            ["-l", "group=acess", "-l", "group=core"],
            ["c1", "c2"],
            ["netsweep: --limit group=acess matches no device: did you mean group=access?"],
            id="group-misspelled",
        ),
        pytest.param(
            ["--all", "-x", "type=cisco_iox", "-x", "group=nothing*"],
            NAMES,
            [
                "netsweep: --exclude type=cisco_iox matches no device: did you mean "
                "type=cisco_ios?",
                "netsweep: --exclude 'group=nothing*' matches no device",
            ],
            id="excludes",
        ),
        pytest.param(
            ["-l", "@names.txt"],
            ["c2"],
            [
                "netsweep: --limit @names.txt: 127.0.53.22 matches no device: did you mean "
                "127.0.53.2?",
                "netsweep: --limit @names.txt: nothing-like-it matches no device",
            ],
            id="names-of-a-file",
        ),
        pytest.param(
            ["-l", "@many.txt"],
            ["c1"],
            [f"netsweep: --limit @many.txt: gone-{n:02d} matches no device" for n in range(10)]
            + ["netsweep: --limit @many.txt: 2 more names match no device"],
            id="many-names-counted",
        ),
        # Ansible's form: a comma-separated list is several patterns.
        pytest.param(["-l", "group=core,type=cisco_xe"], ["c1", "c2", "a1"], [], id="comma-list"),
        pytest.param(["-l", " 127.0.53.1, 127.0.53.4,"], ["c1", "a2"], [], id="comma-blanks"),
        pytest.param(
            ["-l", "127.0.53.1,group=acess"],
            ["c1"],
            ["netsweep: --limit group=acess matches no device: did you mean group=access?"],
            id="comma-piece-named",
        ),
        # A comma inside a glob's set belongs to the set.
        pytest.param(["-l", "127.0.53.[1,3]"], ["c1", "a1"], [], id="comma-in-a-set"),
        pytest.param(["-x", "127.0.53.[!12],127.0.53.1"], ["c2"], [], id="comma-after-a-set"),
        # A hand-written file may quote a name as the failures file does.
        pytest.param(["-l", "@quoted.txt"], ["a1"], [], id="quoted-name-in-a-file"),
    ],
)
def test_unmatched_patterns_are_named_and_the_run_goes_on(netsweep, lab, argv, chosen, said):
    files = {
        "names.txt": NAMES_FILE,
        "many.txt": MANY_FILE,
        "quoted.txt": '# by hand\n"127.0.53.3"\n',
    }
    run = netsweep(argv, files=files)

    assert run.outcome.returncode == 0, run.outcome.stderr
    assert run.contacted() == chosen
    assert run.said() == said
    # Named before the run began.
    if said:
        assert run.outcome.stderr.startswith(said[0] + "\n")


def test_nothing_chosen_names_the_close_pattern_then_all_of_them(netsweep):
    run = netsweep(["-l", "group=acess", "-l", "r9*"])

    assert run.outcome.returncode == 1
    assert run.contacted() == []
    assert run.outcome.stderr == (
        "netsweep: --limit group=acess matches no device: did you mean group=access?\n"
        "netsweep: no device matches --limit group=acess --limit 'r9*'\n"
    )


@pytest.mark.parametrize(
    ("content", "why"),
    [
        pytest.param(
            'r1\n"unterminated\n', "line 2: not one quoted name: Unterminated string", id="open"
        ),
        pytest.param('"r1" "r2"\n', "line 1: not one quoted name: Extra data", id="two"),
        pytest.param('"\\q"\n', "line 1: not one quoted name: Invalid \\escape", id="escape"),
    ],
)
def test_a_quoted_line_that_is_no_name_is_a_usage_error(netsweep, content, why):
    run = netsweep(["-l", "@bad.txt"], files={"bad.txt": content})

    assert run.outcome.returncode == 2
    assert run.contacted() == []
    assert f"netsweep: error: argument -l/--limit: cannot read 'bad.txt': {why}" in (
        run.outcome.stderr
    )
    assert run.outcome.files() == {"bad.txt": content.encode()}


# Hostnames that a file of names one a line would not keep as they are (a comment, a quote, a
# line separator, an invisible character), beside names that it keeps plain. None resolves.
ODD = ["#hashy", '"quoted"', "café-r1", "r1\u2028x", "\ufeffbom", "@at", "back\\slash"]
WRITTEN = [
    '"#hashy"',
    '"\\"quoted\\""',
    "café-r1",
    '"r1\\u2028x"',
    '"\\ufeffbom"',
    "@at",
    "back\\slash",
]


def test_the_failures_file_chooses_exactly_the_failed_devices_again(netsweep, lab):
    odd_hosts = [{"hostname": name, "device_type": "cisco_ios", "username": "u"} for name in ODD]
    config = inventory(lab, ["c1", "refuses", "c2"], odd_hosts)
    first = netsweep(["--all"], config=config)

    assert first.outcome.returncode == 3, first.outcome.stderr
    workdir = first.outcome.workdir
    (failures,) = workdir.glob("failed_*.txt")
    # Plain names as they always were; the others quoted, the file ASCII but for plain names.
    assert failures.read_text(encoding="utf-8") == "".join(
        f"{line}\n" for line in ["127.0.53.9", *WRITTEN]
    )

    again = netsweep(
        ["--limit", f"@{failures.name}", "--json", "again.json"], config=config, workdir=workdir
    )

    assert again.outcome.returncode == 3, again.outcome.stderr
    assert again.said() == []
    assert again.contacted() == []
    assert again.connections == {
        device.name: int(device.name == "refuses") for device in lab.devices
    }
    document = json.loads((workdir / "again.json").read_text(encoding="utf-8"))
    assert [d["hostname"] for d in document["devices"]] == ["127.0.53.9", *ODD]
    assert all(d["status"] == "failed" for d in document["devices"])
    # ... and its own failures file is the same list.
    second = workdir / document["failures_file"]
    assert second != failures
    assert second.read_bytes() == failures.read_bytes()
