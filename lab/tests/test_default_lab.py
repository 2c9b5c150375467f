"""A sweep of the built-in lab driven only by its generated config, as netsweep would."""

from __future__ import annotations

import re
from concurrent.futures import ThreadPoolExecutor

import pytest
import yaml
from netmiko import ConnectHandler
from netmiko.exceptions import NetmikoAuthenticationException

from netsweep_lab import Lab, default_description

PORT = 2023  # the session lab of the other tests holds port 22


@pytest.fixture(scope="module")
def default_lab(tmp_path_factory):
    home = tmp_path_factory.mktemp("default-home")
    with Lab(default_description(), port=PORT) as lab:
        lab.write_home(home)
        config = yaml.safe_load(lab.write_config(home / "config.yaml").read_text())
        yield lab, home, config


def _sweep(config: dict, host: dict) -> dict[str, str] | Exception:
    password = host.get("password", config["credentials"]["default_password"])
    commands = [c for g in host["groups"] for c in config["groups"][g]["commands"]]
    try:
        conn = ConnectHandler(
            device_type=host["device_type"],
            host=host["hostname"],
            port=host["port"],
            username=host["username"],
            password=password,
            secret=host.get("secret", ""),
            fast_cli=False,
            system_host_keys=True,
            ssh_strict=True,
        )
    except Exception as exc:  # reported per host, like netsweep does
        return exc
    try:
        conn.enable()
        return {c: conn.send_command(c, read_timeout=30) for c in commands}
    finally:
        conn.disconnect()


def test_sweep_of_default_lab(default_lab, monkeypatch) -> None:
    lab, home, config = default_lab
    monkeypatch.setenv("HOME", str(home))
    by_address = {d.address: d for d in lab.devices}
    with ThreadPoolExecutor(6) as pool:
        results = dict(
            zip(
                [by_address[h["hostname"]].name for h in config["hosts"]],
                pool.map(lambda h: _sweep(config, h), config["hosts"]),
                strict=True,
            )
        )
    assert lab.wait_idle()
    counters = lab.counters()
    for name, result in results.items():
        device = lab.device(name)
        if device.login_refused:
            assert isinstance(result, NetmikoAuthenticationException)
            assert counters["login_attempts"][name] == 1 and counters["logins"][name] == 0
            continue
        assert isinstance(result, dict), f"{name}: {result!r}"
        assert counters["commands"][name] == list(result)
        for command, output in result.items():
            if command == "show clock":
                assert re.fullmatch(
                    r"\*\d\d:\d\d:\d\d\.\d{3} UTC \w{3} \w{3} \d{1,2} \d{4}", output
                )
            else:
                assert output == lab.expected_output(name, command), (name, command)
    assert "% Invalid input detected" in results["edge-r1"]["show ip bogus-table"]
    assert len(results["lab-big"]["show tech-support"]) == 200_000
    assert counters["max_open_sessions"] <= 6
