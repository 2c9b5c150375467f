"""Private network namespaces for the lab.

The lab binds many 127.0.0.x addresses on port 22, which only makes sense in
a network namespace of its own: nothing else listens there and nothing leaves
it.  A fresh namespace has just the loopback interface, and it is down.

Command line::

    python -m netsweep_lab.netns [--] COMMAND [ARG...]   # run COMMAND in a new namespace
    python -m netsweep_lab.netns --check                  # exit 0 when already in one
"""

from __future__ import annotations

import fcntl
import os
import shutil
import socket
import struct
import subprocess
import sys
from collections.abc import Sequence
from typing import NoReturn

_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1
_IFREQ = "16sh14x"


class NetnsError(RuntimeError):
    """A private network namespace could not be set up."""


def interfaces() -> list[str]:
    return [name for _, name in socket.if_nameindex()]


def in_private_netns() -> bool:
    """True when the only network interface is the loopback one.

    That is what a namespace made by ``unshare --net`` looks like; a machine's
    own namespace always has some other interface.
    """
    try:
        return interfaces() == ["lo"]
    except OSError:
        return False


def _flags(sock: socket.socket) -> int:
    result = fcntl.ioctl(sock, _SIOCGIFFLAGS, struct.pack(_IFREQ, b"lo", 0))
    return struct.unpack(_IFREQ, result)[1]


def loopback_is_up() -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        return bool(_flags(sock) & _IFF_UP)


def bring_loopback_up() -> None:
    """Set ``lo`` up, by ioctl, or with ``ip link`` when that is refused."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            flags = _flags(sock)
            if not flags & _IFF_UP:
                fcntl.ioctl(sock, _SIOCSIFFLAGS, struct.pack(_IFREQ, b"lo", flags | _IFF_UP))
        return
    except OSError as exc:
        error = exc
    ip = shutil.which("ip")
    if ip is None:
        raise NetnsError(f"cannot bring the loopback interface up: {error}")
    done = subprocess.run([ip, "link", "set", "lo", "up"], capture_output=True, text=True)
    if done.returncode != 0:
        raise NetnsError(f"cannot bring the loopback interface up: {done.stderr.strip()}")


def enter_private_netns() -> None:
    """Move this process into a new network namespace with ``lo`` up.

    As root that is a plain network namespace.  Otherwise a user namespace
    mapping the caller to root comes with it, which needs a single-threaded
    process and a kernel that allows unprivileged user namespaces.  Threads
    started before the call stay where they were.
    """
    try:
        if os.geteuid() == 0:
            os.unshare(os.CLONE_NEWNET)
        else:
            uid, gid = os.getuid(), os.getgid()
            os.unshare(os.CLONE_NEWUSER | os.CLONE_NEWNET)
            with open("/proc/self/setgroups", "w") as fh:
                fh.write("deny")
            with open("/proc/self/uid_map", "w") as fh:
                fh.write(f"0 {uid} 1")
            with open("/proc/self/gid_map", "w") as fh:
                fh.write(f"0 {gid} 1")
    except (OSError, AttributeError) as exc:
        raise NetnsError(
            f"cannot create a private network namespace: {exc}; run as root, or "
            "under 'unshare --user --map-root-user --net'"
        ) from exc
    bring_loopback_up()


def ensure_private_netns() -> None:
    """Enter a private namespace unless already in one; make sure ``lo`` is up."""
    if not in_private_netns():
        enter_private_netns()
    elif not loopback_is_up():
        bring_loopback_up()


def unshare_argv(argv: Sequence[str]) -> list[str]:
    """Command line running ``argv`` in a new namespace through util-linux unshare."""
    if os.geteuid() == 0:
        prefix = ["unshare", "--net"]
    else:
        prefix = ["unshare", "--user", "--map-root-user", "--net"]
    return [*prefix, sys.executable, "-m", "netsweep_lab.netns", "--", *argv]


def exec_in_private_netns(argv: Sequence[str]) -> NoReturn:
    """Replace this process with ``argv`` running in a private namespace."""
    ensure_private_netns()
    os.execvp(argv[0], list(argv))


def main(argv: Sequence[str] | None = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if args[:1] == ["--check"]:
        inside = in_private_netns()
        print("private network namespace" if inside else "not in a private network namespace")
        return 0 if inside else 1
    if args[:1] == ["--"]:
        args = args[1:]
    if not args or args[0].startswith("-"):
        print(__doc__.strip().split("Command line::", 1)[1].rstrip(), file=sys.stderr)
        return 2
    try:
        exec_in_private_netns(args)
    except NetnsError as exc:
        print(f"netsweep_lab.netns: {exc}", file=sys.stderr)
        return 1
    except OSError as exc:
        print(f"netsweep_lab.netns: {args[0]}: {exc.strerror}", file=sys.stderr)
        return 127


if __name__ == "__main__":
    sys.exit(main())
