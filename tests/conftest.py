"""Shared fixtures.

The module performs its whole start-up when it is imported, once per process, so every import
scenario runs in a fresh interpreter with a working directory of its own.
"""

from __future__ import annotations

import os
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest
from runkit import child_env, netsweep_argv, parse_log, run_process


@dataclass
class Outcome:
    """What one interpreter run left behind."""

    returncode: int
    stdout: str
    stderr: str
    workdir: Path

    def read(self, name: str) -> bytes:
        return (self.workdir / name).read_bytes()

    def files(self) -> dict[str, bytes]:
        """Every file below the working directory but config.yaml, by relative path."""
        found = {}
        for path in sorted(self.workdir.rglob("*")):
            if path.is_file() and path.name != "config.yaml":
                found[path.relative_to(self.workdir).as_posix()] = path.read_bytes()
        return found

    def csv_files(self) -> list[Path]:
        return sorted(self.workdir.glob("command_results_*.csv"))

    def log_lines(self) -> list[str]:
        log = self.workdir / "network_automation.log"
        if not log.exists():
            return []
        return log.read_text().splitlines()

    def log_messages(self) -> list[tuple[str, str]]:
        """(level, message) of every log line; a line that breaks the format fails the test."""
        return parse_log(self.log_lines())


# The environment of every interpreter a test starts (kept under its old name here).
python_env = child_env


class ScenarioRunner:
    """Runs Python code in a fresh interpreter inside a new working directory."""

    def __init__(self, tmp_path: Path):
        self.tmp_path = tmp_path
        self.count = 0

    def workdir(self, config: str | None = None) -> Path:
        self.count += 1
        workdir = self.tmp_path / f"run{self.count}"
        workdir.mkdir()
        if config is not None:
            (workdir / "config.yaml").write_text(textwrap.dedent(config))
        return workdir

    def run_in(
        self,
        workdir: Path,
        code: str = "import main",
        *,
        stdin: str = "",
        env: dict[str, str] | None = None,
        timeout: float = 120,
        args: list[str] | None = None,
    ) -> Outcome:
        command = [sys.executable, "-X", "faulthandler", *(args or []), "-c", textwrap.dedent(code)]
        return self._run(command, workdir, stdin=stdin, env=env, timeout=timeout)

    def netsweep_in(
        self,
        workdir: Path,
        argv: list[str],
        *,
        stdin: str = "",
        env: dict[str, str] | None = None,
        timeout: float = 120,
    ) -> Outcome:
        """The installed `netsweep` command with the arguments `argv`, in `workdir`."""
        return self._run(netsweep_argv(*argv), workdir, stdin=stdin, env=env, timeout=timeout)

    def _run(
        self,
        command: list[str],
        workdir: Path,
        *,
        stdin: str,
        env: dict[str, str] | None,
        timeout: float,
    ) -> Outcome:
        completed = run_process(
            command,
            cwd=workdir,
            input=stdin,
            capture_output=True,
            text=True,
            encoding="utf-8",
            errors="replace",
            env=python_env(**(env or {})),
            timeout=timeout,
        )
        return Outcome(completed.returncode, completed.stdout, completed.stderr, workdir)

    def __call__(self, config: str | None, code: str = "import main", **kwargs) -> Outcome:
        return self.run_in(self.workdir(config), code, **kwargs)


@pytest.fixture
def scenario(tmp_path: Path) -> ScenarioRunner:
    return ScenarioRunner(tmp_path)


IN_PROCESS_CONFIG = """\
credentials:
  default_password: fallback-pw
groups:
  core:
    commands: ["show version", "show clock"]
  edge:
    commands: ["show clock", "show interfaces"]
hosts:
  - {hostname: R1, device_type: cisco_ios, username: admin, groups: [core]}
  - {hostname: R2, device_type: cisco_ios, username: admin, groups: [core, edge]}
  - {hostname: R3, device_type: cisco_ios, username: admin}
"""


@pytest.fixture(scope="session")
def main_workdir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """The working directory in which this process imports the module (see `main_module`)."""
    workdir = tmp_path_factory.mktemp("main-import")
    (workdir / "config.yaml").write_text(IN_PROCESS_CONFIG)
    return workdir


@pytest.fixture(scope="session")
def main_module(main_workdir: Path):
    """The module imported into this process, once, in `main_workdir`.

    Its log file, `results` directory and CSV file lie there. Tests that let the module write
    to its relative paths chdir there with `monkeypatch.chdir(main_workdir)`.
    """
    previous = Path.cwd()
    os.chdir(main_workdir)
    try:
        import main
    finally:
        os.chdir(previous)
    return main
