"""The inventory's connection keys (`port`, `connection_options`), in whole runs.

- A wrong key ends the load before any device is contacted: one ERROR line per error, exit
  status 1, nothing made but the log, and no option value in any message.
- Against the lab: devices on other ports, logins with a key file, a passphrase-protected key and
  an agent, host keys still checked, a session log per device, a connect timeout against an
  address that drops every packet.
- Through a real OpenSSH jump host (sshd) named in an SSH config file, `ProxyJump` and
  `ProxyCommand ssh -W %h:%p`, to a device whose address netsweep cannot reach itself.
"""

from __future__ import annotations

import re
import subprocess
import sys
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

import pytest
import yaml
from labfixtures import lab_home, run_readme_in_lab, running_lab
from netsweep_lab import Device, Lab
from runkit import (
    COMPLETION_LINE,
    DEVICE_FAILURE,
    FinishedRun,
    child_env,
    entry,
    errors,
    plain_run_argv,
    result_files,
    run_process,
    run_to_end,
)
from sshkit import (
    HIDDEN,
    Jump,
    dropping,
    jump_host,
    keypair,
    public_line,
    ssh_agent,
)

pytestmark = pytest.mark.lab

PASSWORD = "pw-conn-Zx81"
SECRET = "en-conn-Qa57"
PASSPHRASE = "pp-conn-Lk40"
WRONG_PASSPHRASE = "pp-wrong-Tb63"
SECRETS = (PASSWORD, SECRET, PASSPHRASE, WRONG_PASSPHRASE)
COMMAND = "show privilege"
PRIVILEGED = "Current privilege level is 15"
PREFIX = "Error in config.yaml: "


class Run(FinishedRun):
    def files(self) -> list[str]:
        return sorted(
            p.relative_to(self.workdir).as_posix()
            for p in self.workdir.rglob("*")
            if p.is_file() and p.name != "config.yaml"
        )

    def assert_no_secrets(self) -> None:
        """No password, secret or passphrase on the console, on standard error or in any file
        the run made (the inventory holds them all)."""
        texts = [self.stdout, self.stderr]
        for path in self.workdir.rglob("*"):
            if path.is_file() and path.name != "config.yaml":
                texts.append(path.read_text(errors="replace"))
        for text in texts:
            for secret in SECRETS:
                assert secret not in text, secret


def netsweep(workdir: Path, home: Path, document, *, prefix=(), env=None) -> Run:
    """One whole run of netsweep on `document` in `workdir`, the operator answering "0"."""
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))
    done = run_to_end(
        [*prefix, *plain_run_argv()], workdir, home=home, answer="0\n", env=env, timeout=120
    )
    return Run.of(done, workdir)


def host(address: str, **keys) -> dict:
    record = {
        "hostname": address,
        "device_type": "cisco_ios",
        "username": "admin",
        "password": PASSWORD,
        "secret": SECRET,
        "groups": ["g"],
    }
    record.update(keys)
    return record


def inventory(*hosts, **top) -> dict:
    return {
        "credentials": {"default_password": PASSWORD},
        **top,
        "groups": {"g": {"commands": [COMMAND]}},
        "hosts": list(hosts),
    }


def assert_ran(run: Run, address: str) -> None:
    """The run went through: the one command recorded once, in all three records."""
    assert run.returncode == 0, run.stderr[-3000:]
    messages = run.messages()
    assert errors(messages) == []
    assert messages[-1] == ("INFO", COMPLETION_LINE)
    assert [row[:4] for row in run.rows()] == [[address, "cisco_ios", COMMAND, PRIVILEGED]]
    assert list(result_files(run.workdir).values()) == [entry(COMMAND, PRIVILEGED)]
    run.assert_no_secrets()


def failure_of(run: Run, address: str) -> str:
    """The text of the one device failure of the run."""
    assert run.returncode == 0, run.stderr[-3000:]
    (message,) = errors(run.messages())
    assert message.startswith(f"{DEVICE_FAILURE}{address}: "), message
    assert run.rows() == [] and result_files(run.workdir) == {}
    run.assert_no_secrets()
    return message.removeprefix(f"{DEVICE_FAILURE}{address}: ")


# --- Wrong keys end the load ---------------------------------------------------------------------

