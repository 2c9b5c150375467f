"""``python -m netsweep_lab.demo [DIR]``: netsweep against a simulated network (``make demo``).

Starts a lab of a dozen devices in a network namespace of its own, writes the lab's
description, the matching netsweep ``config.yaml`` and a HOME holding the lab's
``.ssh/known_hosts`` into DIR (default: ``./demo``), and runs ``netsweep`` there through
``netsweep-lab``'s command mode.  On a terminal the operator answers netsweep's device prompt;
when standard input is not a terminal the demo answers ``0`` (every device) itself and says so.
netsweep leaves its results in DIR, the lab its counters in ``DIR/lab-counters.json``; at the end
the demo says where they are.

DIR is emptied first, so each run starts afresh; a directory that the demo did not make (one
without its marker file) is left alone unless it is empty.
"""

from __future__ import annotations

import csv
import json
import os
import shutil
import sys
from collections.abc import Sequence
from pathlib import Path

from . import cli, netns
from .devices import Description, load_description

MARKER = ".netsweep-demo"
LAB_FILE = "lab.yaml"
COUNTERS_FILE = "lab-counters.json"

# A variation of the lab's default description, with outputs short enough to follow on a
# terminal: a few groups, one device running a command that IOS rejects (edge-r1), one that
# refuses the login (edge-r2), one with its own password (core-r3) and one that answers slowly
# enough to watch the spinner (lab-slow).
DESCRIPTION = """\
default_password: lab-pass
defaults: {username: admin, password: lab-pass, secret: lab-enable, latency: 0.05}
groups:
  core: [show version, show ip route]
  access: [show ip interface brief, show clock]
  audit: [show running-config]
  broken: [show clock, show ip bogus-table]    # IOS rejects the second command
devices:
  - {name: core-r1, groups: [core, audit], motd: Authorized access only}
  - {name: core-r2, groups: [core]}
  - {name: core-r3, groups: [core], password: core-r3-pass}
  - {name: dist-sw1, groups: [access, audit], interfaces: 8}
  - {name: dist-sw2, groups: [access], interfaces: 8}
  - {name: "acc-sw{n}", count: 4, groups: [access], interfaces: 8}
  - {name: edge-r1, groups: [broken]}
  - {name: edge-r2, groups: [core], faults: {login_refused: true}}
  - {name: lab-slow, groups: [access], latency: 0.5}
"""

NO_NAMESPACE_HELP = """\
The demo's lab listens on 127.0.0.x port 22 inside a private network namespace, made with
unshare(2): as root that always works; any other user needs unprivileged user namespaces,
which this machine does not allow. Either
  - run the demo as root (after 'make install'):   sudo .venv/bin/python -m netsweep_lab.demo
  - or let users create user namespaces, as root, and run 'make demo' again:
        sysctl -w kernel.unprivileged_userns_clone=1               # Debian kernels
        sysctl -w kernel.apparmor_restrict_unprivileged_userns=0   # Ubuntu 23.10 and later
        sysctl -w user.max_user_namespaces=15000                   # where it is 0
    In a container, user namespaces need a seccomp profile that allows unshare (or
    --privileged)."""


def description() -> Description:
    """The demo's lab."""
    return load_description(DESCRIPTION)


def say(text: str = "") -> None:
    print(text, flush=True)


def shown(path: Path) -> str:
    """``path`` relative to the working directory when it lies below it."""
    try:
        return str(path.relative_to(Path.cwd()))
    except ValueError:
        return str(path)


def prepare(workdir: Path) -> str | None:
    """Empty ``workdir`` (or create it); the reason when it is not the demo's to empty."""
    if workdir.is_dir() and any(workdir.iterdir()):
        if not (workdir / MARKER).is_file():
            return f"{shown(workdir)} is not empty and was not made by the demo; name another"
        shutil.rmtree(workdir)
    elif workdir.exists() and not workdir.is_dir():
        return f"{shown(workdir)} is not a directory"
    workdir.mkdir(parents=True, exist_ok=True)
    (workdir / MARKER).write_text("made by python -m netsweep_lab.demo; emptied by each run\n")
    return None


