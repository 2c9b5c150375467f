"""``netsweep-lab``: start the simulated network and run a command against it."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
from collections.abc import Sequence
from pathlib import Path

from . import netns
from .devices import DescriptionError, default_description, load_description
from .server import Lab, LabError

USAGE_EPILOG = """\
Without COMMAND the lab serves until interrupted (Ctrl-C or SIGTERM).  With
COMMAND, that command runs inside the lab's network namespace with the
terminal passed through, the lab stops when it ends, and its exit status is
returned.  COMMAND sees HOME set to a directory holding .ssh/known_hosts
with the lab's host keys (what netmiko's system_host_keys=True reads), unless
--keep-home is given, plus NETSWEEP_LAB_CONFIG, NETSWEEP_LAB_KNOWN_HOSTS,
NETSWEEP_LAB_HOME and NETSWEEP_LAB_REAL_HOME (the HOME it replaced).
"""


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="netsweep-lab",
        description="Simulated Cisco IOS network served over SSH in a private network namespace.",
        epilog=USAGE_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    p.add_argument(
        "--description",
        metavar="FILE",
        help="lab description (YAML); default: a built-in lab of a dozen devices",
    )
    p.add_argument(
        "--config-out",
        metavar="FILE",
        help="where to write the netsweep config (default: LAB_HOME/config.yaml)",
    )
    p.add_argument("--known-hosts", metavar="FILE", help="also write the known_hosts file here")
    p.add_argument(
        "--counters-out",
        metavar="FILE",
        help="write the lab counters as JSON here when the lab stops",
    )
    p.add_argument(
        "--home",
        metavar="DIR",
        help="lab home holding .ssh/known_hosts (default: inside the state directory)",
    )
    p.add_argument("--workdir", metavar="DIR", help="run COMMAND in this directory")
    p.add_argument("--keep-home", action="store_true", help="do not set HOME for COMMAND")
    p.add_argument(
        "--state-dir",
        metavar="DIR",
        help="keep host keys (and the lab home) here across runs "
        "(default: a temporary directory removed at exit)",
    )
    p.add_argument(
        "--shared-host-key",
        action="store_true",
        help="one host key for all devices (short known_hosts, for big labs)",
    )
    p.add_argument("--port", type=int, default=22, help="SSH port of every device (default: 22)")
    p.add_argument("-q", "--quiet", action="store_true", help="no summary on stderr")
    p.add_argument("command", nargs=argparse.REMAINDER, metavar="-- COMMAND ...")
    return p


def _summary(lab: Lab, config: Path, known_hosts: Path, home: Path) -> str:
    lines = [f"netsweep-lab: {len(lab.devices)} devices, port {lab.port}"]
    for d in lab.devices:
        notes = ", ".join(d.faults) or "ok"
        if d.port and d.port != lab.port:
            notes += f", port {d.port}"
        if d.authorized_keys:
            notes += ", key login" + ("" if d.password is not None else " only")
        if d.forwarding:
            notes += ", forwards (jump host)"
        groups = ",".join(d.groups) or "-"
        lines.append(f"  {d.name:<16} {d.address:<15} groups={groups:<18} {notes}")
    lines.append(f"  config:      {config}")
    lines.append(f"  known_hosts: {known_hosts}")
    lines.append(f"  home:        {home}")
    return "\n".join(lines)


def _child_env(home: Path, config: Path, known_hosts: Path, keep_home: bool) -> dict[str, str]:
    env = dict(os.environ)
    real_home = env.get("HOME", str(Path.home()))
    env["NETSWEEP_LAB_CONFIG"] = str(config)
    env["NETSWEEP_LAB_KNOWN_HOSTS"] = str(known_hosts)
    env["NETSWEEP_LAB_HOME"] = str(home)
    env["NETSWEEP_LAB_REAL_HOME"] = real_home
    if not keep_home:
        env["HOME"] = str(home)
        # pyenv finds its versions under $HOME unless told otherwise.
        pyenv = Path(real_home) / ".pyenv"
        if "PYENV_ROOT" not in env and pyenv.is_dir():
            env["PYENV_ROOT"] = str(pyenv)
    return env


def _run_child(command: list[str], env: dict[str, str], cwd: str | None = None) -> int:
    # The terminal sends Ctrl-C to the whole foreground group; the child
    # decides what it means, the lab just waits for the child.  A Python
    # handler (not SIG_IGN) is reset to the default in the child on exec.
    previous = {s: signal.signal(s, lambda *_: None) for s in (signal.SIGINT, signal.SIGQUIT)}
    try:
        try:
            child = subprocess.Popen(command, env=env, cwd=cwd)
        except OSError as exc:
            print(f"netsweep-lab: {command[0]}: {exc.strerror}", file=sys.stderr)
            return 127
        forward = lambda signum, _frame: child.send_signal(signum)  # noqa: E731
        old_term = signal.signal(signal.SIGTERM, forward)
        try:
            status = child.wait()
        finally:
            signal.signal(signal.SIGTERM, old_term)
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
    return 128 - status if status < 0 else status


def _serve(announce: bool) -> None:
    stop = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: stop.set())
    # Announced once the handlers are in place: a Ctrl-C right after the line stops it cleanly.
    if announce:
        print("netsweep-lab: serving; Ctrl-C stops", file=sys.stderr, flush=True)
    while not stop.wait(3600):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    command = list(args.command)
    if command[:1] == ["--"]:
        command = command[1:]

    try:
        description = (
            load_description(Path(args.description)) if args.description else default_description()
        )
    except (OSError, DescriptionError) as exc:
        print(f"netsweep-lab: {args.description}: {exc}", file=sys.stderr)
        return 2

    try:
        netns.ensure_private_netns()
    except netns.NetnsError as exc:
        print(f"netsweep-lab: {exc}", file=sys.stderr)
        return 1

    temp = None
    if args.state_dir:
        state = Path(args.state_dir)
        state.mkdir(parents=True, exist_ok=True)
    else:
        temp = state = Path(tempfile.mkdtemp(prefix="netsweep-lab-"))
    lab = Lab(
        description,
        port=args.port,
        state_dir=state if args.state_dir else None,
        shared_host_key=args.shared_host_key or description.shared_host_key,
    )
    try:
        try:
            lab.start()
        except LabError as exc:
            print(f"netsweep-lab: {exc}", file=sys.stderr)
            return 1
        home = lab.write_home(Path(args.home) if args.home else state / "home")
        known_hosts = home / ".ssh" / "known_hosts"
        if args.known_hosts:
            lab.write_known_hosts(args.known_hosts)
            known_hosts = Path(args.known_hosts)
        config_path = Path(args.config_out) if args.config_out else home / "config.yaml"
        config = lab.write_config(config_path)
        if not args.quiet:
            print(
                _summary(lab, config.resolve(), known_hosts.resolve(), home.resolve()),
                file=sys.stderr,
                flush=True,
            )
        if command:
            env = _child_env(
                home.resolve(), config.resolve(), known_hosts.resolve(), args.keep_home
            )
            status = _run_child(command, env, args.workdir)
        else:
            _serve(announce=not args.quiet)
            status = 0
        return status
    finally:
        lab.stop()
        if args.counters_out:
            Path(args.counters_out).write_text(json.dumps(lab.counters(), indent=2) + "\n")
        if temp is not None:
            shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