ADDRESS = "127.0.23.2"
OTHER = "127.0.23.3"
AT = f"host 1 ({ADDRESS}): "
OPTIONS = f"{AT}connection_options: "


def error_case(name, document, *messages):
    return pytest.param(document, list(messages), id=name)


def with_options(options, **keys) -> dict:
    return inventory(host(ADDRESS, connection_options=options, **keys))


RESERVED = ["device_type", "host", "ip", "username", "password", "secret", "fast_cli"]
KINDS = [
    ("conn_timeout", "10", "float", "str"),
    ("conn_timeout", True, "float", "bool"),
    ("use_keys", "yes", "bool", "str"),
    ("use_keys", 1, "bool", "int"),
    ("key_file", 5, "str or None", "int"),
    ("passphrase", [PASSPHRASE], "str or None", "list"),
    ("disabled_algorithms", ["ssh-rsa"], "dict or None", "list"),
    ("keepalive", "often", "float", "str"),
    ("session_log", {"file": "x"}, "str or BufferedIOBase or SessionLog or None", "dict"),
]
PORTS = [(True, "bool"), (False, "bool"), (0, "0"), (65536, "65536"), (-22, "-22"),
         ("22", "str"), (22.0, "float"), ([22], "list")]  # fmt: skip

TO_APPEND = " (set session_log_file_mode: append to add to it instead)"
EACH_OR_APPEND = " (give each host its own, or set session_log_file_mode: append)"
# Hostnames that a shell or a shell-like split of an ssh command line would read as more than a
# name, with an SSH config file that netmiko and paramiko hand them to.
HOSTILE_HOSTNAMES = [
    '127.0.0.9:22 -oProxyCommand="touch MARKER"',
    "x;touch MARKER;",
    "x|touch MARKER",
    "x&&touch MARKER",
    "$(touch MARKER)",
    "`touch MARKER`",
    "x>MARKER",
    "x<MARKER",
    "-oProxyCommand=touch MARKER",
    "-x",
    "x'y",
    'x"y',
    "x\ty",
    "x\ny",
]

