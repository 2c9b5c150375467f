"""The records keep every device whole and honest, in whole runs against the lab:

- every character a device sends reaches the per-device file, the CSV and the panel, also one
  split across two reads, and bytes that are not valid UTF-8 show as U+FFFD;
- hostnames up to the 253 characters of a fully qualified name are recorded (the per-device file
  name keeps a safe start of the name and a hash of the whole);
- a CSV row that the disk cannot take leaves no half row behind, and the rows after it are whole
  (a small tmpfs in a mount namespace of the run's own).
"""

from __future__ import annotations

import hashlib
import os
import shlex
import subprocess
import sys
from pathlib import Path

import pytest
import yaml
from labfixtures import host_record, prepare_run, running_lab
from netsweep_lab import Device
from runkit import (
    RUN,
    child_env,
    csv_rows,
    entry,
    errors,
    executed,
    log_messages,
    panels_of,
    plain_run_argv,
    run_process,
    run_to_end,
)

pytestmark = pytest.mark.lab

PASSWORD = "pw-honest-Qe71"
SECRET = "en-honest-Wm28"


def netsweep(workdir: Path, home: Path, document: dict) -> subprocess.CompletedProcess:
    """One whole run on `document` in `workdir`, the operator answering "0"."""
    (workdir / "config.yaml").write_text(yaml.safe_dump(document, sort_keys=False))
    return run_to_end(plain_run_argv(), workdir, home=home, answer="0\n", timeout=120)


def timestamp_of(workdir: Path) -> str:
    (csv_file,) = workdir.glob("command_results_*.csv")
    return csv_file.name.removeprefix("command_results_").removesuffix(".csv")


# --- Every character, whole -------------------------------------------------------------------

SPLIT_CHARACTERS = ["ü", "–", "✓", "東", "😀"]

# (command, the pieces the device writes, what the records hold)
DECODED = [
    *(
        (
            f"show split {ord(c):x} {k}",
            [b"Zurich " + c.encode()[:k], c.encode()[k:] + b" end"],
            f"Zurich {c} end",
        )
        for c in SPLIT_CHARACTERS
        for k in range(1, len(c.encode()))
    ),
    ("show latin1", [b"Z\xfcrich Gen\xe8ve"], "Z\ufffdrich Gen\ufffdve"),
    ("show stray continuation", [b"a\x80b"], "a\ufffdb"),
    ("show overlong", [b"a\xc0\xafb"], "a\ufffd\ufffdb"),
    ("show cut sequence", [b"a\xe6\x9d", b"b"], "a\ufffdb"),
    ("show cut at the end", [b"tail \xe6\x9d"], "tail \ufffd"),
    (
        "show lines",
        [b"Gi0/1 Z\xc3", b"\xbcrich\r\nGi0/2 \xe6\x9d", b"\xb1\xe4\xba\xac"],
        "Gi0/1 Zürich\nGi0/2 東京",
    ),
]

# The case: an interface table in several scripts, about 2 MB, which the lab writes in
# pieces of 32 KiB and netmiko reads in up to 64 KiB: many characters are split across reads.
LONG_TEXT = "Gi0/1  Zürich–Genève ✓ 東京\n" * 60_000 + "end"
LONG = "show interfaces description"


def test_every_character_reaches_the_records(tmp_path):
    devices = [
        Device(
            "r1",
            address="127.0.31.4",
            password=PASSWORD,
            secret=SECRET,
            byte_outputs={cmd: pieces for cmd, pieces, _ in DECODED},
        ),
        Device(
            "r2", address="127.0.31.5", password=PASSWORD, secret=SECRET, outputs={LONG: LONG_TEXT}
        ),
    ]
    with running_lab(devices) as lab:
        workdir = tmp_path / "run"
        home = prepare_run(lab, workdir, tmp_path / "home")
        document = {
            "groups": {
                "split": {"commands": [c for c, _, _ in DECODED]},
                "long": {"commands": [LONG]},
            },
            "hosts": [
                host_record(lab.devices[0], ["split"]),
                host_record(lab.devices[1], ["long"]),
            ],
        }
        done = netsweep(workdir, home, document)
        assert done.returncode == 0, done.stderr
        assert lab.wait_idle()

    assert errors(log_messages(workdir)) == []
    expected = {(lab.devices[0].address, cmd): text for cmd, _, text in DECODED}
    expected[(lab.devices[1].address, LONG)] = LONG_TEXT
    stamp = timestamp_of(workdir)
    rows = csv_rows(workdir / f"command_results_{stamp}.csv")
    assert {(row[0], row[2]): row[3] for row in rows} == expected
    assert len(rows) == len(expected)
    messages = log_messages(workdir)
    for device in lab.devices:
        text = (workdir / "results" / f"{device.address}_{stamp}.txt").read_text(encoding="utf-8")
        order = executed(messages, device.address)
        assert text == "".join(entry(cmd, expected[(device.address, cmd)]) for cmd in order)
    shown = {
        panel.body[0].removeprefix("Command: "): "\n".join(panel.body[2:])
        for panel in panels_of(done.stdout, lab.devices[0].address)
    }
    assert shown == {cmd: text for cmd, _, text in DECODED}


# --- Long hostnames ---------------------------------------------------------------------------


def fqdn(last: str) -> str:
    """A name of 253 characters, labels of at most 63, ending in `last`."""
    head = ".".join(["a" * 63, "b" * 63, "c" * 63])
    return f"{head}.{last.rjust(253 - len(head) - 1, 'd')}"


