"""Using a device by hand: a real terminal, paging, line editing, exec requests."""

from __future__ import annotations

import re
import time

import paramiko
import pytest
from labkit import PASSWORD

from netsweep_lab import Lab


@pytest.fixture
def client(lab: Lab):
    ssh = paramiko.SSHClient()
    ssh.load_system_host_keys()
    ssh.set_missing_host_key_policy(paramiko.RejectPolicy())
    ssh.connect(
        lab.address("r1"),
        username="admin",
        password=PASSWORD,
        look_for_keys=False,
        allow_agent=False,
        timeout=10,
    )
    yield ssh
    ssh.close()


def _read_until(chan: paramiko.Channel, pattern: str, limit: float = 10.0) -> str:
    data = ""
    deadline = time.monotonic() + limit
    while not re.search(pattern, data):
        if time.monotonic() > deadline:
            raise AssertionError(f"{pattern!r} not seen in {data!r}")
        if chan.recv_ready():
            data += chan.recv(65536).decode()
        else:
            time.sleep(0.01)
    return data


def test_interactive_terminal(client) -> None:
    chan = client.invoke_shell(term="xterm", width=80, height=10)
    _read_until(chan, r"r1>$")
    chan.resize_pty(width=100, height=12)
    chan.send("show interfaces\r")
    page = _read_until(chan, r" --More-- $")
    body = page.split("\r\n")[1:-1]
    assert len(body) == 11  # a screen of 12 lines less the --More-- line
    chan.send(" ")
    _read_until(chan, r" --More-- $")
    chan.send("q")
    _read_until(chan, r"r1>$")
    # Backspace editing and an arrow key that the CLI ignores.
    chan.send("sh ver\x7f\x7f\x7fclock\x1b[A\r")
    clock = _read_until(chan, r"UTC .*\r\nr1>$")
    assert re.search(r"\r\n\*\d\d:\d\d:\d\d\.\d{3} UTC ", clock)
    chan.send("exit\r")
    assert chan.recv_exit_status() == 0


@pytest.mark.parametrize(
    "command, pattern",
    [
        ("show clock", r"^\*\d\d:\d\d:\d\d\.\d{3} UTC .*\r\n$"),
        ("show privilege", r"^Current privilege level is 1\r\n$"),
        ("show bogus", r"^ {8}\^\r\n% Invalid input detected at '\^' marker\.\r\n\r\n$"),
    ],
)
def test_exec_request(client, command, pattern) -> None:
    _, stdout, _ = client.exec_command(command, timeout=10)
    assert re.search(pattern, stdout.read().decode())
    assert stdout.channel.recv_exit_status() == 0