ERROR_CASES = [
    error_case(
        "top-level-list",
        inventory(host(ADDRESS), connection_options=["conn_timeout"]),
        "connection_options must be a mapping, not list",
    ),
    error_case(
        "top-level-text",
        inventory(host(ADDRESS), connection_options="~/.ssh/config"),
        "connection_options must be a mapping, not str",
    ),
    error_case(
        "host-number", with_options(5), f"{AT}connection_options must be a mapping, not int"
    ),
    error_case(
        "host-list",
        with_options([{"port": 22}]),
        f"{AT}connection_options must be a mapping, not list",
    ),
    error_case("key-number", with_options({1: "x"}), f"{OPTIONS}key 1 is not text"),
    error_case("key-bool", with_options({True: "x"}), f"{OPTIONS}key True is not text"),
    *[
        error_case(
            f"reserved-{name}",
            with_options({name: PASSWORD}),
            f"{OPTIONS}'{name}' is set by netsweep itself and cannot be given here",
        )
        for name in RESERVED
    ],
    error_case(
        "unknown-close-to-one",
        with_options({"conn_timout": 5}),
        f"{OPTIONS}'conn_timout' is not a parameter of netmiko's cisco_ios connection "
        "(did you mean 'conn_timeout'?)",
    ),
    error_case(
        "unknown-like-none",
        with_options({"jump_host": "bastion"}),
        f"{OPTIONS}'jump_host' is not a parameter of netmiko's cisco_ios connection",
    ),
    error_case(
        "unknown-for-an-unknown-device-type",
        inventory(host(ADDRESS, device_type="no_such_os", connection_options={"ssh_confg": "x"})),
        f"{OPTIONS}'ssh_confg' is not a parameter of netmiko's connection "
        "(did you mean 'ssh_config_file'?)",
    ),
    error_case(
        "unknown-of-another-device-type",
        inventory(host(ADDRESS, device_type="linux", connection_options={"tcp_nodelay": True})),
        f"{OPTIONS}'tcp_nodelay' is not a parameter of netmiko's linux connection",
    ),
    *[
        error_case(
            f"kind-{name}-{given}",
            with_options({name: value}),
            f"{OPTIONS}'{name}' must be {wanted}, not {given}",
        )
        for name, value, wanted, given in KINDS
    ],
    *[
        error_case(
            f"port-{shown}-{i}",
            inventory(host(ADDRESS, port=value)),
            f"{AT}port must be an integer from 1 to 65535, not {shown}",
        )
        for i, (value, shown) in enumerate(PORTS)
    ],
    error_case(
        "port-in-host-options",
        with_options({"port": "ssh"}),
        f"{OPTIONS}'port' must be an integer from 1 to 65535, not str",
    ),
    error_case(
        "port-in-top-level-options",
        inventory(host(ADDRESS), connection_options={"port": 70000}),
        "connection_options: 'port' must be an integer from 1 to 65535, not 70000",
    ),
    error_case(
        "top-level-error-once-for-two-hosts",
        inventory(host(ADDRESS), host(OTHER), connection_options={"use_key": True}),
        "connection_options: 'use_key' is not a parameter of netmiko's cisco_ios connection "
        "(did you mean 'use_keys'?)",
    ),
    error_case(
        "second-host-and-no-hostname",
        inventory(
            host(ADDRESS),
            {"device_type": "cisco_ios", "username": "admin", "port": "2222"},
        ),
        "host 2: port must be an integer from 1 to 65535, not str",
    ),
    error_case(
        "no-hosts",
        inventory(connection_options={"passphrase": 1234}),
        "connection_options: 'passphrase' must be str or None, not int",
    ),
    *[
        error_case(
            f"session-log-{name}",
            with_options({"session_log": path}),
            f"{AT}session_log {what}, which netmiko would overwrite{TO_APPEND}",
        )
        for name, path, what in [
            ("log-file", "network_automation.log", "is netsweep's log file"),
            (
                "log-file-by-another-way",
                "results/../network_automation.log",
                "is netsweep's log file",
            ),
            (
                "csv-file",
                "command_results_20260101_000000.csv",
                "is a results CSV file of netsweep's",
            ),
            (
                "csv-file-numbered",
                "./command_results_20260101_000000_2.csv",
                "is a results CSV file of netsweep's",
            ),
        ]
    ],
    *[
        error_case(
            f"session-log-in-results-{i}",
            with_options({"session_log": path}),
            f"{AT}session_log lies in the results directory, where netmiko would overwrite "
            f"netsweep's records{TO_APPEND}",
        )
        for i, path in enumerate(["results/r1.log", "./results/sub/../r1.log", "results"])
    ],
    error_case(
        "session-log-of-two-hosts",
        inventory(
            host(ADDRESS, connection_options={"session_log": "sessions.log"}),
            host(OTHER, connection_options={"session_log": "./sessions.log"}),
            host("127.0.23.4", connection_options={"session_log": "other.log"}),
        ),
        f"host 1 ({ADDRESS}), host 2 ({OTHER}): session_log is the same file for these hosts, "
        f"which would keep only the last one's transcript{EACH_OR_APPEND}",
    ),
    error_case(
        "session-log-top-level-for-two-hosts",
        inventory(host(ADDRESS), host(OTHER), connection_options={"session_log": "all.log"}),
        f"host 1 ({ADDRESS}), host 2 ({OTHER}): session_log is the same file for these hosts, "
        f"which would keep only the last one's transcript{EACH_OR_APPEND}",
    ),
    *[
        error_case(
            f"hostname-for-ssh-{i}",
            inventory(
                host(ADDRESS), host(name), connection_options={"ssh_config_file": "ssh_config"}
            ),
            f"host 2 ({name}): a hostname with white space, quotes, any of ;|&$<> and backquote, "
            "or a leading '-' cannot be used with ssh_config_file (netmiko hands it to ssh and "
            "to the config's commands)",
        )
        for i, name in enumerate(HOSTILE_HOSTNAMES)
    ],
    error_case(
        "hostname-for-ssh-in-host-options",
        inventory(host("x;touch MARKER;", connection_options={"ssh_config_file": "ssh_config"})),
        "host 1 (x;touch MARKER;): a hostname with white space, quotes, any of ;|&$<> and "
        "backquote, or a leading '-' cannot be used with ssh_config_file (netmiko hands it to "
        "ssh and to the config's commands)",
    ),
    *[
        error_case(
            f"ssh-config-path-{i}",
            with_options({"ssh_config_file": path}),
            f"{OPTIONS}'ssh_config_file': its full path holds white space, quotes or "
            "backslashes, which netmiko cannot hand to ssh",
        )
        for i, path in enumerate(["my ssh config", "~/it's/config", 'a"b', "a\\b", "a\tb"])
    ],
    error_case(
        "ssh-config-path-top-level",
        inventory(host(ADDRESS), connection_options={"ssh_config_file": "my config"}),
        "connection_options: 'ssh_config_file': its full path holds white space, quotes or "
        "backslashes, which netmiko cannot hand to ssh",
    ),
    error_case(
        "every-error-in-order",
        inventory(
            host(ADDRESS, port=0, connection_options={"secret": SECRET, "conn_timeout": "1"}),
            host(OTHER, connection_options={"passphrase": 7, "use_keys": True}),
            connection_options={"auth_timeout": "5"},
        ),
        "connection_options: 'auth_timeout' must be float or None, not str",
        f"{OPTIONS}'secret' is set by netsweep itself and cannot be given here",
        f"{OPTIONS}'conn_timeout' must be float, not str",
        f"{AT}port must be an integer from 1 to 65535, not 0",
        f"host 2 ({OTHER}): connection_options: 'passphrase' must be str or None, not int",
    ),
]


