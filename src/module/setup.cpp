// The module-level statements, run once per successful import. As Python:
//
//     from sys import exit
//     import yaml
//     from netmiko import ConnectHandler
//     import os
//     from datetime import datetime
//     import logging
//     from concurrent.futures import ThreadPoolExecutor, as_completed
//     import csv
//     import threading
//     from rich.console import Console
//     from rich.table import Table
//     from rich.progress import Progress, SpinnerColumn, TextColumn
//     from rich.panel import Panel
//     from rich.markup import escape
//     from rich.measure import Measurement
//     from rich.segment import Segment
//     from rich.text import Text
//     from rich.cells import cell_len
//     console = Console()
//     logger = logging.getLogger("network_automation"); logger.setLevel(logging.INFO)
//     fh = logging.FileHandler("network_automation.log"); fh.setLevel(logging.INFO)
//     fh.addFilter(log_file_text)      # carriage returns in messages written as "\r"
//     ch = logging.StreamHandler(ErrorStream(sys.stderr)); ch.setLevel(logging.WARNING)
//     formatter = logging.Formatter("%(asctime)s - %(levelname)s - %(message)s")
//     fh.setFormatter(formatter); ch.setFormatter(formatter)
//     logger.addHandler(fh); logger.addHandler(ch)
//     logging.lastResort = logging.NullHandler()
//     def load_config(file_path): ...
//     config = load_config("config.yaml")
//     credentials = config.get("credentials", {})
//     default_password = credentials.get("default_password")
//     groups_config = config.get("groups", {})
//     hosts_config = config.get("hosts", [])
//     <with a `nautobot` key: its devices added to hosts_config>  # inventory/source_hosts.h
//     connection_options = <the checked top-level connection_options>  # errors: log, exit(1)
//     <the groups' ignore patterns checked>                             # errors: log, exit(1)
//     <~/.ssh/known_hosts read once, for every session>  # inventory/known_hosts.h
//     results_dir = "results"
//     os.makedirs(results_dir, exist_ok=True)
//     timestamp = datetime.now().strftime("%Y%m%d_%H%M%S")
//     CSV_FILE = f"command_results_{timestamp}.csv"    # ..._{timestamp}_sliceKofN.csv for a slice
//     csv_lock = threading.Lock()
//     csv_headers = ["Hostname", "Device Type", "Command", "Output", "Timestamp"]
//     with open(CSV_FILE, mode="x", newline="", encoding="utf-8") as csvfile:  # _2, _3... if taken
//         writer = csv.DictWriter(csvfile, fieldnames=csv_headers)
//         writer.writeheader()
//     def display_hosts(hosts): ...
//     def get_user_selection(hosts, max_retries=3): ...
//     def execute_commands(host): ...
//     def main(): ...
//     def choose_hosts(hosts, limit=None, exclude=None): ...  # the run path shared with the
//     def run_hosts(hosts, options=None): ...                 # `netsweep` command
//     if __name__ == "__main__":
//         main()
#include "module/setup.h"

#include "console/error_stream.h"
#include "console/fitted_panel.h"
#include "console/panel_body.h"
#include "devices/connect.h"
#include "devices/device_time_limit.h"
#include "devices/session_events.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"
#include "inventory/connection_options.h"
#include "inventory/ignore_patterns.h"
#include "inventory/known_hosts.h"
#include "inventory/parse_keys.h"
#include "inventory/queue_key.h"
#include "inventory/source_hosts.h"
#include "module/functions.h"
#include "module/log_file_text.h"
#include "records/file_names.h"
#include "records/numbered_file.h"
#include "records/run_csv.h"

#include <initializer_list>

namespace module {

namespace {

using namespace interp;

// import name
void import_module(PyObject* name) {
    Ref imported =
        require(PyImport_ImportModuleLevelObject(name, state::globals, nullptr, nullptr, 0));
    bind(name, imported);
}

// from module import names...
void import_from(PyObject* module_name, std::initializer_list<PyObject*> names) {
    Ref fromlist = require(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (PyObject* name : names) {
        PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name));
    }
    Ref imported = require(
        PyImport_ImportModuleLevelObject(module_name, state::globals, nullptr, fromlist.get(), 0));
    for (PyObject* name : names) {
        PyObject* value = PyObject_GetAttr(imported.get(), name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                raise();
            }
            PyErr_Clear();
            // An already-imported submodule of that name.
            Ref full_name = require(PyUnicode_FromFormat("%U.%U", module_name, name));
            value = PyDict_GetItemWithError(PyImport_GetModuleDict(), full_name.get());
            if (value == nullptr) {
                if (!PyErr_Occurred()) {
                    PyErr_Format(PyExc_ImportError, "cannot import name %U", name);
                }
                raise();
            }
            Py_INCREF(value);
        }
        bind(name, Ref::steal(value));
    }
}

