"""One SSH session as netsweep drives it, through plain netmiko and recording nothing: the floor
that the fleet and huge-output benchmarks set netsweep's sessions against.

Imported by the floor workers (_fleet_floor.py, _huge_output_sessions.py) and kept apart from
_common.py: the fleet floor is timed from its process start, so it imports netmiko and nothing
else of ours.
"""

from __future__ import annotations

from netmiko import ConnectHandler


def plain_session(device: dict, commands: list[str]) -> None:
    """ConnectHandler with the connection parameters `device` (as netsweep passes them), enable
    mode when a secret is given, send_command per command, disconnect."""
    connection = ConnectHandler(**device)
    if device["secret"]:
        connection.enable()
    for cmd in commands:
        connection.send_command(cmd)
    connection.disconnect()
