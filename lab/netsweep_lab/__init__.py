"""Simulated network of Cisco IOS style devices served over SSH for netsweep tests.

Typical use, inside a private network namespace::

    from netsweep_lab import Lab, default_description

    with Lab(default_description()) as lab:
        lab.write_home(home)            # home/.ssh/known_hosts for $HOME
        lab.write_config(home / "config.yaml")
        ...                             # run netsweep against it
        print(lab.counters())
"""

from .devices import (
    DEFAULT_GROUPS,
    DEFAULT_PASSWORD,
    DEFAULT_SECRET,
    DEFAULT_USERNAME,
    FAULTS,
    Description,
    DescriptionError,
    Device,
    default_description,
    default_devices,
    fleet,
    load_description,
    parse_description,
)

# The SSH server (asyncssh) and the namespace helpers load on first use, so
# that "python -m netsweep_lab.netns" stays light and runs the module once.
_LAZY = {
    "Lab": "server",
    "LabError": "server",
    "bring_loopback_up": "netns",
    "ensure_private_netns": "netns",
    "in_private_netns": "netns",
}


def __getattr__(name: str):
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = [
    "DEFAULT_GROUPS",
    "DEFAULT_PASSWORD",
    "DEFAULT_SECRET",
    "DEFAULT_USERNAME",
    "FAULTS",
    "Description",
    "DescriptionError",
    "Device",
    "Lab",
    "LabError",
    "bring_loopback_up",
    "default_description",
    "default_devices",
    "ensure_private_netns",
    "fleet",
    "in_private_netns",
    "load_description",
    "parse_description",
]
