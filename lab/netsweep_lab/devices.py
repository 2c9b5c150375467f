"""Devices of the lab and the YAML lab description."""

from __future__ import annotations

import ipaddress
import re
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any

import yaml

from . import ios

DEFAULT_USERNAME = "admin"
DEFAULT_PASSWORD = "lab-pass"
DEFAULT_SECRET = "lab-enable"
DEFAULT_LATENCY = 0.05
FIRST_ADDRESS = "127.0.0.2"

FAULTS = (
    "login_refused",
    "not_listening",
    "no_ssh",
    "wrong_host_key",
    "drop_on",
    "hang_on",
    "huge_output",
    "bad_banner",
    "drop_first",
)

_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_.-]{0,62}")


class DescriptionError(ValueError):
    """The lab description is malformed."""


@dataclass
class Device:
    """One simulated router or switch.

    ``secret`` is the enable secret; ``None`` or ``""`` lets ``enable`` in
    without a password prompt.  ``latency`` is the time in seconds each
    non-empty command line takes before its output starts.  ``output_size``
    pads ``show tech-support`` to that many characters.  ``outputs`` maps extra
    commands (or overrides of built-in ones) to literal output text.

    Faults: ``login_refused`` rejects every password; ``not_listening`` binds
    nothing, so connections are refused; ``no_ssh`` accepts TCP connections
    and never says a word; ``wrong_host_key`` serves a host key other than the
    one written to known_hosts; ``drop_on`` lists commands during which the
    TCP connection is torn down; ``hang_on`` lists commands whose output never
    ends with a prompt; ``huge_output`` maps commands to an exact output size
    in characters; ``bad_banner`` accepts TCP connections, sends this text
    (lines ended by CR LF) where an SSH server sends its identification line,
    and then never says another word; ``drop_first`` resets the first that
    many TCP connections as soon as they are accepted (a device that is
    briefly unreachable) and serves the ones after them.

    ``auth_banner`` is sent as the SSH authentication banner before the login
    (SSH_MSG_USERAUTH_BANNER); ``motd`` is shown on the CLI after it. Both
    are sent as given, control characters included.

    ``port`` is the device's own TCP port (0: the lab's port, 22 by default).
    ``authorized_keys`` lists public keys (OpenSSH one-line form, or paths of
    ``.pub`` files, read when the lab starts) that log ``username`` in without a
    password; with
    ``password`` set to ``None`` the device offers no password login at all.

    ``forwarding`` lets a login open TCP connections onward, as a jump host
    does for OpenSSH's ``ssh -W`` and ``ProxyJump`` (each one counted in
    ``forwards``).

    ``byte_outputs`` maps commands to output sent as raw bytes, in the given
    pieces, ``latency`` apart (a slow link splits what a device writes across
    the client's reads): a list of ``bytes`` (``!!binary`` in YAML), each piece
    sent as it is, so neither its line ends nor its encoding is changed. The
    prompt follows the last piece after a CR LF.

    ``hold_on`` lists commands whose output waits until the lab's user calls
    ``Lab.release(name)``: a test that must see a run in the middle (one
    device done, another still busy) holds a device there instead of guessing
    a time.

    ``groups`` and ``config_overrides`` only affect the generated netsweep
    config (the host's command groups, and keys merged into its host entry,
    for instance ``{"secret": "not-the-secret"}``).
    """

    name: str
    address: str = ""
    username: str = DEFAULT_USERNAME
    password: str | None = DEFAULT_PASSWORD
    port: int = 0
    authorized_keys: list[str] = field(default_factory=list)
    forwarding: bool = False
    secret: str | None = DEFAULT_SECRET
    latency: float = DEFAULT_LATENCY
    output_size: int = 0
    groups: list[str] = field(default_factory=list)
    outputs: dict[str, str] = field(default_factory=dict)
    byte_outputs: dict[str, list[bytes]] = field(default_factory=dict)
    motd: str = ""
    auth_banner: str = ""
    start_privileged: bool = False
    model: str = "LAB-SIM"
    version: str = ios.IOS_VERSION
    interfaces: int = 4
    login_refused: bool = False
    not_listening: bool = False
    no_ssh: bool = False
    wrong_host_key: bool = False
    drop_on: list[str] = field(default_factory=list)
    hang_on: list[str] = field(default_factory=list)
    hold_on: list[str] = field(default_factory=list)
    huge_output: dict[str, int] = field(default_factory=dict)
    bad_banner: str = ""
    drop_first: int = 0
    config_overrides: dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        if not isinstance(self.name, str) or not _NAME.fullmatch(self.name):
            raise DescriptionError(f"invalid device name {self.name!r}")
        if self.address:
            try:
                loopback = ipaddress.IPv4Address(self.address).is_loopback
            except ValueError:
                raise DescriptionError(f"{self.name}: invalid address {self.address!r}") from None
            if not loopback:
                raise DescriptionError(f"{self.name}: {self.address} is not a 127.x.x.x address")
        if not isinstance(self.username, str):
            raise DescriptionError(f"{self.name}: username must be a string")
        if self.password is not None and not isinstance(self.password, str):
            raise DescriptionError(f"{self.name}: password must be a string or null")
        if isinstance(self.port, bool) or not isinstance(self.port, int):
            raise DescriptionError(f"{self.name}: port must be an integer")
        if not 0 <= self.port <= 65535:
            raise DescriptionError(f"{self.name}: port must be within 1..65535 (0: the lab's)")
        # Files are read when the lab starts: a description loads wherever it is read.
        self.authorized_keys = _str_list(self.authorized_keys, f"{self.name}: authorized_keys")
        if self.secret is not None and not isinstance(self.secret, str):
            raise DescriptionError(f"{self.name}: secret must be a string")
        self.latency = float(self.latency)
        if self.latency < 0:
            raise DescriptionError(f"{self.name}: latency must not be negative")
        if int(self.output_size) < 0:
            raise DescriptionError(f"{self.name}: output_size must not be negative")
        self.output_size = int(self.output_size)
        if not 1 <= int(self.interfaces) <= 48:
            raise DescriptionError(f"{self.name}: interfaces must be within 1..48")
        self.interfaces = int(self.interfaces)
        self.groups = _str_list(self.groups, f"{self.name}: groups")
        self.drop_on = _str_list(self.drop_on, f"{self.name}: drop_on")
        self.hang_on = _str_list(self.hang_on, f"{self.name}: hang_on")
        self.hold_on = _str_list(self.hold_on, f"{self.name}: hold_on")
        if not isinstance(self.huge_output, Mapping):
            raise DescriptionError(f"{self.name}: huge_output must map commands to sizes")
        self.huge_output = {str(k): int(v) for k, v in self.huge_output.items()}
        if any(v < 0 for v in self.huge_output.values()):
            raise DescriptionError(f"{self.name}: huge_output sizes must not be negative")
        if not isinstance(self.outputs, Mapping):
            raise DescriptionError(f"{self.name}: outputs must map commands to text")
        self.outputs = {str(k): str(v).replace("\r\n", "\n") for k, v in self.outputs.items()}
        if not isinstance(self.byte_outputs, Mapping) or not all(
            isinstance(pieces, list) and all(isinstance(p, bytes) for p in pieces)
            for pieces in self.byte_outputs.values()
        ):
            raise DescriptionError(f"{self.name}: byte_outputs must map commands to lists of bytes")
        self.byte_outputs = {str(k): list(v) for k, v in self.byte_outputs.items()}
        if isinstance(self.drop_first, bool) or not isinstance(self.drop_first, int):
            raise DescriptionError(f"{self.name}: drop_first must be an integer")
        if self.drop_first < 0:
            raise DescriptionError(f"{self.name}: drop_first must not be negative")
        for attr in ("auth_banner", "bad_banner"):
            if not isinstance(getattr(self, attr), str):
                raise DescriptionError(f"{self.name}: {attr} must be a string")
        silent = [
            f for f in ("not_listening", "no_ssh", "bad_banner", "drop_first") if getattr(self, f)
        ]
        if len(silent) > 1:
            raise DescriptionError(f"{self.name}: {' and '.join(silent)} exclude each other")
        if not isinstance(self.config_overrides, Mapping):
            raise DescriptionError(f"{self.name}: config_overrides must be a mapping")
        self.config_overrides = dict(self.config_overrides)

    @property
    def faults(self) -> list[str]:
        """Names of the faults this device has."""
        return [name for name in FAULTS if getattr(self, name)]

    @property
    def healthy(self) -> bool:
        return not self.faults


