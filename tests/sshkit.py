"""OpenSSH for tests: key pairs, an ssh-agent, a real sshd as a jump host, and network namespaces
of their own joined by a veth pair.

The test process stays in its private namespace (only `lo`, as the lab helpers expect). A jump
host test builds two more:

    management (the device and sshd)  --veth--  operator (netsweep and its ssh)

so the device's address exists only in the management namespace and netsweep reaches it only
through sshd. The lab is started in the management namespace by this thread entering it for the
start alone: the lab's event loop thread, born there, stays there.

An sshd can also be the device itself, in the test's own namespace (`ThisNamespace`), behind a
`FlakyRelay` that resets its first connections.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import socket
import struct
import subprocess
import threading
import time
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path

import pytest
from labfixtures import enter_private_netns
from netsweep_lab import Device, Lab
from runkit import run_process, spawn

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"


def keypair(directory: Path, name: str, passphrase: str = "", kind: str = "ed25519") -> Path:
    """A new key pair of type `kind` (ed25519, ecdsa, rsa): `directory/name` and
    `directory/name.pub`."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    run_process(
        ["ssh-keygen", "-q", "-t", kind, "-N", passphrase, "-C", name, "-f", str(path)],
        check=True,
        capture_output=True,
    )
    return path


def public_line(key: Path) -> str:
    """ "TYPE BASE64" of a key pair's public half."""
    return " ".join(Path(f"{key}.pub").read_text().split()[:2])


def wait_until(condition, what: str, limit: float = 30.0) -> None:
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.02)


