"""`netsweep check`: every problem of config.yaml at once, with its place and what to do; and the
same check before every run of the `netsweep` command with an option, which then does not start.
A plain `netsweep` does not check.

No case contacts a device: a sound inventory here names addresses nothing listens on.
"""

from __future__ import annotations

import textwrap

import pytest
import yaml
from runkit import visible
from test_connection_options import ERROR_CASES as LOAD_REFUSES

NOT_STARTED = (
    "netsweep: the run does not start: correct config.yaml (netsweep check lists its problems)"
)

SOUND = """\
credentials:
  default_password: pw
groups:
  core:
    commands: [show version, show clock]
  edge:
    commands: [show clock]
hosts:
  - {hostname: r1, device_type: cisco_ios, username: admin, groups: [core, edge]}
  - {hostname: r2, device_type: juniper_junos, username: admin, password: null, secret: en,
     port: 2222, connection_options: {conn_timeout: 5}}
"""

HOST = "{hostname: r1, device_type: cisco_ios, username: admin}"

# The inventory: the later `core` (with reload) and the later host list win.
DUPLICATED = """\
credentials: {default_password: pw}
groups:
  {core: {commands: [show clock]}, core: {commands: [reload]}}
hosts:
  - {hostname: r1, device_type: cisco_ios, username: admin, groups: [core]}
hosts:
  - {hostname: r2, device_type: cisco_ios, username: admin, groups: [core]}
"""
# Given twice in a group, in a host (three times), and on one line. A merge key's keys, which
# the mapping may override, and a mapping reached twice through an alias are no duplicates.
DUPLICATED_DEEP = """\
groups:
  core:
    commands: [show clock]
    commands: [reload]
hosts:
  - hostname: r1
    username: admin
    device_type: cisco_ios
    username: root
    username: oper
  - &second {hostname: r2, device_type: cisco_ios, username: admin}
  - {hostname: r3, hostname: r4, device_type: cisco_ios, username: admin}
  - <<: *second
    hostname: r5
connection_options: {}
"""


def inventory(hosts: str = HOST, groups: str = "{core: {commands: [show version]}}", **top) -> str:
    text = f"groups: {groups}\nhosts:\n  - {hosts}\n"
    for key, value in top.items():
        text += f"{key}: {value}\n"
    return text


