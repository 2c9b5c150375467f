"""A real Redis server for tests (Debian's redis-server), and netsweep workers around it.

    with RedisServer(tmp_path / "redis", namespace, ["10.77.1.1"]) as redis:
        redis.url("10.77.1.1")            # redis://10.77.1.1:6379/0
        redis.dump()                       # every key with its value, as bytes

The server runs in the foreground in `namespace` (tests/sshkit.py), saves nothing to disk and
is stopped when the block ends. The test reads it with redis-py, the client that celery's Redis
transport uses, from a thread that enters the namespace for the connection.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import threading
from collections.abc import Iterator
from pathlib import Path

from runkit import child_env, netsweep_argv, spawn, wait_for
from sshkit import Namespace

REDIS_SERVER = shutil.which("redis-server") or "/usr/bin/redis-server"
PORT = 6379


class RedisServer:
    def __init__(
        self,
        directory: Path,
        namespace: Namespace,
        addresses: list[str],
        password: str | None = None,
        port: int = PORT,
    ) -> None:
        directory.mkdir(parents=True, exist_ok=True)
        self.namespace = namespace
        self.addresses = addresses
        self.password = password
        self.port = port
        config = directory / "redis.conf"
        lines = [
            f"bind {' '.join(addresses)}",
            f"port {port}",
            f"dir {directory}",
            'save ""',
            "appendonly no",
            "daemonize no",
            'logfile ""',
            "protected-mode no",
        ]
        if password is not None:
            lines.append(f"requirepass {password}")
        config.write_text("\n".join(lines) + "\n")
        self.lines: list[str] = []
        self.process = spawn(
            namespace.argv(REDIS_SERVER, str(config)),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        try:
            wait_for(
                lambda: (
                    any("Ready to accept connections" in line for line in self.lines)
                    or self.process.poll() is not None
                ),
                "redis-server to accept connections",
            )
            if self.process.poll() is not None:
                raise AssertionError("redis-server did not start:\n" + "".join(self.lines))
        except BaseException:
            self.stop()
            raise

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.append(line)

    def url(self, address: str | None = None, password: str | None = None) -> str:
        secret = self.password if password is None else password
        auth = f":{secret}@" if secret else ""
        return f"redis://{auth}{address or self.addresses[0]}:{self.port}/0"

    @contextlib.contextmanager
    def client(self) -> Iterator[object]:
        """A redis-py client on the server, connected from inside its namespace."""
        import redis

        with self.namespace.entered():
            connection = redis.Redis(
                host=self.addresses[0], port=self.port, password=self.password, socket_timeout=10
            )
            connection.ping()
        try:
            yield connection
        finally:
            connection.close()

    def dump(self) -> dict[bytes, bytes]:
        """Every key of every database with its value in the server's serialized form (DUMP),
        which holds a string's, a list's or a hash's bytes as they are stored."""
        found: dict[bytes, bytes] = {}
        with self.client() as connection:
            databases = int(connection.config_get("databases")["databases"])
            for db in range(databases):
                connection.select(db)
                for key in connection.scan_iter(count=1000):
                    found[b"%d:" % db + key] = connection.dump(key) or b""
        return found

    @contextlib.contextmanager
    def watching(self, into: list[bytes]) -> Iterator[None]:
        """Every command the server receives while the block runs (MONITOR), one line each,
        added to `into` when it ends."""
        with self.namespace.entered():
            sock = socket.create_connection((self.addresses[0], self.port), timeout=10)
        sock.settimeout(None)
        chunks: list[bytes] = []

        def read() -> None:
            while True:
                try:
                    data = sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                chunks.append(data)

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        auth = f"AUTH {self.password}\r\n" if self.password else ""
        sock.sendall(f"{auth}MONITOR\r\n".encode())
        replies = 2 if auth else 1
        wait_for(lambda: b"".join(chunks).count(b"+OK\r\n") >= replies, "MONITOR to start")
        try:
            yield
        finally:
            with contextlib.suppress(OSError):
                sock.shutdown(socket.SHUT_RDWR)
            reader.join(10)
            sock.close()
            into.extend(b"".join(chunks).split(b"\r\n"))

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(10)
        self._reader.join(10)
        if self.process.stdout is not None:
            self.process.stdout.close()

    def __enter__(self) -> RedisServer:
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


def signing_identity(directory: Path, name: str) -> tuple[Path, Path]:
    """A private key (RSA, PEM, no passphrase) and its self-signed certificate, valid for a day,
    written as `directory`/NAME.key and NAME.crt, for Celery's signed messages."""
    import datetime

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID

    directory.mkdir(parents=True, exist_ok=True)
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.UTC)
    cert = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(subject)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(hours=1))
        .not_valid_after(now + datetime.timedelta(days=1))
        .sign(key, hashes.SHA256())
    )
    key_path, cert_path = directory / f"{name}.key", directory / f"{name}.crt"
    key_path.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        )
    )
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return key_path, cert_path


class Worker:
    """`netsweep worker --broker URL [--queue NAME]... [--concurrency N]` run in `workdir` (its
    config.yaml) inside `namespace`, with HOME `home`; its output is kept in `lines`."""

    def __init__(
        self,
        namespace: Namespace,
        workdir: Path,
        home: Path,
        broker: str,
        queues: tuple[str, ...] = (),
        concurrency: int = 1,
        extra: tuple[str, ...] = (),
    ) -> None:
        args = ["worker", "--broker", broker, "--concurrency", str(concurrency), *extra]
        for queue in queues:
            args += ["--queue", queue]
        self.lines: list[str] = []
        self.process = spawn(
            namespace.argv(*netsweep_argv(*args)),
            cwd=workdir,
            env=child_env(HOME=str(home)),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            # Its own process group: the test can kill the worker and its pool at once.
            start_new_session=True,
            # The test's own signal dispositions are not the worker's.
            restore_signals=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.lines.append(line)

    def output(self) -> str:
        return "".join(self.lines)

    def wait_ready(self) -> None:
        wait_for(
            lambda: "ready." in self.output() or self.process.poll() is not None,
            "the worker to be ready",
        )
        assert self.process.poll() is None, self.output()

    def kill(self) -> None:
        """SIGKILL to the worker and its pool processes, as a machine that dies."""
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(10)

    def stop(self) -> None:
        if self.process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()
        self._reader.join(10)
        if self.process.stdout is not None:
            self.process.stdout.close()
