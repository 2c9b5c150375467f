"""Devices and credentials shared by the lab tests."""

from __future__ import annotations

from netsweep_lab import Device

PASSWORD = "pw-Kq81xv"
SECRET = "en-Zr53mw"


def _device(name: str, **attrs: object) -> Device:
    attrs.setdefault("latency", 0.01)
    return Device(name, password=PASSWORD, secret=SECRET, **attrs)


HUGE_SIZE = 4_000_003
# Texts that would drive a terminal, sent as given.
BAD_BANNER = "SSH-\x1b]0;title\x07\x9b6n-x"
AUTH_BANNER = "\x1b]0;auth banner\x07\x1b[2J\r\nsecond line"

DEVICES = [
    _device("r1", groups=["core"]),
    _device("r2", groups=["core"]),
    _device("r3", groups=["core"]),
    _device("refuser", login_refused=True),
    _device("absent", not_listening=True),
    _device("mute", no_ssh=True),
    _device("babbler", bad_banner=BAD_BANNER),
    _device("announcer", groups=["core"], auth_banner=AUTH_BANNER, motd="\x1b]2;motd\x07"),
    _device("imposter", wrong_host_key=True),
    _device("dropper", drop_on="show tech-support"),
    _device("hanger", hang_on=["show logging"]),
    _device("flaky", drop_first=2),
    _device("holder", hold_on=["show clock"]),
    _device("bulky", huge_output={"show logging": HUGE_SIZE}),
    _device("custom", outputs={"show inventory": "NAME: custom", "show widgets": "w1\nw2"}),
]
