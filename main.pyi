"""Type stubs of netsweep's extension module `main`.

Importing the module performs the whole start-up (logging, reading config.yaml, creating
`results/` and the results CSV file); `main()` performs one run.
"""

import logging
import threading
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, Literal, NoReturn, Required, TypedDict

from rich.console import Console

class HostRecord(TypedDict, total=False):
    """One element of the inventory's `hosts`. Keys it does not name are ignored."""

    hostname: Required[str]  # name or address to connect to
    device_type: Required[str]  # a netmiko device type
    username: Required[str]  # required once the host is worked on
    password: str | None  # default: credentials.default_password
    secret: str  # enable secret; enable mode only when non-empty
    groups: list[str]  # the command groups the host runs
    port: int | None  # SSH port, 1..65535
    # Extra keyword parameters of netmiko's connection for this host, over the top-level
    # `connection_options`, key by key; not device_type, host, ip, username, password, secret,
    # fast_cli (netsweep sets those).
    connection_options: dict[str, Any] | None
    # The task queue of the host's site when a run's sessions go to workers (run option
    # "broker"); default "celery".
    queue: str

class ParseOutcome(TypedDict):
    """How a command's output was parsed (run option "parse", a group's `parse` key)."""

    parser: Literal["textfsm", "ttp"] | None
    template: str | None
    status: Literal["parsed", "no_template", "failed", "not_parsed"]
    records: int  # how many (the records themselves go to parsed_TIMESTAMP.jsonl)
    reason: str | None  # why it failed: the template, the output's line, the rule
    line: int | None  # the output's line (from 1) where the template stopped

class _CommandOutcome(TypedDict):
    command: Any
    # "rejected": the output carries the device's rejection marker; "not_sent": an earlier
    # command of the session timed out (both only with the run option verdicts).
    status: Literal["ok", "failed", "rejected", "not_sent"]
    chars: int  # the length of the recorded text (the output, or "ERROR: ..."; 0 when not sent)

class CommandOutcome(_CommandOutcome, total=False):
    parse: ParseOutcome  # only for a command that the run parses

class DeviceOutcome(TypedDict):
    """What one device's session came to, as `run_hosts` returns it."""

    hostname: Any
    device_type: Any
    groups: Any
    # "failed": the session failed, or one of its commands did.
    status: Literal["not_started", "ok", "failed"]
    reason: str | None  # the first line of what failed
    attempts: int  # connection attempts
    duration: float  # seconds
    commands: list[CommandOutcome]

class RunOptions(TypedDict, total=False):
    workers: int  # sessions at once (default 10)
    retries: int  # further connection attempts after a transient failure (default 0)
    device_timeout: float | None  # seconds for a device's whole session (default None: no limit)
    # The netsweep command's judgement of what came back (default False): a command whose output
    # carries a rejection marker of its device type's family or of its group's rejected_when is
    # "rejected", and after a command timed out the rest are "not_sent".
    verdicts: bool
    command_timeout: float | None  # seconds each command may take (default None: netmiko's 10)
    paced: bool  # each command sent against the prompt found at login (default False)
    # "counts": how far the run is (done of chosen, failed, rate, time left) instead of the
    # spinner: drawn on a terminal, else logged every progress_interval seconds.
    progress: Literal["spinner", "counts"]
    progress_interval: float  # seconds (default 30.0), above 0
    quiet: bool  # nothing on the console but the progress display; the records as always
    outcomes: list[DeviceOutcome]  # receives the outcomes before the sessions start
    # Every command's output parsed into records (ntc-templates, or the group's templates);
    # the groups with a `parse` key parse theirs in any case.
    parse: bool
    # The sessions on `netsweep worker`s of this broker (redis:// or rediss://) instead of the
    # pool, in tasks of task_size devices (default 20); a task that no worker finished within
    # task_timeout seconds fails its devices (default: derived from the devices' count).
    broker: str | None
    # The sessions on this many local worker processes instead of the pool, each with `workers`
    # sessions at once; the records are made here, as on the pool. None: the pool.
    processes: int | None
    task_size: int
    task_timeout: int | None

# A pattern of choose_hosts: "GLOB" (hostname), "group=GLOB", "type=GLOB", or hostnames.
Pattern = str | Iterable[str]

# The parsed inventory (config.yaml) and the values derived from it.
config: dict[str, Any]
credentials: dict[str, Any]
default_password: str | None
groups_config: dict[str, dict[str, Any]]
hosts_config: list[HostRecord]
# The inventory's top-level `connection_options`, checked at load ({} when it has none): the
# defaults of every host's connection parameters.
connection_options: dict[str, Any]

results_dir: str
timestamp: str
CSV_FILE: str
csv_headers: list[str]
csv_lock: threading.Lock

console: Console
logger: logging.Logger
fh: logging.FileHandler
ch: logging.StreamHandler[Any]
formatter: logging.Formatter

def exit(status: object = ..., /) -> NoReturn: ...
def load_config(file_path: str) -> Any: ...
def display_hosts(hosts: list[HostRecord]) -> None: ...
def get_user_selection(hosts: list[HostRecord], max_retries: int = 3) -> list[HostRecord]: ...
def execute_commands(host: HostRecord) -> None: ...
def main() -> None: ...

# The run path that main() uses, shared with the `netsweep` command.
def choose_hosts(
    hosts: Sequence[HostRecord],
    limit: Iterable[Pattern] | None = None,
    exclude: Iterable[Pattern] | None = None,
) -> list[HostRecord]: ...
def run_hosts(
    hosts: Sequence[HostRecord], options: Mapping[str, Any] | RunOptions | None = None
) -> list[DeviceOutcome]: ...

class SessionRecord(TypedDict):
    outcome: DeviceOutcome
    events: list[list[Any]]  # what the session would have recorded, in order

# A worker's side of a run on workers: the session of the inventory's host `hostname`, its
# records collected instead of written; rules holds the run options retries, device_timeout,
# verdicts, command_timeout and paced.
def collect_session(hostname: str, rules: Mapping[str, Any] | None = None) -> SessionRecord: ...

# A worker process's side of a run on local processes: serves its driver's sessions over
# standard input and output until the driver closes them; returns 0.
def serve_sessions() -> int: ...
