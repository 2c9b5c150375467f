"""Cisco IOS style command parsing and show-command output.

Nothing in here does any I/O: the SSH session in ``server.py`` feeds typed
lines to :func:`parse` and turns the result into text with :class:`DeviceCli`.
Output text is always LF-separated without a trailing newline; the session
converts it to CRLF on the wire.  That LF form is exactly what netmiko's
``send_command`` hands back to its caller (it normalises line endings and
strips the command echo and the trailing prompt), which is what makes
:meth:`DeviceCli.output` usable as the expected result in tests.
"""

from __future__ import annotations

import base64
import hashlib
import re
from collections.abc import Iterator
from dataclasses import dataclass, field
from datetime import UTC, datetime
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # pragma: no cover
    from .devices import Device

INVALID_INPUT = "% Invalid input detected at '^' marker."
INCOMPLETE = "% Incomplete command."
ACCESS_DENIED = "% Access denied"
CONFIG_BANNER = "Enter configuration commands, one per line.  End with CNTL/Z."

IOS_VERSION = "15.9(3)M4"
SOFTWARE_IMAGE = "NETSWEEP-LAB"
IMAGE_FILE = "netsweep-lab-sim.bin"


def software_line(version: str) -> str:
    """First line of ``show version``, also logged when the device starts.

    Laid out as IOS lays it out (image in parentheses, version, release in parentheses), so
    that parsers of IOS output (ntc-templates' ``cisco_ios_show_version``) read its image,
    version and release.
    """
    return (
        f"netsweep-lab IOS-style Software ({SOFTWARE_IMAGE}), Version {version},"
        " RELEASE SOFTWARE (SIMULATED)"
    )


@dataclass(frozen=True)
class Command:
    """One EXEC command the CLI knows.

    ``key`` is the full keyword form ("show ip interface brief").  ``setup``
    marks commands that a client such as netmiko sends to prepare or leave a
    session rather than to collect data; they are kept out of the user command
    counters.  ``arg`` says what may follow the keywords: ``""`` nothing,
    ``"number"`` one integer from 0 to 512, ``"interface"`` an optional
    interface name.
    """

    key: str
    privileged: bool = False
    setup: bool = False
    arg: str = ""


_COMMANDS = [
    Command("show version"),
    Command("show clock"),
    Command("show interfaces", arg="interface"),
    Command("show ip interface brief"),
    Command("show ip route"),
    Command("show inventory"),
    Command("show users"),
    Command("show privilege"),
    Command("show logging"),
    Command("show running-config", privileged=True),
    Command("show startup-config", privileged=True),
    Command("show tech-support", privileged=True),
    Command("terminal length", setup=True, arg="number"),
    Command("terminal width", setup=True, arg="number"),
    Command("enable", setup=True),
    Command("disable", setup=True),
    Command("exit", setup=True),
    Command("logout", setup=True),
    Command("quit", setup=True),
    Command("configure terminal", privileged=True),
]

COMMANDS = {c.key: c for c in _COMMANDS}


class _Node:
    __slots__ = ("children", "command", "privileged")

    def __init__(self) -> None:
        self.children: dict[str, _Node] = {}
        self.command: Command | None = None
        # A keyword is visible in user EXEC unless every command under it is
        # privileged (IOS simply does not know those words at level 1).
        self.privileged = True


def _build_tree() -> _Node:
    root = _Node()
    for command in _COMMANDS:
        node = root
        for word in command.key.split():
            node = node.children.setdefault(word, _Node())
            if not command.privileged:
                node.privileged = False
        node.command = command
    return root


_TREE = _build_tree()

_FILTERS = ("begin", "exclude", "include", "section", "count")


@dataclass
class Parsed:
    """Result of parsing one typed line.

    ``status`` is one of ``"ok"``, ``"empty"``, ``"invalid"`` (``error_pos``
    is the column of the caret within the typed line), ``"incomplete"`` or
    ``"ambiguous"``.
    """

    text: str
    status: str
    command: Command | None = None
    args: list[tuple[str, int]] = field(default_factory=list)
    error_pos: int = 0
    pipe: tuple[str, str] | None = None

    @property
    def canonical(self) -> str:
        """Full keyword form with arguments; the typed text when not ``ok``."""
        if self.status == "ok" and self.command is not None:
            return " ".join([self.command.key, *(a for a, _ in self.args)])
        return normalize(self.text.split("|", 1)[0])


def normalize(text: str) -> str:
    """Collapse whitespace, the way a command is compared against fault lists."""
    return " ".join(text.split())


