"""Leak runs, in the manner of CPython's `-R` option: each module function is called many times
in a fresh interpreter, down its ordinary and its failure paths, and the number of allocated
memory blocks (`sys.getallocatedblocks()` after `gc.collect()`) must level off.

The calls run in rounds of CALLS calls. The first rounds fill the caches and free lists of the
interpreter and of the packages (rich's above all), which keep growing by a few blocks a round
for a while, less each round. Every call goes down every path of its function, so a path that
leaked an object would leak at least one block per call: at least CALLS blocks in every round.
As `-R` does, the test calls it a leak when every measured round grows, here by at least half a
block per call.
"""

from __future__ import annotations

import itertools
import json

import pytest

WARMUP_ROUNDS = 5
MEASURED_ROUNDS = 5
CALLS = 40

CONFIG = """\
credentials:
  default_password: fallback-pw
groups:
  core:
    commands: ["show version", "show clock"]
  edge:
    commands: ["show clock", "show interfaces"]
hosts:
  - {hostname: R1, device_type: cisco_ios, username: admin, groups: [core]}
  - {hostname: R2, device_type: cisco_ios, username: admin, groups: [core, edge]}
  - {hostname: R3, device_type: cisco_ios, username: admin, groups: [edge]}
"""

# Runs in the fresh interpreter; CASE, WARMUP, MEASURED and CALLS are set before it.
SCRIPT = r"""
import gc
import itertools
import json
import os
import sys

import main
from rich.console import Console


class Scripted(Console):
    # Prints to nowhere; input() gives the next of `answers`.
    answers = iter(())

    def input(self, prompt=""):
        return next(self.answers)


class Connection:
    def __init__(self, **device):
        if device["host"] == "R3":
            raise ConnectionRefusedError("refused by R3")

    def send_command(self, cmd):
        if cmd == "show interfaces":
            raise OSError("channel closed")
        return f"output of {cmd}\n" * 20

    def disconnect(self):
        pass


devnull = open(os.devnull, "w", encoding="utf-8")
console = Scripted(file=devnull, width=100)
main.console = console
main.ConnectHandler = Connection
# Errors also go to standard error; the runs are many.
for handler in main.logger.handlers:
    if not hasattr(handler, "baseFilename"):
        handler.setStream(devnull)
with open("broken.yaml", "w") as file:
    file.write("hosts: [unclosed\n")


def answering(*answers):
    console.answers = iter(answers)


def clear_results():
    # Each call starts from an empty results directory: otherwise every call would try one
    # more taken name than the call before it.
    for name in os.listdir(main.results_dir):
        os.remove(os.path.join(main.results_dir, name))


def expect(exception, function, *args, **kwargs):
    try:
        function(*args, **kwargs)
    except exception:
        return
    raise AssertionError(f"{function.__name__} did not raise {exception.__name__}")


def load_config():
    assert main.load_config("config.yaml")["hosts"]
    expect(SystemExit, main.load_config, "missing.yaml")
    expect(SystemExit, main.load_config, "broken.yaml")
    expect(TypeError, main.load_config)
    expect(TypeError, main.load_config, "config.yaml", file_path="config.yaml")


def display_hosts():
    main.display_hosts(main.hosts_config)
    expect(KeyError, main.display_hosts, [{"device_type": "cisco_ios"}])


def get_user_selection():
    answering("9", "x", "1,3")
    assert len(main.get_user_selection(main.hosts_config)) == 2
    answering("0")
    assert main.get_user_selection(main.hosts_config) is main.hosts_config
    answering("x")
    expect(SystemExit, main.get_user_selection, main.hosts_config, max_retries=1)
    expect(TypeError, main.get_user_selection)


def execute_commands():
    for host in main.hosts_config:
        assert main.execute_commands(host) is None
    expect(KeyError, main.execute_commands, {"hostname": "R9"})
    clear_results()


def run_main():
    answering("0")
    assert main.main() is None
    expect(TypeError, main.main, 1)
    clear_results()


CASES = {
    "load_config": load_config,
    "display_hosts": display_hosts,
    "get_user_selection": get_user_selection,
    "execute_commands": execute_commands,
    "main": run_main,
}


def blocks():
    gc.collect()
    gc.collect()
    return sys.getallocatedblocks()


work = CASES[CASE]
counts = [blocks()]
for _ in range(WARMUP + MEASURED):
    for _ in range(CALLS):
        work()
    counts.append(blocks())
print(json.dumps(counts))
"""


@pytest.mark.parametrize(
    "case", ["load_config", "display_hosts", "get_user_selection", "execute_commands", "main"]
)
def test_allocated_blocks_level_off(scenario, case):
    prelude = (
        f"CASE = {case!r}\nWARMUP = {WARMUP_ROUNDS}\nMEASURED = {MEASURED_ROUNDS}\n"
        f"CALLS = {CALLS}\n"
    )
    # pymalloc counts the blocks (the sanitizer run's PYTHONMALLOC=malloc would count none).
    outcome = scenario(
        CONFIG, prelude + SCRIPT, env={"PYTHONMALLOC": "pymalloc_debug"}, timeout=600
    )
    assert outcome.returncode == 0, outcome.stderr
    counts = json.loads(outcome.stdout)
    assert len(counts) == 1 + WARMUP_ROUNDS + MEASURED_ROUNDS and counts[0] > 0
    deltas = [after - before for before, after in itertools.pairwise(counts)]
    measured = deltas[WARMUP_ROUNDS:]
    assert min(measured) < CALLS // 2, f"blocks per round: {counts}, growth per round: {deltas}"
