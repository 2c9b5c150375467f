"""The IOS command parser and output rendering, without any SSH."""

from __future__ import annotations

import re

import pytest

from netsweep_lab import Device
from netsweep_lab.ios import Context, DeviceCli, apply_pipe, error_text, fill, parse


@pytest.mark.parametrize(
    "line, privileged, status, canonical, error_pos",
    [
        ("show version", False, "ok", "show version", 0),
        ("  SH   VER  ", False, "ok", "show version", 0),
        ("sh ip int br", False, "ok", "show ip interface brief", 0),
        ("term len 0", False, "ok", "terminal length 0", 0),
        ("terminal width 511", False, "ok", "terminal width 511", 0),
        ("sh int Gi0/1", False, "ok", "show interfaces Gi0/1", 0),
        ("show run", True, "ok", "show running-config", 0),
        ("conf t", True, "ok", "configure terminal", 0),
        ("show run", False, "invalid", "show run", 5),
        ("conf t", False, "invalid", "conf t", 0),
        ("show versoin", True, "invalid", "show versoin", 9),
        ("show version extra", True, "invalid", "show version extra", 13),
        ("bogus", True, "invalid", "bogus", 0),
        ("terminal length abc", True, "invalid", "terminal length abc", 16),
        ("terminal length 9999", True, "invalid", "terminal length 9999", 16),
        ("show", True, "incomplete", "show", 0),
        ("terminal length", True, "incomplete", "terminal length", 0),
        ("sh i", True, "ambiguous", "sh i", 0),
        ("e", True, "ambiguous", "e", 0),
        ("s", True, "incomplete", "s", 0),
        ("", True, "empty", "", 0),
        ("show clock | include UTC", True, "ok", "show clock", 0),
        ("show clock | bogus x", True, "invalid", "show clock | bogus x", 14),
        ("show clock | include", True, "incomplete", "show clock | include", 0),
    ],
)
def test_parse(line, privileged, status, canonical, error_pos) -> None:
    parsed = parse(line, privileged)
    assert parsed.status == status
    if status == "ok":
        assert parsed.canonical == canonical
    if status == "invalid":
        assert parsed.error_pos == error_pos


@pytest.mark.parametrize(
    "line, prompt, text",
    [
        ("show foo", "R1#", " " * 8 + "^\n% Invalid input detected at '^' marker.\n"),
        ("show foo", "Router(config)#", " " * 20 + "^\n% Invalid input detected at '^' marker.\n"),
        ("show", "R1>", "% Incomplete command.\n"),
        ("sh i", "R1#", '% Ambiguous command:  "sh i"'),
    ],
)
def test_error_text(line, prompt, text) -> None:
    assert error_text(parse(line, True), prompt) == text


@pytest.mark.parametrize(
    "kind, regex, expected",
    [
        ("include", "^int", "interface Gi0/0\ninterface Gi0/1"),
        ("exclude", "^ |!", "interface Gi0/0\ninterface Gi0/1\nend"),
        ("begin", "Gi0/1", "interface Gi0/1\n shutdown\n!\nend"),
        ("section", "Gi0/1", "interface Gi0/1\n shutdown"),
        ("count", "^ ", "Number of lines which match regexp = 2"),
    ],
)
def test_output_modifiers(kind, regex, expected) -> None:
    text = "interface Gi0/0\n ip address 10.0.0.1\n!\ninterface Gi0/1\n shutdown\n!\nend"
    assert apply_pipe(text, (kind, regex)) == expected


@pytest.mark.parametrize("size", [0, 1, 2, 79, 80, 81, 10_000, 123_457])
def test_fill_is_exact(size) -> None:
    lines = iter(f"line {n:06d} " + "x" * (n % 70) for n in range(10**6))
    text = fill("", size, lines)
    assert len(text) == size
    assert "\r" not in text


@pytest.mark.parametrize(
    "command",
    [
        "show running-config",
        "show startup-config",
        "show tech-support",
        "show version",
        "show interfaces",
        "show users",
        "show logging",
    ],
)
def test_outputs_never_reveal_credentials(command) -> None:
    device = Device("sw1", address="127.0.0.9", password="Secr3tPassw0rd", secret="En4bleSecr3t")
    cli = DeviceCli(device)
    text = cli.output(parse(command, True), Context())
    assert "Secr3tPassw0rd" not in text and "En4bleSecr3t" not in text
    assert "sw1#" not in text  # would end netmiko's read early
    if command == "show running-config":
        assert "enable secret 9 $9$" in text and "username admin privilege 1 secret 9 $9$" in text
        declared = int(text.split("Current configuration : ")[1].split(" ")[0])
        assert declared == len(text.split("bytes\n", 1)[1]) + 1