void import_packages() {
    import_from(s::sys, {s::exit});
    import_module(s::yaml);
    import_from(s::netmiko, {s::ConnectHandler});
    import_module(s::os);
    import_from(s::datetime, {s::datetime});
    import_module(s::logging);
    import_from(s::concurrent_futures, {s::ThreadPoolExecutor, s::as_completed});
    import_module(s::csv);
    import_module(s::threading);
    import_from(s::rich_console, {s::Console});
    import_from(s::rich_table, {s::Table});
    import_from(s::rich_progress, {s::Progress, s::SpinnerColumn, s::TextColumn});
    import_from(s::rich_panel, {s::Panel});
    // Outside text shown on the console goes through escape().
    import_from(s::rich_markup, {s::escape});
    // Panel bodies of any size (console/panel_body.h).
    import_from(s::rich_measure, {s::Measurement});
    import_from(s::rich_segment, {s::Segment});
    import_from(s::rich_text, {s::Text});
    import_from(s::rich_cells, {s::cell_len});
    console::prepare_panel_body_type();
    console::prepare_fitted_panel();
    console::prepare_error_stream_type();
    devices::prepare_device_time_limit_type();
}

// The handler's stream shows the records' control characters as escapes and writes them above
// the spinner while one is drawn (console/error_stream.h). The log file keeps them raw.
Ref error_handler(PyObject* logging) {
    PyObject* stderr_now = PySys_GetObject("stderr");
    if (stderr_now == nullptr || stderr_now == Py_None) {
        // What StreamHandler() does then: it takes sys.stderr as it is.
        return call(attr(logging, s::StreamHandler));
    }
    return call(attr(logging, s::StreamHandler), console::error_stream(stderr_now));
}

// The records of the packages netsweep drives (paramiko's transport thread logs a traceback,
// line by line, for a device that does not speak SSH) reach no handler of theirs. Logging's
// last resort would print them on standard error, which the spinner redirects onto the console,
// between the panels. netsweep reports each failed device itself, once: an ERROR line and a red
// panel. So they go nowhere; a host program that configures logging still receives them.
void drop_unhandled_records(PyObject* logging) {
    check(PyObject_SetAttr(logging, s::lastResort, call(attr(logging, s::NullHandler)).get()));
}

// True when the importer asked for sessions only: `__spec__.loader_state` is "sessions only".
// A worker that runs sessions for a driver elsewhere imports the module so; the driver writes
// the run's files, and the worker must create none (no log file, no results directory, no CSV
// file) where it is started.
bool sessions_only() {
    PyObject* spec = PyDict_GetItemWithError(state::globals, s::dunder_spec);
    if (spec == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return false;
    }
    Ref loader_state = Ref::steal(PyObject_GetAttr(spec, s::loader_state));
    if (!loader_state) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            raise();
        }
        PyErr_Clear();
        return false;
    }
    return check(PyObject_RichCompareBool(loader_state.get(), s::sessions_only, Py_EQ)) == 1;
}

// The mark of the run's CSV file name (records::slice_mark): the slice that the importer names
// in `__spec__.loader_state` as {"slice": (K, N)} (the `netsweep` command for `--slice K/N`),
// so that a sliced run can find the previous run of its own slice; none otherwise.
Ref run_file_mark() {
    PyObject* spec = PyDict_GetItemWithError(state::globals, s::dunder_spec);
    if (spec == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return Ref::borrow(k::empty_str);
    }
    Ref loader_state = Ref::steal(PyObject_GetAttr(spec, s::loader_state));
    if (!loader_state) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            raise();
        }
        PyErr_Clear();
        return Ref::borrow(k::empty_str);
    }
    if (!PyDict_Check(loader_state.get())) {
        return Ref::borrow(k::empty_str);
    }
    PyObject* slice = PyDict_GetItemWithError(loader_state.get(), s::slice);
    if (slice == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return Ref::borrow(k::empty_str);
    }
    long index = 0;
    long count = 0;
    if (!PyArg_ParseTuple(slice, "ll;loader_state slice: (K, N)", &index, &count)) {
        raise();
    }
    return records::slice_mark(index, count);
}

