"""One whole netsweep run against the lab, under valgrind memcheck, and a verdict on its report.

    python tests/tools/valgrind_run.py [--report-dir DIR]

Run it inside the lab's private network namespace (`make valgrind` does). The lab runs in this
process; netsweep runs in a child interpreter under memcheck with PYTHONMALLOC=malloc, so that
every object of the interpreter is a heap block valgrind sees. The run covers the module's paths:
a healthy device with enable mode, a device that refuses the login, one whose enable secret is
wrong (the session fails after its login and is closed on the failure path), one where nothing
listens, and failing commands (one that is not text, one that the device rejects).

The run fails when the report shows
- any invalid read or write, invalid or mismatched free, or overlapping copy, wherever it is;
- any use of an uninitialised value with the module in its stack;
- any definitely lost block that the module allocated: its allocation stack reaches the module
  before it leaves the interpreter's C API (a block that the interpreter or another package
  allocated, while running code that the module called, is theirs);
or when the run itself did not complete. The XML report and the run's files stay in DIR
(default: build/valgrind).
"""

from __future__ import annotations

import argparse
import csv
import os
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from pathlib import Path

from netsweep_lab import Device, Lab, netns

REPO = Path(__file__).resolve().parents[2]
RUN = "import sys\nfrom main import main\nsys.exit(main())\n"
COMPLETION = "All tasks completed. Check the 'results' directory"

ACCESS_ERRORS = {
    "InvalidRead",
    "InvalidWrite",
    "InvalidFree",
    "MismatchedFree",
    "InvalidJump",
    "InvalidMemPool",
    "Overlap",
    "FishyValue",
}
UNINITIALISED = {"UninitCondition", "UninitValue", "SyscallParam", "ClientCheck"}
LEAK = "Leak_DefinitelyLost"
# Where the interpreter hands control to code the module called: below these, a block belongs to
# whoever ran there.
CALL_BOUNDARIES = (
    "_PyEval_EvalFrame",
    "PyEval_EvalCode",
    "_PyObject_Call",
    "PyObject_Call",
    "_PyObject_Vectorcall",
    "PyObject_Vectorcall",
    "_PyObject_MakeTpCall",
    "_PyFunction_Vectorcall",
    "method_vectorcall",
    "cfunction_",
    "slot_tp_",
    "vectorcall_",
    "thread_run",
    "t_bootstrap",
)

PASSWORD = "pw-valgrind-Ke47"
SECRET = "en-valgrind-Ud93"
GROUPS = {
    "core": ["show version", "show ip interface brief"],
    "odd": ["show bogus", 42],
}


def devices() -> list[Device]:
    common = {"password": PASSWORD, "secret": SECRET, "latency": 0.01}
    return [
        Device("healthy", address="127.0.30.2", groups=["core", "odd"], **common),
        Device("user-mode", address="127.0.30.3", groups=["core"], **(common | {"secret": None})),
        Device("refused", address="127.0.30.4", groups=["core"], login_refused=True, **common),
        Device(
            "wrong-secret",
            address="127.0.30.5",
            groups=["core"],
            config_overrides={"secret": "not-the-secret"},
            **common,
        ),
        Device("absent", address="127.0.30.6", groups=["core"], not_listening=True, **common),
    ]


def frames(error: ET.Element) -> list[dict[str, str]]:
    stack = error.find("stack")
    if stack is None:
        return []
    return [{child.tag: child.text or "" for child in frame} for frame in stack.findall("frame")]


def in_module(frame: dict[str, str]) -> bool:
    """Whether the frame is in the extension module `main` (main.cpython-312-....so)."""
    name = os.path.basename(frame.get("obj", ""))
    return name.startswith("main.") and name.endswith(".so")


def allocated_by_module(error: ET.Element) -> bool:
    """Whether the module allocated the block: walking the allocation stack from the allocator
    outwards, the module comes before any call out of the interpreter's C API into other code."""
    for frame in frames(error):
        if in_module(frame):
            return True
        if frame.get("fn", "").startswith(CALL_BOUNDARIES):
            return False
    return False


def describe(error: ET.Element) -> str:
    what = error.findtext("what") or error.findtext("xwhat/text") or ""
    lines = [f"{error.findtext('kind')}: {what}"]
    for frame in frames(error)[:25]:
        where = frame.get("file", "")
        if where:
            where = f" ({where}:{frame.get('line', '?')})"
        lines.append(f"    {frame.get('fn', '???')} in {frame.get('obj', '?')}{where}")
    return "\n".join(lines)