@pytest.fixture(scope="module")
def error_lab():
    devices = [Device("r1", address=ADDRESS, password=PASSWORD, secret=SECRET, latency=0.01)]
    with running_lab(devices) as lab:
        yield lab


@pytest.mark.parametrize(("document", "messages"), ERROR_CASES)
def test_a_wrong_connection_key_ends_the_load(error_lab: Lab, tmp_path, document, messages):
    home = lab_home(error_lab, tmp_path / "home")
    error_lab.reset_counters()

    run = netsweep(tmp_path / "work", home, document)

    assert run.returncode == 1
    assert run.messages() == [("ERROR", PREFIX + message) for message in messages]
    # The same lines on standard error and nothing else there (no traceback), nothing on the
    # console, nothing made but the log.
    log = (run.workdir / "network_automation.log").read_text()
    assert run.stderr == log
    assert run.stdout == ""
    assert run.files() == ["network_automation.log"]
    assert sum(error_lab.counters()["connections"].values()) == 0
    run.assert_no_secrets()


# --- Against the lab -----------------------------------------------------------------------------

KEYS = "keys"  # below HOME: the options name the key files with "~/keys/..."


@pytest.fixture(scope="module")
def keys(tmp_path_factory) -> dict[str, Path]:
    directory = tmp_path_factory.mktemp("home-keys")
    return {
        "plain": keypair(directory, "id_plain"),
        "locked": keypair(directory, "id_locked", PASSPHRASE),
        "agent": keypair(directory, "id_agent"),
        "stranger": keypair(directory, "id_stranger"),
    }


def lab_devices(keys) -> list[Device]:
    def device(name, address, **attrs):
        attrs = {"password": PASSWORD, "secret": SECRET, "latency": 0.01, **attrs}
        return Device(name, address=address, **attrs)

    key_only = {"password": None}
    return [
        device("p2222", "127.0.24.2", port=2222),
        device("p2200", "127.0.24.3", port=2200),
        device("keyed", "127.0.24.4", authorized_keys=[public_line(keys["plain"])], **key_only),
        device("locked", "127.0.24.5", authorized_keys=[public_line(keys["locked"])], **key_only),
        device("agented", "127.0.24.6", authorized_keys=[public_line(keys["agent"])], **key_only),
        device("imposter", "127.0.24.7", wrong_host_key=True),
        device("plain", "127.0.24.8"),
        device("plain2", "127.0.24.9"),
    ]


@pytest.fixture(scope="module")
def lab(keys):
    with running_lab(lab_devices(keys)) as running:
        yield running


@pytest.fixture
def home(lab, keys, tmp_path) -> Path:
    directory = lab_home(lab, tmp_path / "home")
    (directory / KEYS).mkdir()
    for key in keys.values():
        for path in (key, Path(f"{key}.pub")):
            (directory / KEYS / path.name).write_bytes(path.read_bytes())
            (directory / KEYS / path.name).chmod(0o600)
    return directory


@dataclass
class Fails:
    """The device fails; the error text matches `error`."""

    error: str


