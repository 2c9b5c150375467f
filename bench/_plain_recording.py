"""netsweep's device worker and result recording written as plain Python, for comparison.

Imported by the benchmark workers (in a process of their own, after the module was imported in
a temporary working directory). It does what the module's `execute_commands` does with a fake
connection in place: the same device parameters, log lines, command gathering, per-device file
(created exclusively), file entry, panel (rich's `Panel.fit` around `PanelBody`, the plain Python
form of the module's renderable, with outside text escaped) and CSV row (the lock, the file opened
and closed per row, a `csv.DictWriter` per row). Its callees are module globals here as in the
module, so a benchmark can replace one (`console`, `Panel`, `escape`, `csv`, `csv_lock`,
`datetime`, `CSV_FILE`, `ConnectHandler`) to make that step cheap.
"""

from __future__ import annotations

import csv
import logging
import os
import threading
from datetime import datetime

from _common import device_parameters
from rich.cells import cell_len
from rich.markup import escape
from rich.measure import Measurement
from rich.panel import Panel
from rich.segment import Segment
from rich.text import Text

console = None
ConnectHandler = None
logger = logging.getLogger("network_automation")
csv_lock = threading.Lock()
csv_headers = ["Hostname", "Device Type", "Command", "Output", "Timestamp"]
CSV_FILE = ""
results_dir = "results"
timestamp = ""
default_password = None
groups_config: dict = {}
LINE_BREAK = Segment("\n")


def bind_to(main) -> None:
    """Takes the run's values (file names, inventory, console) from the imported module."""
    global CSV_FILE, timestamp, default_password, groups_config, console, ConnectHandler
    CSV_FILE = main.CSV_FILE
    timestamp = main.timestamp
    default_password = main.default_password
    groups_config = main.groups_config
    console = main.console
    ConnectHandler = main.ConnectHandler


class PanelBody:
    """Renders a markup string as a panel does, split at line breaks (linear in its size)."""

    def __init__(self, markup):
        self.markup = markup

    def __rich_measure__(self, console, options):
        return Measurement.get(console, options, self.markup)

    def __rich_console__(self, console, options):
        text = console.render_str(self.markup, highlight=options.highlight, markup=options.markup)
        justify = text.justify or options.justify or "default"
        overflow = text.overflow or options.overflow or "fold"
        no_wrap = next((v for v in (text.no_wrap, options.no_wrap) if v is not None), False)
        tab_size = console.tab_size if text.tab_size is None else text.tab_size
        width = options.max_width
        lines = []
        for line in text.split("\n", allow_blank=True):
            plain = line.plain
            if justify == "default" and "\t" not in plain and cell_len(plain) <= width:
                lines.append(line)
            else:
                lines.extend(
                    line.wrap(
                        console,
                        width,
                        justify=justify,
                        overflow=overflow,
                        tab_size=tab_size or 8,
                        no_wrap=no_wrap,
                    )
                )
        segments = []
        for segment in Text("\n").join(lines).render(console, end=text.end):
            if "\n" in segment.text and not segment.control:
                first, *rest = segment.text.split("\n")
                if first:
                    segments.append(Segment(first, segment.style))
                for part in rest:
                    segments.append(LINE_BREAK)
                    if part:
                        segments.append(Segment(part, segment.style))
            else:
                segments.append(segment)
        return segments


def record_command_result(f, device, cmd, recorded, success):
    f.write(f"Command: {cmd}\nOutput:\n{recorded}\n{'-' * 80}\n")
    colour = "green" if success else "red"
    body = f"Command: [yellow]{escape(str(cmd))}[/yellow]\n\n{escape(str(recorded))}"
    console.print(
        Panel.fit(
            PanelBody(body),
            title=f"[{colour}]{escape(str(device['host']))}[/{colour}]",
            border_style=colour,
        )
    )
    with csv_lock:
        with open(CSV_FILE, mode="a", newline="", encoding="utf-8") as csvfile:
            writer = csv.DictWriter(csvfile, fieldnames=csv_headers)
            writer.writerow(
                {
                    "Hostname": device["host"],
                    "Device Type": device["device_type"],
                    "Command": cmd,
                    "Output": recorded,
                    "Timestamp": datetime.now().strftime("%Y-%m-%d %H:%M:%S"),
                }
            )


def open_new(hostname):
    name = str(hostname).replace("/", "_").replace("\0", "_")
    n = 1
    while True:
        suffix = "" if n == 1 else f"_{n}"
        try:
            return open(os.path.join(results_dir, f"{name}_{timestamp}{suffix}.txt"), "x")
        except FileExistsError:
            n += 1


def execute_commands(host):
    device = device_parameters(host, default_password)
    try:
        logger.info(f"Connecting to {device['host']} ({device['device_type']})")
        connection = ConnectHandler(**device)
        if device["secret"]:
            connection.enable()
            logger.info(f"Entered enable mode on {device['host']}")
        all_commands = []
        for group in host.get("groups", []):
            all_commands.extend(groups_config.get(group, {}).get("commands", []))
        all_commands = list(set(all_commands))
        with open_new(host["hostname"]) as f:
            for cmd in all_commands:
                try:
                    logger.info(f"Executing '{cmd}' on {device['host']}")
                    output = connection.send_command(cmd)
                    record_command_result(f, device, cmd, output, True)
                except Exception as cmd_exc:
                    logger.error(f"Error executing '{cmd}' on {device['host']}': {cmd_exc}")
                    record_command_result(f, device, cmd, f"ERROR: {cmd_exc}", False)
        connection.disconnect()
        logger.info(f"Disconnected from {device['host']}")
    except Exception as e:
        logger.error(f"Failed to connect or execute commands on {device['host']}: {e}")
        console.print(
            Panel.fit(
                PanelBody(escape(f"Failed to connect or execute commands: {e}")),
                title=f"[red]{escape(str(device['host']))}[/red]",
                border_style="red",
            )
        )
