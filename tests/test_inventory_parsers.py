"""The inventory read by PyYAML's C parser where it gives exactly what `safe_load` gives, and by
`safe_load` everywhere else: every document below reaches the caller (or fails) exactly as
through `yaml.safe_load` of the same file, and the parser that read it is the one expected.
"""

from __future__ import annotations

import os
import threading
import types

import pytest
import yaml

SCALARS = """\
nulls: [~, null, Null, NULL, ]
empty:
bools: [yes, No, on, OFF, true, False, y, n, Y, N]
ints: [0, -0, +12, 1_000, 0o17, 017, 0x1F, 0b101, 190:20:30, 123456789012345678901234567890]
floats: [1.5, .inf, -.Inf, .NaN, 1e3, 6.8523015e+5, 685.230_15e+03, 190:20:30.15, 1.]
timestamps: [2001-12-14t21:59:43.10-05:00, 2001-12-14 21:59:43.10 -5, 2002-12-14]
local time: 2001-12-14 2:59:43
strings: [plain text, 'single ''quoted''', "double \\"quoted\\" \\x41\\u263A\\U0001F600\\n", "1.0"]
not numbers: [1.2.3, 0x, 12e, 1_, '0o8', 2001-1-1x]
folded: >
  folded
  text

  kept
literal: |-
  line one
    indented
keep: |+
  last

url: http://example.com:8080/path
colon: a:b
hash: a#b
"""

ANCHORS = """\
defaults: &defaults {device_type: cisco_ios, username: admin, groups: [core]}
edge: &edge
  groups: [edge]
  secret: en-pw
hosts:
  - <<: *defaults
    hostname: r1
  - <<: [*edge, *defaults]
    hostname: r2
  - <<: *defaults
    device_type: juniper_junos
    hostname: r3
same: *defaults
"""

INVENTORY = """\
credentials:
  default_password: "pa!ss w0rd#1"
groups:
  core: {commands: ["show version", "show ip interface brief"]}
  edge:
    commands:
      - show clock
hosts:
  - {hostname: 10.0.0.1, device_type: cisco_ios, username: admin, groups: [core, edge]}
  - hostname: r2.example.net
    device_type: cisco_ios
    username: admin
    password: s3cr3t!
    secret: ""
"""

# (id, the file's bytes, the parser(s) that read it: "C", "safe_load", or "C, then safe_load")
DOCUMENTS = [
    ("scalars-of-every-type", SCALARS.encode(), "C"),
    ("anchors-and-merge-keys", ANCHORS.encode(), "C"),
    ("an-inventory", INVENTORY.encode(), "C"),
    ("non-ascii", "路由器: 配置\n😀: [Zürich, Ωmega]\nkey: café\n".encode(), "C"),
    ("bom", "\ufeffa: 1\nb: [x]\n".encode(), "C"),
    ("crlf", b"a: 1\r\nb:\r\n  - x\r\n  - y\r\nc: |\r\n  two\r\n  lines\r\n", "C"),
    ("cr", b"a: 1\rb: 2\r", "C"),
    ("very-long-quoted-key", b'"' + b"k" * 1000 + b'": 1\n', "C"),
    ("very-long-explicit-key", b"? " + b"k" * 5000 + b"\n: 1\n", "safe_load"),
    ("empty", b"", "C"),
    ("comments-only", b"# nothing\n   \n# here\n", "C"),
    ("duplicate-keys", b"a: 1\na: 2\n", "C"),
    # what the parsers could read differently goes to safe_load
    ("tab-in-a-quoted-value", b'a: "x\ty"\n', "safe_load"),
    ("tab-as-separator", b"a:\t1\n", "safe_load"),
    ("tab-indentation", b"a:\n\tb: 1\n", "safe_load"),
    ("tab-in-flow", b"[1,\t2]\n", "safe_load"),
    ("bom-inside", "a: 1\n\ufeffb: 2\n".encode(), "safe_load"),
    ("question-mark-in-flow", b"{a?: 1, b: ?x}\n", "safe_load"),
    ("tagged-empty-node", b"a: !\nb: ! x\n", "safe_load"),
    ("block-header-with-glued-comment", b"a: >#c\n  x\n", "safe_load"),
    ("line-separators", "a: x\u2028y\nb: z\x85w\n".encode(), "safe_load"),
    (
        "explicit-tags",
        b"a: !!str 1\nb: !!set {x, y}\nc: !!omap [p: 1]\nd: !!binary aGk=\n",
        "safe_load",
    ),
    # errors: the C parser fails, safe_load says what is wrong
    ("two-documents", b"a: 1\n---\nb: 2\n", "C, then safe_load"),
    ("very-long-plain-key", b"k" * 1100 + b": 1\n", "C, then safe_load"),
    ("undefined-alias", b"a: *nowhere\n", "C, then safe_load"),
    ("syntax-error", b"a: [1, 2\nb: 3\n", "C, then safe_load"),
    ("control-character", b"a: \x07\n", "C, then safe_load"),
    ("unhashable-key", b"? [1, 2]\n: x\n", "safe_load"),
    ("tag-refused", b"a: !!python/object:os.system x\n", "safe_load"),
    ("tag-refused-plain", b"a: !!python/name:os.system\n", "safe_load"),
    ("invalid-utf-8", b"a: caf\xe9\nb: \xff\xfe\n", "safe_load"),
]


