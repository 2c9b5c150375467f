"""known_hosts files the size of a fleet's: other hosts' lines around the lab's own.

An operator's ~/.ssh/known_hosts holds every host they ever reached: ed25519, ECDSA and RSA keys,
lines written by older clients as "name,address" and by newer ones hashed (HashKnownHosts).
`fleet_lines` writes that mix for hosts outside the lab (addresses in 10.0.0.0/8), so a test or a
benchmark can put a file of thousands of lines around the lab's own entries.
"""

from __future__ import annotations

import base64
import hmac
import os
import random

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

# Key types of a fleet's file, by share of its lines.
KEY_MIX = (("ed25519", 0.5), ("ecdsa", 0.3), ("rsa", 0.2))
# RSA keys take a while to make: the RSA lines share a few.
RSA_KEYS = 4


def hashed_name(name: str, salt: bytes | None = None) -> str:
    """`name` as OpenSSH writes it with HashKnownHosts: |1|salt|HMAC-SHA1(salt, name)."""
    salt = os.urandom(20) if salt is None else salt
    digest = hmac.digest(salt, name.encode(), "sha1")
    return f"|1|{base64.b64encode(salt).decode()}|{base64.b64encode(digest).decode()}"


def public_line(private_key) -> str:
    """'TYPE BASE64' of a private key's public half."""
    return (
        private_key.public_key()
        .public_bytes(serialization.Encoding.OpenSSH, serialization.PublicFormat.OpenSSH)
        .decode()
    )


def _keys(rng: random.Random):
    rsa_keys = [
        public_line(rsa.generate_private_key(public_exponent=65537, key_size=3072))
        for _ in range(RSA_KEYS)
    ]
    kinds = [kind for kind, _ in KEY_MIX]
    weights = [share for _, share in KEY_MIX]
    while True:
        kind = rng.choices(kinds, weights)[0]
        if kind == "ed25519":
            yield public_line(ed25519.Ed25519PrivateKey.generate())
        elif kind == "ecdsa":
            yield public_line(ec.generate_private_key(ec.SECP256R1()))
        else:
            yield rng.choice(rsa_keys)


def fleet_lines(count: int, *, hashed: float = 0.5, seed: int = 24) -> list[str]:
    """`count` known_hosts lines of other hosts, one host per line: a share `hashed` of them
    hashed, the others "name,address"; every tenth host on port 2222 ("[name]:2222")."""
    rng = random.Random(seed)
    keys = _keys(rng)
    lines = []
    for n in range(count):
        address = f"10.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}"
        names = [f"sw{n:05d}.fleet.example.net", address]
        if n % 10 == 9:
            names = [f"[{name}]:2222" for name in names]
        if rng.random() < hashed:
            names = [hashed_name(names[0])]
        lines.append(f"{','.join(names)} {next(keys)}\n")
    return lines


def main(argv: list[str] | None = None) -> None:
    """python -m netsweep_lab.known_hosts N: N such lines on standard output."""
    import argparse
    import sys

    parser = argparse.ArgumentParser(
        prog="python -m netsweep_lab.known_hosts",
        description="known_hosts lines of other hosts, as a fleet's file holds them",
    )
    parser.add_argument("count", type=int, help="how many lines")
    args = parser.parse_args(argv)
    sys.stdout.writelines(fleet_lines(args.count))


if __name__ == "__main__":
    main()