def _tokens(text: str, offset: int = 0) -> list[tuple[str, int]]:
    return [(m.group(0), m.start() + offset) for m in re.finditer(r"\S+", text)]


def _common_prefix(a: str, b: str) -> int:
    n = 0
    for x, y in zip(a, b, strict=False):
        if x != y:
            break
        n += 1
    return n


def parse(line: str, privileged: bool) -> Parsed:
    """Parse an EXEC line, accepting unique keyword abbreviations.

    A valid ``| modifier`` is kept in ``pipe`` even when the command itself
    did not parse, so that commands a device adds can be filtered too.
    """
    base, bar, rest = line.partition("|")
    pipe_error, pipe = _parse_pipe(line, len(base) + 1, rest) if bar else (None, None)
    parsed = _parse_base(line, base, privileged)
    parsed.pipe = pipe
    if parsed.status == "empty" and bar:
        return Parsed(line, "invalid", error_pos=len(base))
    if parsed.status == "ok" and pipe_error is not None:
        return pipe_error
    return parsed


def _parse_pipe(line: str, offset: int, rest: str) -> tuple[Parsed | None, tuple[str, str] | None]:
    ptokens = _tokens(rest, offset)
    if not ptokens:
        return Parsed(line, "incomplete"), None
    name, pos = ptokens[0]
    found = [f for f in _FILTERS if f.startswith(name.lower())]
    if len(found) != 1:
        depth = max((_common_prefix(name.lower(), f) for f in _FILTERS), default=0)
        return Parsed(line, "invalid", error_pos=pos + min(depth, len(name) - 1)), None
    regex = rest[pos - offset + len(name) :].strip()
    if not regex and found[0] != "count":
        return Parsed(line, "incomplete"), None
    return None, (found[0], regex)


def _parse_base(line: str, base: str, privileged: bool) -> Parsed:
    tokens = _tokens(base)
    if not tokens:
        return Parsed(line, "empty")

    node = _TREE
    index = 0
    while index < len(tokens):
        token, pos = tokens[index]
        lowered = token.lower()
        visible = {
            word: child
            for word, child in node.children.items()
            if privileged or not child.privileged
        }
        if lowered in visible:
            matches = [lowered]
        else:
            matches = [word for word in visible if word.startswith(lowered)]
        if len(matches) == 1:
            node = visible[matches[0]]
            index += 1
            continue
        if len(matches) > 1:
            return Parsed(line, "ambiguous")
        if node.command is not None and node.command.arg:
            break
        depth = max((_common_prefix(lowered, w) for w in visible), default=0)
        return Parsed(line, "invalid", error_pos=pos + min(depth, len(token) - 1))

    command = node.command
    if command is None:
        return Parsed(line, "incomplete")
    args = tokens[index:]
    if command.arg == "number":
        if not args:
            return Parsed(line, "incomplete")
        value, pos = args[0]
        if not value.isdigit() or int(value) > 512:
            return Parsed(line, "invalid", error_pos=pos)
        if len(args) > 1:
            return Parsed(line, "invalid", error_pos=args[1][1])
    elif command.arg == "interface":
        if len(args) > 1:
            return Parsed(line, "invalid", error_pos=args[1][1])
    elif args:
        return Parsed(line, "invalid", error_pos=args[0][1])
    return Parsed(line, "ok", command=command, args=args)


def error_text(parsed: Parsed, prompt: str) -> str:
    """What IOS prints for a line that did not parse."""
    if parsed.status == "invalid":
        return " " * (len(prompt) + parsed.error_pos) + "^\n" + INVALID_INPUT + "\n"
    if parsed.status == "incomplete":
        return INCOMPLETE + "\n"
    if parsed.status == "ambiguous":
        return f'% Ambiguous command:  "{parsed.text.strip()}"'
    raise ValueError(f"line parsed fine: {parsed.text!r}")


def apply_pipe(text: str, pipe: tuple[str, str] | None) -> str:
    """Apply an output modifier (``| include REGEX`` and friends)."""
    if pipe is None:
        return text
    kind, regex = pipe
    try:
        pattern = re.compile(regex)
    except re.error:
        pattern = re.compile(re.escape(regex))
    lines = text.split("\n")
    if kind == "include":
        kept = [ln for ln in lines if pattern.search(ln)]
    elif kind == "exclude":
        kept = [ln for ln in lines if not pattern.search(ln)]
    elif kind == "begin":
        for i, ln in enumerate(lines):
            if pattern.search(ln):
                kept = lines[i:]
                break
        else:
            kept = []
    elif kind == "section":
        # A section is a line starting in column one plus the indented lines
        # under it; a matching header keeps its whole section.
        kept = []
        keep = False
        for ln in lines:
            if ln[:1] not in (" ", ""):
                keep = bool(pattern.search(ln))
            if keep and ln:
                kept.append(ln)
    else:  # count
        matched = sum(1 for ln in lines if pattern.search(ln)) if regex else len(lines)
        return f"Number of lines which match regexp = {matched}"
    return "\n".join(kept)