@pytest.mark.parametrize("output_size", [0, 50_000, 1_000_001])
def test_tech_support_size(output_size) -> None:
    cli = DeviceCli(Device("big", address="127.0.0.5", output_size=output_size))
    text = cli.output(parse("show tech-support", True), Context())
    assert text.startswith("------------------ show version ------------------")
    if output_size >= 50_000:
        assert len(text) == output_size
    else:
        assert len(text) > 5000


# Every command that prints something of the lab's own, privileged or not.
OUTPUT_COMMANDS = [
    "show version",
    "show clock",
    "show interfaces",
    "show ip interface brief",
    "show ip route",
    "show inventory",
    "show users",
    "show privilege",
    "show logging",
    "show running-config",
    "show startup-config",
    "show tech-support",
]
# What a vendor's boilerplate carries and a simulated device has no business printing.
VENDOR_TEXT = re.compile(
    r"copyright|\(c\)|export|https?://|www\.|[\w.+-]+@[\w-]+\.[a-z]{2,}|cisco", re.IGNORECASE
)


@pytest.mark.parametrize("command", OUTPUT_COMMANDS)
def test_outputs_are_the_labs_own_text(command) -> None:
    cli = DeviceCli(Device("r7", address="127.0.0.7", interfaces=6))
    text = cli.output(parse(command, True), Context())
    assert text
    assert VENDOR_TEXT.search(text) is None, VENDOR_TEXT.search(text)


def test_show_version_says_what_the_device_is() -> None:
    cli = DeviceCli(Device("r7", address="127.0.0.7", interfaces=6, version="15.2(4)M7"))
    lines = cli.output(parse("show version", True), Context()).split("\n")
    assert lines[0] == (
        "netsweep-lab IOS-style Software (NETSWEEP-LAB), Version 15.2(4)M7,"
        " RELEASE SOFTWARE (SIMULATED)"
    )
    assert f"r7 uptime is {cli.uptime}" in lines
    assert 'System image file is "flash0:/netsweep-lab-sim.bin"' in lines
    assert "LAB-SIM (simulated, revision 1.0) with 524288K/65536K bytes of memory." in lines
    assert f"Processor board ID {cli.serial}" in lines
    assert "6 Gigabit Ethernet interfaces" in lines and "1 Loopback interface" in lines
    assert lines[-1] == "Configuration register is 0x0"


def test_show_outputs_parse_with_netmikos_textfsm_templates() -> None:
    """The layouts stay those that ntc-templates (netmiko's ``use_textfsm``) reads."""
    from ntc_templates.parse import parse_output

    cli = DeviceCli(Device("r7", address="127.0.0.7", interfaces=6, model="LAB-X"))

    def parsed(command: str) -> list[dict]:
        text = cli.output(parse(command, True), Context())
        return parse_output(platform="cisco_ios", command=command, data=text)

    [version] = parsed("show version")
    fields = ("software_image", "version", "release", "hostname", "uptime")
    assert {k: version[k] for k in fields} == {
        "software_image": "NETSWEEP-LAB",
        "version": "15.9(3)M4",
        "release": "SIMULATED",
        "hostname": "r7",
        "uptime": cli.uptime,
    }
    assert version["running_image"] == "/netsweep-lab-sim.bin"
    assert version["serial"] == [cli.serial] and version["config_register"] == "0x0"
    [chassis] = parsed("show inventory")
    assert (chassis["name"], chassis["pid"], chassis["sn"]) == ("LAB-X", "LAB-X", cli.serial)
    brief = parsed("show ip interface brief")
    assert [row["interface"] for row in brief] == cli.interfaces
    assert brief[0]["ip_address"] == "10.0.0.7" and brief[5]["status"] == "administratively down"
    assert [row["interface"] for row in parsed("show interfaces")] == cli.interfaces
    routes = {(r["protocol"], r["network"], r["prefix_length"]) for r in parsed("show ip route")}
    assert {("S", "0.0.0.0", "0"), ("L", "10.0.0.7", "32"), ("C", "10.255.0.7", "32")} <= routes
