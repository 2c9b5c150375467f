"""No password, enable secret or key passphrase of the inventory shows anywhere a run writes.

One run in which logins are refused (by the device, and for a wrong password, the host's own or
the default one), enable secrets are wrong, commands fail (one that is not text, one cut off by a
dropped connection, one the device rejects) and passwords and secrets of the wrong kind (a number,
a list, a mapping) reach the SSH layer; key passphrases are given in `connection_options` (the
top-level ones and a host's own, a right one and a wrong one) and a host writes a session log.
Afterwards none of the inventory's passwords, secrets and passphrases appears on standard output,
on standard error, in the log file, in the CSV file, in any per-device file or in the session
log.
"""

from __future__ import annotations

from pathlib import Path

import pytest
import yaml
from labfixtures import MISSING, host_record, lab_home, running_lab, settled
from netsweep_lab import Device, Lab
from runkit import COMPLETION_LINE, DEVICE_FAILURE, RUN, errors, run_process

pytestmark = [pytest.mark.lab, pytest.mark.slow]

DEFAULT_PASSWORD = "dflt-Vq8mXe2L"
TOP_PASSPHRASE = "pp-top-Hq3mX9"
# Stand for the key pair the module makes (its private half, its public half).
KEY, KEY_PUB = "<key>", "<key.pub>"
GROUPS = {
    "core": ["show version", "show running-config"],
    "failing": ["show tech-support", "show bogus"],
}

# name: (device attributes, host entry keys in the inventory, what the run must report)
HOSTS = {
    "healthy": ({"password": "own-Pw3nK7tQ", "secret": "en-Hs5wR2yD"}, {}, "runs"),
    "default-pw": ({"password": DEFAULT_PASSWORD, "secret": "en-Dd4kM8pF"}, {}, "runs"),
    "refused": (
        {"password": "rf-Lk2qW9vB", "secret": "en-Rf6tN3xC", "login_refused": True},
        {},
        "device",
    ),
    "wrong-password": (
        {"password": "right-Zm7cJ4hG"},
        {"password": "wrong-Ft9bQ2sW"},
        "device",
    ),
    "wrong-default": ({"password": "right-Yb3vK8nE"}, {"password": None}, "device"),
    "wrong-secret": ({"secret": "right-Wn6pH2jT"}, {"secret": "wrong-Cx4gL7mR"}, "device"),
    "failing-commands": (
        {"password": "fc-Qs8dV3kZ", "secret": "en-Fc2hB9wN", "drop_on": ["show tech-support"]},
        {"groups": ["failing", "numeric"]},
        "runs",
    ),
    "password-number": ({}, {"password": 73194628}, "device"),
    "password-list": ({}, {"password": ["listed-Gt5rM1qP"]}, "device"),
    "secret-number": ({}, {"secret": 91827364}, "device"),
    "secret-mapping": ({}, {"secret": {"mapped-Jh8sD4vK": "also-Nb2xT6cW"}}, "device"),
    "key-passphrase": (
        {"password": None, "authorized_keys": [KEY_PUB]},
        {
            "connection_options": {
                "use_keys": True,
                "key_file": KEY,
                "passphrase": "pp-Rg7wK2zQ",
                "session_log": "sessions/key-passphrase.log",
            }
        },
        "runs",
    ),
    "key-wrong-passphrase": (
        {"password": None, "authorized_keys": [KEY_PUB]},
        {"connection_options": {"use_keys": True, "key_file": KEY, "passphrase": "pp-Vd5sN8cL"}},
        "device",
    ),
}


def leaves(value) -> list[str]:
    """The texts a value holds (a scalar's own text, the keys and values inside containers)."""
    if isinstance(value, dict):
        return [text for pair in value.items() for item in pair for text in leaves(item)]
    if isinstance(value, list):
        return [text for item in value for text in leaves(item)]
    return [] if value is None else [str(value)]


@pytest.fixture(scope="module")
def key(tmp_path_factory) -> Path:
    """A key pair whose private half is locked with a passphrase."""
    path = tmp_path_factory.mktemp("keys") / "id_locked"
    run_process(
        ["ssh-keygen", "-q", "-t", "ed25519", "-N", "pp-Rg7wK2zQ", "-f", str(path)],
        check=True,
        capture_output=True,
    )
    return path