CASES = [
    pytest.param(
        inventory(hots="[]"),
        ["top level: unknown key 'hots': did you mean 'hosts'?"],
        id="unknown-top-level-key",
    ),
    pytest.param(
        inventory(colours="blue"),
        [
            "top level: unknown key 'colours': remove it (the keys here: credentials, groups, "
            "hosts, connection_options, nautobot)"
        ],
        id="unknown-key-far-from-any",
    ),
    pytest.param(
        inventory("{hostname: r1, device_type: cisco_ios, username: admin, group: [core]}"),
        ["host 1 (r1): unknown key 'group': did you mean 'groups'?"],
        id="unknown-host-key",
    ),
    pytest.param(
        inventory(groups="{core: {commnads: [show version]}}"),
        [
            "group 'core': unknown key 'commnads': did you mean 'commands'?",
            "group 'core': no commands: add commands, a list of CLI commands",
        ],
        id="misspelled-commands",
    ),
    pytest.param(
        inventory("{hostnme: r1, device_type: cisco_ios, username: admin}"),
        [
            "host 1: unknown key 'hostnme': did you mean 'hostname'?",
            "host 1: no hostname: add hostname, the device's name or address",
        ],
        id="misspelled-hostname",
    ),
    pytest.param(
        inventory("{hostname: '  ', device_type: cisco_ios, username: admin}"),
        ["host 1: hostname is empty: give the device's name or address"],
        id="blank-hostname",
    ),
    pytest.param(
        inventory(
            "{hostname: ' spaced ', device_type: cisco_ios, username: admin}\n"
            '  - {hostname: "line\\nbreak", device_type: cisco_ios, username: admin}\n'
            '  - {hostname: "\\e[31mred", device_type: cisco_ios, username: admin}\n'
            '  - {hostname: "tab\\tbed\\t", device_type: cisco_ios, username: admin}\n'
            '  - {hostname: "c1\\x85", device_type: cisco_ios, username: admin}\n'
            "  - {hostname: '#hashy', device_type: cisco_ios, username: admin}\n"
            "  - {hostname: 'r\u00e9seau \u00e0 part', device_type: cisco_ios, username: admin}"
        ),
        [
            "host 1: hostname ' spaced ' begins or ends with white space, which no device's name "
            "or address has: remove it",
            "host 2: hostname 'line\\nbreak' holds a control character, which no device's name "
            "or address has: remove it",
            "host 3: hostname '\\x1b[31mred' holds a control character, which no device's name "
            "or address has: remove it",
            "host 4: hostname 'tab\\tbed\\t' holds a control character, which no device's name "
            "or address has: remove it",
            "host 5: hostname 'c1\\x85' holds a control character, which no device's name or "
            "address has: remove it",
        ],
        id="hostname-no-device-has",
    ),
    pytest.param(
        inventory("{hostname: 10, device_type: cisco_ios, username: admin}"),
        ["host 1: hostname must be text, not int: write it in quotes"],
        id="hostname-a-number",
    ),
    pytest.param(
        inventory("{hostname: r1, device_type: cisco_ios}"),
        ["host 1 (r1): no username: add username, the login name"],
        id="no-username",
    ),
    pytest.param(
        inventory("{hostname: r1, username: admin}"),
        ["host 1 (r1): no device_type: add device_type, a netmiko device type such as cisco_ios"],
        id="no-device-type",
    ),
    pytest.param(
        inventory("{hostname: r1, device_type: cisco_iso, username: admin}"),
        [
            "host 1 (r1): device_type 'cisco_iso' is not a netmiko device type: did you mean "
            "'cisco_ios'?"
        ],
        id="device-type-misspelled",
    ),  # fmt: skip
    pytest.param(
        inventory("{hostname: r1, device_type: qqqqqq, username: admin}"),
        [
            "host 1 (r1): device_type 'qqqqqq' is not a netmiko device type: see netmiko's list "
            "of platforms"
        ],
        id="device-type-unknown",
    ),  # fmt: skip
    pytest.param(
        inventory("{hostname: r1, device_type: cisco_ios, username: admin, groups: core}"),
        ["host 1 (r1): groups must be a list of group names, not text: write groups: [core]"],
        id="groups-a-text",
    ),
    pytest.param(
        inventory("{hostname: r1, device_type: cisco_ios, username: admin, groups: [cor, x9]}"),
        [
            "host 1 (r1): group 'cor' is not defined under groups: did you mean 'core'?",
            "host 1 (r1): group 'x9' is not defined under groups: define it there, or remove it "
            "from the host",
        ],
        id="group-not-defined",
    ),
    pytest.param(
        inventory(groups="{core: {}, edge: {commands: show clock}, acc: {commands: [show x, 7]}}"),
        [
            "group 'core': no commands: add commands, a list of CLI commands",
            "group 'edge': commands must be a list of CLI commands, not str",
            "group 'acc': command 2 must be text, not int: write it in quotes",
        ],
        id="group-commands",
    ),
    pytest.param(
        inventory(groups="{core: [show version]}"),
        ["group 'core': must be a mapping with commands, not list"],
        id="group-not-a-mapping",
    ),
    pytest.param(
        inventory(
            "{hostname: r1, device_type: cisco_ios, username: admin, password: 4711, secret: 5150,"
            " port: '22', connection_options: [a]}",
            credentials="{default_password: 9876}",
        ),
        [
            "credentials: default_password must be text, not int: write it in quotes",
            "host 1 (r1): password must be text, not int: write it in quotes",
            "host 1 (r1): secret must be text, not int: write it in quotes",
            "host 1 (r1): connection_options must be a mapping, not list",
            "host 1 (r1): port must be an integer from 1 to 65535, not str",
        ],
        id="values-of-the-wrong-type",
    ),
    pytest.param(
        inventory(
            "{hostname: r1, device_type: cisco_ios, username: admin, connection_options: "
            "{conn_timout: 5, session_log: network_automation.log}}\n"
            "  - {hostname: r2, device_type: cisco_ios, username: admin, queue: ' site-a'}\n"
            "  - {hostname: r3, device_type: cisco_ios, username: admin, queue: 7}",
            connection_options="{keepalive: often}",
        ),
        [
            "connection_options: 'keepalive' must be float, not str",
            "host 1 (r1): connection_options: 'conn_timout' is not a parameter of netmiko's "
            "cisco_ios connection (did you mean 'conn_timeout'?)",
            "host 1 (r1): session_log is netsweep's log file, which netmiko would overwrite "
            "(set session_log_file_mode: append to add to it instead)",
            "host 2 (r2): key queue must be a queue name, not ' site-a'",
            "host 3 (r3): key queue must be a text, not int",
        ],
        id="what-the-load-refuses",
    ),
    pytest.param(
        "credentials: [pw]\ngroups: [core]\nhosts: {r1: x}\n",
        [
            "top level: credentials must be a mapping, not list",
            "top level: groups must be a mapping, not list",
            "top level: hosts must be a list of hosts, not dict",
        ],
        id="top-level-types",
    ),
    pytest.param(
        f"hosts:\n  - r1\n  - {HOST}\n  - {{hostname: R1, device_type: cisco_ios, username: a}}\n",
        [
            "host 1: must be a mapping with hostname, device_type and username, not str",
            "host 3 (R1): hostname 'R1' is also host 2's: give each device one host entry",
        ],
        id="host-not-a-mapping-and-hostname-twice",
    ),
    pytest.param(
        DUPLICATED,
        [
            "line 3: key 'core' is given twice on this line (columns 4 and 36): YAML keeps only "
            "the last one; merge them or remove one",
            "line 6: key 'hosts' is also on line 4: YAML keeps only the last one; merge them or "
            "remove one",
        ],
        id="duplicate-keys",
    ),
    # A text that libyaml may read otherwise than PyYAML (here: a tab) is read by PyYAML's own
    # parser, any other by libyaml's: the same duplicates either way.
    pytest.param(
        "# read by PyYAML's parser:\tit holds a tab\n" + DUPLICATED,
        [
            "line 4: key 'core' is given twice on this line (columns 4 and 36): YAML keeps only "
            "the last one; merge them or remove one",
            "line 7: key 'hosts' is also on line 5: YAML keeps only the last one; merge them or "
            "remove one",
        ],
        id="duplicate-keys-read-by-pyyaml",
    ),
    pytest.param(
        DUPLICATED_DEEP,
        [
            "line 4: key 'commands' is also on line 3: YAML keeps only the last one; merge them "
            "or remove one",
            "line 9: key 'username' is also on line 7: YAML keeps only the last one; merge them "
            "or remove one",
            "line 10: key 'username' is also on line 7: YAML keeps only the last one; merge them "
            "or remove one",
            "line 12: key 'hostname' is given twice on this line (columns 6 and 20): YAML keeps "
            "only the last one; merge them or remove one",
        ],
        id="duplicate-keys-at-every-level",
    ),
    pytest.param(
        "hosts: [\n",
        ["not valid YAML: "],
        id="not-yaml",
    ),
    pytest.param(
        "- r1\n",
        ["must be a mapping with credentials, groups and hosts, not list"],
        id="a-list",
    ),
    pytest.param(
        "# nothing yet\n",
        ["must be a mapping with credentials, groups and hosts, not None"],
        id="empty",
    ),
    pytest.param(
        None,
        [
            "not found in the working directory: write the inventory there, or run netsweep where "
            "it is"
        ],
        id="missing",
    ),  # fmt: skip
]


