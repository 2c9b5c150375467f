"""The lab: one asyncio SSH server process playing many IOS devices."""

from __future__ import annotations

import asyncio
import codecs
import concurrent.futures
import copy
import errno
import logging
import os
import socket
import struct
import threading
import warnings
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

import yaml

with warnings.catch_warnings():
    # asyncssh still imports DSA support, which cryptography flags as deprecated.
    warnings.simplefilter("ignore")
    import asyncssh

from . import ios
from .devices import Description, DescriptionError, Device, assign_addresses, public_key

SERVER_VERSION = "NetsweepLab_1.0"
CHUNK = 32 * 1024

_INTERRUPT = object()
_CTRL_Z = object()


class LabError(RuntimeError):
    """The lab could not start (a listener could not be bound, for instance)."""


class _DeviceState:
    """What the sessions of one device share: renderer and command lookups."""

    def __init__(self, device: Device) -> None:
        self.device = device
        self.cli = ios.DeviceCli(device)
        self.drop = {_key(c) for c in device.drop_on}
        self.hang = {_key(c) for c in device.hang_on}
        self.hold = {_key(c) for c in device.hold_on}
        self.huge = {_key(c): size for c, size in device.huge_output.items()}
        self.outputs = {_key(c): text for c, text in device.outputs.items()}
        self.byte_outputs = {_key(c): pieces for c, pieces in device.byte_outputs.items()}
        # Connections still to be reset (the drop_first fault); not zeroed with the counters.
        self.to_drop = device.drop_first


def _key(command: str) -> str:
    return ios.parse(command, privileged=True).canonical


class _Counters:
    def __init__(self, names: Iterable[str]) -> None:
        self.names = list(names)
        self.reset()
        self.open_sessions = 0
        self.open_per_device = {n: 0 for n in self.names}

    def reset(self) -> None:
        self.max_open_sessions = getattr(self, "open_sessions", 0)
        self.connections = {n: 0 for n in self.names}
        self.login_attempts = {n: 0 for n in self.names}
        self.logins = {n: 0 for n in self.names}
        self.commands: dict[str, list[str]] = {n: [] for n in self.names}
        self.all_lines: dict[str, list[str]] = {n: [] for n in self.names}
        self.forwards: dict[str, list[str]] = {n: [] for n in self.names}
        opened = getattr(self, "open_per_device", {})
        self.max_open_per_device = {n: opened.get(n, 0) for n in self.names}

    def snapshot(self) -> dict[str, Any]:
        return {
            "open_sessions": self.open_sessions,
            "max_open_sessions": self.max_open_sessions,
            "connections": dict(self.connections),
            "login_attempts": dict(self.login_attempts),
            "logins": dict(self.logins),
            "commands": {n: list(v) for n, v in self.commands.items()},
            "all_lines": {n: list(v) for n, v in self.all_lines.items()},
            "forwards": {n: list(v) for n, v in self.forwards.items()},
            "open_per_device": dict(self.open_per_device),
            "max_open_per_device": dict(self.max_open_per_device),
        }


