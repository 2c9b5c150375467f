"""What every test of the repository shares, tests/ and lab/tests alike: a network of its own per
pytest-xdist worker.

`make test` runs pytest inside one private network namespace, and every lab serves its devices on
127.0.x.y port 22 there. Workers that shared that namespace would bind the same addresses, so each
worker moves into a fresh namespace of its own (loopback up) before it collects a test; the lab
servers, SSH sessions and subprocesses its tests start live there too. A worker also keeps its
own tmux server (TMUX_TMPDIR), since the panes of a server started by one worker would run in that
worker's namespace. A run without workers (`-n 0`, `-p no:xdist`) is left as it is.
"""

from __future__ import annotations

import os
import shutil
import tempfile

import pytest
from netsweep_lab import netns


def worker_id(config: pytest.Config) -> str | None:
    """The pytest-xdist worker this process is (gw0, gw1, ...), or None outside a worker."""
    workerinput = getattr(config, "workerinput", None)
    return None if workerinput is None else workerinput["workerid"]


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config: pytest.Config) -> None:
    worker = worker_id(config)
    if worker is None:
        return
    try:
        # The worker's other threads (execnet's receiver) only move bytes over its pipes; the
        # main thread, which runs the tests, and everything it starts from now on are in the
        # new namespace.
        netns.enter_private_netns()
    except netns.NetnsError as exc:
        raise pytest.UsageError(
            f"pytest-xdist worker {worker}: {exc}; run the parallel suite as root or inside "
            "'python -m netsweep_lab.netns -- python -m pytest ...' (as `make test` does), "
            "or without workers (-n 0)"
        ) from exc
    tmux_dir = tempfile.mkdtemp(prefix=f"netsweep-tmux-{worker}-")
    os.environ["TMUX_TMPDIR"] = tmux_dir
    config.add_cleanup(lambda: shutil.rmtree(tmux_dir, ignore_errors=True))
