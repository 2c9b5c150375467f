"""What the driving run and `netsweep worker` take from the broker and its URL: a URL that
Celery cannot use is a usage error before anything starts; see also test_remote_workers.py for
the records checked on a real Redis."""

from __future__ import annotations

import pytest
from runkit import netsweep_argv, run_to_end

CONFIG = """\
groups:
  g:
    commands: [show version]
hosts:
  - {hostname: 127.0.0.2, device_type: cisco_ios, username: u, password: p, groups: [g]}
"""


@pytest.mark.parametrize(
    ("url", "shown", "problem"),
    [
        ("redis://127.0.0.1:6391/0?password=pw-Qk1", "redis://127.0.0.1:6391/0?password=**",
         "its query sets password, which the URL itself gives"),
        ("redis://:pw-Qk1@[::1:6390/0", "redis://:**@[::1:6390/0", "Invalid IPv6 URL"),
        ("redis://u:pw-Qk1@h:port/0", "redis://u:**@h:port/0",
         "Port could not be cast to integer value as 'port'"),
        ("redis://:pw-Qk1@h:99999/0", "redis://:**@h:99999/0", "Port out of range 0-65535"),
        ("redis://:pw-Qk1@h/abc", "redis://:**@h/abc", "its database must be a number, not 'abc'"),
        ("redis://h/0?hostname=other", "redis://h/0?hostname=other",
         "its query sets hostname, which the URL itself gives"),
        ("rediss://:pw-Qk1@h/0?nosuch=1&redis_password=pw-Qk1",
         "rediss://:**@h/0?nosuch=1&redis_password=**",
         "TypeError: Connection._init_params() got an unexpected keyword argument 'nosuch'"),
    ],
)  # fmt: skip
@pytest.mark.parametrize("subcommand", [(), ("worker",)], ids=["run", "worker"])
def test_a_broker_url_celery_cannot_use_is_a_usage_error(tmp_path, url, shown, problem, subcommand):
    """One line says what is wrong, the password as **; exit 2; no file made, no traceback."""
    (tmp_path / "config.yaml").write_text(CONFIG)
    home = tmp_path / "home"
    home.mkdir()
    args = [*subcommand, "--broker", url] + ([] if subcommand else ["--all"])
    done = run_to_end(netsweep_argv(*args), tmp_path, home=home, timeout=60)
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1] == (
        f"netsweep: error: argument --broker: not a usable broker URL {shown}: {problem}"
    )
    assert "Traceback" not in done.stderr
    assert "pw-Qk1" not in done.stdout + done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["config.yaml", "home"]


def test_a_broker_url_from_a_file_is_checked_the_same(tmp_path):
    (tmp_path / "config.yaml").write_text(CONFIG)
    (tmp_path / "broker.url").write_text("redis://:pw-Qk1@[::1:6390/0\n")
    done = run_to_end(
        netsweep_argv("--broker", "@broker.url", "--all"), tmp_path, home=tmp_path, timeout=60
    )
    assert done.returncode == 2
    assert done.stderr.splitlines()[-1].endswith(
        "not a usable broker URL redis://:**@[::1:6390/0: Invalid IPv6 URL"
    )
    assert "pw-Qk1" not in done.stderr


@pytest.fixture(scope="module")
def identity(tmp_path_factory):
    from brokerkit import signing_identity

    directory = tmp_path_factory.mktemp("signing")
    key, cert = signing_identity(directory, "ops")
    (directory / "trusted").mkdir()
    (directory / "trusted" / "ops.crt").write_bytes(cert.read_bytes())
    (directory / "empty").mkdir()
    return directory


SIGNING_OPTION_ERRORS = [
        (["--sign-cert", "ops.crt"], "argument --sign-cert: only with --broker"),
        (["--broker", "redis://h/0", "--sign-key", "ops.key"],
         "argument --sign-cert: needed with --sign-key"),
        (["--broker", "redis://h/0", "--sign-key", "ops.key", "--sign-cert", "ops.crt"],
         "argument --sign-certs: needed with --sign-key"),
        (["--broker", "redis://h/0", "--sign-key", "nothere.key", "--sign-cert", "ops.crt",
          "--sign-certs", "trusted"],
         "argument --sign-key: cannot use 'nothere.key': No such file or directory"),
        (["--broker", "redis://h/0", "--sign-key", "ops.crt", "--sign-cert", "ops.crt",
          "--sign-certs", "trusted"],
         "argument --sign-key: cannot use 'ops.crt': Invalid private key: ValueError("),
        (["--broker", "redis://h/0", "--sign-key", "ops.key", "--sign-cert", "ops.key",
          "--sign-certs", "trusted"],
         "argument --sign-cert: cannot use 'ops.key': Invalid certificate: ValueError("),
        (["--broker", "redis://h/0", "--sign-key", "ops.key", "--sign-cert", "ops.crt",
          "--sign-certs", "empty"],
         "argument --sign-certs: cannot use 'empty': no certificate there"),
]  # fmt: skip


@pytest.mark.parametrize(
    ("subcommand", "args", "said"),
    # A worker always has its broker: the cases without one are the run's alone.
    [
        pytest.param(subcommand, args, said, id=f"{name}-{n}")
        for name, subcommand in (("run", ()), ("worker", ("worker",)))
        for n, (args, said) in enumerate(SIGNING_OPTION_ERRORS)
        if not subcommand or "--broker" in args
    ],
)
def test_signing_options_that_cannot_be_used_are_usage_errors(identity, args, said, subcommand):
    (identity / "config.yaml").write_text(CONFIG)
    done = run_to_end(
        netsweep_argv(*subcommand, *args, *([] if subcommand else ["--all"])),
        identity,
        home=identity,
        timeout=60,
    )
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1].startswith(f"netsweep: error: {said}"), done.stderr
    assert "Traceback" not in done.stderr
