"""A Nautobot on this machine for the README's example, describing the devices of a lab
description (lab/examples/nautobot.yaml): Nautobot from PyPI with PostgreSQL and Redis of its
own, all in ./nautobot-server/ and on 127.0.0.1:8080 of the current network namespace (the lab's,
when run in the lab's shell).

    python lab/examples/nautobot_lab.py start DESCRIPTION   # in the background; ./nautobot.env
    python lab/examples/nautobot_lab.py stop

`start` builds Nautobot first when the checkout has none (`make nautobot`: minutes, once), then
starts it, loads every device of DESCRIPTION into it (location "Lab", role "router", platform
"lab-ios" with network driver cisco_ios, tag "netsweep", its address as primary IPv4) and one
more, "spare", without the tag, and writes NAUTOBOT_URL and NAUTOBOT_TOKEN to ./nautobot.env
(readable by you alone). `stop` stops every process it started.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import yaml

CHECKOUT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(CHECKOUT / "tests"))

from nautobotkit import Nautobot, available  # noqa: E402

STATE = Path("nautobot-server")
PID = STATE / "pid"
ENV = Path("nautobot.env")
LOG = STATE / "start.log"


def seed(nautobot: Nautobot, description: Path) -> None:
    api = nautobot.api()
    active = api.extras.statuses.get(name="Active")
    site = api.dcim.location_types.create(name="Site", content_types=["dcim.device", "ipam.prefix"])
    lab = api.dcim.locations.create(name="Lab", location_type=site.id, status=active.id)
    role = api.extras.roles.create(name="router", content_types=["dcim.device"])
    tag = api.extras.tags.create(name="netsweep", content_types=["dcim.device"])
    maker = api.dcim.manufacturers.create(name="Labworks")
    model = api.dcim.device_types.create(model="LR-1", manufacturer=maker.id)
    ios = api.dcim.platforms.create(name="lab-ios", network_driver="cisco_ios")
    namespace = api.ipam.namespaces.get(name="Global")
    api.ipam.prefixes.create(
        prefix="127.0.0.0/8", namespace=namespace.id, status=active.id, type="network"
    )
    devices = yaml.safe_load(description.read_text())["devices"]
    entries = [(d["name"], d["address"], [tag.id]) for d in devices]
    for name, address, tags in [*entries, ("spare", "127.0.0.250", [])]:
        device = api.dcim.devices.create(
            name=name, device_type=model.id, role=role.id, status=active.id,
            location=lab.id, platform=ios.id, tags=tags,
        )  # fmt: skip
        interface = api.dcim.interfaces.create(
            device=device.id, name="mgmt0", type="virtual", status=active.id
        )
        ip = api.ipam.ip_addresses.create(
            address=f"{address}/32", namespace=namespace.id, status=active.id
        )
        api.ipam.ip_address_to_interface.create(ip_address=ip.id, interface=interface.id)
        device.update({"primary_ip4": ip.id})


def serve(description: Path) -> None:
    """In the background: Nautobot until SIGTERM."""
    stopping = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopping.set())
    with Nautobot(STATE.resolve() / "data") as nautobot:
        seed(nautobot, description)
        fd = os.open(ENV, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as env:
            env.write(f"NAUTOBOT_URL={nautobot.url}\nNAUTOBOT_TOKEN={nautobot.token}\n")
        print("ready", flush=True)
        stopping.wait()
    ENV.unlink(missing_ok=True)


def start(description: Path) -> int:
    if available() is not None:
        subprocess.run(
            [sys.executable, str(CHECKOUT / "tests" / "tools" / "nautobot_env.py"),
             str(CHECKOUT / "build" / "nautobot")],
            check=True,
        )  # fmt: skip
    STATE.mkdir(exist_ok=True)
    ENV.unlink(missing_ok=True)
    # Its own session, outliving this process; its output in LOG.
    log = os.open(LOG, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            null = os.open(os.devnull, os.O_RDONLY)
            os.dup2(null, 0)
            os.dup2(log, 1)
            os.dup2(log, 2)
            argv = [sys.executable, __file__, "serve", str(description.resolve())]
            os.execv(sys.executable, argv)
        finally:
            os._exit(127)
    os.close(log)
    PID.write_text(f"{pid}\n")
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        if ENV.exists():
            print(f"Nautobot answers on http://127.0.0.1:8080; its token is in {ENV}")
            return 0
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            PID.unlink()
            break
        time.sleep(0.5)
    print(f"Nautobot did not start: see {LOG}", file=sys.stderr)
    stop()
    return 1


def stop() -> int:
    if not PID.exists():
        return 0
    pid = int(PID.read_text())
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        PID.unlink()
        return 0
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        # Reaped by its parent when that is us (start's failure path); by init otherwise.
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                break
        except ChildProcessError:
            pass
        time.sleep(0.2)
    PID.unlink()
    return 0


def main(argv: list[str]) -> int:
    if argv[:1] == ["start"] and len(argv) == 2:
        return start(Path(argv[1]))
    if argv[:1] == ["serve"] and len(argv) == 2:
        serve(Path(argv[1]))
        return 0
    if argv == ["stop"]:
        return stop()
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
