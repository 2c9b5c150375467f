"""netmiko's cisco_ios driver, unmodified, against the lab's devices and faults."""

from __future__ import annotations

import re
import threading

import paramiko
import pytest
from labkit import AUTH_BANNER, HUGE_SIZE, PASSWORD, SECRET
from netmiko.exceptions import (
    NetmikoAuthenticationException,
    NetmikoTimeoutException,
    ReadTimeout,
)

from netsweep_lab import Lab


def test_healthy_device_end_to_end(lab: Lab, connect) -> None:
    lab.wait_idle()
    before = lab.counters()
    conn = connect("r1")
    assert conn.find_prompt() == "r1>"
    conn.enable()
    assert conn.find_prompt() == "r1#"
    version = conn.send_command("show version")
    assert version == lab.expected_output("r1", "show version")
    assert version.startswith("netsweep-lab IOS-style Software (NETSWEEP-LAB), Version ")
    assert "r1 uptime is" in version
    bad = conn.send_command("show bogus")
    # The caret sits under the first bad character, counting the prompt.
    assert bad == " " * len("r1#show ") + "^\n% Invalid input detected at '^' marker.\n"
    conn.disconnect()
    assert lab.wait_idle()

    after = lab.counters()
    assert after["logins"]["r1"] == before["logins"]["r1"] + 1
    new_commands = after["commands"]["r1"][len(before["commands"]["r1"]) :]
    assert new_commands == ["show version", "show bogus"]
    new_lines = after["all_lines"]["r1"][len(before["all_lines"]["r1"]) :]
    # netmiko's closing "exit" races with its channel close, so it may not arrive.
    assert {"terminal width 511", "terminal length 0", "enable"} <= set(new_lines)
    assert SECRET not in new_lines and PASSWORD not in new_lines


@pytest.fixture(scope="module")
def r2_session(lab: Lab, lab_home):
    from netmiko import ConnectHandler

    mp = pytest.MonkeyPatch()
    mp.setenv("HOME", str(lab_home))
    conn = ConnectHandler(
        device_type="cisco_ios",
        host=lab.address("r2"),
        username="admin",
        password=PASSWORD,
        secret=SECRET,
        fast_cli=False,
        system_host_keys=True,
    )
    conn.enable()
    yield conn
    conn.disconnect()
    mp.undo()


@pytest.mark.parametrize(
    "command, expected",
    [
        ("show clock", r"^\*\d\d:\d\d:\d\d\.\d{3} UTC \w{3} \w{3} \d{1,2} \d{4}$"),
        (
            "sh ip int br",
            r"^Interface +IP-Address +OK\? Method Status +Protocol\n"
            r"GigabitEthernet0/0 +10\.0\.0\.3 +YES NVRAM +up +up\n",
        ),
        (
            "show interfaces",
            r"(?s)^GigabitEthernet0/0 is up, line protocol is up\n.*"
            r"\nLoopback0 is up, line protocol is up\n",
        ),
        (
            "show int gi0/3",
            r"^GigabitEthernet0/3 is administratively down, line protocol is down\n",
        ),
        (
            "show running-config",
            r"(?s)^Building configuration\.\.\.\n\nCurrent configuration : "
            r"\d+ bytes\n.*\nhostname r2\n.*\nenable secret 9 \$9\$.*\nend$",
        ),
        ("show run | include ^hostname", r"^hostname r2$"),
        ("show privilege", r"^Current privilege level is 15$"),
        ("show", r"^% Incomplete command\.\n$"),
        ("sh i", r'^% Ambiguous command:  "sh i"$'),
        ("show int gi9/9", r"^ {12}\^\n% Invalid input detected at '\^' marker\.\n$"),
    ],
)
def test_show_commands(lab: Lab, r2_session, command: str, expected: str) -> None:
    output = r2_session.send_command(command)
    assert re.search(expected, output), output[:500]
    assert PASSWORD not in output and SECRET not in output
    if command != "show clock":
        assert output == lab.expected_output("r2", command)