def with_key(value, key: Path):
    """`value` with the key placeholders replaced by the paths of `key`."""
    if isinstance(value, dict):
        return {k: with_key(v, key) for k, v in value.items()}
    if isinstance(value, list):
        return [with_key(v, key) for v in value]
    if isinstance(value, str):
        return {KEY: str(key), KEY_PUB: f"{key}.pub"}.get(value, value)
    return value


@pytest.fixture(scope="module")
def lab(key):
    devices = []
    for n, (name, (attrs, _, _)) in enumerate(HOSTS.items(), start=2):
        attrs = {"password": "pw-" + name, "secret": "en-" + name} | with_key(attrs, key)
        devices.append(Device(name, address=f"127.0.25.{n}", latency=0.01, **attrs))
    with running_lab(devices) as running:
        yield running


def inventory(lab: Lab, key: Path) -> dict:
    hosts = []
    for name, (_, entry, _) in HOSTS.items():
        device = lab.device(name)
        changes = {k: with_key(v, key) for k, v in entry.items() if v is not None}
        if device.password == DEFAULT_PASSWORD or entry.get("password", "") is None:
            # Left to the default password (wrong for wrong-default's device).
            changes.setdefault("password", MISSING)
        hosts.append(host_record(device, ["core"], **changes))
    return {
        "credentials": {"default_password": DEFAULT_PASSWORD},
        # Of no use to a password login, and never to be shown either.
        "connection_options": {"passphrase": TOP_PASSPHRASE},
        "groups": {name: {"commands": cmds} for name, cmds in GROUPS.items()}
        | {"numeric": {"commands": [4242]}},
        "hosts": hosts,
    }


@pytest.mark.timeout(240)
def test_no_password_or_secret_appears_anywhere(scenario, lab: Lab, key: Path, tmp_path: Path):
    document = inventory(lab, key)
    secrets = sorted(
        {
            text
            for host in document["hosts"]
            for value in (
                host.get("password"),
                host.get("secret"),
                host.get("connection_options", {}).get("passphrase"),
            )
            for text in leaves(value)
        }
        | {DEFAULT_PASSWORD, TOP_PASSPHRASE}
    )
    workdir = scenario.workdir(yaml.safe_dump(document))
    (workdir / "sessions").mkdir()
    home = lab_home(lab, tmp_path / "home")
    settled(lab)

    run = scenario.run_in(workdir, RUN, stdin="0\n", env={"HOME": str(home)}, timeout=200)

    assert run.returncode == 0, run.stderr[-3000:]
    messages = run.log_messages()
    assert messages[-1] == ("INFO", COMPLETION_LINE)
    # The run went where it should: every faulty device failed, the others ran their commands.
    failed = {
        m.removeprefix(DEVICE_FAILURE).split(": ")[0]
        for m in errors(messages)
        if m.startswith(DEVICE_FAILURE)
    }
    assert failed == {lab.address(n) for n, (_, _, kind) in HOSTS.items() if kind == "device"}
    counters = lab.counters()
    assert {n for n, logins in counters["logins"].items() if logins} == {
        "healthy",
        "default-pw",
        "failing-commands",
        "wrong-secret",
        "secret-number",
        "secret-mapping",
        "key-passphrase",
    }
    failing = lab.address("failing-commands")
    assert {m.split("'")[1] for m in errors(messages) if m.startswith("Error executing ")} == {
        "show tech-support",
        "4242",
    } | (
        # "show bogus" fails too when it comes after the dropped connection.
        {"show bogus"}
        if any(f"'show bogus' on {failing}': Socket is closed" in m for m in errors(messages))
        else set()
    )

    config_text = (workdir / "config.yaml").read_text()
    places = {"stdout": run.stdout, "stderr": run.stderr}
    places |= {name: data.decode("utf-8", "replace") for name, data in run.files().items()}
    assert "network_automation.log" in places and len(run.csv_files()) == 1
    assert any(name.startswith("results/") for name in places)
    assert "show version" in places["sessions/key-passphrase.log"]
    for secret in secrets:
        # The inventory holds it as written here, so a search would find it.
        assert secret in config_text
        assert [name for name, text in places.items() if secret in text] == [], secret
