"""A real Nautobot for tests: Nautobot from PyPI (build/nautobot/venv) on a PostgreSQL cluster and
a Redis of its own (Debian's postgresql and redis-server), both on Unix sockets in a folder of the
test's, and Nautobot's own web server on 127.0.0.1 of the test's network namespace.

    with Nautobot(tmp_path / "nautobot") as nautobot:
        nautobot.url                      # http://127.0.0.1:8080
        nautobot.token                    # an API token of the admin user
        nautobot.api()                    # a pynautobot client on it

The database comes from the dump that tests/tools/nautobot_env.py made of a migrated one, so a
start takes seconds rather than the minutes of Nautobot's migrations. Every process is stopped
when the block ends. Nothing of the module under test is loaded into Nautobot's processes: they
get an environment of their own (no sanitizer runtime preloaded, no development mode).
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import subprocess
import tempfile
import threading
import urllib.error
import urllib.request
from base64 import b64encode
from pathlib import Path

from runkit import spawn, wait_for
from sshkit import real_root

# The Nautobot the tests start; tests/tools/nautobot_env.py installs it.
NAUTOBOT_REQUIREMENT = "nautobot==3.3.*"
CHECKOUT = Path(__file__).resolve().parent.parent
BUILD = CHECKOUT / "build" / "nautobot"
VENV = BUILD / "venv"
DUMP = BUILD / "nautobot.dump"
ADMIN = "admin"
# The admin's password in the tests' own throwaway databases (never a user's Nautobot).
ADMIN_PASSWORD = "netsweep-tests-admin"
SECRET_KEY = "netsweep-tests-only-" + "k" * 40
CONFIG = """\
from nautobot.core.settings import *  # noqa: F403
from nautobot.core.settings_funcs import is_truthy

ALLOWED_HOSTS = ["*"]
SECRET_KEY = os.environ["NAUTOBOT_SECRET_KEY"]  # noqa: F405
INSTALLATION_METRICS_ENABLED = False
"""


def available() -> str | None:
    """Why the Nautobot tests cannot run here, or None when they can."""
    if not (VENV / "bin" / "nautobot-server").exists() or not DUMP.exists():
        return "no Nautobot built: run `python tests/tools/nautobot_env.py` (make test does)"
    if postgres_bin() is None:
        return "no PostgreSQL server (Debian's postgresql)"
    if shutil.which("redis-server") is None:
        return "no redis-server"
    return None


def postgres_bin() -> Path | None:
    """The newest installed PostgreSQL's programs (Debian keeps them out of PATH)."""
    found = sorted(
        Path("/usr/lib/postgresql").glob("*/bin/postgres"),
        key=lambda path: int(path.parent.parent.name) if path.parent.parent.name.isdigit() else 0,
    )
    return found[-1].parent if found else None


def _unprivileged(argv: list[str]) -> list[str]:
    """`argv` as a user PostgreSQL accepts: PostgreSQL refuses to run as root. As the machine's
    root, as the `postgres` user; as a root mapped in a user namespace (an ordinary user's
    suite), as an ordinary user of a user namespace nested in it, who is that same user outside."""
    if os.geteuid() != 0:
        return argv
    if real_root():
        return ["runuser", "-u", "postgres", "--", *argv]
    return ["unshare", "--user", "--map-user=1000", "--map-group=1000", "--", *argv]


def _own(directory: Path) -> None:
    """`directory` writable by the user the servers run as."""
    if os.geteuid() == 0 and real_root():
        shutil.chown(directory, "postgres", "postgres")


def _server_env(directory: Path, cluster: Path) -> dict[str, str]:
    """The environment of Nautobot's processes: none of the suite's preloads or modes."""
    keep = ("PATH", "LANG", "LC_ALL", "HOME", "TMPDIR")
    env = {name: os.environ[name] for name in keep if name in os.environ}
    env.update(
        NAUTOBOT_CONFIG=str(directory / "nautobot_config.py"),
        NAUTOBOT_ROOT=str(directory / "root"),
        NAUTOBOT_DB_HOST=str(cluster),
        NAUTOBOT_DB_USER="nautobot",
        NAUTOBOT_DB_NAME="nautobot",
        NAUTOBOT_DB_TIMEOUT="0",
        NAUTOBOT_REDIS_SCHEME="unix",
        NAUTOBOT_REDIS_HOST=str(cluster / "redis.sock"),
        NAUTOBOT_SECRET_KEY=SECRET_KEY,
        DJANGO_SUPERUSER_PASSWORD=ADMIN_PASSWORD,
        PYTHONUNBUFFERED="1",
    )
    return env