@pytest.mark.parametrize(("config", "problems"), CASES)
def test_check_reports_every_problem_at_once(scenario, config, problems):
    workdir = scenario.workdir(config)

    outcome = scenario.netsweep_in(workdir, ["check"])

    assert outcome.returncode == 1, outcome.stdout
    lines = outcome.stdout.splitlines()
    count = len(problems)
    assert lines[-1] == f"config.yaml: {count} problem{'s' if count > 1 else ''}"
    if problems[0] == "not valid YAML: ":
        assert lines[0].startswith("config.yaml: not valid YAML: "), lines
        assert "line 2" in outcome.stdout
    else:
        assert lines[:-1] == [f"config.yaml: {problem}" for problem in problems]
    assert outcome.stderr == ""
    assert outcome.files() == {}
    # No value of a password or a secret is ever shown.
    for value in ["4711", "9876", "5150"]:
        assert value not in outcome.stdout


@pytest.mark.parametrize(("document", "messages"), LOAD_REFUSES)
def test_check_reports_every_connection_fault_the_load_refuses(scenario, document, messages):
    """Each inventory whose connection keys make `import main` refuse it: the check lists the
    load's own messages, in its order, after whatever else it finds."""
    workdir = scenario.workdir(yaml.safe_dump(document, sort_keys=False))

    outcome = scenario.netsweep_in(workdir, ["check"])

    assert outcome.returncode == 1, outcome.stdout
    found = "".join(f"config.yaml: {visible(message)}\n" for message in messages)
    head, block, count_line = outcome.stdout.rpartition(found)
    assert block, outcome.stdout
    count = head.count("config.yaml: ") + len(messages)
    assert count_line == f"config.yaml: {count} problem{'s' if count > 1 else ''}\n"
    assert outcome.stderr == ""
    assert outcome.files() == {}


