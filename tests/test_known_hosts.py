"""The operator's known_hosts, read once per run and looked up per session.

- Against a real OpenSSH server: a table of known_hosts shapes, each run through netsweep and
  through plain netmiko (which reads the file with paramiko for its one connection), in the same
  test; the outcomes must be the same, and the one the table expects.
- A run over many lab devices with a file of thousands of other hosts' lines opens the file once,
  and what the file held at the start holds for the whole run.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest
import yaml
from labfixtures import lab_home, run_readme_in_lab, running_lab
from netsweep_lab import Device
from netsweep_lab.known_hosts import fleet_lines, hashed_name
from runkit import (
    COMPLETION_LINE,
    DEVICE_FAILURE,
    csv_rows,
    errors,
    log_messages,
    run_process,
    run_to_end,
)
from sshkit import Namespace, Sshd, keypair, public_line, real_root

pytestmark = pytest.mark.lab

ADDRESS = "127.0.0.2"
PORT = 22
OTHER_PORT = 2200
COMMAND = "echo known-hosts-ok"
OUTPUT = "known-hosts-ok"

# Runs inside the server's namespace, HOME given: netsweep with the operator answering "0", or
# netmiko on its own with the parameters netsweep passes (system_host_keys=True and the options).
NETSWEEP = "import sys\nfrom main import main\nsys.exit(main())\n"
PLAIN_NETMIKO = """
import json, sys
from netmiko import ConnectHandler
try:
    connection = ConnectHandler(**json.loads(sys.argv[1]))
    output = connection.send_command(sys.argv[2])
    connection.disconnect()
    print(json.dumps(["ok", output]))
except Exception as exc:
    print(json.dumps(["failed", str(exc)]))
"""


class OpenSsh:
    """Two sshd in a namespace of their own, on ADDRESS: port 22 (ed25519 and ECDSA host keys)
    and OTHER_PORT (an ed25519 key of its own); root logs in with `client_key`."""

    def __init__(self, directory: Path):
        self.directory = directory
        self.client_key = keypair(directory, "operator_key")
        self.ns = Namespace()
        self.servers: list[Sshd] = []
        try:
            self.servers.append(
                Sshd(self.ns, directory / "sshd", ADDRESS, PORT, self.client_key, ("ecdsa",))
            )
            self.servers.append(
                Sshd(self.ns, directory / "sshd2", ADDRESS, OTHER_PORT, self.client_key)
            )
        except BaseException:
            self.close()
            raise
        main, other = self.servers
        others = directory / "others"
        # The lines a known_hosts may hold: this server's keys, the other port's, and keys of
        # the same types that belong to no server here.
        self.lines = {
            "ed25519": public_line(main.host_keys["ed25519"]),
            "ecdsa": public_line(main.host_keys["ecdsa"]),
            "other_port": public_line(other.host_key),
            "wrong_ed25519": public_line(keypair(others, "wrong_ed25519")),
            "wrong_ecdsa": public_line(keypair(others, "wrong_ecdsa", kind="ecdsa")),
        }

    def close(self) -> None:
        for server in self.servers:
            server.stop()
        self.ns.close()

    def parameters(self, port: int, strict: bool) -> tuple[dict, dict]:
        """The inventory's host record, and the parameters netsweep passes to netmiko for it."""
        options = {"use_keys": True, "key_file": str(self.client_key), "allow_agent": False}
        if strict:
            options["ssh_strict"] = True
        host = {"hostname": ADDRESS, "device_type": "linux", "username": "root", "groups": ["g"]}
        host["connection_options"] = options
        device = {"device_type": "linux", "host": ADDRESS, "username": "root", "password": None,
                  "secret": "", "fast_cli": False, "system_host_keys": True, **options}  # fmt: skip
        if port != PORT:
            host["port"] = port
            device["port"] = port
        return host, device

    def run(self, argv: list[str], cwd: Path, home: Path) -> subprocess.CompletedProcess:
        return run_to_end(self.ns.argv(*argv), cwd, home=home, answer="0\n", timeout=120)