class Database:
    """A PostgreSQL cluster and a Redis in `directory`, on Unix sockets there, with an empty
    `nautobot` database; both stop when the block ends."""

    def __init__(self, directory: Path, venv: Path = VENV) -> None:
        self.directory = directory
        self.venv = venv
        self.bin = postgres_bin()
        if self.bin is None:
            raise AssertionError("no PostgreSQL server installed")
        directory.mkdir(parents=True, exist_ok=True)
        (directory / "root").mkdir(exist_ok=True)
        (directory / "nautobot_config.py").write_text(CONFIG)
        # The cluster and the sockets live where the servers' user can reach them (a test's own
        # folder may sit below folders only its owner can enter); removed when the servers stop.
        self.cluster = Path(tempfile.mkdtemp(prefix="netsweep-nautobot-"))
        self.cluster.chmod(0o755)
        self.env = _server_env(directory, self.cluster)
        self.redis: subprocess.Popen | None = None
        self.started = False

    def __enter__(self) -> Database:
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _postgres(self, program: str, *args: str, **kwargs) -> subprocess.CompletedProcess:
        assert self.bin is not None
        done = subprocess.run(
            _unprivileged([str(self.bin / program), *args]),
            env=self.env,
            capture_output=True,
            text=True,
            timeout=300,
            **kwargs,
        )
        if done.returncode != 0:
            raise AssertionError(f"{program} failed ({done.returncode}):\n{done.stderr}")
        return done

    def _start(self) -> None:
        _own(self.cluster)
        data = self.cluster / "pg"
        self._postgres("initdb", "-D", str(data), "-A", "trust", "-U", "nautobot", "--no-sync")
        self._postgres(
            "pg_ctl", "-D", str(data), "-l", str(self.cluster / "postgres.log"), "-w",
            "-o", f"-k {self.cluster} -c listen_addresses='' -c fsync=off",
            "start",
        )  # fmt: skip
        self.started = True
        self._postgres("createdb", "-h", str(self.cluster), "-U", "nautobot", "nautobot")
        self.redis = spawn(
            ["redis-server", "--port", "0", "--unixsocket", str(self.cluster / "redis.sock"),
             "--save", "", "--appendonly", "no", "--dir", str(self.cluster)],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )  # fmt: skip
        wait_for(lambda: (self.cluster / "redis.sock").exists(), "Nautobot's redis to start")

    def nautobot_server(self, *args: str) -> list[str]:
        return [str(self.venv / "bin" / "nautobot-server"), *args]

    def migrate(self) -> None:
        for args in (
            ("migrate", "--no-input"),
            ("createsuperuser", "--no-input", "--username", ADMIN, "--email", "a@example.com"),
        ):
            subprocess.run(
                self.nautobot_server(*args),
                env=self.env,
                capture_output=True,
                text=True,
                check=True,
                timeout=1800,
            )

    def dump(self, path: Path) -> None:
        # Written by the servers' user where it may write, then copied out.
        written = self.cluster / "nautobot.dump"
        self._postgres(
            "pg_dump", "-h", str(self.cluster), "-U", "nautobot", "-Fc", "-f", str(written),
            "nautobot",
        )  # fmt: skip
        shutil.copyfile(written, path)

    def restore(self, path: Path) -> None:
        # pg_restore reads the dump as the servers' user: a copy that user can read.
        copy = self.cluster / "restore.dump"
        shutil.copyfile(path, copy)
        _own(copy)
        self._postgres(
            "pg_restore", "-h", str(self.cluster), "-U", "nautobot", "-d", "nautobot",
            "--no-owner", str(copy),
        )  # fmt: skip

    def stop(self) -> None:
        if self.redis is not None:
            if self.redis.poll() is None:
                self.redis.terminate()
            self.redis.wait(10)
            self.redis = None
        if self.started:
            self._postgres("pg_ctl", "-D", str(self.cluster / "pg"), "-m", "fast", "-w", "stop")
            self.started = False
        shutil.rmtree(self.cluster, ignore_errors=True)


class Nautobot:
    """Nautobot's web server on `address`:`port` of this process's network namespace, on a
    database restored from the dump; an API token of the admin user once it answers."""

    def __init__(self, directory: Path, address: str = "127.0.0.1", port: int = 8080) -> None:
        self.directory = directory
        self.url = f"http://{address}:{port}"
        self.address, self.port = address, port
        self.database = Database(directory)
        self.server: subprocess.Popen | None = None
        self.lines: list[str] = []
        self.reader: threading.Thread | None = None
        self.token = ""

    def __enter__(self) -> Nautobot:
        try:
            self.database.__enter__()
            self.database.restore(DUMP)
            self.server = spawn(
                self.database.nautobot_server(
                    "runserver", "--noreload", "--nothreading", f"{self.address}:{self.port}"
                ),
                env=self.database.env,
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                text=True,
            )
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()
            wait_for(self._answers, "Nautobot to answer", limit=180, step=0.2)
            self.token = self._new_token()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()

    def _read(self) -> None:
        assert self.server is not None and self.server.stdout is not None
        for line in self.server.stdout:
            # The last lines only: the server logs every request.
            self.lines = [*self.lines[-199:], line]

    def _answers(self) -> bool:
        if self.server is not None and self.server.poll() is not None:
            raise AssertionError("Nautobot did not start:\n" + "".join(self.lines))
        try:
            with urllib.request.urlopen(f"{self.url}/health/", timeout=5) as reply:
                return reply.status == 200
        except (urllib.error.URLError, ConnectionError, TimeoutError):
            return False

    def _new_token(self) -> str:
        basic = b64encode(f"{ADMIN}:{ADMIN_PASSWORD}".encode()).decode()
        request = urllib.request.Request(
            f"{self.url}/api/users/tokens/",
            data=json.dumps({"description": "netsweep tests"}).encode(),
            headers={
                "Authorization": f"Basic {basic}",
                "Content-Type": "application/json",
                "Accept": "application/json",
            },
            method="POST",
        )
        with urllib.request.urlopen(request, timeout=30) as reply:
            return json.load(reply)["key"]

    def api(self):
        """A pynautobot client on the server, as the admin."""
        import pynautobot

        return pynautobot.api(self.url, token=self.token)

    def stop(self) -> None:
        if self.server is not None:
            if self.server.poll() is None:
                self.server.terminate()
            try:
                self.server.wait(20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait(10)
            # Its output ends with it: the reader sees the end, then the pipe is closed.
            if self.reader is not None:
                self.reader.join(10)
                self.reader = None
            if self.server.stdout is not None:
                self.server.stdout.close()
            self.server = None
        with contextlib.suppress(AssertionError):
            self.database.stop()
