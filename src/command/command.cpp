// The `netsweep` command. As Python:
//
//     def run(argv):
//         parser = build_parser()
//         args = parser.parse_args(argv)  # --help, --version, usage errors: SystemExit here
//         if args.command is not None:
//             return <the subcommand>.run(parser, args)
//         invocation = Invocation(any_option=bool(argv))
//         for group in option_groups:
//             group.read(parser, args, invocation)
//         if invocation.any_option:
//             <sys.stdout guarded until the end> (console/standard_output_guard.h)
//         # from here on SIGTERM and SIGHUP raise KeyboardInterrupt too (stop_signals.h)
//         # (with --json, after its destination is opened: the document then says why)
//         if (broker := invocation.run_options.get("broker")) is not None:
//             if (reason := broker_unreachable(celery_app(broker))) is not None:
//                 print(f"netsweep: cannot reach the broker {shown_url(broker)}: {reason}",
//                       file=sys.stderr)
//                 return 1
//         try:
//             # secrets by reference resolved too, unless the sessions run on workers
//             if invocation.any_option and not inventory_is_sound(broker is None):  # check.h
//                 return 1
//             ask_password(invocation)  # --ask-pass
//             import main  # the log, results/, the CSV file (for a slice: its name marked)
//             if invocation.password is not None:
//                 main.default_password = invocation.password
//             if invocation.chooses:
//                 hosts = main.choose_hosts(main.hosts_config, invocation.limit,
//                                           invocation.exclude)
//                 for line in unmatched_patterns(...):  # run/unmatched_patterns.h
//                     if hosts or line.suggested: print(line, file=sys.stderr)
//                 if not hosts:
//                     print(f"netsweep: no device matches {shlex.join(words)}", file=sys.stderr)
//                     leave_run_files(invocation, main, None)
//                     return 1
//             else:
//                 main.display_hosts(main.hosts_config)
//                 try:
//                     hosts = main.get_user_selection(main.hosts_config)
//                 except EOFError:
//                     main.console.print()
//                     print(END_OF_INPUT, file=sys.stderr)
//                     return 1
//                 except KeyboardInterrupt:
//                     main.console.print()
//                     return 128 + <the signal>
//             chosen, hosts = hosts, hosts[invocation.slice_index - 1::invocation.slice_count]
//             if not hosts:  # another slice has them
//                 print(f"netsweep: slice {K}/{N} of the {len(chosen)} chosen devices is empty: "
//                       "no device to run on", file=sys.stderr)
//                 print_summary(main, [], [], 0.0)
//                 return 0
//             outcomes = invocation.run_options.setdefault("outcomes", [])
//             invocation.run_options["interrupt"] = ("finish_running" if invocation.any_option
//                                                    else "finish_all")  # run/run_options.h
//             if invocation.any_option:  # rejected commands, nothing sent after a timeout
//                 invocation.run_options["verdicts"] = True
//             start = monotonic()
//             try:
//                 main.run_hosts(hosts, invocation.run_options)
//             except KeyboardInterrupt:
//                 if not invocation.any_option: raise
//                 print_summary(main, hosts, <outcomes, completed by "not_started" ones>,
//                               monotonic() - start)
//                 return 128 + <the signal>
//             if invocation.any_option:
//                 print_summary(main, hosts, outcomes, monotonic() - start)  # reports/summary.h
//             status = 0 if all(o["status"] == "ok" for o in outcomes) else 3
//             leave_run_files(invocation, main, outcomes)     # also after an interrupt, and
//                                                             # where nothing was chosen
//             # with options: no device contacted, no CSV file (its header alone) and no
//             # parsed_*.jsonl (empty); otherwise the run's manifest beside it
//             # (records/run_manifest.h)
//             for group in option_groups:
//                 if group.finish: status = group.finish(args, main, status)
//         except KeyboardInterrupt:
//             return 128 + <the signal: SIGINT, or SIGTERM or SIGHUP (stop_signals.h)>
//         except EOFError:  # at the password's prompt
//             print(NO_PASSWORD, file=sys.stderr)
//             return 1
//         return status
//
// With --json, run_with_document wraps this: the destination is opened before `main` loads
// (for "-", standard output is kept for the document from then on), the run's outcomes are
// collected in a list passed as the run option "outcomes", and the document is written however
// the run ends, a SystemExit (the inventory unreadable) included. A document that cannot be
// written is one line on standard error (see write_document).
//
// A plain `netsweep` (no argument) is main() to the byte, but for its exit status and its two
// clean ends: end of input at the prompt (cron runs it with standard input at its end) and
// Ctrl-C, each without a traceback. The prompt leaves the cursor at the end of its line; the
// newline gives the shell's prompt a line of its own.
#include "command/command.h"