@pytest.fixture(scope="module")
def openssh(tmp_path_factory):
    if not real_root():
        pytest.skip("sshd's privilege separation needs root of the machine (CI runs as root)")
    servers = OpenSsh(tmp_path_factory.mktemp("openssh"))
    try:
        yield servers
    finally:
        servers.close()


def netsweep_outcome(openssh: OpenSsh, tmp_path: Path, home: Path, host: dict) -> list[str]:
    """["ok", output] or ["failed", the error] of a netsweep run on the one `host`."""
    workdir = tmp_path / "netsweep"
    workdir.mkdir()
    document = {"groups": {"g": {"commands": [COMMAND]}}, "hosts": [host]}
    (workdir / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))
    done = openssh.run([sys.executable, "-X", "faulthandler", "-c", NETSWEEP], workdir, home)
    assert done.returncode == 0, done.stderr[-3000:]
    messages = log_messages(workdir)
    assert messages[-1] == ("INFO", COMPLETION_LINE)
    (csv_file,) = workdir.glob("command_results_*.csv")
    rows = csv_rows(csv_file)
    failures = errors(messages)
    if not failures:
        ((hostname, device_type, command, output, _),) = rows
        assert (hostname, device_type, command) == (ADDRESS, "linux", COMMAND)
        return ["ok", output]
    assert rows == []
    (failure,) = failures
    prefix = f"{DEVICE_FAILURE}{ADDRESS}: "
    assert failure.startswith(prefix), failure
    return ["failed", failure.removeprefix(prefix)]


def netmiko_outcome(openssh: OpenSsh, tmp_path: Path, home: Path, device: dict) -> list[str]:
    done = openssh.run(
        [sys.executable, "-c", PLAIN_NETMIKO, json.dumps(device), COMMAND], tmp_path, home
    )
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


OK = None
CHANGED = r"Host key for server '127\.0\.0\.2' does not match: got '\S+', expected '\S+'"
UNDECODABLE = r"Incorrect padding"
NOT_KNOWN = r"Server '\[?127\.0\.0\.2.*' not found in known_hosts"