# (hostname, the name part of its file: the start that fits in 200 bytes of UTF-8)
LONG_NAMES = [
    pytest.param(fqdn("one"), None, id="fqdn-253"),
    # Two names that differ only past the cut get files of their own.
    pytest.param(fqdn("two"), None, id="fqdn-253-same-start"),
    # Cut on a character boundary: 66 characters of three bytes are 198 bytes.
    pytest.param("✓" * 80 + ".example.net", "✓" * 66, id="three-byte-characters"),
    pytest.param(
        "é" * 99 + "xé" + ".example.net", "é" * 99 + "x", id="two-byte-character-at-the-cut"
    ),
    # Within the limit the name stays as it is.
    pytest.param("r" * 200, "r" * 200, id="exactly-200-bytes"),
]


def file_name_part(name: str, start: str | None) -> str:
    if start is None:
        start = name[:200]
    if start == name:
        return name
    return f"{start}_{hashlib.sha256(name.encode()).hexdigest()[:12]}"


def test_long_hostnames_are_recorded(tmp_path):
    """The names reach the lab device through an SSH config file (HostName), as names of a
    real network would through DNS."""
    names = [p.values[0] for p in LONG_NAMES]
    with running_lab([Device("r1", address="127.0.31.2", password=PASSWORD, secret=SECRET)]) as lab:
        device = lab.devices[0]
        home = prepare_run(lab, tmp_path / "run", tmp_path / "home")
        ssh_config = tmp_path / "ssh_config"
        ssh_config.write_text(
            "".join(f"Host {name}\n    HostName {device.address}\n" for name in names)
        )
        hosts = [
            host_record(
                device,
                hostname=name,
                connection_options={"ssh_config_file": str(ssh_config)},
            )
            for name in names
        ]
        document = {"groups": {"g": {"commands": ["show clock"]}}, "hosts": hosts}
        done = netsweep(tmp_path / "run", home, document)
        assert done.returncode == 0, done.stderr
        assert lab.wait_idle()

    workdir = tmp_path / "run"
    assert errors(log_messages(workdir)) == []
    stamp = timestamp_of(workdir)
    files = {p.name: p.read_text() for p in (workdir / "results").iterdir()}
    expected = {
        f"{file_name_part(p.values[0], p.values[1])}_{stamp}.txt": p.values[0] for p in LONG_NAMES
    }
    assert sorted(files) == sorted(expected)
    for file_name in files:
        assert len(file_name.encode()) <= 255
        assert files[file_name].startswith(entry("show clock", "")[:20])
    rows = csv_rows(workdir / f"command_results_{stamp}.csv")
    assert sorted(row[0] for row in rows) == sorted(names)


# --- A full disk ------------------------------------------------------------------------------

BIG = "show tech-support"
SMALL = "show version"
BIG_SIZE = 600_000


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a tmpfs needs root (real or mapped)")
@pytest.mark.parametrize("kind", ["huge-row", "row-below-the-huge-size"])
def test_a_row_the_disk_cannot_take_leaves_no_half_row(tmp_path, kind):
    """The working directory is a tmpfs too small for the big output's row (results/ has room:
    the per-device file takes it). The failed row is cut back, the failure is recorded as today
    (an ERROR line, the row "ERROR: ..."), and every row of the file is whole."""
    size = BIG_SIZE if kind == "huge-row" else 100_000  # written in one go
    device = Device(
        "r1",
        address="127.0.31.3",
        password=PASSWORD,
        secret=SECRET,
        huge_output={BIG: size},
    )
    with running_lab([device]) as lab:
        home = prepare_run(lab, tmp_path / "prepared", tmp_path / "home")
        document = {
            "groups": {"g": {"commands": [BIG, SMALL]}},
            "hosts": [host_record(lab.devices[0])],
        }
        (tmp_path / "prepared" / "config.yaml").write_text(yaml.safe_dump(document))
        workdir = tmp_path / "run"
        kept = tmp_path / "kept"
        for path in (workdir, kept):
            path.mkdir()
        # Room for the header, the log and the small rows, not for the big one.
        script = " && ".join(
            [
                f"mount -t tmpfs -o size={size // 2} tmpfs {shlex.quote(str(workdir))}",
                f"mkdir {shlex.quote(str(workdir / 'results'))}",
                f"mount -t tmpfs tmpfs {shlex.quote(str(workdir / 'results'))}",
                f"cp {shlex.quote(str(tmp_path / 'prepared' / 'config.yaml'))} "
                f"{shlex.quote(str(workdir))}",
                f"cd {shlex.quote(str(workdir))}",
                f"{{ echo 0 | {shlex.quote(sys.executable)} -c {shlex.quote(RUN)}; "
                "echo $? > status; }",
                f"cp -a . {shlex.quote(str(kept))}",
            ]
        )
        done = run_process(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script],
            capture_output=True,
            text=True,
            env=child_env(HOME=str(home)),
            timeout=120,
        )
        assert done.returncode == 0, done.stderr
        assert lab.wait_idle()

    assert (kept / "status").read_text().strip() == "0", done.stderr
    address = lab.devices[0].address
    big, small = lab.expected_output("r1", BIG), lab.expected_output("r1", SMALL)
    failure = "ERROR: [Errno 28] No space left on device"
    (csv_file,) = kept.glob("command_results_*.csv")
    rows = csv_rows(csv_file)  # every row whole, the file ended by a whole row
    assert sorted(row[:4] for row in rows) == sorted(
        [[address, "cisco_ios", BIG, failure], [address, "cisco_ios", SMALL, small]]
    )
    messages = log_messages(kept)
    assert errors(messages) == [
        f"Error executing '{BIG}' on {address}': [Errno 28] No space left on device"
    ]
    # The per-device file (with room) holds the whole output, then the failure.
    recorded = {BIG: entry(BIG, big) + entry(BIG, failure), SMALL: entry(SMALL, small)}
    (text_file,) = (kept / "results").iterdir()
    assert text_file.read_text() == "".join(recorded[cmd] for cmd in executed(messages, address))
