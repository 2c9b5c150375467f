"""The binary wheel (`make wheel`) installs and runs where nothing can be compiled.

The wheel in dist/wheelhouse carries a manylinux tag (auditwheel repaired it); it goes into a
fresh virtual environment from the wheelhouse alone (`--only-binary :all: --no-index`, no network
inside the tests' namespace anyway), with nothing on PATH but the environment's own programs and
stand-ins for the C/C++ compilers that note their call and fail, CC and CXX set to `false`. The
installed module then does its whole start-up on `import main`, and the installed `netsweep`
console script runs a device of the lab.
"""

from __future__ import annotations

import os
import platform
import re
import sys
import zipfile
from pathlib import Path

import pytest
from labfixtures import lab_home, running_lab
from netsweep_lab import Device
from packaging.tags import compatible_tags, cpython_tags
from packaging.utils import parse_wheel_filename
from runkit import COMPLETION_LINE, csv_rows, log_messages, run_process

REPO = Path(__file__).resolve().parents[1]
WHEELHOUSE = REPO / "dist" / "wheelhouse"
COMPILERS = ("cc", "c++", "gcc", "g++", "clang", "clang++", "ld")
CSV_HEADER_LINE = b"Hostname,Device Type,Command,Output,Timestamp\r\n"
PASSWORD = "pw-wheel-Tr58"
SECRET = "en-wheel-Mq30"

pytestmark = pytest.mark.slow


def built_wheel() -> Path:
    found = sorted(WHEELHOUSE.glob("netsweep-*.whl"))
    if not found:
        pytest.skip(f"no wheel in {WHEELHOUSE.relative_to(REPO)}: build it with `make wheel`")
    (wheel,) = found
    return wheel


def no_compiler_path(directory: Path) -> Path:
    """A directory of stand-ins for the compilers: each notes its name in `calls` and fails."""
    directory.mkdir()
    for name in COMPILERS:
        tool = directory / name
        tool.write_text(f'#!/bin/sh\necho {name} >> "{directory}/calls"\nexit 1\n')
        tool.chmod(0o755)
    return directory


@pytest.fixture(scope="module")
def installed(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, dict[str, str]]:
    """A fresh virtual environment holding the wheel; the environment its programs run with."""
    wheel = built_wheel()
    root = tmp_path_factory.mktemp("wheel")
    venv = root / "venv"
    run_process([sys.executable, "-m", "venv", str(venv)], check=True, capture_output=True)
    stand_ins = no_compiler_path(root / "no-compiler")
    env = {
        key: value
        for key, value in os.environ.items()
        if not key.startswith(("PIP_", "PYTHON")) and key not in ("VIRTUAL_ENV", "HOME")
    }
    env.update(
        PATH=f"{venv / 'bin'}:{stand_ins}",
        CC="false",
        CXX="false",
        HOME=str(root / "home"),
        PIP_CONFIG_FILE=os.devnull,
        PIP_DISABLE_PIP_VERSION_CHECK="1",
        PYTHONIOENCODING="utf-8",
        NO_COLOR="1",
        COLUMNS="100",
    )
    install = run_process(
        [
            str(venv / "bin" / "python"),
            "-m",
            "pip",
            "install",
            "--only-binary",
            ":all:",
            "--no-index",
            "--find-links",
            str(WHEELHOUSE),
            str(wheel),
        ],
        capture_output=True,
        text=True,
        env=env,
    )
    assert install.returncode == 0, install.stdout[-3000:] + install.stderr[-3000:]
    assert not (stand_ins / "calls").exists(), (stand_ins / "calls").read_text()
    return venv, env


def test_the_wheel_has_a_manylinux_tag():
    wheel = built_wheel()
    # name-version-python-abi-platform(s).whl; the platform tags are dotted.
    platforms = wheel.name.removesuffix(".whl").split("-")[-1].split(".")
    assert platforms and all(re.fullmatch(r"manylinux(2014|_2_\d+)_\w+", p) for p in platforms)


def readme_platform() -> tuple[str, tuple[int, int]]:
    """The wheel's file name (on x86-64) and the oldest glibc, as the README states them."""
    text = " ".join((REPO / "README.md").read_text().split())
    stated = re.search(
        r"\(`(netsweep-[^`]+\.whl)` on x86-64\)[^.]*?every wheel in `dist/wheelhouse` installs on "
        r"any Linux with glibc (\d+)\.(\d+) or later",
        text,
    )
    assert stated, "the README states no platform of the wheelhouse"
    return stated[1], (int(stated[2]), int(stated[3]))