class _SshServer(asyncssh.SSHServer):
    def __init__(self, lab: Lab, device: Device) -> None:
        self.lab = lab
        self.device = device
        self.conn: asyncssh.SSHServerConnection | None = None
        self.authenticated = False

    def connection_made(self, conn: asyncssh.SSHServerConnection) -> None:
        self.conn = conn
        self.lab._connections[conn] = self
        state = self.lab._state(self.device.name)
        with self.lab._lock:
            self.lab._c.connections[self.device.name] += 1
            drop = state.to_drop > 0
            state.to_drop -= drop
        if drop:
            _reset(conn.get_extra_info("socket"))
            conn.abort()

    def connection_lost(self, exc: Exception | None) -> None:
        if self.conn is not None:
            self.lab._connections.pop(self.conn, None)
        self.end_session()

    def end_session(self) -> None:
        """The session is over: its CLI ended (exit, end of input) or the connection went.

        Counting the end at the first of these rather than at the TCP close
        keeps ``max_open_sessions`` from seeing a client's next session
        overlap the one it has just closed.
        """
        if self.authenticated:
            self.authenticated = False
            self.lab._session_closed(self.device.name)

    def begin_auth(self, username: str) -> bool:
        if self.device.auth_banner and self.conn is not None:
            self.conn.send_auth_banner(self.device.auth_banner)
        return True

    def password_auth_supported(self) -> bool:
        return self.device.password is not None

    def public_key_auth_supported(self) -> bool:
        return bool(self.device.authorized_keys)

    def validate_public_key(self, username: str, key: asyncssh.SSHKey) -> bool:
        d = self.device
        return (
            not d.login_refused
            and username == d.username
            and _public_line(key) in self.lab._authorized_keys[d.name]
        )

    def connection_requested(
        self, dest_host: str, dest_port: int, orig_host: str, orig_port: int
    ) -> bool:
        # True: asyncssh itself connects to the destination and relays the channel.
        if not self.device.forwarding:
            return False
        with self.lab._lock:
            self.lab._c.forwards[self.device.name].append(f"{dest_host}:{dest_port}")
        return True

    def kbdint_auth_supported(self) -> bool:
        return False

    def validate_password(self, username: str, password: str) -> bool:
        d = self.device
        with self.lab._lock:
            self.lab._c.login_attempts[d.name] += 1
        return (
            not d.login_refused
            and d.password is not None
            and username == d.username
            and password == d.password
        )

    def auth_completed(self) -> None:
        self.authenticated = True
        self.lab._session_opened(self.device.name)


def _reset(sock: Any) -> None:
    """Makes the close of `sock` a TCP reset: no lingering, so the peer gets RST, not FIN."""
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


class _Silent(asyncio.Protocol):
    """Accepts TCP connections and never speaks (a port that is not SSH)."""

    def __init__(self, lab: Lab, device: Device) -> None:
        self.lab = lab
        self.device = device
        self.transport: asyncio.BaseTransport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.transport = transport
        self.lab._raw.add(transport)
        with self.lab._lock:
            self.lab._c.connections[self.device.name] += 1

    def connection_lost(self, exc: Exception | None) -> None:
        self.lab._raw.discard(self.transport)

    def data_received(self, data: bytes) -> None:
        pass


class _BadBanner(_Silent):
    """Accepts TCP connections, sends a given text where the SSH identification line belongs,
    and then never speaks."""

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        super().connection_made(transport)
        text = self.device.bad_banner.replace("\r\n", "\n").replace("\n", "\r\n")
        transport.write(text.encode("utf-8") + b"\r\n")