void configure_logging(bool sessions_only) {
    Ref logging = global(s::logging);
    bind(s::logger, call(attr(logging, s::getLogger), s::network_automation));
    Ref info_level = attr(logging, s::INFO);
    Ref ignored = method(global(s::logger), s::setLevel, info_level);
    if (!sessions_only) {
        bind(s::fh, call(attr(logging, s::FileHandler), s::network_automation_log));
        ignored = method(global(s::fh), s::setLevel, info_level);
        ignored = method(global(s::fh), s::addFilter, log_file_text());
    }
    bind(s::ch, error_handler(logging.get()));
    ignored = method(global(s::ch), s::setLevel, attr(logging, s::WARNING));
    bind(s::formatter, call(attr(logging, s::Formatter), s::log_format));
    if (!sessions_only) {
        ignored = method(global(s::fh), s::setFormatter, global(s::formatter));
    }
    ignored = method(global(s::ch), s::setFormatter, global(s::formatter));
    if (!sessions_only) {
        ignored = method(global(s::logger), s::addHandler, global(s::fh));
    }
    ignored = method(global(s::logger), s::addHandler, global(s::ch));
    if (sessions_only) {
        // The records of a session go to its collected events, and on to the driver's log; the
        // worker's own (a configuration error at start) reach its standard error.
        ignored = method(global(s::logger), s::addFilter, devices::collect_record_filter());
    }
    drop_unhandled_records(logging.get());
}

void derive_inventory_values() {
    Ref config = global(s::config);
    bind(s::credentials, method(config, s::get, s::credentials, require(PyDict_New())));
    bind(s::default_password, method(global(s::credentials), s::get, s::default_password));
    bind(s::groups_config, method(config, s::get, s::groups, require(PyDict_New())));
    bind(s::hosts_config, method(config, s::get, s::hosts, require(PyList_New(0))));
}

// Creates the results CSV file with its header row. The file is created exclusively: a second
// import in the same second in this directory must not truncate the first one's file, which may
// still be receiving rows. A taken name gets "_2", "_3", ... before its extension, and CSV_FILE
// names the file actually created.
void write_csv_header(PyObject* mark) {
    Ref chosen;
    Ref file = records::open_numbered(
        [mark](long n) { return n == 1 ? global(s::CSV_FILE) : records::csv_file_name(n, mark); },
        [](PyObject* name) {
            return call(state::open, name, kw(s::mode, s::x), kw(s::newline, k::empty_str),
                        kw(s::encoding, s::utf_8));
        },
        chosen);
    bind(s::CSV_FILE, chosen);
    with(file, [](PyObject* csvfile) {
        bind(s::csvfile, csvfile);
        bind(s::writer, call(attr(global(s::csv), s::DictWriter), csvfile,
                             kw(s::fieldnames, global(s::csv_headers))));
        Ref ignored = method(global(s::writer), s::writeheader);
    });
}

} // namespace

void run_setup() {
    const bool only_sessions = sessions_only();
    import_packages();
    bind(s::console, call(global(s::Console)));
    configure_logging(only_sessions);
    publish(s::load_config);
    bind(s::config,
         require(PyObject_Call(global(s::load_config).get(), k::config_yaml_args, nullptr)));
    derive_inventory_values();
    inventory::add_source_hosts();
    inventory::check_connection_options();
    inventory::check_ignore_patterns();
    inventory::check_parse_keys();
    inventory::check_queue_keys();
    inventory::read_known_hosts();
    devices::prepare_connect();
    bind(s::results_dir, s::results);
    Ref ignored;
    if (!only_sessions) {
        ignored = call(attr(global(s::os), s::makedirs), global(s::results_dir),
                       kw(s::exist_ok, Py_True));
    }
    bind(s::timestamp,
         method(call(attr(global(s::datetime), s::now)), s::strftime, s::timestamp_format));
    Ref mark = run_file_mark();
    bind(s::CSV_FILE, records::csv_file_name(1, mark.get()));
    bind(s::csv_lock, call(attr(global(s::threading), s::Lock)));
    bind(s::csv_headers, records::csv_columns());
    if (!only_sessions) {
        write_csv_header(mark.get());
    }
    publish(s::display_hosts);
    publish(s::get_user_selection);
    publish(s::execute_commands);
    publish(s::collect_session);
    publish(s::main);
    publish(s::choose_hosts);
    publish(s::run_hosts);
    publish(s::serve_sessions);
    if (check(PyObject_RichCompareBool(global(s::dunder_name).get(), s::dunder_main, Py_EQ))) {
        ignored = call(global(s::main));
    }
}

} // namespace module