def _train(version: str) -> str:
    m = re.match(r"\d+\.\d+", version)
    return m.group(0) if m else version


def _digest(*parts: str) -> bytes:
    return hashlib.sha256("\0".join(parts).encode()).digest()


def _number(*parts: str) -> int:
    return int.from_bytes(_digest(*parts)[:8], "big")


_CRYPT = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
_B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def type9_hash(salt_source: str, secret: str) -> str:
    """A scrypt-shaped ``$9$`` string; the secret cannot be read back from it."""
    table = str.maketrans(_B64, _CRYPT)
    salt = base64.b64encode(_digest("salt", salt_source)).decode()[:14].translate(table)
    body = hashlib.scrypt(secret.encode(), salt=salt.encode(), n=2, r=8, p=1, dklen=32)
    return f"$9${salt}${base64.b64encode(body).decode().rstrip('=').translate(table)}"


def fill(head: str, size: int, lines: Iterator[str]) -> str:
    """``head`` followed by lines from ``lines`` so the text is ``size`` chars.

    When ``head`` is already longer than ``size`` it is returned unchanged.
    """
    parts = [head]
    length = len(head)
    while length < size:
        piece = ("\n" if length else "") + next(lines)
        if length + len(piece) >= size:
            piece = piece[: size - length]
        parts.append(piece)
        length += len(piece)
    return "".join(parts)


def _process_lines(name: str) -> Iterator[str]:
    n = 0
    while True:
        n += 1
        h = _number(name, "proc", str(n))
        yield (
            f"{n:4d} {h % 4:3d} {h % 9_000_000:12d} {h % 7_000_000:12d}"
            f" {h % 500_000:12d} {0:10d} {0:10d} Proc {n:05d}"
        )


def _log_lines(name: str, command: str) -> Iterator[str]:
    n = 0
    while True:
        h = _number(name, command, str(n))
        sec = n % 86400
        yield (
            f"{n:08d} *Mar  1 {sec // 3600:02d}:{sec // 60 % 60:02d}:{sec % 60:02d}"
            f".{h % 1000:03d}: %LINEPROTO-5-UPDOWN: Line protocol on Interface"
            f" GigabitEthernet0/{h % 4}, changed state to {'up' if h % 2 else 'down'}"
        )
        n += 1


@dataclass
class Context:
    """Per-session facts that some outputs show."""

    privileged: bool = True
    username: str = "admin"
    peer: str = "127.0.0.1"
    line: int = 2
    now: datetime | None = None


