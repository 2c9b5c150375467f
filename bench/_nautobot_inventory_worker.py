"""Worker of bench_nautobot_inventory.py: a real Nautobot (tests/nautobotkit.py) loaded with
DEVICES devices (bulk creates of its models), then the inventory read both ways in
interleaved rounds, each a fresh `import main` in a process of its own: once from that Nautobot
(the inventory's nautobot key), once from the same host records written in config.yaml.

    _nautobot_inventory_worker.py DEVICES ROUNDS      (prints one JSON document)
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import yaml

CHECKOUT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(CHECKOUT / "tests"))

from nautobotkit import Nautobot, available  # noqa: E402

IMPORT = "import time; t = time.perf_counter(); import main; print(time.perf_counter() - t)"


# The fleet, made by Nautobot's own models in bulk (nautobot-server nbshell): through the API,
# whose every create runs validation, signals and the change log, 10,000 devices with their
# interfaces and addresses take over an hour; this way, seconds. What is timed is the reading.
SEED = """
from django.contrib.contenttypes.models import ContentType
from nautobot.dcim.models import Device, DeviceType, Interface, Location, LocationType
from nautobot.dcim.models import Manufacturer, Platform
from nautobot.extras.models import Role, Status
from nautobot.ipam.models import IPAddress, IPAddressToInterface, Namespace, Prefix
N = {devices}
active = Status.objects.get(name="Active")
site = LocationType.objects.create(name="Site")
site.content_types.add(ContentType.objects.get_for_model(Device),
                       ContentType.objects.get_for_model(Prefix))
fleet = Location.objects.create(name="Fleet", location_type=site, status=active)
role = Role.objects.create(name="router")
role.content_types.add(ContentType.objects.get_for_model(Device))
model = DeviceType.objects.create(model="BR-1",
                                  manufacturer=Manufacturer.objects.create(name="Benchworks"))
ios = Platform.objects.create(name="ios", network_driver="cisco_ios")
prefix = Prefix.objects.create(prefix="10.0.0.0/8", namespace=Namespace.objects.get(name="Global"),
                               status=active, type="network")
devices = Device.objects.bulk_create(
    [Device(name=f"r{{n:05d}}", device_type=model, role=role, status=active, location=fleet,
            platform=ios) for n in range(N)], batch_size=1000)
interfaces = Interface.objects.bulk_create(
    [Interface(device=d, name="mgmt0", type="virtual", status=active) for d in devices],
    batch_size=1000)
ips = IPAddress.objects.bulk_create(
    [IPAddress(address=f"10.{{n >> 16 & 255}}.{{n >> 8 & 255}}.{{n & 255}}/32", parent=prefix,
               status=active, ip_version=4, type="host") for n in range(N)], batch_size=1000)
IPAddressToInterface.objects.bulk_create(
    [IPAddressToInterface(ip_address=ip, interface=i) for ip, i in zip(ips, interfaces)],
    batch_size=1000)
for device, ip in zip(devices, ips):
    device.primary_ip4 = ip
Device.objects.bulk_update(devices, ["primary_ip4"], batch_size=1000)
"""


def seed(nautobot: Nautobot, devices: int) -> float:
    """`devices` devices at one location, each with an interface and a primary IPv4 address."""
    start = time.perf_counter()
    subprocess.run(
        nautobot.database.nautobot_server("nbshell", "--command", SEED.format(devices=devices)),
        env=nautobot.database.env, capture_output=True, check=True, timeout=1800,
    )  # fmt: skip
    return time.perf_counter() - start


def import_time(directory: Path, env: dict[str, str]) -> float:
    done = subprocess.run(
        [sys.executable, "-c", IMPORT], cwd=directory, env=env, capture_output=True, text=True,
        timeout=1800, check=False,
    )  # fmt: skip
    if done.returncode != 0:
        raise RuntimeError(done.stderr)
    return float(done.stdout.splitlines()[-1])


def main() -> None:
    devices, rounds = int(sys.argv[1]), int(sys.argv[2])
    if (why := available()) is not None:
        raise SystemExit(why)
    work = Path(tempfile.mkdtemp(prefix="netsweep-bench-nautobot-"))
    try:
        with Nautobot(work / "nautobot") as nautobot:
            seeding = seed(nautobot, devices)
            env = {**os.environ, "NAUTOBOT_TOKEN": nautobot.token}
            source = work / "from-nautobot"
            source.mkdir()
            key = {"url": nautobot.url, "token": {"env": "NAUTOBOT_TOKEN"},
                   "filters": {"location": "Fleet"}, "page_size": 1000, "time_limit": 600,
                   "hosts": {"username": "admin", "groups": ["core"]}}  # fmt: skip
            groups = {"core": {"commands": ["show version"]}}
            (source / "config.yaml").write_text(yaml.safe_dump({"groups": groups, "nautobot": key}))
            # The same host records in a file: those the source gave, kept by the cache.
            cache = work / "cache.json"
            subprocess.run(
                [sys.executable, str(CHECKOUT / ".venv" / "bin" / "netsweep"), "inventory",
                 "--inventory-cache", str(cache)],
                cwd=source, env=env, capture_output=True, check=True, timeout=1800,
            )  # fmt: skip
            hosts = json.loads(cache.read_text())["hosts"]
            assert len(hosts) == devices, len(hosts)
            local = work / "from-yaml"
            local.mkdir()
            (local / "config.yaml").write_text(
                yaml.safe_dump({"groups": groups, "hosts": hosts}, sort_keys=False)
            )
            samples = []
            for _ in range(rounds):
                samples.append(
                    {"nautobot": import_time(source, env), "yaml": import_time(local, env)}
                )
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"seeding": seeding, "samples": samples}))


if __name__ == "__main__":
    main()
