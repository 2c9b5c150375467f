"""Devices from a real Nautobot (tests/nautobotkit.py): the inventory's `nautobot` key reads them
through pynautobot, filtered by location and tag, each with its address from its primary IP, its
device type from its platform's network driver and its groups from its tags and role; and runs
them on the lab. A platform without a network driver, a Nautobot that cannot be reached (with and
without --inventory-cache), and `netsweep check` on each.

One Nautobot per module (per xdist worker: each has its network namespace and its port 8080),
seeded once through its API; the cache's own case starts a second one, on 8081, and stops it.
"""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest
import yaml
from labfixtures import lab_home, running_lab, settled
from nautobotkit import Nautobot, available
from netsweep_lab import Device
from runkit import COMPLETION_LINE, FinishedRun, errors, netsweep_argv, run_to_end

pytestmark = [pytest.mark.lab, pytest.mark.slow]

if (why := available()) is not None:
    pytest.skip(why, allow_module_level=True)

PASSWORD = "nb-lab-Pw7qK2"
SECRET = "nb-lab-En4xR9"
# Lab devices that Nautobot describes: (name, address, location, tags, role).
FLEET = [
    ("nb-r1", "127.0.33.1", "Lab", ["netsweep"], "router"),
    ("nb-r2", "127.0.33.2", "Lab", ["netsweep", "edge"], "switch"),
    ("nb-r3", "127.0.33.3", "Elsewhere", ["netsweep"], "router"),
    ("nb-r4", "127.0.33.4", "Lab", [], "router"),
]
# A device whose platform has no network driver, alone in its location.
BARE = ("nb-bare", "127.0.33.9", "Broken")
GROUPS = {
    "base": {"commands": ["show clock"]},
    "routing": {"commands": ["show ip interface brief"]},
    "edge": {"commands": ["show version"]},
}


def seed(nautobot: Nautobot) -> None:
    """Location types and locations, roles, platforms (one without a network driver), tags,
    devices with an interface and a primary IPv4 address in a parent prefix."""
    api = nautobot.api()
    active = api.extras.statuses.get(name="Active")
    site = api.dcim.location_types.create(
        name="Site", content_types=["dcim.device", "ipam.prefix"]
    )
    locations = {
        name: api.dcim.locations.create(name=name, location_type=site.id, status=active.id)
        for name in ("Lab", "Elsewhere", "Broken")
    }
    roles = {
        name: api.extras.roles.create(name=name, content_types=["dcim.device"])
        for name in ("router", "switch")
    }
    tags = {
        name: api.extras.tags.create(name=name, content_types=["dcim.device"])
        for name in ("netsweep", "edge")
    }
    maker = api.dcim.manufacturers.create(name="Labworks")
    model = api.dcim.device_types.create(model="LR-1", manufacturer=maker.id)
    ios = api.dcim.platforms.create(name="lab-ios", network_driver="cisco_ios")
    bare = api.dcim.platforms.create(name="bare-metal")
    namespace = api.ipam.namespaces.get(name="Global")
    api.ipam.prefixes.create(
        prefix="127.0.0.0/8", namespace=namespace.id, status=active.id, type="network"
    )
    entries = [(*d, ios) for d in FLEET] + [(*BARE, [], "router", bare)]
    for name, address, location, device_tags, role, platform in entries:
        device = api.dcim.devices.create(
            name=name,
            device_type=model.id,
            role=roles[role].id,
            status=active.id,
            location=locations[location].id,
            platform=platform.id,
            tags=[tags[t].id for t in device_tags],
        )
        interface = api.dcim.interfaces.create(
            device=device.id, name="mgmt0", type="virtual", status=active.id
        )
        ip = api.ipam.ip_addresses.create(
            address=f"{address}/32", namespace=namespace.id, status=active.id
        )
        api.ipam.ip_address_to_interface.create(ip_address=ip.id, interface=interface.id)
        device.update({"primary_ip4": ip.id})


@pytest.fixture(scope="module")
def nautobot(tmp_path_factory):
    with Nautobot(tmp_path_factory.mktemp("nautobot")) as running:
        seed(running)
        yield running


@pytest.fixture(scope="module")
def lab():
    devices = [
        Device(name, address=address, password=PASSWORD, secret=SECRET)
        for name, address, *_ in FLEET
    ]
    with running_lab(devices) as running:
        yield running


@pytest.fixture(scope="module")
def home(lab, tmp_path_factory) -> Path:
    return lab_home(lab, tmp_path_factory.mktemp("nautobot-home"))


