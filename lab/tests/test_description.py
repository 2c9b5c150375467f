"""Lab descriptions, the generated netsweep config and known_hosts."""

from __future__ import annotations

from pathlib import Path

import paramiko
import pytest
import yaml

from netsweep_lab import (
    Description,
    DescriptionError,
    Device,
    Lab,
    default_description,
    load_description,
    parse_description,
)

EXAMPLE = """
default_password: shared-pass
defaults:
  password: shared-pass
  secret: en-secret
  latency: 0.02
groups:
  core: [show version, show clock]
  bad: [show version, show bogus]
devices:
  - name: core-r1
    address: 127.0.0.50
    groups: [core]
  - name: "acc-{n:02d}"
    count: 3
    groups: [core, bad]
  - name: odd
    password: own-pass
    secret: null
    faults:
      drop_on: show clock
      huge_output: {show logging: 3000000}
"""


def test_example_description() -> None:
    desc = load_description(EXAMPLE)
    names = [d.name for d in desc.devices]
    assert names == ["core-r1", "acc-01", "acc-02", "acc-03", "odd"]
    assert [d.address for d in desc.devices] == [
        "127.0.0.50",
        "127.0.0.2",
        "127.0.0.3",
        "127.0.0.4",
        "127.0.0.5",
    ]
    odd = desc.devices[-1]
    assert odd.drop_on == ["show clock"] and odd.huge_output == {"show logging": 3_000_000}
    assert odd.secret is None and odd.password == "own-pass"
    assert desc.devices[1].latency == 0.02 and desc.devices[1].secret == "en-secret"
    assert desc.groups == {
        "core": ["show version", "show clock"],
        "bad": ["show version", "show bogus"],
    }
    assert odd.faults == ["drop_on", "huge_output"] and desc.devices[0].healthy


@pytest.mark.parametrize(
    "data, message",
    [
        ({"devices": []}, "non-empty list"),
        ({"devices": [{"name": "a", "colour": "red"}]}, "unknown device keys: colour"),
        ({"devices": [{"name": "a", "faults": {"explode": True}}]}, "unknown faults"),
        ({"devices": [{"name": "a"}, {"name": "a"}]}, "duplicate device name"),
        (
            {
                "devices": [
                    {"name": "a", "address": "127.0.0.9"},
                    {"name": "b", "address": "127.0.0.9"},
                ]
            },
            "used twice",
        ),
        ({"devices": [{"name": "a", "groups": ["nope"]}]}, "unknown group"),
        ({"devices": [{"name": "a", "latency": -1}]}, "latency"),
        ({"devices": [{"name": "bad name"}]}, "invalid device name"),
        ({"devices": [{"name": "a", "address": "example"}]}, "invalid address"),
        ({"devices": [{"name": "a", "not_listening": True, "no_ssh": True}]}, "exclude"),
        ({"devices": [{"name": "a", "faults": {"no_ssh": True, "bad_banner": "x"}}]}, "exclude"),
        ({"devices": [{"name": "a", "faults": {"bad_banner": 7}}]}, "bad_banner must be a str"),
        ({"devices": [{"name": "a", "auth_banner": ["x"]}]}, "auth_banner must be a str"),
        ({"devices": [{"name": "a", "drop_first": -1}]}, "drop_first must not be negative"),
        ({"devices": [{"name": "a", "drop_first": "2"}]}, "drop_first must be an integer"),
        ({"devices": [{"name": "a", "drop_first": 1, "no_ssh": True}]}, "exclude"),
        ({"devices": [{"name": "a", "count": 0}]}, "count"),
        ({"hosts": []}, "unknown top-level keys"),
    ],
)
def test_invalid_descriptions(data, message) -> None:
    with pytest.raises(DescriptionError, match=message):
        parse_description(data)


@pytest.mark.parametrize(
    "path",
    sorted((Path(__file__).resolve().parents[1] / "examples").glob("*.yaml")),
    ids=lambda p: p.name,
)
def test_example_descriptions_load(path) -> None:
    desc = load_description(path)
    lab = Lab(desc)
    config = lab.config()
    assert len(config["hosts"]) == len(desc.devices)
    assert set(config["groups"]) == set(desc.groups)


def test_default_lab() -> None:
    desc = default_description()
    assert len(desc.devices) == 12
    refused = [d.name for d in desc.devices if d.login_refused]
    assert refused == ["edge-r2"]
    broken = [d for d in desc.devices if "broken" in d.groups]
    assert broken and "show ip bogus-table" in desc.groups["broken"]
    lab = Lab(desc)
    assert lab.expected_output(broken[0].name, "show ip bogus-table").endswith(
        "% Invalid input detected at '^' marker.\n"
    )


def test_config_matches_lab(tmp_path) -> None:
    desc = Description(
        [
            Device("a", password="p-default", secret="s1", groups=["g"]),
            Device("b", password="p-own", secret=None, groups=["g", "h"]),
            Device("c", password="p-default", config_overrides={"secret": "wrong"}),
        ],
        groups={"g": ["show version"], "h": ["show clock", "show bogus"]},
        default_password="p-default",
    )
    lab = Lab(desc, port=2222)
    path = lab.write_config(tmp_path / "config.yaml", overrides={"a": {"username": None}})
    config = yaml.safe_load(path.read_text())
    assert config == {
        "credentials": {"default_password": "p-default"},
        "groups": {
            "g": {"commands": ["show version"]},
            "h": {"commands": ["show clock", "show bogus"]},
        },
        "hosts": [
            {
                "hostname": "127.0.0.2",
                "device_type": "cisco_ios",
                "secret": "s1",
                "port": 2222,
                "groups": ["g"],
            },
            {
                "hostname": "127.0.0.3",
                "device_type": "cisco_ios",
                "username": "admin",
                "password": "p-own",
                "port": 2222,
                "groups": ["g", "h"],
            },
            {
                "hostname": "127.0.0.4",
                "device_type": "cisco_ios",
                "username": "admin",
                "secret": "wrong",
                "port": 2222,
                "groups": [],
            },
        ],
    }


@pytest.mark.parametrize("port, shared", [(22, False), (2222, False), (22, True)])
def test_known_hosts(tmp_path, port, shared) -> None:
    devices = [Device("ok1"), Device("ok2"), Device("liar", wrong_host_key=True)]
    lab = Lab(devices, port=port, state_dir=tmp_path / "state", shared_host_key=shared)
    keys = paramiko.HostKeys(str(lab.write_known_hosts(tmp_path / "known_hosts")))

    def recorded(name):
        addr = lab.address(name)
        entry = keys.lookup(addr if port == 22 else f"[{addr}]:{port}")
        return " ".join([entry.keys()[0], entry[entry.keys()[0]].get_base64()])

    assert recorded("ok1") == lab.host_key("ok1")
    assert recorded("ok2") == lab.host_key("ok2")
    assert recorded("liar") == lab.recorded_host_key("liar") != lab.host_key("liar")
    assert (lab.host_key("ok1") == lab.host_key("ok2")) is shared
    # Keys are kept in the state directory and reused by the next lab.
    again = Lab(devices, port=port, state_dir=tmp_path / "state", shared_host_key=shared)
    assert [again.host_key(d.name) for d in devices] == [lab.host_key(d.name) for d in devices]