def recording_yaml(with_c_parser: bool = True):
    """PyYAML as the module reaches it (`main.yaml`), recording which parser reads."""
    used: list[str] = []

    def load(stream, Loader):  # noqa: N803 (PyYAML's own keyword)
        assert Loader is yaml.CSafeLoader
        used.append("C")
        return yaml.load(stream, Loader=Loader)

    def safe_load(stream):
        used.append("safe_load")
        return yaml.safe_load(stream)

    names = {"YAMLError": yaml.YAMLError, "load": load, "safe_load": safe_load}
    if with_c_parser:
        names["CSafeLoader"] = yaml.CSafeLoader
    return types.SimpleNamespace(**names), used


def through_safe_load(path) -> tuple[str, object]:
    """("ok", the document) or ("error", what load_config would log or let through)."""
    try:
        with open(path) as file:
            return "ok", yaml.safe_load(file)
    except yaml.YAMLError as exc:
        return "error", f"Error parsing {path}: {exc}"
    except Exception as exc:
        return "raised", (type(exc), str(exc))


def through_load_config(main_module, path, caplog) -> tuple[str, object]:
    caplog.clear()
    try:
        return "ok", main_module.load_config(str(path))
    except SystemExit as exc:
        assert exc.code == 1
        (record,) = caplog.records
        return "error", record.getMessage()
    except Exception as exc:
        return "raised", (type(exc), str(exc))


def same(a, b) -> bool:
    """Equal documents, NaN included (repr shows types, order and values)."""
    return repr(a) == repr(b) and type(a) is type(b)


@pytest.mark.parametrize(
    ("content", "parsers"), [d[1:] for d in DOCUMENTS], ids=[d[0] for d in DOCUMENTS]
)
def test_a_document_reads_as_safe_load_reads_it(
    main_module, monkeypatch, tmp_path, caplog, content, parsers
):
    path = tmp_path / "inventory.yaml"
    path.write_bytes(content)
    fake, used = recording_yaml()
    monkeypatch.setattr(main_module, "yaml", fake)

    got = through_load_config(main_module, path, caplog)

    expected = through_safe_load(path)
    assert got[0] == expected[0]
    assert same(got[1], expected[1]), (got, expected)
    assert ", then ".join(used) == parsers


@pytest.mark.parametrize(
    ("content", "parsers"),
    [d[1:] for d in DOCUMENTS if d[2] == "C"],
    ids=[d[0] for d in DOCUMENTS if d[2] == "C"],
)
def test_without_the_c_parser_safe_load_reads_alone(
    main_module, monkeypatch, tmp_path, caplog, content, parsers
):
    path = tmp_path / "inventory.yaml"
    path.write_bytes(content)
    fake, used = recording_yaml(with_c_parser=False)
    monkeypatch.setattr(main_module, "yaml", fake)

    got = through_load_config(main_module, path, caplog)

    assert got[0] == "ok" and same(got[1], through_safe_load(path)[1])
    assert used == ["safe_load"]


def test_a_stream_that_cannot_seek_is_read_by_safe_load_alone(main_module, monkeypatch, tmp_path):
    fifo = tmp_path / "inventory.fifo"
    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(INVENTORY.encode()))
    writer.start()
    fake, used = recording_yaml()
    monkeypatch.setattr(main_module, "yaml", fake)
    try:
        document = main_module.load_config(str(fifo))
    finally:
        writer.join(60)
    assert same(document, yaml.safe_load(INVENTORY))
    assert used == ["safe_load"]