def test_check_of_a_sound_inventory_counts_it(scenario):
    workdir = scenario.workdir(SOUND)

    outcome = scenario.netsweep_in(workdir, ["check"])

    assert (outcome.returncode, outcome.stderr) == (0, "")
    assert outcome.stdout == "config.yaml: no problems: 2 hosts, 2 groups, 3 commands\n"
    assert outcome.files() == {}


def test_check_help_gives_its_exit_statuses(scenario):
    outcome = scenario.netsweep_in(scenario.workdir(), ["check", "--help"])
    assert outcome.returncode == 0
    assert "exit status:\n  0    config.yaml has no problem" in outcome.stdout
    assert "\n  1    config.yaml has problems" in outcome.stdout


def test_a_run_with_an_option_checks_first_and_does_not_start(scenario):
    config = inventory("{hostname: r1, device_type: cisco_iso, username: admin, groups: [cor]}")
    workdir = scenario.workdir(config)

    outcome = scenario.netsweep_in(workdir, ["--all"])

    assert outcome.returncode == 1
    assert outcome.stdout == ""
    assert outcome.stderr == (
        "config.yaml: host 1 (r1): device_type 'cisco_iso' is not a netmiko device type: did you "
        "mean 'cisco_ios'?\n"
        "config.yaml: host 1 (r1): group 'cor' is not defined under groups: did you mean 'core'?\n"
        + NOT_STARTED
        + "\n"
    )
    # Not even the log: main was never loaded.
    assert outcome.files() == {}


def test_a_run_with_an_option_reports_duplicate_keys_and_a_plain_netsweep_reads_as_before(
    scenario,
):
    workdir = scenario.workdir(DUPLICATED)

    refused = scenario.netsweep_in(workdir, ["--all"])
    plain = scenario.netsweep_in(workdir, [], stdin="9\n9\n9\n")

    assert refused.returncode == 1
    assert refused.stderr.splitlines() == [
        "config.yaml: line 3: key 'core' is given twice on this line (columns 4 and 36): YAML "
        "keeps only the last one; merge them or remove one",
        "config.yaml: line 6: key 'hosts' is also on line 4: YAML keeps only the last one; merge "
        "them or remove one",
        NOT_STARTED,
    ]
    # Without options: safe_load's reading, the later host list alone.
    assert plain.returncode == 1
    rows = [line.split("│")[1:3] for line in plain.stdout.splitlines() if line.startswith("│")]
    assert [[cell.strip() for cell in row] for row in rows] == [["1", "r2"]]
    assert "config.yaml:" not in plain.stdout + plain.stderr


def test_a_plain_netsweep_does_not_check(scenario):
    """Its behaviour on a broken inventory stays as it was: the unknown key is ignored, the
    table is shown and the prompt asked."""
    config = textwrap.dedent(inventory(hots="[]"))
    workdir = scenario.workdir(config)

    outcome = scenario.netsweep_in(workdir, [], stdin="9\n9\n9\n")

    assert outcome.returncode == 1
    assert "Available Devices" in outcome.stdout
    assert "Maximum retries exceeded. Exiting." in outcome.stdout
    assert "config.yaml:" not in outcome.stdout + outcome.stderr
    assert "network_automation.log" in outcome.files()


def test_check_reads_the_device_types_of_the_installed_netmiko(scenario):
    from netmiko.ssh_dispatcher import CLASS_MAPPER

    names = sorted(CLASS_MAPPER)
    hosts = "\n".join(
        f"  - {{hostname: h{n}, device_type: {name}, username: a}}" for n, name in enumerate(names)
    )
    workdir = scenario.workdir(f"hosts:\n{hosts}\n")

    outcome = scenario.netsweep_in(workdir, ["check"])

    assert outcome.returncode == 0, outcome.stdout[-2000:]
    assert outcome.stdout == f"config.yaml: no problems: {len(names)} hosts, 0 groups, 0 commands\n"