def netsweep_command() -> list[str]:
    """The ``netsweep`` console script installed next to this interpreter."""
    script = Path(sys.executable).with_name("netsweep")
    if script.is_file():
        return [str(script)]
    return [sys.executable, "-c", "import main; main.main()"]


def answer_for_the_operator(answer: str) -> None:
    """Make standard input a pipe that holds ``answer`` and then ends."""
    read_end, write_end = os.pipe()
    os.write(write_end, answer.encode())
    os.close(write_end)
    os.dup2(read_end, 0)
    os.close(read_end)


def csv_rows(path: Path) -> int:
    with path.open(newline="", encoding="utf-8") as fh:
        return max(sum(1 for _ in csv.reader(fh)) - 1, 0)


def report(workdir: Path, status: int) -> None:
    results = workdir / "results"
    files = sorted(results.glob("*.txt")) if results.is_dir() else []
    where = shown(workdir)
    say()
    say(f"netsweep demo: netsweep ended with exit status {status}. What it left in {where}/:")
    entries = [(f"{shown(results)}/", f"{len(files)} files, one per device session")]
    for path in sorted(workdir.glob("command_results_*.csv")):
        entries.append((shown(path), f"{csv_rows(path)} rows, one per command"))
    log = workdir / "network_automation.log"
    if log.is_file():
        entries.append((shown(log), "netsweep's log: every connection, command and failure"))
    counters = workdir / COUNTERS_FILE
    if counters.is_file():
        seen = json.loads(counters.read_text())
        entries.append(
            (
                shown(counters),
                f"what the lab saw: {sum(seen['logins'].values())} logins of "
                f"{sum(seen['login_attempts'].values())} attempts, "
                f"{sum(len(c) for c in seen['commands'].values())} commands",
            )
        )
    width = max(len(name) for name, _ in entries)
    for name, what in entries:
        say(f"  {name:<{width}}  {what}")
    say(f"Run it again with 'make demo' ({shown(workdir)}/ is emptied first).")


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if len(args) > 1 or args[:1] in (["-h"], ["--help"]):
        print(__doc__.strip(), file=sys.stderr)
        return 0 if args[:1] in (["-h"], ["--help"]) else 2
    workdir = Path(args[0] if args else "demo").absolute()

    # A namespace of its own even inside another private one, whose 127.0.0.x:22 may be taken.
    try:
        netns.enter_private_netns()
    except netns.NetnsError as exc:
        print(f"netsweep demo: {exc}\n\n{NO_NAMESPACE_HELP}", file=sys.stderr)
        return 1

    try:
        problem = prepare(workdir)
    except OSError as exc:
        problem = f"cannot prepare {shown(workdir)}: {exc}"
    if problem is not None:
        print(f"netsweep demo: {problem}", file=sys.stderr)
        return 2
    lab_file = workdir / LAB_FILE
    lab_file.write_text(DESCRIPTION)
    devices = description().devices

    address = {d.name: d.address for d in devices}
    say(
        f"netsweep demo: a simulated network of {len(devices)} devices, in a network namespace"
        " of its own\n(nothing listens on your network). Watch edge-r1 "
        f"({address['edge-r1']}), which runs a command\nthat IOS rejects, and edge-r2 "
        f"({address['edge-r2']}), which refuses the login."
    )
    say(f"netsweep runs in {shown(workdir)}/, with the inventory {shown(workdir / 'config.yaml')}.")
    if sys.stdin.isatty():
        say("Answer its prompt with device numbers (1,3 for instance) or 0 for every device.")
    else:
        answer_for_the_operator("0\n")
        say("Standard input is not a terminal, so the demo answers netsweep's prompt itself: 0.")
    say()

    status = cli.main(
        [
            "--description",
            str(lab_file),
            "--config-out",
            str(workdir / "config.yaml"),
            "--home",
            str(workdir / "home"),
            "--counters-out",
            str(workdir / COUNTERS_FILE),
            "--workdir",
            str(workdir),
            "--",
            *netsweep_command(),
        ]
    )
    report(workdir, status)
    # 3: the run completed and a device failed, as the demo's network has one refuse its login.
    return 0 if status == 3 else status


if __name__ == "__main__":
    sys.exit(main())