#include "command/check.h"
#include "command/exit_statuses.h"
#include "command/import_main.h"
#include "command/options.h"
#include "command/parser.h"
#include "command/stop_signals.h"
#include "command/subcommands.h"
#include "console/safe_text.h"
#include "console/standard_output_guard.h"
#include "devices/device_outcome.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/os_error.h"
#include "interp/text.h"
#include "records/parsed_run.h"
#include "records/run_manifest.h"
#include "remote/celery_app.h"
#include "reports/json_report.h"
#include "reports/summary.h"
#include "run/unmatched_patterns.h"

#include <chrono>
#include <optional>
#include <vector>

namespace command {

using namespace interp;

namespace {

// A line on standard error, its outside text shown safely.
void say(PyObject* line) {
    PyObject* stderr_now = PySys_GetObject("stderr");
    if (stderr_now == nullptr || stderr_now == Py_None) {
        return;
    }
    Ref ignored = method(stderr_now, s::write, text(console::safe_text(line), s::newline_char));
    ignored = method(stderr_now, s::flush);
}

bool raised(PyObject* type) { return PyErr_ExceptionMatches(type) != 0; }

// Ends the prompt's line, through the console that drew it.
void end_prompt_line(PyObject* main) { Ref ignored = method(attr(main, s::console), s::print); }

// The hosts the operator chooses at the prompt, or the exit status when none are chosen.
Ref prompt_for_hosts(PyObject* main, int& status) {
    Ref hosts_config = attr(main, s::hosts_config);
    Ref ignored = call(attr(main, s::display_hosts), hosts_config);
    try {
        return call(attr(main, s::get_user_selection), hosts_config);
    } catch (const Error&) {
        if (raised(PyExc_EOFError)) {
            PyErr_Clear();
            end_prompt_line(main);
            say(s::end_of_input_message);
            status = exit_statuses::not_started;
            return {};
        }
        if (raised(PyExc_KeyboardInterrupt)) {
            PyErr_Clear();
            end_prompt_line(main);
            status = StopSignals::interrupted_status();
            return {};
        }
        throw;
    }
}

// The patterns that match no device of the inventory, each named on standard error with a
// close name where there is one; when nothing at all is chosen, only those with one (the line
// that follows names every pattern).
void say_unmatched(PyObject* hosts_config, const Invocation& invocation, bool nothing_chosen) {
    if (!PyList_Check(hosts_config)) {
        return;
    }
    std::vector<run::Unmatched> lines;
    if (invocation.limit.get() != Py_None) {
        lines = run::unmatched_patterns(hosts_config, s::dash_dash_limit, invocation.limit.get(),
                                        invocation.limit_given.get());
    }
    for (run::Unmatched& one :
         run::unmatched_patterns(hosts_config, s::dash_dash_exclude, invocation.exclude.get(),
                                 invocation.exclude_given.get())) {
        lines.push_back(std::move(one));
    }
    for (const run::Unmatched& one : lines) {
        if (one.suggested || !nothing_chosen) {
            say(one.line.get());
        }
    }
}

Ref chosen_hosts(PyObject* main, const Invocation& invocation, int& status) {
    Ref hosts_config = attr(main, s::hosts_config);
    Ref hosts =
        call(attr(main, s::choose_hosts), hosts_config, invocation.limit, invocation.exclude);
    say_unmatched(hosts_config.get(), invocation, PyList_GET_SIZE(hosts.get()) == 0);
    if (PyList_GET_SIZE(hosts.get()) == 0) {
        Ref shlex = require(PyImport_ImportModule("shlex"));
        say(text(s::no_device_matches_, call(attr(shlex, s::join), invocation.choosing_words))
                .get());
        status = exit_statuses::not_started;
        return {};
    }
    return hosts;
}

int exit_status(PyObject* outcomes) {
    Ref outcomes_iter = require(PyObject_GetIter(outcomes));
    bool all_ok = true;
    while (Ref outcome = Ref::steal(PyIter_Next(outcomes_iter.get()))) {
        Ref status = item(outcome, s::status);
        all_ok = all_ok && check(PyObject_RichCompareBool(status.get(), s::ok, Py_EQ)) != 0;
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return all_ok ? exit_statuses::ok : exit_statuses::failed;
}

Py_ssize_t length(PyObject* sequence) {
    const Py_ssize_t size = PyObject_Length(sequence);
    if (size < 0) {
        raise();
    }
    return size;
}

// The slice of the chosen `hosts` that this run takes: hosts[K - 1::N].
Ref sliced(PyObject* hosts, const Invocation& invocation) {
    if (invocation.slice_count == 1) {
        return Ref::borrow(hosts);
    }
    Ref start = require(PyLong_FromLong(invocation.slice_index - 1));
    Ref step = require(PyLong_FromLong(invocation.slice_count));
    Ref slice = require(PySlice_New(start.get(), Py_None, step.get()));
    return require(PyObject_GetItem(hosts, slice.get()));
}

void say_slice_empty(const Invocation& invocation, PyObject* chosen) {
    say(text(s::slice_empty_, require(PyLong_FromLong(invocation.slice_index)), s::slash,
             require(PyLong_FromLong(invocation.slice_count)), s::_of_the_,
             require(PyLong_FromSsize_t(length(chosen))), s::_chosen_devices_is_empty)
            .get());
}

// import main; for a slice, with the slice named to the module's setup, whose CSV file's name
// then carries it (records/file_names.h), so that a sliced run compares with its own slice's.
// With --inventory-cache, the cache file is named to it the same way (inventory/source_hosts.h).
Ref import_for_run(const Invocation& invocation) {
    if (invocation.slice_count == 1 && !invocation.inventory_cache) {
        return require(PyImport_ImportModule("main"));
    }
    Ref loader_state = require(PyDict_New());
    if (invocation.slice_count != 1) {
        Ref slice = require(Py_BuildValue("(ll)", invocation.slice_index, invocation.slice_count));
        check(PyDict_SetItem(loader_state.get(), s::slice, slice.get()));
    }
    if (invocation.inventory_cache) {
        check(PyDict_SetItemString(loader_state.get(), "inventory_cache",
                                   invocation.inventory_cache.get()));
    }
    return import_main(loader_state.get());
}

// A run on workers elsewhere starts only once its broker answers: before main is imported, so
// that an unreachable broker leaves no file and contacts no device. Null when it answers (or
// the run has none); otherwise why not, which is also said on standard error.
Ref broker_unreachable(const Invocation& invocation) {
    PyObject* broker = PyDict_GetItemWithError(invocation.run_options.get(), s::broker);
    if (broker == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return {};
    }
    Ref app = remote::celery_app(broker, require(PyLong_FromLong(3600)).get());
    Ref reason = remote::broker_unreachable(app.get());
    if (!reason) {
        return {};
    }
    Ref why = text(s::cannot_reach_the_broker_, remote::shown_url(broker), s::colon_blank, reason);
    say(text(s::netsweep_colon_, why).get());
    return why;
}

// What a run leaves for its JSON document: the module, once imported, the outcomes, and the
// file that lists the failed devices (None when there is none).
struct RunRecord {
    Ref main;
    Ref outcomes;
    Ref failures_file;
    // The run contacted no device, and its CSV file (its header alone) is gone.
    bool csv_removed = false;
};

// A run that contacted no device leaves no CSV file (its header alone), which `diff` and a later
// run's `--diff` would take for a run of no devices; every other run of the command with options
// leaves its manifest beside it (records/run_manifest.h). A plain `netsweep` leaves its files as
// main() does.
void leave_run_files(const Invocation& invocation, RunRecord& record, PyObject* outcomes) {
    if (!invocation.any_option) {
        return;
    }
    Ref csv_file = attr(record.main, s::CSV_FILE);
    bool contacted = false;
    if (outcomes != nullptr) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outcomes) && !contacted; ++i) {
            Ref status = item(PyList_GET_ITEM(outcomes, i), s::status);
            contacted = PyUnicode_CompareWithASCIIString(status.get(), "not_started") != 0;
        }
    }
    try {
        if (!contacted) {
            records::remove_empty_run_file(csv_file.get());
            record.csv_removed = !truthy(call(
                attr(attr(require(PyImport_ImportModule("os")), s::path), s::lexists), csv_file));
            if (record.csv_removed) {
                // Its parsed records' file (a run that parses), as empty as the CSV file was.
                records::remove_empty_parsed_file(csv_file.get());
            }
            return;
        }
        records::write_run_manifest(csv_file.get(), outcomes,
                                    attr(record.main, s::groups_config).get());
    } catch (const Error&) {
        if (!raised(PyExc_OSError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        say(text(s::netsweep_colon_, str(exc)).get());
    }
}

// The list that receives the run's outcomes as they are made, so that the summary and the
// document have them however the run ends; and how an interrupt ends the run: with options, the
// sessions not started yet never start; without, every device chosen at the prompt still runs,
// as main() has it. Either way a second interrupt stops the sessions under way at once.
Ref collected_outcomes(Invocation& invocation, RunRecord& record) {
    if (!record.outcomes) {
        record.outcomes = require(PyList_New(0));
        check(PyDict_SetItem(invocation.run_options.get(), s::outcomes, record.outcomes.get()));
    }
    check(PyDict_SetItem(invocation.run_options.get(), s::interrupt,
                         invocation.any_option ? s::finish_running : s::finish_all));
    // With options the run also judges what the devices answered (run/run_options.h).
    if (invocation.any_option) {
        check(PyDict_SetItem(invocation.run_options.get(), s::verdicts, Py_True));
    }
    return Ref::borrow(record.outcomes.get());
}

// An interrupt before the run had made every outcome: the others, devices never started.
void complete_outcomes(PyObject* hosts, PyObject* outcomes) {
    for (Py_ssize_t i = PyList_GET_SIZE(outcomes); i < PyList_GET_SIZE(hosts); ++i) {
        check(
            PyList_Append(outcomes, devices::new_device_outcome(PyList_GET_ITEM(hosts, i)).get()));
    }
}

int run_devices(PyObject* args, Invocation& invocation, RunRecord& record) {
    try {
        // A run on workers leaves the secrets by reference to them: each resolves its own.
        const bool sessions_here =
            PyDict_GetItemWithError(invocation.run_options.get(), s::broker) == nullptr;
        if (PyErr_Occurred()) {
            raise();
        }
        if (invocation.any_option && !inventory_is_sound(sessions_here)) {
            return exit_statuses::not_started;
        }
        ask_password(invocation);
        record.main = import_for_run(invocation);
        PyObject* main = record.main.get();
        if (invocation.password) {
            check(PyObject_SetAttr(main, s::default_password, invocation.password.get()));
        }
        int status = exit_statuses::ok;
        Ref hosts = invocation.chooses ? chosen_hosts(main, invocation, status)
                                       : prompt_for_hosts(main, status);
        if (!hosts) {
            leave_run_files(invocation, record, nullptr);
            return status;
        }
        Ref slice = sliced(hosts.get(), invocation);
        if (length(slice.get()) == 0) {
            // Another slice has the devices: this run has nothing to do, which is no failure.
            // The summary says so too, for whoever reads only standard output.
            say_slice_empty(invocation, hosts.get());
            Ref no_outcomes = require(PyList_New(0));
            record.failures_file =
                reports::print_summary(main, slice.get(), no_outcomes.get(), 0.0);
            leave_run_files(invocation, record, nullptr);
            return exit_statuses::ok;
        }
        // One list, so that the summary pairs each host with its outcome.
        slice = require(PySequence_List(slice.get()));
        Ref outcomes = collected_outcomes(invocation, record);
        const auto start = std::chrono::steady_clock::now();
        const auto elapsed = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        try {
            Ref returned = call(attr(main, s::run_hosts), slice, invocation.run_options);
        } catch (const Error&) {
            if (!raised(PyExc_KeyboardInterrupt) || !invocation.any_option) {
                throw;
            }
            // Interrupted: the summary of what ran, the devices never started counted apart.
            PyErr_Clear();
            complete_outcomes(slice.get(), outcomes.get());
            record.failures_file =
                reports::print_summary(main, slice.get(), outcomes.get(), elapsed());
            leave_run_files(invocation, record, outcomes.get());
            return StopSignals::interrupted_status();
        }
        if (invocation.any_option) {
            record.failures_file =
                reports::print_summary(main, slice.get(), outcomes.get(), elapsed());
        }
        status = exit_status(outcomes.get());
        leave_run_files(invocation, record, outcomes.get());
        for (const OptionGroup* group : option_groups()) {
            if (group->finish != nullptr) {
                status = group->finish(args, main, status);
            }
        }
        return status;
    } catch (const Error&) {
        if (raised(PyExc_KeyboardInterrupt)) {
            PyErr_Clear();
            return StopSignals::interrupted_status();
        }
        if (raised(PyExc_EOFError)) {
            // The password's prompt met the end of its input (the device prompt's is handled
            // where it is asked).
            PyErr_Clear();
            say(s::no_password_message);
            return exit_statuses::not_started;
        }
        throw;
    }
}

// datetime.now().astimezone(): the local time with its offset.
Ref now() {
    Ref datetime = attr(require(PyImport_ImportModule("datetime")), s::datetime);
    return method(call(attr(datetime, s::now)), s::astimezone);
}

// The exit status that a SystemExit being raised gives the process: its code when that is an
// int, 0 for None, 1 for anything else (which the interpreter prints).
int exit_code_of(PyObject* exc) {
    Ref code = attr(exc, s::code);
    if (code.get() == Py_None) {
        return exit_statuses::ok;
    }
    if (!PyLong_Check(code.get())) {
        return exit_statuses::not_started;
    }
    const long value = PyLong_AsLong(code.get());
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return exit_statuses::not_started;
    }
    return static_cast<int>(value);
}

void put_document(reports::ReportDestination& destination, const Invocation& invocation,
                  const RunRecord& record, PyObject* started, int status, PyObject* error) {
    Ref ended = now();
    reports::RunReport report;
    report.started = started;
    report.ended = ended.get();
    Ref no_words = require(PyList_New(0));
    report.choosing_options =
        invocation.choosing_words ? invocation.choosing_words.get() : no_words.get();
    report.exit_status = status;
    report.outcomes = record.outcomes.get();
    // Before the module loaded (an inventory it could not read) the run has no files.
    Ref timestamp = record.main ? attr(record.main, s::timestamp) : Ref::borrow(Py_None);
    Ref csv_file =
        record.main && !record.csv_removed ? attr(record.main, s::CSV_FILE) : Ref::borrow(Py_None);
    report.timestamp = timestamp.get();
    report.csv_file = csv_file.get();
    report.failures_file = record.failures_file ? record.failures_file.get() : Py_None;
    report.error = error;
    destination.write(reports::run_document(report).get());
}

// Writes the run's document; returns the status the run ends with. A document that cannot be
// written (a folder that refuses it, a full disk, a FIFO whose reader left) is one line on
// standard error, and a run that was all well ends with 3, as when its history cannot be
// written: every record of the run is there, but not what was asked of it. An interrupt while
// a FIFO waits for its reader ends the wait, and the run, as interrupted.
int write_document(reports::ReportDestination& destination, const Invocation& invocation,
                   const RunRecord& record, PyObject* started, int status,
                   PyObject* error = nullptr) {
    try {
        put_document(destination, invocation, record, started, status, error);
        return status;
    } catch (const Error&) {
        const bool interrupted = raised(PyExc_KeyboardInterrupt);
        if (!interrupted && !raised(PyExc_OSError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        say(text(s::netsweep_colon_, s::dash_dash_json, s::colon_cannot_write_,
                 require(PyObject_Repr(invocation.json.get())), s::colon_blank,
                 interrupted ? require(PyUnicode_FromString("interrupted"))
                             : failure_words(exc.get()))
                .get());
        if (interrupted) {
            return StopSignals::interrupted_status();
        }
        return status != exit_statuses::ok ? status : exit_statuses::failed;
    }
}

// A run with --json: its document is written when it ends, however it ends: completed,
// failed, interrupted, or not started at all (the broker unreachable, the inventory
// unreadable, nothing chosen).
int run_with_document(PyObject* args, Invocation& invocation) {
    // Before main loads: with "-" everything the run prints goes to standard error from here.
    reports::ReportDestination destination(invocation.json.get());
    Ref started = now();
    RunRecord record;
    record.outcomes = require(PyList_New(0));
    if (Ref why = broker_unreachable(invocation)) {
        return write_document(destination, invocation, record, started.get(),
                              exit_statuses::not_started, why.get());
    }
    check(PyDict_SetItem(invocation.run_options.get(), s::outcomes, record.outcomes.get()));
    int status = exit_statuses::ok;
    try {
        status = run_devices(args, invocation, record);
    } catch (const Error&) {
        if (!raised(PyExc_SystemExit)) {
            throw;
        }
        Ref exit = Ref::steal(PyErr_GetRaisedException());
        {
            Handling handling(exit.get());
            const int code = exit_code_of(exit.get());
            const int ended = write_document(destination, invocation, record, started.get(), code);
            if (ended != code) {
                // Interrupted while the document waited for its reader, or a run that ended
                // well without its document.
                return ended;
            }
        }
        PyErr_SetRaisedException(exit.release());
        throw;
    }
    return write_document(destination, invocation, record, started.get(), status);
}

} // namespace

int run(PyObject* argv) {
    Ref parser = build_parser();
    Ref args = method(parser, s::parse_args, argv);
    Ref subcommand = attr(args, s::command);
    if (subcommand.get() != Py_None) {
        for (const Subcommand* candidate : subcommands()) {
            if (PyUnicode_Compare(subcommand.get(), *candidate->name) == 0) {
                try {
                    return candidate->run(parser.get(), args.get());
                } catch (const Error&) {
                    if (!raised(PyExc_KeyboardInterrupt)) {
                        throw;
                    }
                    PyErr_Clear();
                    return StopSignals::interrupted_status();
                }
            }
        }
        PyErr_Format(PyExc_SystemError, "netsweep: no subcommand %R", subcommand.get());
        raise();
    }
    Invocation invocation;
    if (argv == Py_None) {
        PyObject* sys_argv = PySys_GetObject("argv");
        invocation.any_option = sys_argv != nullptr && PySequence_Check(sys_argv) &&
                                check(static_cast<int>(PySequence_Size(sys_argv))) > 1;
    } else {
        invocation.any_option = truthy(argv);
    }
    invocation.run_options = require(PyDict_New());
    for (const OptionGroup* group : option_groups()) {
        group->read(parser.get(), args.get(), invocation);
    }
    // With options, a console that goes away stops only what is shown (a plain `netsweep` is
    // main() to the byte, this too).
    std::optional<console::StandardOutputGuard> console_guard;
    if (invocation.any_option) {
        console_guard.emplace("netsweep: cannot write to standard output",
                              ": nothing more is shown, the run goes on");
    }
    const StopSignals stop_signals;
    if (invocation.json) {
        return run_with_document(args.get(), invocation);
    }
    if (broker_unreachable(invocation)) {
        return exit_statuses::not_started;
    }
    RunRecord record;
    return run_devices(args.get(), invocation, record);
}

} // namespace command
