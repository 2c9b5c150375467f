"""Secrets by reference: a password or an enable secret (a host's, a group's, the default one)
written as {env: NAME}, {file: PATH} or {credential: NAME} is resolved where the session runs.
Every kind resolved; missing (the error names the key and the reference, never a value) and
unreadable (a file others may read, a directory); `netsweep check` finding the same without
showing a value; and no value anywhere a run writes.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest
import yaml
from labfixtures import lab_home, running_lab, settled
from netsweep_lab import Device
from runkit import DEVICE_FAILURE, FinishedRun, netsweep_argv, run_to_end
from sshkit import keypair, public_line

pytestmark = [pytest.mark.lab, pytest.mark.slow]

RUN_ALL = "import main\nmain.run_hosts(main.hosts_config)\n"
GROUPS = {
    "core": {"commands": ["show clock"]},
    # Credentials of the group: its hosts give none of their own.
    "by-group": {
        "commands": ["show version"],
        "username": "grp-user",
        "password": {"env": "NS_GROUP_PW"},
        "secret": {"credential": "group-enable"},
    },
}
DEFAULT_PASSWORD = "dflt-ref-Kq82Lw"

# name: (device password, device secret, host keys, the failure's reason or None: it runs)
CASES = {
    "env": ("env-Pw3hJ7", "env-En5tB2", {"password": {"env": "NS_PW"}}, None),
    "file": ("file-Pw8cN4", "file-En2wQ6", {"password": {"file": "pw.txt"}}, None),
    "cred": ("cred-Pw6kD1", "cred-En9rM3", {"secret": {"credential": "enable"}}, None),
    "default": (DEFAULT_PASSWORD, "dflt-En4gH8", {}, None),
    "group": ("grp-Pw2xT5", "grp-En7sL9", {"groups": ["by-group"]}, None),
    "no-env": (
        "x-Pw1", "x-En1", {"password": {"env": "NS_UNSET"}},
        "password: the environment variable NS_UNSET is not set",
    ),
    "no-file": (
        "x-Pw2", "x-En2", {"secret": {"file": "absent.txt"}},
        "secret: file absent.txt cannot be read: No such file or directory",
    ),
    "open-file": (
        "open-Pw7vR2", "x-En3", {"password": {"file": "open.txt"}},
        "password: file open.txt must be readable by its owner alone (you): chmod 600 open.txt",
    ),
    "dir-file": (
        "x-Pw4", "x-En4", {"password": {"file": "adir"}},
        "password: file adir cannot be read: Is a directory",
    ),
    "no-cred": (
        "x-Pw5", "x-En5", {"password": {"credential": "absent"}},
        "password: credential absent cannot be read: No such file or directory",
    ),
    "bad-cred": (
        "x-Pw6", "x-En6", {"password": {"credential": "../pw.txt"}},
        "password: credential '../pw.txt' is not a credential's name",
    ),
    "empty-env": (
        "x-Pw7", "x-En7", {"password": {"env": ""}},
        "password: {env: ...} must name the environment variable with a text",
    ),
}  # fmt: skip
ADDRESSES = {name: f"127.0.34.{n}" for n, name in enumerate(CASES, start=1)}
FILE_VALUES = {
    "pw.txt": CASES["file"][0] + "\n",
    "open.txt": CASES["open-file"][0] + "\n",
}
CREDENTIALS = {"enable": CASES["cred"][1] + "\n", "group-enable": CASES["group"][1]}
ENV = {"NS_PW": CASES["env"][0], "NS_GROUP_PW": CASES["group"][0]}
SECRETS = [DEFAULT_PASSWORD] + [text for pw, en, *_ in CASES.values() for text in (pw, en)]


def host(name: str) -> dict:
    password, secret, keys, _ = CASES[name]
    record = {
        "hostname": ADDRESSES[name],
        "device_type": "cisco_ios",
        "username": "admin",
        "password": password,
        "secret": secret,
        "groups": ["core"],
    }
    if name == "default":
        del record["password"]
    if name == "group":
        del record["username"], record["password"], record["secret"]
    record.update(keys)
    return record


@pytest.fixture(scope="module")
def lab():
    devices = [
        Device(
            name,
            address=ADDRESSES[name],
            username="grp-user" if name == "group" else "admin",
            password=password,
            secret=secret,
        )
        for name, (password, secret, _, _) in CASES.items()
    ]
    with running_lab(devices) as running:
        yield running


@pytest.fixture
def workdir(tmp_path: Path) -> Path:
    """The inventory of every case, its files, and a credentials directory beside it."""
    work = tmp_path / "work"
    work.mkdir()
    document = {
        "credentials": {"default_password": {"env": "NS_DEFAULT"}},
        "groups": GROUPS,
        "hosts": [host(name) for name in CASES],
    }
    (work / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))
    for name, value in FILE_VALUES.items():
        (work / name).write_text(value)
        (work / name).chmod(0o600)
    (work / "open.txt").chmod(0o644)
    (work / "adir").mkdir(mode=0o700)
    credentials = tmp_path / "credentials"
    credentials.mkdir(mode=0o700)
    for name, value in CREDENTIALS.items():
        (credentials / name).write_text(value)
        (credentials / name).chmod(0o400)
    return work


def env_for(workdir: Path) -> dict[str, str]:
    return {
        **ENV,
        "NS_DEFAULT": DEFAULT_PASSWORD,
        "CREDENTIALS_DIRECTORY": str(workdir.parent / "credentials"),
    }


def everything_written(run: FinishedRun) -> str:
    skip = {"config.yaml", *FILE_VALUES}
    files = [
        p.read_text(errors="replace")
        for p in run.workdir.rglob("*")
        if p.is_file() and p.name not in skip
    ]
    return "\n".join([run.stdout, run.stderr, *files])


def test_every_kind_of_reference_resolved_missing_or_unreadable(lab, workdir, tmp_path):
    """The devices whose references resolve log in with those values and run; each of the
    others fails alone, for its reason; no value shows anywhere."""
    settled(lab)
    home = lab_home(lab, tmp_path / "home")
    done = run_to_end(
        [sys.executable, "-X", "faulthandler", "-c", RUN_ALL], workdir, home=home,
        env=env_for(workdir),
    )  # fmt: skip
    run = FinishedRun.of(done, workdir)
    assert run.returncode == 0, run.stderr[-3000:]
    failures = {m for level, m in run.messages() if level == "ERROR"}
    assert failures == {
        f"{DEVICE_FAILURE}{ADDRESSES[name]}: {why}"
        for name, (*_, why) in CASES.items()
        if why is not None
    }
    ran = {row[0] for row in run.rows()}
    assert ran == {ADDRESSES[name] for name, (*_, why) in CASES.items() if why is None}
    commands = {(row[0], row[2]) for row in run.rows()}
    assert (ADDRESSES["group"], "show version") in commands
    logins = lab.counters()["logins"]
    for name, (*_, why) in CASES.items():
        assert logins.get(name, 0) == (0 if why else 1), name
    text = everything_written(run)
    for secret in SECRETS:
        assert secret not in text, secret


def test_netsweep_check_resolves_every_reference_without_showing_one(workdir):
    done = run_to_end(netsweep_argv("check"), workdir, home=workdir, env=env_for(workdir))
    problems = [
        f"config.yaml: host {n} ({ADDRESSES[name]}): {why}"
        for n, (name, (*_, why)) in enumerate(CASES.items(), start=1)
        if why is not None
    ]
    assert done.returncode == 1
    assert done.stdout == "\n".join([*problems, f"config.yaml: {len(problems)} problems", ""])
    for secret in SECRETS:
        assert secret not in done.stdout + done.stderr


@pytest.mark.parametrize(
    ("value", "problem"),
    [
        pytest.param(
            {"env": "A", "file": "b"},
            "password must be text or one reference: {env: NAME}, {file: PATH} or "
            "{credential: NAME}",
            id="two-kinds",
        ),
        pytest.param(
            {"vault": "x"},
            "password must be text or one reference: {env: NAME}, {file: PATH} or "
            "{credential: NAME}",
            id="unknown-kind",
        ),
        pytest.param({"env": 5}, "password: {env: ...} must name the environment variable "
                     "with a text", id="not-text"),
    ],
)  # fmt: skip
def test_a_mapping_that_is_no_reference(tmp_path, value, problem):
    document = {
        "groups": {"core": {"commands": ["show clock"]}},
        "hosts": [{"hostname": "r1", "device_type": "cisco_ios", "username": "u",
                   "password": value}],
    }  # fmt: skip
    (tmp_path / "config.yaml").write_text(yaml.safe_dump(document))
    done = run_to_end(netsweep_argv("check"), tmp_path, home=tmp_path)
    assert (done.returncode, done.stdout) == (
        1,
        f"config.yaml: host 1 (r1): {problem}\nconfig.yaml: 1 problem\n",
    )


def test_a_run_with_an_option_stops_on_a_missing_reference(lab, workdir, tmp_path):
    """With an option, the run checks first: nothing is contacted."""
    settled(lab)
    done = run_to_end(
        netsweep_argv("--all"), workdir, home=tmp_path, env=env_for(workdir)
    )
    assert done.returncode == 1
    assert "password: the environment variable NS_UNSET is not set" in done.stderr
    assert sum(lab.counters()["logins"].values()) == 0


def test_a_key_passphrase_by_reference(tmp_path):
    """connection_options' passphrase as {env: NAME}: the key logs in; with the variable unset,
    the device fails, naming the key and the variable; no value anywhere."""
    passphrase = "pp-ref-Zt64Wq"
    key = keypair(tmp_path, "ref-key", passphrase)
    device = Device("keyed", address="127.0.34.60", password=None,
                    authorized_keys=[public_line(key)])  # fmt: skip
    work = tmp_path / "work"
    work.mkdir()
    document = {
        "groups": {"core": {"commands": ["show clock"]}},
        "hosts": [{
            "hostname": device.address, "device_type": "cisco_ios", "username": device.username,
            "groups": ["core"],
            "connection_options": {"use_keys": True, "key_file": str(key),
                                   "passphrase": {"env": "NS_PASSPHRASE"}},
        }],
    }  # fmt: skip
    (work / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))
    checked = run_to_end(netsweep_argv("check"), work, home=work)
    assert (checked.returncode, checked.stdout) == (
        1,
        f"config.yaml: host 1 ({device.address}): connection_options: passphrase: the "
        "environment variable NS_PASSPHRASE is not set\nconfig.yaml: 1 problem\n",
    )
    with running_lab([device]) as lab:
        home = lab_home(lab, tmp_path / "home")
        for env, failure in (
            ({"NS_PASSPHRASE": passphrase}, None),
            ({}, "passphrase: the environment variable NS_PASSPHRASE is not set"),
        ):
            settled(lab)
            done = run_to_end(
                [sys.executable, "-X", "faulthandler", "-c", RUN_ALL], work, home=home, env=env
            )
            run = FinishedRun.of(done, work)
            assert run.returncode == 0, run.stderr[-3000:]
            found = [m for level, m in run.messages() if level == "ERROR"]
            assert found == ([] if failure is None else [
                f"{DEVICE_FAILURE}{device.address}: {failure}"
            ])  # fmt: skip
            assert lab.counters()["logins"].get("keyed", 0) == (1 if failure is None else 0)
            assert passphrase not in everything_written(run)
            for path in work.glob("command_results_*.csv"):
                path.unlink()
            (work / "network_automation.log").unlink()
