"""The netsweep-lab command: run a program against the lab, or serve."""

from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest
from runkit import run_process, spawn, wait_for

LAB_DIR = Path(__file__).resolve().parents[1]
PORT = 2022  # the lab of the other tests (conftest.py) holds port 22

DESCRIPTION = """
defaults: {password: cli-pass, secret: cli-enable, latency: 0.01}
groups:
  core: [show version]
devices:
  - {name: cli-r1, address: 127.0.7.2, groups: [core]}
  - {name: cli-r2, address: 127.0.7.3, groups: [core], login_refused: true}
"""

# Runs inside the lab: uses only what netsweep would get, the config file
# and $HOME/.ssh/known_hosts.
CHILD = textwrap.dedent(
    """
    import os, sys, yaml
    from netmiko import ConnectHandler
    home = os.environ["HOME"]
    assert home == os.environ["NETSWEEP_LAB_HOME"] != os.environ["NETSWEEP_LAB_REAL_HOME"]
    assert os.path.isfile(os.path.join(home, ".ssh", "known_hosts"))
    config = yaml.safe_load(open(os.environ["NETSWEEP_LAB_CONFIG"]))
    host = config["hosts"][0]
    conn = ConnectHandler(device_type=host["device_type"], host=host["hostname"],
                          port=host["port"], username=host["username"],
                          password=host.get("password", config["credentials"]["default_password"]),
                          secret=host["secret"], fast_cli=False, system_host_keys=True,
                          ssh_strict=True)
    conn.enable()
    print("PROMPT", conn.find_prompt())
    conn.send_command(config["groups"]["core"]["commands"][0])
    conn.disconnect()
    sys.exit(3)
    """
)


def _env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(LAB_DIR), env.get("PYTHONPATH")]))
    return env


def _cli(*args: str) -> list[str]:
    return [sys.executable, "-m", "netsweep_lab", "--port", str(PORT), *args]


def test_command_runs_against_the_lab(tmp_path) -> None:
    (tmp_path / "lab.yaml").write_text(DESCRIPTION)
    counters = tmp_path / "counters.json"
    config = tmp_path / "out" / "config.yaml"
    done = run_process(
        _cli(
            "--description",
            str(tmp_path / "lab.yaml"),
            "--counters-out",
            str(counters),
            "--config-out",
            str(config),
            "--",
            sys.executable,
            "-c",
            CHILD,
        ),
        env=_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 3, done.stderr
    assert "PROMPT cli-r1#" in done.stdout
    assert "cli-r2" in done.stderr and "login_refused" in done.stderr
    stats = json.loads(counters.read_text())
    assert stats["logins"] == {"cli-r1": 1, "cli-r2": 0}
    assert stats["commands"]["cli-r1"] == ["show version"]
    assert stats["open_sessions"] == 0
    assert config.is_file()


def test_serves_until_interrupted(tmp_path) -> None:
    counters = tmp_path / "counters.json"
    proc = spawn(
        _cli("--counters-out", str(counters), "--state-dir", str(tmp_path / "state")),
        env=_env(),
        stderr=subprocess.PIPE,
        text=True,
    )
    # The lab's log, read as it comes (the lab writes a few lines when it starts, none while it
    # serves).
    lines: list[str] = []

    def read() -> None:
        for line in proc.stderr:
            lines.append(line)

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    try:
        wait_for(
            lambda: any("serving" in line for line in lines) or proc.poll() is not None,
            "the lab to serve",
        )
        assert any("edge-r2" in ln and "login_refused" in ln for ln in lines)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(30)
        reader.join(30)
        proc.stderr.close()
    assert len(json.loads(counters.read_text())["logins"]) == 12
    assert (tmp_path / "state" / "home" / ".ssh" / "known_hosts").is_file()
    assert len(list((tmp_path / "state" / "host_keys").glob("*.key"))) == 12


@pytest.mark.parametrize(
    "description, status, message",
    [
        ("devices: []\n", 2, "non-empty list"),
        ("devices: [{name: x, address: 10.1.1.1}]\n", 2, "not a 127.x.x.x address"),
        ("devices: [{name: x, address: 127.0.7.9}]\n", 1, "cannot listen on 127.0.7.9"),
        (None, 127, "no-such-program-here"),
    ],
)
def test_errors(tmp_path, description, status, message) -> None:
    taken = socket.create_server(("127.0.7.9", PORT))  # makes 127.0.7.9 unavailable
    args = []
    if description is not None:
        (tmp_path / "lab.yaml").write_text(description)
        args = ["--description", str(tmp_path / "lab.yaml")]
    done = run_process(
        _cli(*args, "--", "no-such-program-here"),
        env=_env(),
        capture_output=True,
        text=True,
        timeout=60,
    )
    taken.close()
    assert done.returncode == status
    assert message in done.stderr
