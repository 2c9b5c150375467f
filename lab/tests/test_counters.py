"""Session and command counters under concurrent netmiko sessions."""

from __future__ import annotations

import socket
from concurrent.futures import ThreadPoolExecutor

import paramiko
from labkit import PASSWORD

from netsweep_lab import Device, Lab


def test_concurrent_sessions_are_counted(lab: Lab, connect) -> None:
    assert lab.wait_idle()
    lab.reset_counters()
    names = ["r1", "r1", "r2", "r2"]
    with ThreadPoolExecutor(len(names)) as pool:
        conns = list(pool.map(connect, names))
    held = lab.counters()
    assert held["open_sessions"] == 4
    for conn in conns:
        conn.send_command("show clock")
        conn.disconnect()
    assert lab.wait_idle()
    done = lab.counters()
    assert done["open_sessions"] == 0
    assert set(done["open_per_device"].values()) == {0}
    assert done["max_open_sessions"] == 4
    assert done["max_open_per_device"]["r1"] == 2 and done["max_open_per_device"]["r2"] == 2
    assert done["logins"]["r1"] == 2 and done["logins"]["r2"] == 2
    assert done["login_attempts"]["r3"] == 0
    assert done["commands"]["r1"] == ["show clock", "show clock"]


def test_reset_keeps_open_sessions_as_the_new_maximum(lab: Lab, connect) -> None:
    assert lab.wait_idle()
    first = connect("r3")
    lab.reset_counters()
    assert lab.counters()["max_open_sessions"] == 1
    assert lab.counters()["logins"]["r3"] == 0
    second = connect("r3")
    assert lab.counters()["max_open_sessions"] == 2
    first.disconnect()
    second.disconnect()
    assert lab.wait_idle()


def test_stop_closes_listeners_and_sessions(tmp_path) -> None:
    port = 2024
    lab = Lab([Device("solo", address="127.0.8.2", password=PASSWORD)], port=port).start()
    ssh = paramiko.SSHClient()
    ssh.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    ssh.connect(
        "127.0.8.2",
        port=port,
        username="admin",
        password=PASSWORD,
        look_for_keys=False,
        allow_agent=False,
        timeout=10,
    )
    chan = ssh.invoke_shell()
    chan.settimeout(10)
    assert lab.counters()["open_sessions"] == 1
    lab.stop()
    received = b""
    while chunk := chan.recv(1000):  # ends at end of stream, raises if the lab never closed
        received += chunk
    assert received.endswith(b"solo>")
    assert lab.counters()["open_sessions"] == 0
    ssh.close()
    # The address and port are free again.
    socket.create_server(("127.0.8.2", port)).close()
