"""OpenSSH for tests: key pairs, an ssh-agent, a real sshd as a jump host, and network namespaces
of their own joined by a veth pair.

The test process stays in its private namespace (only `lo`, as the lab helpers expect). A jump
host test builds two more:

    management (the device and sshd)  --veth--  operator (netsweep and its ssh)

so the device's address exists only in the management namespace and netsweep reaches it only
through sshd. The lab is started in the management namespace by this thread entering it for the
start alone: the lab's event loop thread, born there, stays there.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import threading
import time
from collections.abc import Iterator
from pathlib import Path

from runkit import run_process, spawn

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"


def keypair(directory: Path, name: str, passphrase: str = "") -> Path:
    """A new ed25519 key pair: `directory/name` and `directory/name.pub`."""
    directory.mkdir(parents=True, exist_ok=True)
    path = directory / name
    run_process(
        ["ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", name, "-f", str(path)],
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


def join(left: Namespace, right: Namespace, subnet: str = "10.77.0") -> tuple[str, str]:
    """A veth pair from `left` (SUBNET.1) to `right` (SUBNET.2); the pair goes with them."""
    name = f"nsw{os.getpid() % 100000}"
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

    def __init__(self, ns: Namespace, directory: Path, address: str, port: int, client: Path):
        directory.mkdir(parents=True, exist_ok=True)
        self.host_key = keypair(directory, "sshd_host_key")
        authorized = directory / "authorized_keys"
        authorized.write_text(Path(f"{client}.pub").read_text())
        config = directory / "sshd_config"
        config.write_text(
            f"ListenAddress {address}:{port}\n"
            f"HostKey {self.host_key}\n"
            f"AuthorizedKeysFile {authorized}\n"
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