def public_key(entry: str, name: str) -> str:
    """The "TYPE BASE64" part of a public key line, or of the .pub file `entry` names."""
    text = entry.strip()
    if len(text.split()) < 2:
        path = Path(text).expanduser()
        try:
            text = path.read_text().strip()
        except OSError as exc:
            raise DescriptionError(f"{name}: authorized_keys: cannot read {path}: {exc}") from None
    fields = text.split()
    if len(fields) < 2:
        raise DescriptionError(f"{name}: authorized_keys: not a public key: {entry!r}")
    return " ".join(fields[:2])


def _str_list(value: Any, what: str) -> list[str]:
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    if not isinstance(value, Iterable) or not all(isinstance(v, str) for v in value):
        raise DescriptionError(f"{what} must be a string or a list of strings")
    return list(value)


def addresses(start: str = FIRST_ADDRESS) -> Iterator[str]:
    """Loopback addresses from ``start`` on, skipping .0 and .255 hosts."""
    addr = ipaddress.IPv4Address(start)
    net = ipaddress.IPv4Network("127.0.0.0/8")
    while addr in net:
        if addr.packed[3] not in (0, 255):
            yield str(addr)
        addr += 1


def assign_addresses(devices: Iterable[Device]) -> list[Device]:
    """Give every device without an address the next free loopback address."""
    devices = list(devices)
    taken = {d.address for d in devices if d.address}
    free = (a for a in addresses() if a not in taken)
    names: set[str] = set()
    seen: set[str] = set()
    for d in devices:
        if d.name in names:
            raise DescriptionError(f"duplicate device name {d.name!r}")
        names.add(d.name)
        if not d.address:
            d.address = next(free)
        elif d.address in seen:
            raise DescriptionError(f"{d.name}: address {d.address} is used twice")
        seen.add(d.address)
    return devices