def source(url: str, **changes) -> dict:
    """The inventory's `nautobot` key: the token and the devices' password by reference."""
    key = {
        "url": url,
        "token": {"env": "NAUTOBOT_TOKEN"},
        "filters": {"location": "Lab", "tag": "netsweep"},
        "page_size": 1,
        "time_limit": 20,
        "hosts": {
            "username": "admin",
            "password": {"env": "LAB_PASSWORD"},
            "secret": {"file": "enable.txt"},
            "groups": ["base"],
        },
        "tag_groups": {"edge": ["edge"]},
        "role_groups": {"router": ["routing"]},
    }
    key.update(changes)
    return key


def workdir_with(directory: Path, key: dict) -> Path:
    directory.mkdir(parents=True, exist_ok=True)
    document = {"groups": GROUPS, "nautobot": key}
    (directory / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))
    secret = directory / "enable.txt"
    secret.write_text(SECRET + "\n")
    secret.chmod(0o600)
    return directory


def netsweep(workdir: Path, home: Path, token: str, *args: str) -> FinishedRun:
    done = run_to_end(
        netsweep_argv(*args),
        workdir,
        home=home,
        env={"NAUTOBOT_TOKEN": token, "LAB_PASSWORD": PASSWORD},
    )
    return FinishedRun.of(done, workdir)


def all_text(run: FinishedRun) -> str:
    """Both streams and every file the run left (but the inventory and the secret's file)."""
    files = [
        p.read_text(errors="replace")
        for p in run.workdir.rglob("*")
        if p.is_file() and p.name not in ("config.yaml", "enable.txt")
    ]
    return "\n".join([run.stdout, run.stderr, *files])


def test_a_fleet_from_nautobot_by_location_and_tag(nautobot, lab, home, tmp_path):
    """Of the four devices, the two at Lab tagged netsweep run, at their primary addresses, with
    the groups of the hosts' defaults, their tags and their roles; no secret anywhere."""
    settled(lab)
    run = netsweep(
        workdir_with(tmp_path, source(nautobot.url)), home, nautobot.token, "--all",
        "--json", "report.json",
    )  # fmt: skip
    assert run.returncode == 0, run.stderr[-3000:]
    assert errors(run.messages()) == []
    assert run.messages()[-1] == ("INFO", COMPLETION_LINE)
    commands = sorted((row[0], row[2]) for row in run.rows())
    assert commands == [
        ("127.0.33.1", "show clock"),
        ("127.0.33.1", "show ip interface brief"),
        ("127.0.33.2", "show clock"),
        ("127.0.33.2", "show version"),
    ]
    assert {row[1] for row in run.rows()} == {"cisco_ios"}
    logins = lab.counters()["logins"]
    assert {name: logins.get(name, 0) for name, *_ in FLEET} == {
        "nb-r1": 1, "nb-r2": 1, "nb-r3": 0, "nb-r4": 0,
    }  # fmt: skip
    assert json.loads((tmp_path / "report.json").read_text())["devices"]
    text = all_text(run)
    for secret in (PASSWORD, SECRET, nautobot.token):
        assert secret not in text


def test_netsweep_check_reads_the_devices_from_nautobot(nautobot, tmp_path):
    workdir = workdir_with(tmp_path, source(nautobot.url))
    run = netsweep(workdir, tmp_path, nautobot.token, "check")
    assert (run.returncode, run.stdout) == (
        0,
        "config.yaml: no problems: 2 hosts, 3 groups, 3 commands\n",
    )
    assert nautobot.token not in run.stdout + run.stderr


def test_a_platform_without_a_network_driver_names_the_device(nautobot, lab, tmp_path):
    """No device is contacted and no run file made; the error names the device and its
    platform; `netsweep check` says the same."""
    settled(lab)
    workdir = workdir_with(tmp_path, source(nautobot.url, filters={"location": "Broken"}))
    problem = (
        "nautobot: device 'nb-bare': its platform 'bare-metal' has no network driver: set the "
        "platform's network driver in Nautobot (cisco_ios, arista_eos, ...)"
    )
    run = netsweep(workdir, tmp_path, nautobot.token, "--all")
    assert run.returncode == 1
    assert problem in run.stderr
    assert run.stdout == ""
    assert sorted(p.name for p in workdir.iterdir()) == [
        "config.yaml", "enable.txt", "network_automation.log",
    ]  # fmt: skip
    assert sum(lab.counters()["logins"].values()) == 0
    checked = netsweep(workdir, tmp_path, nautobot.token, "check")
    assert checked.returncode == 1
    assert checked.stdout == f"config.yaml: {problem}\nconfig.yaml: 1 problem\n"


@pytest.mark.parametrize(
    ("token", "why"),
    [
        pytest.param("0" * 40, "refused the request", id="wrong-token"),
        pytest.param(None, "the environment variable NAUTOBOT_TOKEN is not set", id="no-token"),
    ],
)
def test_a_token_nautobot_refuses_or_none_at_all(nautobot, tmp_path, token, why):
    workdir = workdir_with(tmp_path, source(nautobot.url))
    done = run_to_end(
        netsweep_argv("check"),
        workdir,
        home=tmp_path,
        env={"LAB_PASSWORD": PASSWORD, **({"NAUTOBOT_TOKEN": token} if token else {})},
    )
    assert done.returncode == 1
    assert why in done.stdout
    assert nautobot.token not in done.stdout + done.stderr
    if token:
        assert token not in done.stdout + done.stderr