class _Session:
    """One interactive (or exec) channel talking to the IOS-style CLI."""

    def __init__(self, lab: Lab, state: _DeviceState, process: asyncssh.SSHServerProcess) -> None:
        self.lab = lab
        self.state = state
        self.device = state.device
        self.cli = state.cli
        self.proc = process
        self.privileged = self.device.start_privileged
        self.config_level = ""
        self.pty = process.get_terminal_type() is not None
        width, height = process.get_terminal_size()[:2]
        self.length = height if self.pty and height > 0 else 24
        self.length_set = False
        self.width = width or 80
        self.closing = False
        self._in = b""
        self._pos = 0
        self._eof = False
        self._skip_lf = False
        self._echo: list[str] = []
        self._utf8 = codecs.getincrementaldecoder("utf-8")("replace")
        peer = process.get_extra_info("peername")
        self.ctx = ios.Context(
            username=process.get_extra_info("username") or self.device.username,
            peer=peer[0] if peer else "127.0.0.1",
        )

    # -- I/O ---------------------------------------------------------------

    def prompt(self) -> str:
        if self.config_level:
            return f"{self.device.name}({self.config_level})#"
        return self.device.name + ("#" if self.privileged else ">")

    async def send(self, text: str) -> None:
        data = text.encode("utf-8", "replace")
        for start in range(0, len(data), CHUNK):
            self.proc.stdout.write(data[start : start + CHUNK])
            await self.proc.stdout.drain()

    async def send_pieces(self, pieces: list[bytes]) -> None:
        """Raw output in `pieces`, the device's latency apart, then the prompt."""
        for n, piece in enumerate(pieces):
            if n:
                await asyncio.sleep(self.device.latency)
            self.proc.stdout.write(piece)
            await self.proc.stdout.drain()
        await self.send("\r\n" + self.prompt())

    async def _flush_echo(self) -> None:
        if self._echo:
            text = "".join(self._echo)
            self._echo.clear()
            await self.send(text)

    async def _getch(self) -> int | None:
        while self._pos >= len(self._in):
            if self._eof:
                return None
            await self._flush_echo()
            try:
                data = await self.proc.stdin.read(4096)
            except asyncssh.TerminalSizeChanged as change:
                self.width = change.width or self.width
                if not self.length_set and change.height > 0:
                    self.length = change.height
                continue
            except (asyncssh.BreakReceived, asyncssh.SignalReceived):
                continue
            except (asyncssh.Error, OSError):
                data = b""
            if not data:
                self._eof = True
                return None
            self._in, self._pos = data, 0
        c = self._in[self._pos]
        self._pos += 1
        return c

    async def read_line(self, echo: bool = True) -> Any:
        """Read one line with simple editing; ``None`` at end of input."""
        chars: list[str] = []
        while True:
            c = await self._getch()
            if c is None:
                return None
            if self._skip_lf:
                self._skip_lf = False
                if c == 0x0A:
                    continue
            if c in (0x0D, 0x0A):
                self._skip_lf = c == 0x0D
                self._echo.append("\r\n")
                await self._flush_echo()
                return "".join(chars)
            if c in (0x08, 0x7F):
                if chars:
                    chars.pop()
                    if echo:
                        self._echo.append("\b \b")
            elif c == 0x15:  # ^U
                if echo:
                    self._echo.append("\b \b" * len(chars))
                chars.clear()
            elif c == 0x17:  # ^W
                while chars and chars[-1] == " ":
                    chars.pop()
                    self._echo.append("\b \b" if echo else "")
                while chars and chars[-1] != " ":
                    chars.pop()
                    self._echo.append("\b \b" if echo else "")
            elif c == 0x03:  # ^C
                self._echo.append("\r\n")
                await self._flush_echo()
                return _INTERRUPT
            elif c == 0x1A:  # ^Z
                self._echo.append("^Z\r\n")
                await self._flush_echo()
                return _CTRL_Z
            elif c == 0x1B:
                await self._skip_escape()
            elif c >= 0x20:
                # Input is UTF-8; a character may take several bytes.
                decoded = self._utf8.decode(bytes([c]))
                chars.extend(decoded)
                if echo and decoded:
                    self._echo.append(decoded)

    async def _skip_escape(self) -> None:
        c = await self._getch()
        if c not in (ord("["), ord("O")):
            return
        while True:
            c = await self._getch()
            if c is None or 0x40 <= c <= 0x7E:
                return

    async def output(self, body: str) -> None:
        """Send command output (LF text) followed by the prompt, paging if asked."""
        if not body:
            await self.send(self.prompt())
            return
        lines = body.split("\n")
        if not (self.pty and self.length > 1 and len(lines) >= self.length):
            await self.send(body.replace("\n", "\r\n") + "\r\n" + self.prompt())
            return
        page = self.length - 1
        i = 0
        while i < len(lines):
            await self.send("\r\n".join(lines[i : i + page]) + "\r\n")
            i += page
            if i >= len(lines):
                break
            await self.send(" --More-- ")
            c = await self._getch()
            await self.send("\b" * 10 + " " * 10 + "\b" * 10)
            if c == 0x20:
                page = self.length - 1
            elif c in (0x0D, 0x0A):
                self._skip_lf = c == 0x0D
                page = 1
            else:
                break
        await self.send(self.prompt())

    # -- main loops ---------------------------------------------------------

    async def run(self) -> None:
        if self.proc.command is not None:
            await self.run_exec(self.proc.command)
            return
        greeting = "\r\n"
        if self.device.motd:
            greeting += self.device.motd.replace("\n", "\r\n") + "\r\n\r\n"
        await self.send(greeting + self.prompt())
        while not self.closing:
            line = await self.read_line()
            if line is None:
                return
            if line is _INTERRUPT:
                await self.send(self.prompt())
            elif line is _CTRL_Z:
                self.config_level = ""
                await self.send(self.prompt())
            else:
                await self.execute(line)

    async def run_exec(self, command: str) -> None:
        self.pty = False
        parsed = ios.parse(command, self.privileged)
        self.lab._record(self.device.name, command.strip(), user=True)
        await self._pause()
        key = parsed.canonical
        if key in self.state.hold:
            await self.lab._held(self.device.name)
        if key in self.state.drop:
            self._abort()
            return
        if key in self.state.hang:
            await self._hang("")
            return
        body = self._body(parsed)
        if body:
            await self.send(body.replace("\n", "\r\n") + "\r\n")
        self.proc.exit(0)

    async def _pause(self) -> None:
        if self.device.latency > 0:
            await asyncio.sleep(self.device.latency)

    def _abort(self) -> None:
        self.closing = True
        self.proc.channel.get_connection().abort()

    async def _hang(self, partial: str) -> None:
        """Show the start of the output and then never finish the command."""
        if partial:
            await self.send("\r\n".join(partial.split("\n")[:3]) + "\r\n")
        await self._flush_echo()
        self.closing = True
        while await self._getch() is not None:
            pass

    def _body(self, parsed: ios.Parsed) -> str:
        key = parsed.canonical
        if key in self.state.huge:
            return ios.apply_pipe(self.cli.huge(key, self.state.huge[key]), parsed.pipe)
        if key in self.state.outputs:
            return ios.apply_pipe(self.state.outputs[key], parsed.pipe)
        if parsed.status != "ok":
            return ios.error_text(parsed, self.prompt())
        try:
            self.ctx.privileged = self.privileged
            return self.cli.output(parsed, self.ctx)
        except ios.InvalidArgument as bad:
            return ios.error_text(
                ios.Parsed(parsed.text, "invalid", error_pos=bad.pos), self.prompt()
            )

    async def execute(self, line: str) -> None:
        text = line.strip()
        if not text:
            self.lab._record(self.device.name, "", user=False)
            await self.send(self.prompt())
            return
        if self.config_level:
            await self.config_line(line)
            return
        parsed = ios.parse(line, self.privileged)
        command = parsed.command if parsed.status == "ok" else None
        self.lab._record(self.device.name, text, user=not (command and command.setup))
        if command is not None and command.key in ("exit", "logout", "quit"):
            self.lab._end_session(self.proc)
            self.closing = True
            self.proc.exit(0)
            return
        await self._pause()
        key = parsed.canonical
        if key in self.state.hold:
            await self.lab._held(self.device.name)
        if key in self.state.drop:
            await self.send("\r\n".join(self._body(parsed).split("\n")[:3]))
            self._abort()
            return
        if key in self.state.hang:
            await self._hang(self._body(parsed))
            return
        if key in self.state.byte_outputs:
            await self.send_pieces(self.state.byte_outputs[key])
            return
        if command is None or key in self.state.outputs or key in self.state.huge:
            await self.output(self._body(parsed))
            return
        name = command.key
        if name == "enable":
            await self.enable()
        elif name == "disable":
            self.privileged = False
            await self.send(self.prompt())
        elif name == "terminal length":
            self.length = int(parsed.args[0][0])
            self.length_set = True
            await self.send(self.prompt())
        elif name == "terminal width":
            self.width = int(parsed.args[0][0])
            await self.send(self.prompt())
        elif name == "configure terminal":
            self.config_level = "config"
            await self.output(ios.CONFIG_BANNER)
        else:
            await self.output(self._body(parsed))

    async def enable(self) -> None:
        if self.privileged or not self.device.secret:
            self.privileged = True
            await self.send(self.prompt())
            return
        await self.send("Password: ")
        secret = await self.read_line(echo=False)
        if secret is None:
            return
        if secret == self.device.secret:
            self.privileged = True
            await self.send(self.prompt())
        else:
            await self.send(ios.ACCESS_DENIED + "\r\n\r\n" + self.prompt())

    async def config_line(self, line: str) -> None:
        text = line.strip()
        self.lab._record(self.device.name, text, user=True)
        words = text.split()
        first = words[0].lower()
        body = ""
        if first == "end":
            self.config_level = ""
        elif first == "exit":
            self.config_level = "config" if self.config_level != "config" else ""
        elif first == "do" and len(words) > 1:
            rest = line[line.lower().index("do") + 2 :]
            parsed = ios.parse(rest, True)
            body = self._body(parsed) if parsed.status != "ok" or not parsed.command.setup else ""
        elif "interface".startswith(first) and len(first) >= 3:
            self.config_level = "config-if"
        elif first == "line":
            self.config_level = "config-line"
        elif first == "router":
            self.config_level = "config-router"
        await self.output(body)