@dataclass
class Description:
    """A parsed lab description: devices plus config groups."""

    devices: list[Device]
    groups: dict[str, list[str]] = field(default_factory=dict)
    default_password: str = DEFAULT_PASSWORD
    shared_host_key: bool = False

    def __post_init__(self) -> None:
        self.devices = assign_addresses(self.devices)
        for d in self.devices:
            for g in d.groups:
                if g not in self.groups:
                    raise DescriptionError(f"{d.name}: unknown group {g!r}")


_DEVICE_KEYS = {f.name for f in fields(Device)}


def _device_entries(entry: Mapping[str, Any], defaults: Mapping[str, Any]) -> list[Device]:
    if not isinstance(entry, Mapping):
        raise DescriptionError(f"device entries must be mappings, got {entry!r}")
    merged: dict[str, Any] = dict(defaults)
    faults = entry.get("faults") or {}
    if not isinstance(faults, Mapping):
        raise DescriptionError("faults must be a mapping")
    unknown_faults = set(faults) - set(FAULTS)
    if unknown_faults:
        raise DescriptionError(f"unknown faults: {', '.join(sorted(unknown_faults))}")
    for key, value in entry.items():
        if key not in ("faults", "count"):
            merged[key] = value
    merged.update(faults)
    unknown = set(merged) - _DEVICE_KEYS
    if unknown:
        raise DescriptionError(f"unknown device keys: {', '.join(sorted(unknown))}")
    if "name" not in merged:
        raise DescriptionError(f"device entry without a name: {dict(entry)!r}")
    count = entry.get("count")
    if count is None:
        return [Device(**merged)]
    if not isinstance(count, int) or count < 1:
        raise DescriptionError("count must be a positive integer")
    if merged.get("address"):
        raise DescriptionError("an entry with count cannot fix an address")
    template = str(merged.pop("name"))
    if "{" not in template:
        template += "-{n}"
    return [Device(name=template.format(n=n), **merged) for n in range(1, count + 1)]