def test_the_source_down_with_and_without_the_cache(lab, home, tmp_path):
    """A Nautobot of its own (port 8081) answers a run with --inventory-cache, which keeps its
    answer (0600, no secret in it); once that Nautobot is stopped, a run with the cache goes on
    from it and says so, one without it stops before contacting anything."""
    cache = tmp_path / "inventory-cache.json"
    with Nautobot(tmp_path / "second", port=8081) as second:
        seed(second)
        token = second.token
        workdir = workdir_with(tmp_path / "up", source(second.url))
        settled(lab)
        first = netsweep(workdir, home, token, "--all", "--inventory-cache", str(cache))
        assert first.returncode == 0, first.stderr[-3000:]
        assert "inventory cache" not in first.stderr
    assert cache.stat().st_mode & 0o777 == 0o600
    kept = cache.read_text()
    assert [h["hostname"] for h in json.loads(kept)["hosts"]] == ["127.0.33.1", "127.0.33.2"]
    for secret in (PASSWORD, SECRET, token):
        assert secret not in kept

    settled(lab)
    workdir = workdir_with(tmp_path / "down", source(second.url))
    run = netsweep(workdir, home, token, "--all", "--inventory-cache", str(cache))
    assert run.returncode == 0, run.stderr[-3000:]
    assert sorted({row[0] for row in run.rows()}) == ["127.0.33.1", "127.0.33.2"]
    (warning,) = [m for level, m in run.messages() if level == "WARNING"]
    assert warning == (
        "nautobot: cannot reach http://127.0.0.1:8081: Connection refused: the devices come "
        f"from the inventory cache {cache}, written {json.loads(kept)['written']}"
    )
    assert warning in run.stderr

    settled(lab)
    workdir = workdir_with(tmp_path / "no-cache", source(second.url))
    run = netsweep(workdir, home, token, "--all")
    assert run.returncode == 1
    assert "ERROR - nautobot: cannot reach http://127.0.0.1:8081: Connection refused\n" in (
        run.stderr
    )
    assert sum(lab.counters()["logins"].values()) == 0
    assert not (workdir / "results").exists()

    # A cache that cannot be read either: both said.
    workdir = workdir_with(tmp_path / "bad-cache", source(second.url))
    bad = tmp_path / "bad-cache.json"
    bad.write_text("{not json")
    run = netsweep(workdir, home, token, "--all", "--inventory-cache", str(bad))
    assert run.returncode == 1
    assert f"nautobot: the inventory cache {bad} cannot be read either: " in run.stderr
    assert os.path.exists(bad)


@pytest.mark.parametrize("form", ["yaml", "json"])
def test_netsweep_inventory_shows_what_a_run_reaches(nautobot, tmp_path, form):
    """The file's own host and Nautobot's, after the defaults and groups; every secret as **;
    nothing of a run written."""
    key = source(nautobot.url)
    workdir = workdir_with(tmp_path, key)
    document = yaml.safe_load((workdir / "config.yaml").read_text())
    document["credentials"] = {"default_password": {"env": "NOT_SET_HERE"}}
    document["hosts"] = [
        {"hostname": "own", "device_type": "cisco_ios", "username": "u", "groups": ["edge"],
         "connection_options": {"passphrase": "pp-Kd81", "conn_timeout": 5}},
    ]  # fmt: skip
    (workdir / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))
    run = netsweep(workdir, tmp_path, nautobot.token, "inventory", "--format", form)
    assert (run.returncode, run.stderr) == (0, "")
    shown = json.loads(run.stdout) if form == "json" else yaml.safe_load(run.stdout)
    routed = {"username": "admin", "password": "**", "secret": "**", "device_type": "cisco_ios"}
    assert shown == {
        "hosts": [
            {"hostname": "own", "device_type": "cisco_ios", "username": "u", "password": "**",
             "secret": "", "groups": ["edge"],
             "connection_options": {"passphrase": "**", "conn_timeout": 5},
             "commands": ["show version"]},
            {"hostname": "127.0.33.1", **routed, "groups": ["base", "routing"],
             "commands": ["show clock", "show ip interface brief"]},
            {"hostname": "127.0.33.2", **routed, "groups": ["base", "edge"],
             "commands": ["show clock", "show version"]},
        ]
    }  # fmt: skip
    for secret in (PASSWORD, SECRET, nautobot.token, "pp-Kd81"):
        assert secret not in run.stdout
    assert sorted(p.name for p in workdir.iterdir()) == ["config.yaml", "enable.txt"]