LOGIN_REFUSED = r"^Authentication to device failed\."
LAB_CASES = [
    # name, device, host keys, top-level options, outcome (None: runs)
    ("own-port", "p2222", {"port": 2222}, None, None),
    ("port-from-top-level", "p2200", {}, {"port": 2200}, None),
    ("host-port-over-top-level", "p2222", {"port": 2222}, {"port": 2200}, None),
    (
        "host-options-port-over-top-level",
        "p2222",
        {"connection_options": {"port": 2222}},
        {"port": 2200},
        None,
    ),
    (
        "host-port-over-its-options",
        "p2200",
        {"port": 2200, "connection_options": {"port": 22}},
        None,
        None,
    ),  # fmt: skip
    ("port-not-given", "p2222", {}, None, Fails(r"^TCP connection to device failed\.")),
    (
        "key-file",
        "keyed",
        {"password": None, "connection_options": {"use_keys": True, "key_file": "~/keys/id_plain"}},
        None,
        None,
    ),
    (
        "key-file-from-top-level",
        "keyed",
        {"password": None},
        {"use_keys": True, "key_file": "~/keys/id_plain"},
        None,
    ),  # fmt: skip
    ("no-key-for-a-key-only-device", "keyed", {}, None, Fails(LOGIN_REFUSED)),
    (
        "a-key-the-device-does-not-know",
        "keyed",
        {"connection_options": {"use_keys": True, "key_file": "~/keys/id_stranger"}},
        None,
        Fails(LOGIN_REFUSED),
    ),
    (
        "key-with-passphrase",
        "locked",
        {
            "connection_options": {
                "use_keys": True,
                "key_file": "~/keys/id_locked",
                "passphrase": PASSPHRASE,
            }
        },
        None,
        None,
    ),  # fmt: skip
    (
        "key-with-a-wrong-passphrase",
        "locked",
        {
            "connection_options": {
                "use_keys": True,
                "key_file": "~/keys/id_locked",
                "passphrase": WRONG_PASSPHRASE,
            }
        },
        None,
        Fails(LOGIN_REFUSED),
    ),  # fmt: skip
    ("agent", "agented", {"connection_options": {"allow_agent": True}}, None, None),
    ("agent-not-allowed", "agented", {}, None, Fails(LOGIN_REFUSED)),
    (
        "host-key-checked-with-options",
        "imposter",
        {"connection_options": {"conn_timeout": 5}},
        {"banner_timeout": 5},
        Fails(r"Host key for server '127\.0\.24\.7' does not match"),
    ),
    (
        "host-key-check-turned-off",
        "imposter",
        {"connection_options": {"system_host_keys": False}},
        None,
        None,
    ),  # fmt: skip
    ("null-keys", "plain", {"port": None, "connection_options": None}, None, None),
    ("null-top-level", "plain", {}, "null", None),
]


@pytest.mark.parametrize(
    ("device", "keys_of_host", "top", "outcome"),
    [pytest.param(*case[1:], id=case[0]) for case in LAB_CASES],
)
def test_connection_options_against_the_lab(
    lab: Lab, home, keys, tmp_path, device, keys_of_host, top, outcome
):
    address = lab.address(device)
    top_keys = {} if top is None else {"connection_options": None if top == "null" else top}
    document = inventory(host(address, **keys_of_host), **top_keys)
    with ssh_agent(tmp_path, keys["agent"]) as agent:
        run = netsweep(tmp_path / "work", home, document, env={"SSH_AUTH_SOCK": agent})
    assert lab.wait_idle()
    if outcome is None:
        assert_ran(run, address)
        assert lab.counters()["logins"][device] >= 1
    else:
        text = failure_of(run, address)
        assert re.search(outcome.error, text), text
        for secret in SECRETS:
            assert secret not in text