@contextlib.contextmanager
def ssh_agent(directory: Path, *keys: Path) -> Iterator[str]:
    """An ssh-agent holding `keys`; yields its socket (the value of SSH_AUTH_SOCK)."""
    sock = directory / "agent.sock"
    agent = spawn(
        ["ssh-agent", "-D", "-a", str(sock)],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        wait_until(sock.exists, "the agent's socket")
        env = {**os.environ, "SSH_AUTH_SOCK": str(sock)}
        for key in keys:
            run_process(["ssh-add", str(key)], env=env, check=True, capture_output=True)
        yield str(sock)
    finally:
        agent.terminate()
        agent.wait(10)


def real_root() -> bool:
    """True when this process is root of the machine, not root mapped in a user namespace."""
    if os.geteuid() != 0:
        return False
    try:
        fields = Path("/proc/self/uid_map").read_text().split()
    except OSError:
        return True
    return fields[:2] == ["0", "0"]


class Namespace:
    """A network namespace of its own, kept alive by a process that waits in it."""

    def __init__(self) -> None:
        self.holder = spawn(["unshare", "--net", "--", "sleep", "infinity"])
        own = os.stat("/proc/self/ns/net").st_ino
        self.path = f"/proc/{self.holder.pid}/ns/net"
        # unshare runs sleep in the same process once the namespace exists.
        wait_until(lambda: os.stat(self.path).st_ino != own, "the new namespace")
        self.run("ip", "link", "set", "lo", "up")

    def argv(self, *command: str) -> list[str]:
        """`command` run inside the namespace."""
        return ["nsenter", f"--net={self.path}", "--", *command]

    def run(self, *command: str) -> None:
        run_process(self.argv(*command), check=True, capture_output=True, text=True)

    @contextlib.contextmanager
    def entered(self) -> Iterator[None]:
        """This thread in the namespace for the block; threads it starts there stay there."""
        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(self.path, os.O_RDONLY)
        try:
            os.setns(target, os.CLONE_NEWNET)
            try:
                yield
            finally:
                os.setns(home, os.CLONE_NEWNET)
        finally:
            os.close(target)
            os.close(home)

    def close(self) -> None:
        self.holder.kill()
        self.holder.wait(10)


def join(
    left: Namespace, right: Namespace, subnet: str = "10.77.0", pair: int = 0
) -> tuple[str, str]:
    """A veth pair from `left` (SUBNET.1) to `right` (SUBNET.2); the pair goes with them.
    The pairs that one process makes at the same time need distinct numbers `pair`."""
    name = f"nsw{os.getpid() % 100000}{'' if pair == 0 else f'p{pair}'}"
    run_process(
        ["ip", "link", "add", f"{name}a", "netns", str(left.holder.pid), "type", "veth",
         "peer", "name", f"{name}b", "netns", str(right.holder.pid)],
        check=True,
        capture_output=True,
        text=True,
    )  # fmt: skip
    for ns, end, address in ((left, "a", f"{subnet}.1"), (right, "b", f"{subnet}.2")):
        ns.run("ip", "addr", "add", f"{address}/24", "dev", f"{name}{end}")
        ns.run("ip", "link", "set", f"{name}{end}", "up")
    return f"{subnet}.1", f"{subnet}.2"


class Sshd:
    """OpenSSH's sshd with a config, host key and authorized_keys of its own in `directory`,
    listening on `address`:`port` inside `ns`, in the foreground (-D), logging to stderr (-e).

    sshd insists on its privilege separation directory /run/sshd; it gets one on a tmpfs in a
    mount namespace of its own, so nothing of the machine's changes."""

    def __init__(
        self,
        ns: Namespace,
        directory: Path,
        address: str,
        port: int,
        client: Path,
        more_host_keys: tuple[str, ...] = (),
    ):
        directory.mkdir(parents=True, exist_ok=True)
        self.host_key = keypair(directory, "sshd_host_key")
        # Host keys of further types (ecdsa, rsa), by type: the server offers them all.
        self.host_keys = {"ed25519": self.host_key} | {
            kind: keypair(directory, f"sshd_host_key_{kind}", kind=kind) for kind in more_host_keys
        }
        authorized = directory / "authorized_keys"
        authorized.write_text(Path(f"{client}.pub").read_text())
        config = directory / "sshd_config"
        config.write_text(
            f"ListenAddress {address}:{port}\n"
            + "".join(f"HostKey {key}\n" for key in self.host_keys.values())
            + f"AuthorizedKeysFile {authorized}\n"
            "PidFile none\n"
            "UsePAM no\n"
            "StrictModes no\n"
            "PasswordAuthentication no\n"
            "KbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\n"
            "AllowTcpForwarding yes\n"
            "LogLevel DEBUG1\n"
        )
        script = (
            "mount -t tmpfs -o mode=755 netsweep-sshd /run && mkdir -m 755 /run/sshd && "
            f'exec "{SSHD}" -D -e -f "{config}"'
        )
        self.lines: list[str] = []
        self.process = spawn(
            ns.argv("unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            wait_until(
                lambda: (
                    any("Server listening" in line for line in self.lines)
                    or self.process.poll() is not None
                ),
                "sshd to listen",
            )
            if self.process.poll() is not None:
                raise AssertionError("sshd did not start:\n" + "".join(self.lines))
        except BaseException:
            self.stop()
            raise

    def _read(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            self.lines.append(line)

    def known_hosts_line(self, address: str, port: int) -> str:
        return f"[{address}]:{port} {public_line(self.host_key)}\n"

    def log(self) -> str:
        return "".join(self.lines)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)
        self._reader.join(10)
        if self.process.stderr is not None:
            self.process.stderr.close()


@contextlib.contextmanager
def dropping(address: str) -> Iterator[None]:
    """Every packet this namespace sends to `address` is dropped, silently (an nftables rule),
    so a TCP connection there waits for an answer that never comes."""
    table = f"netsweep_drop_{os.getpid()}"
    nft = shutil.which("nft") or "/usr/sbin/nft"
    commands = [
        f"add table inet {table}",
        f"add chain inet {table} out {{ type filter hook output priority 0 ; }}",
        f"add rule inet {table} out ip daddr {address} drop",
    ]
    for command in commands:
        run_process([nft, *command.split()], check=True, capture_output=True, text=True)
    try:
        yield
    finally:
        run_process([nft, "delete", "table", "inet", table], check=True, capture_output=True)


class ThisNamespace:
    """The test process's own network namespace, where `Sshd` can run too (its `argv` is the
    command as it stands)."""

    def argv(self, *command: str) -> list[str]:
        return list(command)


class FlakyRelay:
    """A TCP listener on `address`:`port` that resets each of the first `drop` connections as
    soon as it has accepted it (a device that is briefly unreachable) and relays every later one
    to `target` (HOST, PORT), a real server. `connections` counts what it accepted."""

    def __init__(self, address: str, port: int, target: tuple[str, int], drop: int):
        self.target = target
        self.drop = drop
        self.connections = 0
        self._lock = threading.Lock()
        self._open: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._listener = socket.create_server((address, port), reuse_port=False)
        self._accepting = threading.Thread(target=self._accept, daemon=True)
        self._accepting.start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:  # the listener was closed: the relay stops
                return
            with self._lock:
                self.connections += 1
                dropped = self.connections <= self.drop
            if dropped:
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                client.close()
                continue
            server = socket.create_connection(self.target)
            with self._lock:
                self._open += [client, server]
            for source, sink in ((client, server), (server, client)):
                pump = threading.Thread(target=self._pump, args=(source, sink), daemon=True)
                self._threads.append(pump)
                pump.start()

    @staticmethod
    def _pump(source: socket.socket, sink: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            with contextlib.suppress(OSError):
                sink.shutdown(socket.SHUT_WR)

    def close(self) -> None:
        # A shutdown wakes the accept() under way (a close alone would not, on Linux).
        with contextlib.suppress(OSError):
            self._listener.shutdown(socket.SHUT_RDWR)
        self._listener.close()
        self._accepting.join(10)
        with self._lock:
            for sock in self._open:
                with contextlib.suppress(OSError):
                    sock.shutdown(socket.SHUT_RDWR)
        for pump in self._threads:
            pump.join(10)
        for sock in self._open:
            sock.close()


# --- A device behind an OpenSSH jump host -------------------------------------------------------

JUMP_PORT = 2022
HIDDEN = "127.0.0.2"  # the device's address, in the management namespace only


@dataclass
class Jump:
    lab: Lab
    sshd: Sshd
    operator: Namespace
    jump_address: str
    client_key: Path
    directory: Path

    def ssh_config(self, route: str, known: bool = True) -> Path:
        """An SSH config: the jump host (its key recorded or not), and the route to the device."""
        known_hosts = self.directory / ("jump_known_hosts" if known else "empty_known_hosts")
        known_hosts.write_text(
            self.sshd.known_hosts_line(self.jump_address, JUMP_PORT) if known else ""
        )
        path = self.directory / f"ssh_config_{route}_{known}"
        config = (
            "Host jump\n"
            f"  HostName {self.jump_address}\n"
            f"  Port {JUMP_PORT}\n"
            "  User root\n"
            f"  IdentityFile {self.client_key}\n"
            "  IdentitiesOnly yes\n"
            "  BatchMode yes\n"
            "  StrictHostKeyChecking yes\n"
            f"  UserKnownHostsFile {known_hosts}\n"
            "  GlobalKnownHostsFile /dev/null\n"
            f"Host {HIDDEN}\n"
        )
        if route == "ProxyJump":
            config += "  ProxyJump jump\n"
        else:
            config += f"  ProxyCommand ssh -F {path} -W %h:%p jump\n"
        path.write_text(config)
        return path


@contextlib.contextmanager
def jump_host(directory: Path, *, password: str, secret: str) -> Iterator[Jump]:
    """A lab device ("hidden", at HIDDEN, with `password` and `secret`) that only an OpenSSH
    jump host reaches: the device and sshd in a management namespace, joined by a veth pair to
    an operator namespace, where netsweep runs (`Jump.operator.argv(...)`). Skips the test
    where sshd cannot run (it needs root of the machine)."""
    if not real_root():
        pytest.skip("sshd's privilege separation needs root of the machine (CI runs as root)")
    enter_private_netns()
    client_key = keypair(directory, "operator_key")
    management, operator = Namespace(), Namespace()
    try:
        jump_address, _ = join(management, operator)
        with management.entered():
            lab = Lab([Device("hidden", address=HIDDEN, password=password, secret=secret)])
            lab.start()
        try:
            sshd = Sshd(management, directory / "sshd", jump_address, JUMP_PORT, client_key)
            try:
                yield Jump(lab, sshd, operator, jump_address, client_key, directory)
            finally:
                sshd.stop()
        finally:
            lab.stop()
    finally:
        operator.close()
        management.close()
