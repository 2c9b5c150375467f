"""Type stubs of netsweep's extension module `main`.

Importing the module performs the whole start-up (logging, reading config.yaml, creating
`results/` and the results CSV file); `main()` performs one run.
"""

import logging
import threading
from typing import Any, NoReturn

from rich.console import Console

# The parsed inventory (config.yaml) and the values derived from it.
config: dict[str, Any]
credentials: dict[str, Any]
default_password: str | None
groups_config: dict[str, dict[str, Any]]
hosts_config: list[dict[str, Any]]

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
def display_hosts(hosts: list[dict[str, Any]]) -> None: ...
def get_user_selection(
    hosts: list[dict[str, Any]], max_retries: int = 3
) -> list[dict[str, Any]]: ...
def execute_commands(host: dict[str, Any]) -> None: ...
def main() -> None: ...