def test_each_device_writes_its_own_session_log(lab: Lab, home, tmp_path):
    """`session_log` per host: "~" expanded, a relative path taken in the working directory;
    netmiko keeps the password and the secret out of it."""
    first, second = lab.address("plain"), lab.address("plain2")
    (home / "sessions").mkdir()  # netmiko makes the file, not its directory
    document = inventory(
        host(first, connection_options={"session_log": "~/sessions/plain.log"}),
        host(second, connection_options={"session_log": "plain2.log"}),
    )
    run = netsweep(tmp_path / "work", home, document)
    assert lab.wait_idle()
    assert run.returncode == 0, run.stderr[-3000:]
    assert errors(run.messages()) == []
    logs = {"plain": home / "sessions" / "plain.log", "plain2": run.workdir / "plain2.log"}
    for name, path in logs.items():
        text = path.read_text()
        other = "plain2" if name == "plain" else "plain"
        assert f"{name}#{COMMAND}" in text and PRIVILEGED in text, text[-500:]
        assert f"{other}#" not in text
        for secret in SECRETS:
            assert secret not in text
    run.assert_no_secrets()


def test_hosts_may_share_a_session_log_in_append_mode(lab: Lab, home, tmp_path):
    """A top-level `session_log` with `session_log_file_mode: append`: every host's transcript
    is added to the one file, and its earlier content stays."""
    first, second = lab.address("plain"), lab.address("plain2")
    work = tmp_path / "work"
    work.mkdir()
    (work / "sessions.log").write_text("an earlier transcript\n")
    options = {"session_log": "sessions.log", "session_log_file_mode": "append"}
    run = netsweep(work, home, inventory(host(first), host(second), connection_options=options))
    assert lab.wait_idle()
    assert run.returncode == 0, run.stderr[-3000:]
    assert errors(run.messages()) == []
    text = (work / "sessions.log").read_text()
    assert text.startswith("an earlier transcript\n")
    # (the two sessions write at the same time: their lines mix)
    assert text.count(PRIVILEGED) == 2, text[-500:]
    for name in ("plain", "plain2"):
        assert f"{name}#" in text, text[-500:]
    run.assert_no_secrets()


def test_hostile_hostnames_reach_no_shell(error_lab: Lab, tmp_path):
    """An SSH config with a `Match exec` and a ProxyJump, as real ones have: paramiko runs the
    first through a shell with the hostname in it, netmiko splits "ssh -W HOST:PORT JUMP" for the
    second like a shell line. The load refuses every hostile hostname; no marker ever appears."""
    config = tmp_path / "ssh_config"
    config.write_text(
        'Match exec "test %h = never"\n    User nobody\nHost *\n    ProxyJump nobody@127.0.0.1\n'
    )
    # The config is armed: with it, the installed paramiko runs a hostname's shell words.
    armed = tmp_path / "ARMED"
    lookup = "import sys, paramiko; paramiko.SSHConfig.from_path(sys.argv[1]).lookup(sys.argv[2])"
    run_process(
        [sys.executable, "-c", lookup, str(config), f"x;touch {armed};"],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        env=child_env(),
        check=True,
        timeout=60,
    )
    assert armed.exists()

    marker = tmp_path / "MARKER"
    names = [name.replace("MARKER", str(marker)) for name in HOSTILE_HOSTNAMES]
    document = inventory(
        host(ADDRESS),
        *[host(name) for name in names],
        connection_options={"ssh_config_file": str(config)},
    )
    home = lab_home(error_lab, tmp_path / "home")
    error_lab.reset_counters()
    run = netsweep(tmp_path / "work", home, document)
    assert run.returncode == 1
    assert len(errors(run.messages())) == len(names)
    assert not marker.exists()
    assert run.files() == ["network_automation.log"]
    assert sum(error_lab.counters()["connections"].values()) == 0


DROPPED = "127.0.25.9"


def log_time(line_start: str, run: Run) -> datetime:
    for line in (run.workdir / "network_automation.log").read_text().splitlines():
        stamp, _, message = line.partition(" - ")
        if message.split(" - ", 1)[-1].startswith(line_start):
            return datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S,%f")
    raise AssertionError(f"no log line {line_start!r}")


def test_a_short_conn_timeout_against_an_address_that_drops_packets(home, tmp_path):
    """Every SYN to the device is dropped; the connect gives up after conn_timeout (2 s), not
    after netmiko's own 10 s."""
    document = inventory(host(DROPPED, connection_options={"conn_timeout": 2}))
    with dropping(DROPPED):
        run = netsweep(tmp_path / "work", home, document)
    text = failure_of(run, DROPPED)
    assert text.startswith("TCP connection to device failed."), text
    assert f"Device settings: cisco_ios {DROPPED}:22" in text
    waited = (log_time("Failed to connect", run) - log_time("Connecting to", run)).total_seconds()
    assert 2 <= waited < 10, waited