def verdict(report: Path) -> tuple[list[str], dict[str, int], set[str]]:
    """The problems the report shows, the count of every kind of error in it, and the files of
    the module that its stacks name."""
    problems, counts, modules = [], {}, set()
    for error in ET.parse(report).getroot().iter("error"):
        modules |= {f["obj"] for f in frames(error) if in_module(f)}
        kind = error.findtext("kind") or "?"
        counts[kind] = counts.get(kind, 0) + 1
        if kind in ACCESS_ERRORS:
            problems.append(describe(error))
        elif kind in UNINITIALISED and any(in_module(f) for f in frames(error)):
            problems.append(describe(error))
        elif kind == LEAK and allocated_by_module(error):
            problems.append(describe(error))
    return problems, counts, modules


def check_run(workdir: Path, returncode: int, lab: Lab) -> list[str]:
    """What shows that the run was a whole one."""
    problems = []
    if returncode != 0:
        problems.append(f"netsweep ended with status {returncode}")
    log = (workdir / "network_automation.log").read_text()
    if COMPLETION not in log:
        problems.append("the run did not complete (no completion line in the log)")
    (csv_file,) = workdir.glob("command_results_*.csv")
    with csv_file.open(newline="", encoding="utf-8") as fh:
        rows = list(csv.reader(fh))[1:]
    healthy = lab.address("healthy")
    recorded = sorted(str(row[2]) for row in rows if row[0] == healthy)
    expected = sorted(str(cmd) for group in ("core", "odd") for cmd in GROUPS[group])
    if recorded != expected:
        problems.append(f"rows of the healthy device: {recorded}, expected {expected}")
    for name in ("refused", "wrong-secret", "absent"):
        if f"Failed to connect or execute commands on {lab.address(name)}: " not in log:
            problems.append(f"no failure reported for {name}")
    return problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--report-dir", type=Path, default=REPO / "build" / "valgrind")
    args = parser.parse_args(argv)
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("valgrind_run: valgrind is not installed (apt-get install valgrind)", file=sys.stderr)
        return 2
    netns.ensure_private_netns()
    report_dir = args.report_dir.resolve()
    shutil.rmtree(report_dir, ignore_errors=True)
    workdir = report_dir / "run"
    workdir.mkdir(parents=True)
    report = report_dir / "memcheck.xml"

    env = {k: v for k, v in os.environ.items() if k not in ("FORCE_COLOR", "TERM", "LD_PRELOAD")}
    env.update({"PYTHONMALLOC": "malloc", "PYTHONIOENCODING": "utf-8", "NO_COLOR": "1"})
    env["COLUMNS"] = "100"
    lab = Lab(devices(), groups=GROUPS, default_password=PASSWORD)
    with lab, tempfile.TemporaryDirectory() as home:
        lab.write_home(home)
        lab.write_config(workdir / "config.yaml")
        env["HOME"] = home
        command = [
            valgrind,
            "--tool=memcheck",
            "--error-limit=no",
            "--num-callers=50",
            "--leak-check=full",
            "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite",
            "--xml=yes",
            f"--xml-file={report}",
            f"--log-file={report_dir / 'memcheck.log'}",
            sys.executable,
            "-c",
            RUN,
        ]
        started = time.monotonic()
        done = subprocess.run(
            command,
            cwd=workdir,
            env=env,
            input="0\n",
            capture_output=True,
            text=True,
            encoding="utf-8",
            errors="replace",
            timeout=3600,
        )
        elapsed = time.monotonic() - started
        (report_dir / "stdout.txt").write_text(done.stdout)
        (report_dir / "stderr.txt").write_text(done.stderr)
        lab.wait_idle()
        problems = check_run(workdir, done.returncode, lab)
    found, counts, modules = verdict(report)
    problems += found
    kinds = ", ".join(f"{n} {kind}" for kind, n in sorted(counts.items())) or "no errors"
    print(f"valgrind_run: {elapsed:.0f} s under memcheck; report {report}: {kinds}")
    print(f"valgrind_run: the module in the report's stacks: {', '.join(sorted(modules))}")
    if not modules:
        # Every run leaves blocks that the module's imports made; none means a wrong report.
        problems.append("the module appears in no stack of the report")
    if problems:
        print(f"valgrind_run: {len(problems)} problem(s):", file=sys.stderr)
        for problem in problems:
            print(problem, file=sys.stderr)
        return 1
    print("valgrind_run: no invalid access, and no definitely lost block of the module")
    return 0


if __name__ == "__main__":
    sys.exit(main())