def parse_description(data: Mapping[str, Any]) -> Description:
    """Build a :class:`Description` from already loaded YAML data."""
    if not isinstance(data, Mapping):
        raise DescriptionError("a lab description is a mapping")
    unknown = set(data) - {"defaults", "groups", "devices", "default_password", "shared_host_key"}
    if unknown:
        raise DescriptionError(f"unknown top-level keys: {', '.join(sorted(unknown))}")
    defaults = data.get("defaults") or {}
    if not isinstance(defaults, Mapping):
        raise DescriptionError("defaults must be a mapping")
    groups_raw = data.get("groups") or {}
    if not isinstance(groups_raw, Mapping):
        raise DescriptionError("groups must map names to command lists")
    groups = {}
    for name, commands in groups_raw.items():
        if isinstance(commands, Mapping):
            commands = commands.get("commands")
        groups[str(name)] = _str_list(commands, f"group {name}")
    entries = data.get("devices")
    if not entries or not isinstance(entries, list):
        raise DescriptionError("devices must be a non-empty list")
    devices: list[Device] = []
    for entry in entries:
        devices.extend(_device_entries(entry, defaults))
    default_password = data.get("default_password", defaults.get("password", DEFAULT_PASSWORD))
    shared = data.get("shared_host_key", False)
    if not isinstance(shared, bool):
        raise DescriptionError("shared_host_key must be true or false")
    return Description(devices, groups, str(default_password), shared)


def load_description(source: str | Path) -> Description:
    """Load a lab description from a YAML file (or YAML text)."""
    if isinstance(source, Path) or "\n" not in str(source):
        text = Path(source).read_text()
    else:
        text = str(source)
    try:
        data = yaml.safe_load(text)
    except yaml.YAMLError as exc:
        raise DescriptionError(f"invalid YAML: {exc}") from None
    return parse_description(data)


DEFAULT_GROUPS = {
    "core": ["show version", "show clock"],
    "access": ["show ip interface brief", "show interfaces"],
    "audit": ["show running-config"],
    "broken": ["show version", "show ip bogus-table"],
    "tech": ["show tech-support"],
}


def default_description() -> Description:
    """The dozen-device lab that ``netsweep-lab`` starts without a description.

    ``edge-r1`` runs a group containing a command IOS rejects, ``edge-r2``
    refuses every login, ``core-r3`` uses its own password (so the config
    carries it instead of the default), ``lab-slow`` answers slowly and
    ``lab-big`` has a large ``show tech-support``.
    """
    d = Device
    devices = [
        d("core-r1", groups=["core", "audit"], motd="Authorized access only"),
        d("core-r2", groups=["core", "audit"]),
        d("core-r3", groups=["core"], password="core-r3-pass"),
        d("dist-sw1", groups=["core", "access"]),
        d("dist-sw2", groups=["access"]),
        d("acc-sw1", groups=["access"], interfaces=8),
        d("acc-sw2", groups=["access"], interfaces=8),
        d("acc-sw3", groups=["access", "audit"], interfaces=8),
        d("edge-r1", groups=["broken"]),
        d("edge-r2", groups=["core"], login_refused=True),
        d("lab-slow", groups=["core"], latency=0.5),
        d("lab-big", groups=["tech"], output_size=200_000),
    ]
    return Description(devices, {k: list(v) for k, v in DEFAULT_GROUPS.items()})


def default_devices() -> list[Device]:
    """Devices of :func:`default_description`."""
    return default_description().devices


def fleet(count: int, prefix: str = "dev", **attrs: Any) -> list[Device]:
    """``count`` identical devices named ``PREFIX-0001`` and up, with addresses."""
    width = max(4, len(str(count)))
    return assign_addresses(Device(f"{prefix}-{n:0{width}d}", **attrs) for n in range(1, count + 1))