# What a line names: "{ADDRESS}", "{HASHED}" (ADDRESS hashed), "{PORTED}" ([ADDRESS]:2200),
# "{HASHED_PORTED}"; what it holds: a key of `OpenSsh.lines` in braces.
SHAPES = [
    # known_hosts (None: no file), port, strict policy, outcome (None: the command ran)
    ("plain", "{ADDRESS} {ed25519}", PORT, False, OK),
    ("hashed", "{HASHED} {ed25519}", PORT, False, OK),
    ("several-names-on-a-line", "r1.example.net,{ADDRESS},10.9.9.9 {ed25519}", PORT, False, OK),
    ("tab-separated", "{ADDRESS}\t{ed25519_tab}", PORT, False, OK),
    ("several-key-types", "{ADDRESS} {ecdsa}\n{ADDRESS} {ed25519}", PORT, False, OK),
    # The first entry's type is the one paramiko asks the server for: ECDSA, which is wrong.
    ("key-types-first-wrong", "{ADDRESS} {wrong_ecdsa}\n{ADDRESS} {ed25519}", PORT, False,
     CHANGED),
    ("key-types-second-wrong", "{ADDRESS} {ed25519}\n{ADDRESS} {wrong_ecdsa}", PORT, False, OK),
    ("wrong-key", "{ADDRESS} {wrong_ed25519}", PORT, False, CHANGED),
    ("wrong-key-hashed", "{HASHED} {wrong_ed25519}", PORT, False, CHANGED),
    ("hashed-wrong-before-plain-right", "{HASHED} {wrong_ed25519}\n{ADDRESS} {ed25519}", PORT,
     False, CHANGED),
    ("plain-right-before-hashed-wrong", "{ADDRESS} {ed25519}\n{HASHED} {wrong_ed25519}", PORT,
     False, OK),
    ("port-entry", "{ADDRESS} {wrong_ed25519}\n{PORTED} {other_port}", OTHER_PORT, False, OK),
    ("port-entry-hashed", "{HASHED_PORTED} {other_port}", OTHER_PORT, False, OK),
    ("port-entry-wrong", "{ADDRESS} {other_port}\n{PORTED} {wrong_ed25519}", OTHER_PORT, False,
     CHANGED),
    # Known on port 22 only: unknown on the other port, accepted by netmiko's default policy.
    ("port-entry-missing", "{ADDRESS} {other_port}", OTHER_PORT, False, OK),
    ("port-entry-missing-strict", "{ADDRESS} {other_port}", OTHER_PORT, True, NOT_KNOWN),
    ("unknown-host", "10.1.1.1 {ed25519}", PORT, False, OK),
    ("unknown-host-strict", "10.1.1.1 {ed25519}", PORT, True, NOT_KNOWN),
    ("no-file", None, PORT, False, OK),
    ("no-file-strict", None, PORT, True, NOT_KNOWN),
    ("known-strict", "{HASHED} {ed25519}", PORT, True, OK),
    ("comments-and-blank-lines", "# the lab\n\n   \n\t\n{ADDRESS} {ed25519} a comment\n#end",
     PORT, False, OK),
    # Lines paramiko passes over: too few fields, an unknown key type, a key it cannot load.
    ("malformed-lines-skipped",
     "garbage\n{ADDRESS} ssh-ed25519\n{ADDRESS} ssh-nosuch AAAA\n{ADDRESS} ssh-ed25519 AAAAC3Nz\n"
     "{ADDRESS} {ed25519}", PORT, False, OK),
    # Lines paramiko cannot decode end its reading with an error, so every connection fails.
    ("malformed-base64", "{ADDRESS} {ed25519}\n{ADDRESS}  {ed25519}", PORT, False, UNDECODABLE),
    ("cert-authority-marker", "@cert-authority *.example.net {ed25519}\n{ADDRESS} {ed25519}",
     PORT, False, UNDECODABLE),
    ("revoked-marker", "{ADDRESS} {ed25519}\n@revoked {ADDRESS} {wrong_ed25519}", PORT, False,
     UNDECODABLE),
]  # fmt: skip


def known_hosts_text(template: str, lines: dict[str, str]) -> str:
    names = {
        "ADDRESS": ADDRESS,
        "HASHED": hashed_name(ADDRESS),
        "PORTED": f"[{ADDRESS}]:{OTHER_PORT}",
        "HASHED_PORTED": hashed_name(f"[{ADDRESS}]:{OTHER_PORT}"),
        "ed25519_tab": lines["ed25519"].replace(" ", "\t"),
    }
    return template.format(**names, **lines) + "\n"


@pytest.mark.parametrize(
    ("template", "port", "strict", "outcome"),
    [pytest.param(*case[1:], id=case[0]) for case in SHAPES],
)
def test_known_hosts_shapes_against_openssh(openssh, tmp_path, template, port, strict, outcome):
    """Each shape gives netsweep the outcome plain netmiko gets with paramiko's own reading."""
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    if template is not None:
        (home / ".ssh" / "known_hosts").write_text(known_hosts_text(template, openssh.lines))
    host, device = openssh.parameters(port, strict)

    ours = netsweep_outcome(openssh, tmp_path, home, host)
    theirs = netmiko_outcome(openssh, tmp_path, home, device)

    assert ours == theirs
    if outcome is OK:
        assert ours[0] == "ok" and ours[1].strip() == OUTPUT, ours
    else:
        assert ours[0] == "failed" and re.search(outcome, ours[1]), ours


# --- Hashed names as OpenSSH writes them ----------------------------------------------------------

