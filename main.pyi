"""Type stubs of netsweep's extension module `main`.

Importing the module performs the whole start-up (logging, reading config.yaml, creating
`results/` and the results CSV file); `main()` performs one run.
"""

import logging
import threading
from typing import Any, NoReturn, Required, TypedDict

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
