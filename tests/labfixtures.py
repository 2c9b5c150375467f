"""The simulated lab for tests that drive real SSH sessions.

The lab serves each device on its own 127.0.0.x address, port 22, which needs a private network
namespace: `make test` runs pytest inside one (`python -m netsweep_lab.netns -- ...`). Run by
hand outside one, the helpers here move the process into a new namespace before the first lab
starts (as root, or with unprivileged user namespaces), the way the lab's own tests do.

    with running_lab(devices) as lab:          # stopped on the way out, failures included
        home = lab_home(lab, tmp_path / "home")
        monkeypatch.setenv("HOME", str(home))  # netmiko loads HOME/.ssh/known_hosts

A whole run against it starts from `prepare_run` (inventory, HOME, a lab at rest with its
counters zeroed); an inventory of its own takes host records from `host_record`.
"""

from __future__ import annotations

import contextlib
import shlex
import subprocess
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

import pytest
from netsweep_lab import Device, Lab, netns
from runkit import readme_lab_recipe, readme_lab_script, run_to_end


def enter_private_netns() -> None:
    """Make sure this process is in a private network namespace with `lo` up."""
    try:
        netns.ensure_private_netns()
    except netns.NetnsError as exc:
        pytest.fail(
            f"the lab needs a private network namespace ({exc}); run the tests under "
            "'python -m netsweep_lab.netns -- python -m pytest ...'",
            pytrace=False,
        )


@contextlib.contextmanager
def running_lab(devices: Iterable[Device], **options: Any) -> Iterator[Lab]:
    """A started lab of `devices` (options as for `Lab`), stopped when the block ends."""
    enter_private_netns()
    with Lab(list(devices), **options) as lab:
        yield lab


def lab_home(lab: Lab, directory: Path) -> Path:
    """`directory` made usable as HOME: `.ssh/known_hosts` records every device's host key."""
    return lab.write_home(directory)


def settled(lab: Lab) -> None:
    """Waits until the lab has no session open (failing the test if one stays), then zeroes its
    counters, so that they count the next run alone."""
    assert lab.wait_idle()
    lab.reset_counters()


def prepare_run(lab: Lab, workdir: Path, home: Path) -> Path:
    """Everything a whole run against `lab` needs before it starts: `workdir` (made if missing)
    holding the lab's inventory as config.yaml, `home` made usable as HOME, the lab settled.
    Returns `home`."""
    workdir.mkdir(parents=True, exist_ok=True)
    home = lab_home(lab, home)
    lab.write_config(workdir / "config.yaml")
    settled(lab)
    return home


# A value of `host_record`'s changes that removes the key.
MISSING = object()


def host_record(device: Device, groups: Iterable[str] = ("g",), /, **changes: Any) -> dict:
    """The inventory's host record of the lab device `device` (its address, username, password
    and secret; `groups`), with keys replaced, added, or removed by MISSING (`groups` too)."""
    host = {
        "hostname": device.address,
        "device_type": "cisco_ios",
        "username": device.username,
        "password": device.password,
        "secret": device.secret,
        "groups": list(groups),
    }
    for key, value in changes.items():
        if value is MISSING:
            del host[key]
        else:
            host[key] = value
    return host


def run_readme_in_lab(
    directory: Path,
    heading: str,
    *,
    lab_of: str | None = None,
    lab_options: Iterable[str] = (),
    status: int = 0,
    answer: str | None = None,
) -> tuple[subprocess.CompletedProcess, Path]:
    """The shell block of the README's section `heading`, typed into the lab's shell as the
    section (or the section `lab_of`, where it takes the lab of an earlier one) starts it: in
    `directory`, its lines make their directory and run there, then its lab command line, quiet
    and with `lab_options` too, runs bash on the block. `answer` is what the operator types
    (standard input; none by default). Fails the test unless the whole ends with exit status
    `status`; returns how it ended and the directory it made."""
    enter_private_netns()
    recipe = readme_lab_recipe(lab_of or heading)
    lab = [*recipe.lab, "-q", *lab_options, "--", "bash", "-c", readme_lab_script(heading)]
    steps = [f"mkdir {recipe.directory} && cd {recipe.directory}", *recipe.setup]
    done = run_to_end(
        ["bash", "-ec", "\n".join([*steps, f"exec {shlex.join(lab)}"])],
        directory,
        answer=answer,
        timeout=300,
    )
    assert done.returncode == status, done.stderr[-3000:]
    return done, directory / recipe.directory