class Lab:
    """Simulated network: an SSH listener per device, all in one process.

    ``devices`` is a list of :class:`Device` or a :class:`Description` (whose
    groups and default password are then used for the generated config).
    Devices without an address get consecutive loopback addresses from
    127.0.0.2.  With ``state_dir`` the host keys are kept in
    ``STATE_DIR/host_keys`` and reused by later labs; without it they are
    generated for each lab.  With ``shared_host_key`` every device serves one
    key (devices with ``wrong_host_key`` still get a different one recorded).
    """

    def __init__(
        self,
        devices: Iterable[Device] | Description,
        *,
        port: int = 22,
        groups: Mapping[str, list[str]] | None = None,
        default_password: str | None = None,
        state_dir: str | os.PathLike[str] | None = None,
        shared_host_key: bool | None = None,
    ) -> None:
        if isinstance(devices, Description):
            groups = devices.groups if groups is None else groups
            if default_password is None:
                default_password = devices.default_password
            if shared_host_key is None:
                shared_host_key = devices.shared_host_key
            devices = devices.devices
        self.shared_host_key = bool(shared_host_key)
        self._devices = {d.name: d for d in assign_addresses(devices)}
        self.port = int(port)
        self.groups = {k: list(v) for k, v in (groups or {}).items()}
        self.default_password = default_password or _common_password(self._devices.values())
        self.state_dir = Path(state_dir) if state_dir is not None else None
        self._lock = threading.Lock()
        self._c = _Counters(self._devices)
        self._idle = threading.Condition(self._lock)
        self._states: dict[str, _DeviceState] = {}
        self._served_keys: dict[str, asyncssh.SSHKey] = {}
        self._recorded_keys: dict[str, asyncssh.SSHKey] = {}
        self._authorized_keys: dict[str, list[str]] = {}
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._listeners: list[Any] = []
        self._connections: dict[asyncssh.SSHServerConnection, _SshServer] = {}
        self._raw: set[Any] = set()
        self._tasks: set[asyncio.Task[Any]] = set()
        # Devices with hold_on: set once released; set again each time a command is held.
        self._released = {name: threading.Event() for name in self._devices}
        self._holding = {name: threading.Event() for name in self._devices}

    # -- devices and keys --------------------------------------------------

    @property
    def devices(self) -> list[Device]:
        return list(self._devices.values())

    def device(self, name: str) -> Device:
        return self._devices[name]

    def address(self, name: str) -> str:
        return self._devices[name].address

    def port_of(self, device: Device | str) -> int:
        """The TCP port a device listens on: its own, else the lab's."""
        if isinstance(device, str):
            device = self._devices[device]
        return device.port or self.port

    def _state(self, name: str) -> _DeviceState:
        state = self._states.get(name)
        if state is None:
            state = self._states[name] = _DeviceState(self._devices[name])
        return state

    def _load_or_make_key(self, path: Path | None) -> asyncssh.SSHKey:
        if path is not None and path.exists():
            return asyncssh.read_private_key(str(path))
        key = asyncssh.generate_private_key("ssh-ed25519")
        if path is not None:
            path.parent.mkdir(parents=True, exist_ok=True)
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with os.fdopen(fd, "wb") as fh:
                fh.write(key.export_private_key())
        return key

    def _make_keys(self) -> None:
        with self._lock:
            if len(self._served_keys) == len(self._devices):
                return
            keydir = self.state_dir / "host_keys" if self.state_dir else None
            shared = None
            if self.shared_host_key:
                shared = self._load_or_make_key(keydir / "shared.key" if keydir else None)
            for d in self._devices.values():
                if d.name in self._served_keys:
                    continue
                path = keydir / f"{d.name}.key" if keydir else None
                self._served_keys[d.name] = shared or self._load_or_make_key(path)
                if d.wrong_host_key:
                    other = keydir / f"{d.name}.recorded.key" if keydir else None
                    self._recorded_keys[d.name] = self._load_or_make_key(other)

    def host_key(self, name: str) -> str:
        """Public host key the device serves, in OpenSSH one-line form."""
        self._make_keys()
        return _public_line(self._served_keys[name])

    def recorded_host_key(self, name: str) -> str:
        """Public host key written to known_hosts for the device."""
        self._make_keys()
        return _public_line(self._recorded_keys.get(name, self._served_keys[name]))

    def known_hosts_text(self) -> str:
        """OpenSSH known_hosts lines for every device.

        Devices recorded with the same key share one line, so a lab with a
        shared host key has a short known_hosts whatever its size.  (paramiko
        compares each new line with every entry loaded before it, so a
        known_hosts of N separate lines costs O(N^2) to load, on every
        connection when netmiko runs with ``system_host_keys=True``.)
        """
        by_key: dict[str, list[Device]] = {}
        for d in self._devices.values():
            by_key.setdefault(self.recorded_host_key(d.name), []).append(d)
        lines = []
        for key, devices in by_key.items():
            hosts = [
                d.address if self.port_of(d) == 22 else f"[{d.address}]:{self.port_of(d)}"
                for d in devices
            ]
            if len(devices) == 1:
                lines.append(f"# {devices[0].name}")
            else:
                lines.append(f"# {len(devices)} devices sharing one host key")
            lines.append(f"{','.join(hosts)} {key}")
        return "\n".join(lines) + "\n"

    def write_known_hosts(self, path: str | os.PathLike[str]) -> Path:
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(self.known_hosts_text())
        return path

    def write_home(self, home: str | os.PathLike[str]) -> Path:
        """Make ``home`` usable as ``$HOME`` for netmiko: ``.ssh/known_hosts``."""
        home = Path(home)
        ssh = home / ".ssh"
        ssh.mkdir(parents=True, exist_ok=True)
        ssh.chmod(0o700)
        self.write_known_hosts(ssh / "known_hosts").chmod(0o600)
        return home

    # -- netsweep config ---------------------------------------------------

    def config(
        self,
        *,
        groups: Mapping[str, list[str]] | None = None,
        hosts: Iterable[str] | None = None,
        default_password: str | None = None,
        overrides: Mapping[str, Mapping[str, Any]] | None = None,
    ) -> dict[str, Any]:
        """The netsweep inventory (config.yaml contents) matching the lab.

        A host entry carries ``password`` only when it differs from the
        default password.  ``overrides`` maps device names to keys merged into
        their host entries; a ``None`` value removes the key.
        """
        groups = self.groups if groups is None else groups
        default_password = default_password or self.default_password
        names = list(self._devices) if hosts is None else list(hosts)
        overrides = overrides or {}
        entries = []
        for name in names:
            d = self._devices[name]
            entry: dict[str, Any] = {
                "hostname": d.address,
                "device_type": "cisco_ios",
                "username": d.username,
            }
            if d.password is not None and d.password != default_password:
                entry["password"] = d.password
            if d.secret:
                entry["secret"] = d.secret
            if self.port_of(d) != 22:
                entry["port"] = self.port_of(d)
            entry["groups"] = list(d.groups)
            for source in (d.config_overrides, overrides.get(name, {})):
                for k, v in source.items():
                    if v is None:
                        entry.pop(k, None)
                    else:
                        entry[k] = copy.deepcopy(v)
            entries.append(entry)
        return {
            "credentials": {"default_password": default_password},
            "groups": {g: {"commands": list(cmds)} for g, cmds in groups.items()},
            "hosts": entries,
        }

    def write_config(self, path: str | os.PathLike[str], **kwargs: Any) -> Path:
        """Write :meth:`config` as YAML; takes the same keyword arguments."""
        path = Path(path)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(yaml.safe_dump(self.config(**kwargs), sort_keys=False))
        return path

    def expected_output(self, name: str, command: str, privileged: bool = True) -> str:
        """What netmiko's ``send_command(command)`` returns from device ``name``.

        ``show clock`` and ``show users`` depend on the moment and the session.
        """
        state = self._state(name)
        d = state.device
        parsed = ios.parse(command, privileged)
        key = parsed.canonical
        if key in state.huge:
            return ios.apply_pipe(state.cli.huge(key, state.huge[key]), parsed.pipe)
        if key in state.outputs:
            return ios.apply_pipe(state.outputs[key], parsed.pipe)
        if parsed.status != "ok":
            return ios.error_text(parsed, d.name + ("#" if privileged else ">"))
        if parsed.command is not None and parsed.command.key == "configure terminal":
            return ios.CONFIG_BANNER
        try:
            return state.cli.output(parsed, ios.Context(privileged=privileged))
        except ios.InvalidArgument as bad:
            return ios.error_text(
                ios.Parsed(command, "invalid", error_pos=bad.pos),
                d.name + ("#" if privileged else ">"),
            )

    # -- counters ----------------------------------------------------------

    def _session_opened(self, name: str) -> None:
        with self._lock:
            c = self._c
            c.logins[name] += 1
            c.open_sessions += 1
            c.max_open_sessions = max(c.max_open_sessions, c.open_sessions)
            c.open_per_device[name] += 1
            c.max_open_per_device[name] = max(c.max_open_per_device[name], c.open_per_device[name])

    def _session_closed(self, name: str) -> None:
        with self._lock:
            self._c.open_sessions -= 1
            self._c.open_per_device[name] -= 1
            self._idle.notify_all()

    def _record(self, name: str, line: str, user: bool) -> None:
        with self._lock:
            self._c.all_lines[name].append(line)
            if user:
                self._c.commands[name].append(line)

    def counters(self) -> dict[str, Any]:
        """Snapshot of the counters.

        ``open_sessions``/``max_open_sessions``: authenticated SSH sessions now
        / at most at once (since start or the last reset); a session ends at
        ``exit``, at the end of its channel's input or when its connection
        closes, whichever comes first.
        ``connections``: TCP connections accepted per device.
        ``login_attempts``/``logins``: password checks / successful logins.
        ``forwards``: "HOST:PORT" of each connection a ``forwarding`` device
        opened onward for a client.
        ``commands``: lines run per device, without the session handling that
        netmiko does (``terminal length``, ``terminal width``, ``enable``,
        ``disable``, ``exit``, empty lines); ``all_lines`` has everything
        except enable passwords.  ``open_per_device``/``max_open_per_device``
        are the session counts per device.
        """
        with self._lock:
            return self._c.snapshot()

    def reset_counters(self) -> None:
        """Zero the counters; the maxima restart from the sessions open now. The ``hold_on``
        commands hold again until the next ``release``."""
        with self._lock:
            self._c.reset()
        for name in self._devices:
            self._released[name].clear()
            self._holding[name].clear()

    async def _held(self, name: str) -> None:
        self._holding[name].set()
        await asyncio.to_thread(self._released[name].wait)

    def wait_held(self, name: str, timeout: float = 60.0) -> bool:
        """Wait until a session of device `name` has reached one of its ``hold_on``
        commands; ``False`` if that did not happen in time."""
        return self._holding[name].wait(timeout)

    def release(self, name: str) -> None:
        """Let the ``hold_on`` commands of device `name` finish, now and until the counters are
        reset."""
        self._released[name].set()

    def wait_idle(self, timeout: float = 10.0) -> bool:
        """Wait until no session is open; ``False`` if that did not happen in time."""
        with self._idle:
            return self._idle.wait_for(lambda: self._c.open_sessions == 0, timeout)

    # -- lifecycle ---------------------------------------------------------

    def start(self, timeout: float = 120.0) -> Lab:
        """Bind every listener in a background event loop, then return."""
        if self._thread is not None:
            raise LabError("lab already started")
        quiet = logging.getLogger("asyncssh")
        if quiet.level == logging.NOTSET:
            # asyncssh logs every connection at INFO; a lab makes thousands.
            quiet.setLevel(logging.WARNING)
        self._make_keys()
        try:
            self._authorized_keys = {
                d.name: [public_key(k, d.name) for k in d.authorized_keys]
                for d in self._devices.values()
            }
        except DescriptionError as exc:
            raise LabError(str(exc)) from None
        ready: concurrent.futures.Future[None] = concurrent.futures.Future()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(
            target=self._run, args=(ready,), name="netsweep-lab", daemon=True
        )
        self._thread.start()
        try:
            ready.result(timeout)
        except BaseException:
            self._thread.join(10)
            self._thread = None
            self._loop = None
            raise
        return self

    def _run(self, ready: concurrent.futures.Future[None]) -> None:
        loop = self._loop
        assert loop is not None
        asyncio.set_event_loop(loop)
        try:
            loop.run_until_complete(self._listen())
        except BaseException as exc:
            loop.run_until_complete(self._shutdown())
            loop.close()
            ready.set_exception(exc)
            return
        ready.set_result(None)
        try:
            loop.run_forever()
        finally:
            loop.run_until_complete(self._shutdown())
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    async def _listen(self) -> None:
        loop = asyncio.get_running_loop()
        for d in self._devices.values():
            if d.not_listening:
                continue
            try:
                if d.no_ssh or d.bad_banner:
                    protocol = _BadBanner if d.bad_banner else _Silent
                    server = await loop.create_server(
                        lambda d=d, p=protocol: p(self, d),
                        d.address,
                        self.port_of(d),
                        reuse_address=True,
                    )
                else:
                    server = await asyncssh.listen(
                        d.address,
                        self.port_of(d),
                        server_factory=lambda d=d: _SshServer(self, d),
                        process_factory=lambda p, d=d: self._session(d, p),
                        server_host_keys=[self._served_keys[d.name]],
                        server_version=SERVER_VERSION,
                        encoding=None,
                        line_editor=False,
                        allow_scp=False,
                        agent_forwarding=False,
                        x11_forwarding=False,
                        reuse_address=True,
                        backlog=128,
                    )
            except OSError as exc:
                hint = ""
                if exc.errno == errno.EADDRNOTAVAIL:
                    hint = " (is the loopback interface up? see netsweep_lab.netns)"
                elif exc.errno == errno.EACCES:
                    hint = " (binding a port below 1024 needs root in the namespace)"
                raise LabError(
                    f"cannot listen on {d.address}:{self.port_of(d)}: {exc}{hint}"
                ) from exc
            self._listeners.append(server)

    async def _session(self, device: Device, process: asyncssh.SSHServerProcess) -> None:
        task = asyncio.current_task()
        assert task is not None
        self._tasks.add(task)
        try:
            await _Session(self, self._state(device.name), process).run()
        except (OSError, asyncssh.Error, asyncio.CancelledError):
            pass
        finally:
            self._tasks.discard(task)
            self._end_session(process)
            try:
                process.exit(0)
            except Exception:
                pass

    def _end_session(self, process: asyncssh.SSHServerProcess) -> None:
        server = self._connections.get(process.get_extra_info("connection"))
        if server is not None:
            server.end_session()

    async def _shutdown(self) -> None:
        for server in self._listeners:
            server.close()
        for conn in list(self._connections):
            conn.abort()
        for transport in list(self._raw):
            transport.abort()
        for task in list(self._tasks):
            task.cancel()
        if self._tasks:
            await asyncio.wait(list(self._tasks), timeout=5)
        for server in self._listeners:
            try:
                await asyncio.wait_for(server.wait_closed(), 5)
            except (TimeoutError, Exception):
                pass
        self._listeners.clear()
        # Let the aborted connections run their connection_lost callbacks.
        await asyncio.sleep(0)

    def stop(self) -> None:
        """Close every listener and session and stop the event loop."""
        thread, loop = self._thread, self._loop
        if thread is None or loop is None:
            return
        # No held command keeps a thread of the loop's executor waiting.
        for released in self._released.values():
            released.set()
        if loop.is_running():
            loop.call_soon_threadsafe(loop.stop)
        thread.join(30)
        self._thread = None
        self._loop = None
        with self._lock:
            self._c.open_sessions = 0
            self._c.open_per_device = {n: 0 for n in self._devices}
            self._idle.notify_all()

    @property
    def running(self) -> bool:
        return self._thread is not None

    def __enter__(self) -> Lab:
        if self._thread is None:
            self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def _common_password(devices: Iterable[Device]) -> str:
    counts: dict[str, int] = {}
    for d in devices:
        if d.password is not None:
            counts[d.password] = counts.get(d.password, 0) + 1
    if not counts:
        return ""
    return max(counts, key=lambda p: counts[p])


def _public_line(key: asyncssh.SSHKey) -> str:
    return " ".join(key.export_public_key().decode().split()[:2])