# --- Through an OpenSSH jump host ----------------------------------------------------------------


@pytest.fixture(scope="module")
def jump(tmp_path_factory):
    with jump_host(tmp_path_factory.mktemp("jump"), password=PASSWORD, secret=SECRET) as running:
        yield running


JUMP_CASES = [
    # route through the jump host, its key recorded, the device's key recorded, error, jump login
    pytest.param("ProxyJump", True, True, None, 1, id="proxyjump"),
    pytest.param("ProxyCommand", True, True, None, 1, id="proxycommand-ssh-W"),
    pytest.param(
        None, True, True, r"^TCP connection to device failed\.", 0, id="directly-unreachable"
    ),
    # ssh refuses the jump host and exits before the device's banner. paramiko reports that
    # closed tunnel in one of two words, by how its threads meet: the banner's read fails, or the
    # negotiation's wait returns just as the transport ends ("No existing session", which netmiko
    # words as a hint about conn_timeout). Either way no session was opened.
    pytest.param(
        "ProxyJump",
        False,
        True,
        r"Error reading SSH protocol banner|^Paramiko: 'No existing session' error",
        0,
        id="jump-key-unknown",
    ),
    pytest.param(
        "ProxyCommand",
        True,
        False,
        r"Host key for server '127\.0\.0\.2' does not match",
        1,
        id="device-key-changed",
    ),
]


@pytest.mark.parametrize(("route", "known", "device_known", "error", "jump_logins"), JUMP_CASES)
def test_a_device_behind_an_openssh_jump_host(
    jump: Jump, tmp_path, route, known, device_known, error, jump_logins
):
    """The jump host's key is checked by OpenSSH (StrictHostKeyChecking in the SSH config), the
    device's by netmiko against HOME's known_hosts, through the tunnel as well."""
    home = lab_home(jump.lab, tmp_path / "home")
    if not device_known:
        other = keypair(tmp_path, "another_host_key")
        (home / ".ssh" / "known_hosts").write_text(f"{HIDDEN} {public_line(other)}\n")
    options = {"conn_timeout": 5, "banner_timeout": 5}
    if route is not None:
        options["ssh_config_file"] = str(jump.ssh_config(route, known))
    jump.lab.reset_counters()
    accepted_before = jump.sshd.log().count("Accepted publickey for root")

    run = netsweep(
        tmp_path / "work",
        home,
        inventory(host(HIDDEN, connection_options=options)),
        prefix=jump.operator.argv(),
    )

    assert jump.lab.wait_idle()
    accepted = jump.sshd.log().count("Accepted publickey for root") - accepted_before
    counters = jump.lab.counters()
    assert accepted == jump_logins
    # Through the jump host, or not at all.
    assert counters["connections"]["hidden"] == jump_logins
    if error is None:
        assert_ran(run, HIDDEN)
        assert counters["logins"]["hidden"] == 1
        # sshd opened the forwarded connection to the device itself.
        assert f"to {HIDDEN} port 22" in jump.sshd.log()
    else:
        text = failure_of(run, HIDDEN)
        assert re.search(error, text), text
        assert counters["logins"]["hidden"] == 0


# --- The README's example -------------------------------------------------------------------------


def test_the_readme_example_runs_against_the_lab(tmp_path):
    """As the README has it: a key made with ssh-keygen, the lab of
    lab/examples/connection-options.yaml, and the README's shell block in the lab's shell."""
    counters = tmp_path / "counters.json"
    done, workdir = run_readme_in_lab(
        tmp_path,
        "## Connection options",
        lab_options=["--counters-out", str(counters)],
        answer="0\n",
    )
    run = Run.of(done, workdir)
    assert errors(run.messages()) == []
    rows = sorted(tuple(row[:3]) for row in run.rows())
    assert rows == sorted(
        (address, "cisco_ios", cmd)
        for address in ("127.0.0.3", "127.0.0.4")
        for cmd in ("show version", "show clock")
    )
    seen = yaml.safe_load(counters.read_text())
    assert sorted(seen["forwards"]["bastion"]) == ["127.0.0.3:2222", "127.0.0.4:22"]
    assert seen["logins"] == {"bastion": 2, "edge-2222": 1, "core-keys": 1}