@pytest.mark.parametrize(
    "device, overrides, error, message, attempts",
    [
        ("refuser", {}, NetmikoAuthenticationException, "Authentication to device failed", 1),
        (
            "r1",
            {"password": "not-the-password"},
            NetmikoAuthenticationException,
            "Authentication to device failed",
            1,
        ),
        ("absent", {}, NetmikoTimeoutException, "TCP connection to device failed", 0),
        (
            "mute",
            {"banner_timeout": 1.5},
            NetmikoTimeoutException,
            "Error reading SSH protocol banner",
            0,
        ),
        # paramiko quotes the version part of the line, control characters included.
        (
            "babbler",
            {},
            NetmikoTimeoutException,
            re.escape("Incompatible version (\x1b]0;title\x07\x9b6n instead of 2.0)"),
            0,
        ),
        # The host key is checked before any password is sent.
        ("imposter", {}, NetmikoTimeoutException, "does not match", 0),
    ],
)
def test_connection_faults(lab: Lab, connect, device, overrides, error, message, attempts) -> None:
    before = lab.counters()
    with pytest.raises(error, match=message) as info:
        connect(device, **overrides)
    if device == "imposter":
        assert isinstance(info.value.__context__, paramiko.BadHostKeyException)
    after = lab.counters()
    assert after["logins"][device] == before["logins"][device]
    assert after["login_attempts"][device] == before["login_attempts"][device] + attempts
    listening = device != "absent"
    assert after["connections"][device] == before["connections"][device] + int(listening)


def test_drop_first_resets_that_many_connections_then_serves(lab: Lab, connect) -> None:
    # Only this test connects to "flaky": its first two connections are the ones reset.
    before = lab.counters()
    for _ in range(2):
        # Reset as soon as accepted: paramiko sees it as EOF or a reset, before or in the banner.
        with pytest.raises((EOFError, ConnectionResetError, NetmikoTimeoutException)):
            connect("flaky")
    conn = connect("flaky")
    assert conn.find_prompt() == "flaky>"
    after = lab.counters()
    assert after["connections"]["flaky"] == before["connections"]["flaky"] + 3
    assert after["logins"]["flaky"] == before["logins"]["flaky"] + 1


def test_auth_banner_is_sent_before_the_login(lab: Lab, connect) -> None:
    conn = connect("announcer")
    assert conn.remote_conn.get_transport().get_banner() == AUTH_BANNER.encode()
    assert conn.send_command("show version") == lab.expected_output("announcer", "show version")


@pytest.mark.parametrize(
    "device, command, transport_alive",
    [
        ("dropper", "show tech-support", False),
        ("hanger", "show logging", True),
    ],
)
def test_command_faults(lab: Lab, connect, device, command, transport_alive) -> None:
    conn = connect(device)
    conn.enable()
    assert conn.send_command("show privilege") == "Current privilege level is 15"
    with pytest.raises(ReadTimeout):
        conn.send_command(command, read_timeout=1.5)
    # A dropped connection is gone; a hung one is still up but never answers.
    assert conn.remote_conn.get_transport().is_active() is transport_alive
    assert lab.counters()["commands"][device][-1] == command
    conn.paramiko_cleanup()


def test_held_command_finishes_once_released(lab: Lab, connect) -> None:
    conn = connect("holder")
    outputs: list[str] = []
    sender = threading.Thread(target=lambda: outputs.append(conn.send_command("show clock")))
    sender.start()
    assert lab.wait_held("holder")
    # Held: the command's output has not come.
    sender.join(0.5)
    assert sender.is_alive() and outputs == []
    lab.release("holder")
    sender.join(60)
    assert not sender.is_alive()
    assert " UTC " in outputs[0]
    # Released for good: the next one is not held.
    assert " UTC " in conn.send_command("show clock")


def test_huge_output_arrives_complete(lab: Lab, connect) -> None:
    conn = connect("bulky")
    conn.enable()
    output = conn.send_command("show logging", read_timeout=120)
    assert len(output) == HUGE_SIZE
    assert output == lab.expected_output("bulky", "show logging")
    # Other commands on that device are unaffected.
    assert conn.send_command("show privilege") == "Current privilege level is 15"


def test_custom_outputs(lab: Lab, connect) -> None:
    conn = connect("custom")
    conn.enable()
    assert conn.send_command("show inventory") == "NAME: custom"
    assert conn.send_command("show widgets") == "w1\nw2"
    assert conn.send_command("show widgets | include 2") == "w2"


def test_wrong_enable_secret(lab: Lab, connect) -> None:
    conn = connect("r3", secret="not-the-secret")
    with pytest.raises(ValueError, match="Failed to enter enable mode"):
        conn.enable()
    assert conn.find_prompt() == "r3>"
    assert "% Access denied" in conn.send_command_timing("enable\nstill-wrong", last_read=0.5)
    assert "not-the-secret" not in lab.counters()["all_lines"]["r3"]


def test_user_exec_hides_privileged_commands(lab: Lab, connect) -> None:
    conn = connect("r3")
    output = conn.send_command("show running-config")
    assert output == " " * len("r3>show ") + "^\n% Invalid input detected at '^' marker.\n"
    assert conn.send_command("show privilege") == "Current privilege level is 1"
