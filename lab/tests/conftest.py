"""The lab tests bind 127.0.0.x:22, so they run in a private network namespace.

Already inside one (``unshare --net pytest ...``) they just bring ``lo`` up;
otherwise pytest moves itself into a new one, which needs root or
unprivileged user namespaces, and stops with an error when neither works.
"""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
# lab/ (netsweep_lab), these tests' helpers, and the repository's test helpers (runkit).
for path in (TESTS_DIR.parent, TESTS_DIR, TESTS_DIR.parent.parent / "tests"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

from labkit import DEVICES, PASSWORD, SECRET  # noqa: E402

from netsweep_lab import Lab, netns  # noqa: E402

DEFAULT_TIMEOUT = 60


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "lab: needs the simulated lab (a private network namespace)")
    try:
        netns.ensure_private_netns()
    except netns.NetnsError as exc:
        raise pytest.UsageError(
            f"the lab tests need a private network namespace ({exc}); run them as "
            "'unshare --net python -m pytest lab/tests' or as root"
        ) from exc


def pytest_collection_modifyitems(config: pytest.Config, items: list[pytest.Item]) -> None:
    # This hook sees the whole session's items: touch only the lab's own tests.
    timeouts = config.pluginmanager.hasplugin("timeout")
    for item in items:
        if not item.path.is_relative_to(TESTS_DIR):
            continue
        item.add_marker(pytest.mark.lab)
        # A wedged SSH exchange must fail its test, not stall the run.
        if timeouts and item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(DEFAULT_TIMEOUT))


# A lab per test module, not one for the whole session: a pytest-xdist worker runs modules of
# tests/ too, whose labs take the same default addresses while a module of theirs runs.
@pytest.fixture(scope="module")
def lab() -> Lab:
    with Lab(DEVICES, groups={"core": ["show version", "show clock"]}) as running:
        yield running


@pytest.fixture(scope="module")
def lab_home(lab: Lab, tmp_path_factory: pytest.TempPathFactory) -> Path:
    return lab.write_home(tmp_path_factory.mktemp("home"))


@pytest.fixture(autouse=True)
def _home(lab_home: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    # paramiko's load_system_host_keys reads ~/.ssh/known_hosts through $HOME.
    monkeypatch.setenv("HOME", str(lab_home))
    return lab_home


@pytest.fixture
def connect(lab: Lab):
    """Open a netmiko session the way netsweep does; closed at teardown."""
    from netmiko import ConnectHandler

    opened = []

    def _connect(name: str, **overrides: object):
        params = dict(
            device_type="cisco_ios",
            host=lab.address(name),
            username="admin",
            password=PASSWORD,
            secret=SECRET,
            fast_cli=False,
            system_host_keys=True,
        )
        params.update(overrides)
        conn = ConnectHandler(**params)
        opened.append(conn)
        return conn

    yield _connect
    for conn in opened:
        conn.disconnect()