class DeviceCli:
    """Renders the outputs of one device.  Static outputs are computed once."""

    def __init__(self, device: Device) -> None:
        self.device = device
        self._cache: dict[str, str] = {}
        d = device
        h = _number(d.name, "identity")
        self.serial = "9" + "".join(
            "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789"[(h >> (5 * i)) % 34] for i in range(10)
        )
        weeks, days, hours, minutes = h % 30, h % 7, h % 24, h % 60
        self.uptime = f"{weeks} weeks, {days} days, {hours} hours, {minutes} minutes"
        octets = [int(x) for x in d.address.split(".")] if d.address else [127, 0, 0, 2]
        self._o3, self._o4 = octets[2], octets[3]
        mac = _digest(d.name, "mac")
        self._mac_base = int.from_bytes(mac[:3], "big")
        self.interfaces = [f"GigabitEthernet0/{i}" for i in range(d.interfaces)] + ["Loopback0"]

    # -- interface facts ---------------------------------------------------

    def _ip(self, iface: str) -> tuple[str, str] | None:
        if iface == "Loopback0":
            return f"10.255.{self._o3}.{self._o4}", "255.255.255.255"
        index = int(iface.rsplit("/", 1)[1])
        if index == self.device.interfaces - 1 and index > 0:
            return None  # the last port is left unconfigured and shut
        return f"10.{index}.{self._o3}.{self._o4}", "255.255.255.0"

    def _mac(self, iface: str) -> str:
        index = self.interfaces.index(iface)
        value = (0x5254 << 32) | (self._mac_base << 8) | index
        text = f"{value:012x}"
        return f"{text[0:4]}.{text[4:8]}.{text[8:12]}"

    def _shut(self, iface: str) -> bool:
        return iface != "Loopback0" and self._ip(iface) is None

    def _description(self, iface: str) -> str:
        if iface == "Loopback0":
            return "router id"
        index = int(iface.rsplit("/", 1)[1])
        return ["uplink", "downlink", "management"][index % 3] if not self._shut(iface) else ""

    def resolve_interface(self, token: str) -> str | None:
        m = re.fullmatch(r"([A-Za-z]+)\s*([\d/]+)", token)
        if not m:
            return None
        kind, num = m.group(1).lower(), m.group(2)
        for iface in self.interfaces:
            name = re.fullmatch(r"([A-Za-z]+)([\d/]+)", iface)
            assert name is not None
            if name.group(1).lower().startswith(kind) and name.group(2) == num:
                return iface
        return None

    # -- outputs -----------------------------------------------------------

    def output(self, parsed: Parsed, ctx: Context) -> str:
        """Text of a parsed ``ok`` command.  Raises ``InvalidArgument``."""
        assert parsed.command is not None
        key = parsed.command.key
        if key == "show interfaces":
            if parsed.args:
                token, pos = parsed.args[0]
                iface = self.resolve_interface(token)
                if iface is None:
                    raise InvalidArgument(pos)
                text = self.show_interface(iface)
            else:
                text = self.cached("show interfaces")
        elif key == "show clock":
            text = show_clock(ctx.now)
        elif key == "show users":
            text = self.show_users(ctx)
        elif key == "show privilege":
            text = f"Current privilege level is {15 if ctx.privileged else 1}"
        elif key in (
            "show version",
            "show ip interface brief",
            "show ip route",
            "show inventory",
            "show logging",
            "show running-config",
            "show startup-config",
            "show tech-support",
        ):
            text = self.cached(key)
        else:
            text = ""
        return apply_pipe(text, parsed.pipe)

    def cached(self, key: str) -> str:
        text = self._cache.get(key)
        if text is None:
            method = getattr(self, "_" + key.replace(" ", "_").replace("-", "_"))
            text = self._cache[key] = method()
        return text

    def _show_version(self) -> str:
        d = self.device
        n = d.interfaces
        return f"""{software_line(d.version)}
Played by netsweep-lab, a test network: no vendor software runs here.
Every output is generated from the lab's description of this device.


ROM: Bootstrap program is the netsweep-lab simulator

{d.name} uptime is {self.uptime}
System returned to ROM by reload
System image file is "flash0:/{IMAGE_FILE}"
Last reload reason: lab started



About this device:
  This is one of the devices that a single netsweep-lab process plays,
  each an SSH server on a loopback address of its own. Its command line is
  modelled on IOS: user and privileged EXEC, configuration mode, abbreviated
  keywords, output modifiers after a bar, paging on a terminal and the short
  IOS error messages.

  Besides the outputs its description adds, it answers show version, clock,
  interfaces, ip interface brief, ip route, inventory, users, privilege and
  logging; after enable also show running-config, startup-config and
  tech-support, and configure terminal.

  Serial number, uptime, addresses and counters are derived from the
  device's name and address, so a lab shows the same numbers on every run;
  none of them describes real hardware. Configuration commands are accepted
  and then forgotten: no session changes what the device shows.

  Refused logins, slow answers, hung commands, dropped connections and huge
  outputs are faults that the lab's description sets, one device at a time.

{d.model} (simulated, revision 1.0) with 524288K/65536K bytes of memory.
Processor board ID {self.serial}
{n} Gigabit Ethernet interface{"s" if n != 1 else ""}
1 Loopback interface
256K bytes of simulated non-volatile configuration memory.
2097152K bytes of simulated flash memory (flash0:, read/write)



Configuration register is 0x0"""

    def show_interface(self, iface: str) -> str:
        shut = self._shut(iface)
        state = "administratively down" if shut else "up"
        proto = "down" if shut else "up"
        h = _number(self.device.name, iface)
        pin, pout = h % 900_000 + 1000, (h >> 20) % 900_000 + 1000
        lines = [f"{iface} is {state}, line protocol is {proto}"]
        if iface == "Loopback0":
            lines.append("  Hardware is Loopback")
        else:
            mac = self._mac(iface)
            lines.append(f"  Hardware is iGbE, address is {mac} (bia {mac})")
        desc = self._description(iface)
        if desc:
            lines.append(f"  Description: {desc}")
        ip = self._ip(iface)
        if ip:
            bits = sum(bin(int(x)).count("1") for x in ip[1].split("."))
            lines.append(f"  Internet address is {ip[0]}/{bits}")
        if iface == "Loopback0":
            lines += [
                "  MTU 1514 bytes, BW 8000000 Kbit/sec, DLY 5000 usec,",
                "     reliability 255/255, txload 1/255, rxload 1/255",
                "  Encapsulation LOOPBACK, loopback not set",
                "  Keepalive set (10 sec)",
            ]
        else:
            lines += [
                "  MTU 1500 bytes, BW 1000000 Kbit/sec, DLY 10 usec,",
                "     reliability 255/255, txload 1/255, rxload 1/255",
                "  Encapsulation ARPA, loopback not set",
                "  Keepalive set (10 sec)",
                "  Full Duplex, 1Gbps, media type is RJ45",
                "  output flow-control is unsupported, input flow-control is unsupported",
                "  ARP type: ARPA, ARP Timeout 04:00:00",
            ]
        lines += [
            "  Last input 00:00:01, output 00:00:02, output hang never",
            '  Last clearing of "show interface" counters never',
            "  Input queue: 0/75/0/0 (size/max/drops/flushes); Total output drops: 0",
            "  Queueing strategy: fifo",
            "  Output queue: 0/40 (size/max)",
            f"  5 minute input rate {0 if shut else 1000} bits/sec, {0 if shut else 1} packets/sec",
            f"  5 minute output rate {0 if shut else 1000} bits/sec, {0 if shut else 1} packets/sec",
            f"     {0 if shut else pin} packets input, {0 if shut else pin * 97} bytes, 0 no buffer",
            f"     Received {0 if shut else pin // 40} broadcasts (0 IP multicasts)",
            "     0 runts, 0 giants, 0 throttles",
            "     0 input errors, 0 CRC, 0 frame, 0 overrun, 0 ignored",
            "     0 watchdog, 0 multicast, 0 pause input",
            f"     {0 if shut else pout} packets output, {0 if shut else pout * 103} bytes, 0 underruns",
            "     0 output errors, 0 collisions, 1 interface resets",
            "     0 unknown protocol drops",
            "     0 babbles, 0 late collision, 0 deferred",
            "     0 lost carrier, 0 no carrier, 0 pause output",
            "     0 output buffer failures, 0 output buffers swapped out",
        ]
        return "\n".join(lines)

    def _show_interfaces(self) -> str:
        return "\n".join(self.show_interface(i) for i in self.interfaces)

    def _show_ip_interface_brief(self) -> str:
        lines = [
            "Interface                  IP-Address      OK? Method Status                Protocol"
        ]
        for iface in self.interfaces:
            ip = self._ip(iface)
            shut = self._shut(iface)
            status = "administratively down" if shut else "up"
            lines.append(
                f"{iface:<27}{ip[0] if ip else 'unassigned':<16}YES "
                f"{'NVRAM' if ip else 'unset':<7}{status:<22}{'down' if shut else 'up'}"
            )
        return "\n".join(lines)

    def _show_ip_route(self) -> str:
        lines = [
            "Codes: C - connected network, L - address of this device, S - static route",
            "       * - candidate default route",
            "       (the lab's devices run no routing protocol)",
            "",
            f"Gateway of last resort is 10.0.{self._o3}.254 to network 0.0.0.0",
            "",
            f"S*    0.0.0.0/0 [1/0] via 10.0.{self._o3}.254",
        ]
        for iface in self.interfaces:
            ip = self._ip(iface)
            if ip is None:
                continue
            addr, mask = ip
            if iface == "Loopback0":
                lines.append(f"C        {addr}/32 is directly connected, {iface}")
                continue
            net = ".".join(addr.split(".")[:3]) + ".0"
            lines.append(f"C        {net}/24 is directly connected, {iface}")
            lines.append(f"L        {addr}/32 is directly connected, {iface}")
        return "\n".join(lines)

    def _show_inventory(self) -> str:
        d = self.device
        return (
            f'NAME: "{d.model}", DESCR: "Simulated {d.model} chassis, netsweep-lab"\n'
            f"PID: {d.model:<18}, VID: 1.0  , SN: {self.serial}"
        )

    def _show_logging(self) -> str:
        d = self.device
        events = [
            f"*Mar  1 00:00:05.402: %LINK-3-UPDOWN: Interface {iface}, changed state to up"
            for iface in self.interfaces
            if not self._shut(iface)
        ]
        logged = len(events) + 1
        lines = [
            "Syslog logging: enabled (simulated: messages stay in the buffer below)",
            "",
            f"    Console logging: level debugging, {logged} messages logged",
            "    Monitor logging: level debugging, 0 messages logged",
            f"    Buffer logging:  level debugging, {logged} messages logged",
            "",
            "Log Buffer (8192 bytes):",
            "",
            "*Mar  1 00:00:03.117: %SYS-5-RESTART: System restarted --",
            software_line(d.version),
            *events,
        ]
        return "\n".join(lines)

    def _config_body(self) -> list[str]:
        d = self.device
        lines = [
            "!",
            f"version {_train(d.version)}",
            "service timestamps debug datetime msec",
            "service timestamps log datetime msec",
            "no service password-encryption",
            "!",
            f"hostname {d.name}",
            "!",
            "boot-start-marker",
            "boot-end-marker",
            "!",
        ]
        if d.secret:
            lines.append(f"enable secret 9 {type9_hash(d.name + ':enable', d.secret)}")
            lines.append("!")
        lines += [
            "no aaa new-model",
            "!",
            "ip domain name lab.example",
            "ip cef",
            "no ipv6 cef",
            "!",
            # A user who logs in with a key only has no secret to show.
            f"username {d.username} privilege 1"
            + (
                ""
                if d.password is None
                else f" secret 9 {type9_hash(d.name + ':user', d.password)}"
            ),
            "!",
            "ip ssh version 2",
            "!",
        ]
        for iface in self.interfaces:
            lines.append(f"interface {iface}")
            desc = self._description(iface)
            if desc:
                lines.append(f" description {desc}")
            ip = self._ip(iface)
            lines.append(f" ip address {ip[0]} {ip[1]}" if ip else " no ip address")
            if self._shut(iface):
                lines.append(" shutdown")
            if iface != "Loopback0":
                lines += [" duplex auto", " speed auto", " media-type rj45"]
            lines.append("!")
        lines += [
            f"ip route 0.0.0.0 0.0.0.0 10.0.{self._o3}.254",
            "!",
            "ip forward-protocol nd",
            "!",
            "no ip http server",
            "no ip http secure-server",
            "!",
            "line con 0",
            "line aux 0",
            "line vty 0 4",
            " login local",
            " transport input ssh",
            "!",
            "no scheduler allocate",
            "!",
            "end",
        ]
        return lines

    def _show_running_config(self) -> str:
        body = "\n".join(self._config_body())
        return (
            f"Building configuration...\n\nCurrent configuration : {len(body) + 1} bytes\n" + body
        )

    def _show_startup_config(self) -> str:
        body = "\n".join(self._config_body())
        return f"Using {len(body) + 1} out of 262144 bytes\n" + body

    def _show_tech_support(self) -> str:
        sections = [
            "show version",
            "show running-config",
            "show interfaces",
            "show ip interface brief",
            "show inventory",
            "show logging",
        ]
        parts = []
        for key in sections:
            parts.append(f"------------------ {key} ------------------\n\n")
            parts.append(self.cached(key) + "\n\n\n")
        parts.append("------------------ show process memory ------------------\n\n")
        parts.append(" PID TTY  Allocated      Freed    Holding    Getbufs    Retbufs Process")
        return fill("".join(parts), self.device.output_size, _process_lines(self.device.name))

    def huge(self, command: str, size: int) -> str:
        """Exactly ``size`` characters of log-style lines for ``command``."""
        return fill("", size, _log_lines(self.device.name, command))

    def show_users(self, ctx: Context) -> str:
        return (
            "    Line       User       Host(s)              Idle       Location\n"
            f"*  {ctx.line} vty {ctx.line - 2}     {ctx.username:<10} idle"
            f"                 00:00:00 {ctx.peer}\n"
            "\n"
            "  Interface    User               Mode         Idle     Peer Address"
        )


class InvalidArgument(Exception):
    """A command argument (an interface name) is not valid; ``pos`` is its column."""

    def __init__(self, pos: int) -> None:
        super().__init__(pos)
        self.pos = pos


def show_clock(now: datetime | None = None) -> str:
    t = now or datetime.now(UTC)
    return f"*{t:%H:%M:%S}.{t.microsecond // 1000:03d} UTC {t:%a %b} {t.day} {t.year}"