# Host names around the lengths where the hashed message takes another SHA-1 block (55/56, 119/120
# bytes) or fills one exactly (64).
LONG_NAMES = ["h" * (n - len(".example.net")) + ".example.net" for n in (55, 56, 64, 119, 120, 150)]
# netsweep, its sessions' connect replaced by a probe: it looks every name up in the host keys
# a session of the run gets, and in paramiko's own reading of the file, and writes both down.
LOOKUPS = """
import json, sys
import paramiko
import main

class Probed(Exception):
    pass

sessions_keys = []
def connect(self, *args, **kwargs):
    sessions_keys.append(self._system_host_keys)
    raise Probed()

paramiko.SSHClient.connect = connect
main.execute_commands(main.hosts_config[0])

def found(host_keys, name):
    entries = host_keys.lookup(name)
    return None if entries is None else [[kind, entries[kind].get_base64()] for kind in entries]

names, path = json.loads(sys.argv[1]), sys.argv[2]
(ours,) = sessions_keys
theirs = paramiko.HostKeys(path)
with open("lookups.json", "w") as f:
    json.dump({"index": type(ours).__name__, "ours": {n: found(ours, n) for n in names},
               "theirs": {n: found(theirs, n) for n in names}}, f)
"""


def test_names_hashed_by_ssh_keygen(tmp_path):
    """A file hashed by OpenSSH's `ssh-keygen -H`: every name, short or long, one key type or
    two, finds in the index the keys paramiko's own lookup finds, and a name never written
    finds none."""
    keys = {kind: public_line(keypair(tmp_path / "keys", kind, kind=kind)) for kind in
            ("ed25519", "ecdsa", "rsa")}  # fmt: skip
    plain = [
        f"{ADDRESS} {keys['ed25519']}",
        f"{ADDRESS} {keys['ecdsa']}",
        f"[{ADDRESS}]:{OTHER_PORT} {keys['rsa']}",
        f"a {keys['ecdsa']}",
        f"r1.example.net,10.1.1.1 {keys['ed25519']}",
        f"r2.example.net {keys['rsa']}",
        *(
            f"{name} {keys[kind]}"
            for name, kind in zip(LONG_NAMES, ["ed25519", "ecdsa", "rsa"] * 2, strict=True)
        ),
    ]
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    known_hosts = home / ".ssh" / "known_hosts"
    known_hosts.write_text("\n".join(plain) + "\n")
    run_process(["ssh-keygen", "-H", "-f", str(known_hosts)], check=True, capture_output=True)
    hashed = known_hosts.read_text()
    assert "example.net" not in hashed and hashed.count("|1|") == len(plain) + 1
    # A hash cut short, as a damaged file may hold it: no name's.
    salt = hashed.split("|")[2]
    known_hosts.write_text(hashed + f"|1|{salt}|AAAA {keys['ed25519']}\n")

    names = [ADDRESS, f"[{ADDRESS}]:{OTHER_PORT}", "a", "r1.example.net", "10.1.1.1",
             "r2.example.net", *LONG_NAMES,
             "127.0.0.20", "", LONG_NAMES[-1] + "x", f"[{ADDRESS}]:22"]  # fmt: skip
    workdir = tmp_path / "work"
    workdir.mkdir()
    host = {"hostname": ADDRESS, "device_type": "cisco_ios", "username": "u", "password": "p",
            "commands": ["show clock"]}  # fmt: skip
    (workdir / "config.yaml").write_text(yaml.safe_dump({"hosts": [host]}, sort_keys=False))
    done = run_to_end(
        [sys.executable, "-X", "faulthandler", "-c", LOOKUPS, json.dumps(names), str(known_hosts)],
        workdir,
        home=home,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    lookups = json.loads((workdir / "lookups.json").read_text())

    assert lookups["index"] == "KnownHosts"
    assert lookups["ours"] == lookups["theirs"]
    ours = lookups["ours"]
    assert ours[ADDRESS] == [["ssh-ed25519", keys["ed25519"].split()[1]],
                             ["ecdsa-sha2-nistp256", keys["ecdsa"].split()[1]]]  # fmt: skip
    assert all(ours[name] for name in names[:-4])
    assert [ours[name] for name in names[-4:]] == [None] * 4


# --- A fleet's file, read once -------------------------------------------------------------------

DEVICES = 40
FILLER_LINES = 3000
# netsweep in a process that counts its opens of the known_hosts file (an audit hook, installed
# before the module loads), and replaces the file by one of wrong keys once the module is loaded.
COUNTED_RUN = """
import os, sys
path = os.path.expanduser("~/.ssh/known_hosts")
opens = []
def hook(event, args):
    if event == "open" and isinstance(args[0], str) and os.path.abspath(args[0]) == path:
        opens.append(args[1])
sys.addaudithook(hook)
import main
os.replace(sys.argv[1], path)
try:
    main.main()
finally:
    with open("opens.json", "w") as f:
        json = __import__("json")
        json.dump(opens, f)
"""


def test_a_fleet_run_reads_known_hosts_once(tmp_path):
    """Forty devices, their lines after 3,000 lines of other hosts (half of them hashed): the
    file is opened once, at the start, and every device connects. The file then replaced by one
    that records every device with a wrong key changes nothing for the run that is going on."""
    devices = [
        Device(f"kh{n:02d}", address=f"127.0.26.{n + 2}", password="pw-kh-Rt42", latency=0.01)
        for n in range(DEVICES)
    ]
    with running_lab(devices) as lab:
        home = lab_home(lab, tmp_path / "home")
        known_hosts = home / ".ssh" / "known_hosts"
        own_lines = known_hosts.read_text()
        known_hosts.write_text("".join(fleet_lines(FILLER_LINES)) + own_lines)
        wrong = public_line(keypair(tmp_path / "keys", "wrong"))
        replacement = tmp_path / "replacement"
        replacement.write_text("".join(f"{d.address} {wrong}\n" for d in devices))

        workdir = tmp_path / "work"
        workdir.mkdir()
        lab.write_config(workdir / "config.yaml")
        config = yaml.safe_load((workdir / "config.yaml").read_text())
        config["groups"] = {"g": {"commands": ["show clock"]}}
        for host in config["hosts"]:
            host["groups"] = ["g"]
        (workdir / "config.yaml").write_text(yaml.safe_dump(config, sort_keys=False))
        done = run_to_end(
            [sys.executable, "-X", "faulthandler", "-c", COUNTED_RUN, str(replacement)],
            workdir,
            home=home,
            answer="0\n",
            timeout=300,
        )
        assert lab.wait_idle()
        counters = lab.counters()

    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads((workdir / "opens.json").read_text()) == ["r"]
    assert errors(log_messages(workdir)) == []
    (csv_file,) = workdir.glob("command_results_*.csv")
    assert sorted(row[0] for row in csv_rows(csv_file)) == sorted(d.address for d in devices)
    assert sorted(counters["logins"]) == sorted(d.name for d in devices)


def test_the_readme_example_runs_against_the_lab(tmp_path):
    """As the README has it: the built-in lab, 10,000 other hosts' lines appended to its
    known_hosts, and netsweep over every device."""
    # 3: the run completed, and a device failed (below).
    done, workdir = run_readme_in_lab(tmp_path, "## Host keys", status=3, answer="0\n")
    (count,) = re.findall(r"^(\d+) \S*known_hosts$", done.stdout, re.M)
    assert int(count) > 10_000
    messages = log_messages(workdir)
    assert messages[-1] == ("INFO", COMPLETION_LINE)
    config = yaml.safe_load((workdir / "config.yaml").read_text())
    addresses = {host["hostname"] for host in config["hosts"]}
    # edge-r2 refuses every login: the one device that fails.
    (failure,) = [m for m in errors(messages) if m.startswith(DEVICE_FAILURE)]
    refused = {failure.removeprefix(DEVICE_FAILURE).split(":", 1)[0]}
    assert "Authentication to device failed" in failure
    (csv_file,) = workdir.glob("command_results_*.csv")
    assert {row[0] for row in csv_rows(csv_file)} == addresses - refused
