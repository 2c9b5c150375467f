"""The simulated lab for tests that drive real SSH sessions.

The lab serves each device on its own 127.0.0.x address, port 22, which needs a private network
namespace: `make test` runs pytest inside one (`python -m netsweep_lab.netns -- ...`). Run by
hand outside one, the helpers here move the process into a new namespace before the first lab
starts (as root, or with unprivileged user namespaces), the way the lab's own tests do.

    with running_lab(devices) as lab:          # stopped on the way out, failures included
        home = lab_home(lab, tmp_path / "home")
        monkeypatch.setenv("HOME", str(home))  # netmiko loads HOME/.ssh/known_hosts
"""

from __future__ import annotations

import contextlib
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

import pytest
from netsweep_lab import Device, Lab, netns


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