def installable_tags(glibc: tuple[int, int], machine: str) -> set:
    """Every wheel tag that pip installs for CPython 3.12 on Linux with `glibc` on `machine`."""
    major, newest = glibc
    platforms = [f"manylinux_{major}_{minor}_{machine}" for minor in range(newest, 4, -1)]
    # The legacy names of manylinux_2_17, _2_12 and _2_5.
    for legacy, minor in (("manylinux2014", 17), ("manylinux2010", 12), ("manylinux1", 5)):
        if (major, minor) <= glibc:
            platforms.append(f"{legacy}_{machine}")
    platforms.append(f"linux_{machine}")
    tags = set(cpython_tags((3, 12), abis=["cp312", "abi3", "none"], platforms=platforms))
    tags |= set(compatible_tags((3, 12), "cp312", platforms=platforms))
    # A wheel tagged for linux_<machine> alone is no portable wheel.
    return {tag for tag in tags if tag.platform != f"linux_{machine}"}


def test_every_wheel_in_the_wheelhouse_installs_on_the_platform_the_readme_states():
    wheel = built_wheel()
    name, glibc = readme_platform()
    machine = platform.machine()
    assert wheel.name == name.replace("x86_64", machine)
    installable = installable_tags(glibc, machine)
    wheels = sorted(WHEELHOUSE.glob("*.whl"))
    # netsweep's dependencies are in the wheelhouse too: netmiko, rich, PyYAML and theirs.
    names = {parse_wheel_filename(w.name)[0] for w in wheels}
    assert {"netsweep", "netmiko", "rich", "pyyaml", "paramiko", "cryptography"} <= names
    too_new = [w.name for w in wheels if not parse_wheel_filename(w.name)[3] & installable]
    assert too_new == []


def test_the_wheel_holds_both_modules():
    with zipfile.ZipFile(built_wheel()) as wheel:
        top = {Path(n).name.split(".")[0] for n in wheel.namelist() if n.endswith(".so")}
    assert {"main", "netsweep_command"} <= top


def test_import_main_in_the_fresh_environment_does_the_start_up(installed, tmp_path):
    venv, env = installed
    workdir = tmp_path / "run"
    workdir.mkdir()
    (workdir / "config.yaml").write_text(
        "credentials: {default_password: pw}\n"
        "groups: {core: {commands: [show version]}}\n"
        "hosts:\n  - {hostname: r1, device_type: cisco_ios, username: admin, groups: [core]}\n"
    )
    python = venv / "bin" / "python"
    code = "import main, sys; print(main.__file__); print(sys.prefix)"
    done = run_process(
        [str(python), "-c", code], cwd=workdir, capture_output=True, text=True, env=env
    )

    assert done.returncode == 0, done.stderr
    module_file, prefix = done.stdout.splitlines()
    # The module came from the wheel in the fresh environment, not from the tests' own.
    assert Path(prefix) == venv
    assert Path(module_file).is_relative_to(venv)
    (csv_file,) = workdir.glob("command_results_*.csv")
    assert csv_file.read_bytes() == CSV_HEADER_LINE
    assert (workdir / "results").is_dir()
    assert (workdir / "network_automation.log").read_bytes() == b""
    assert sorted(p.name for p in workdir.iterdir()) == sorted(
        ["config.yaml", "results", "network_automation.log", csv_file.name]
    )


@pytest.mark.lab
def test_the_installed_console_script_runs_a_device(installed, tmp_path):
    venv, env = installed
    device = Device("r1", password=PASSWORD, secret=SECRET, latency=0.01, groups=["core"])
    with running_lab([device], groups={"core": ["show version"]}) as lab:
        home = lab_home(lab, tmp_path / "home")
        workdir = tmp_path / "run"
        workdir.mkdir()
        lab.write_config(workdir / "config.yaml")
        done = run_process(
            [str(venv / "bin" / "netsweep")],
            cwd=workdir,
            input="0\n",
            capture_output=True,
            text=True,
            env=env | {"HOME": str(home)},
            timeout=120,
        )
        expected = lab.expected_output("r1", "show version")

    assert done.returncode == 0, done.stderr[-3000:]
    (csv_file,) = workdir.glob("command_results_*.csv")
    rows = csv_rows(csv_file)
    assert [row[:4] for row in rows] == [[lab.address("r1"), "cisco_ios", "show version", expected]]
    assert log_messages(workdir)[-1] == ("INFO", COMPLETION_LINE)
