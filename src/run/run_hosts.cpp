// The run path of main() and of the `netsweep` command. As Python:
//
//     def run_hosts(hosts, options):
//         outcomes = options.outcomes or []
//         with quiet_while(options.quiet) as progress_console:  # run/quiet_console.h
//             if not options.quiet:
//                 console.print(<device table "Selected Devices" of hosts>)
//             outcomes += [new_outcome(host) for host in hosts]
//             with show_progress(options.progress, len(hosts), progress_console) as progress:
//                 # where the sessions take place, and the one wait for them (run/sessions_wait.h)
//                 if options.broker is not None:  # on workers elsewhere (run/on_workers.h)
//                     run_on_workers(progress, hosts, outcomes, options)
//                 elif options.processes is not None:  # run/process_place.h
//                     with ProcessPlace(hosts, outcomes, options) as place:
//                         wait_for_sessions(place, progress, options.interrupt)
//                 else:
//                     with ThreadPoolExecutor(max_workers=options.workers) as executor:
//                         wait_for_sessions(ThreadPlace(executor, device_task, hosts, outcomes),
//                                           progress, options.interrupt)
//             logger.info("All tasks completed. Check the 'results' directory, CSV file, and "
//                         "'network_automation.log' for details.")
//             if not options.quiet:
//                 console.print(Panel.fit("[bold green]All tasks completed![/bold green]\nCheck "
//                                         "the 'results' directory, CSV file, and "
//                                         "'network_automation.log' for details."))
//         return outcomes
//
//     def device_task(host, outcome):  # on a pool thread
//         start = monotonic()
//         try:
//             # the worker notes its session on the outcome and follows the run's retries and
//             # device time limit (options.session)
//             with filling(outcome), rules_in_force(options.session):
//                 execute_commands(host)
//         except BaseException as exc:
//             finish(outcome, exc, monotonic() - start)
//             raise
//         finish(outcome, None, monotonic() - start)
//
// A session that raised is reported (ERROR line and red panel), never passed over in silence.
//
// The spinner of a plain run, or the counts of a run with options, is drawn by the module's
// own console, the one the workers print their panels through: rich then prints each panel
// above the live display. Drawn by another console (rich's global one), the display's line
// stays behind on the terminal with the next panel glued to its end, since a console writes
// past another console's live display. (A quiet run prints no panel: its display has a console
// of its own.) While it runs it is linked to the standard-error handler's stream, which then
// writes the ERROR lines above it too (run/progress_display.h, console/error_stream.h).
#include "run/run_hosts.h"

#include "console/device_table.h"
#include "console/panel_body.h"
#include "console/safe_text.h"
#include "devices/device_outcome.h"
#include "devices/session_stop.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/finally.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"
#include "parse/parsed_file.h"
#include "parse/run_parsing.h"
#include "run/on_workers.h"
#include "run/process_place.h"
#include "run/progress_display.h"
#include "run/quiet_console.h"
#include "run/sessions_wait.h"
#include "run/thread_place.h"
#include "run/under_way.h"

#include <chrono>
#include <optional>

namespace run {

using namespace interp;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// device_task(host, outcome): one device's session on a pool thread, its outcome filled, under
// the run's session rules (its `self`: a capsule of the rules, which outlive the pool).
PyObject* device_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "device_task() takes exactly 2 arguments");
        return nullptr;
    }
    try {
        const auto* rules =
            static_cast<const devices::SessionRules*>(PyCapsule_GetPointer(self, nullptr));
        if (rules == nullptr) {
            raise();
        }
        run_device_task(args[0], args[1], *rules);
        Py_RETURN_NONE;
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

// Not const: the interpreter takes the definition by non-const pointer.
PyMethodDef device_task_definition = {
    "device_task", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&device_task)),
    METH_FASTCALL, nullptr};

// The one question of where a run's sessions take place, answered: on the workers of a broker,
// on local worker processes, or on the pool of this process.
void run_sessions(DeviceProgress& progress, PyObject* hosts, PyObject* outcomes,
                  const RunOptions& options, PyObject* parsing) {
    if (options.broker.get() != Py_None) {
        run_on_workers(progress, hosts, outcomes, options);
        return;
    }
    if (options.processes.get() != Py_None) {
        // Without a word on interrupts, those of main(): every session goes on to its end, and
        // a second interrupt closes them (the workers' sessions end only through the driver).
        const Interrupt mode =
            options.interrupt == Interrupt::wait ? Interrupt::finish_all : options.interrupt;
        ProcessPlace place(hosts, outcomes, options, parsing);
        finally([&] { wait_for_sessions(place, progress, mode, hosts, outcomes); },
                [&] { place.close(); });
        return;
    }
    // The rules the sessions follow, and the stop that a second interrupt uses: both outlive
    // the pool.
    devices::SessionStop stop;
    devices::SessionRules rules = options.session;
    rules.parsing = parsing;
    if (options.interrupt != Interrupt::wait) {
        rules.stop = &stop;
    }
    Ref rules_capsule = require(PyCapsule_New(&rules, nullptr, nullptr));
    Ref device_task_function =
        require(PyCFunction_NewEx(&device_task_definition, rules_capsule.get(), nullptr));
    Ref pool = call(global(s::ThreadPoolExecutor), kw(s::max_workers, options.workers));
    with(pool, [&](PyObject* executor) {
        ThreadPlace place(executor, device_task_function.get(), hosts, outcomes, stop);
        wait_for_sessions(place, progress, options.interrupt, hosts, outcomes);
    });
}

} // namespace

// The name the progress display gives the session of `host`: its hostname, or none (a host
// record without one fails in the session itself).
Ref shown_name(PyObject* host) {
    if (!PyDict_Check(host)) {
        return {};
    }
    PyObject* name = PyDict_GetItemWithError(host, s::hostname);
    if (name == nullptr && PyErr_Occurred()) {
        raise();
    }
    return Ref::borrow(name);
}

void run_device_task(PyObject* host, PyObject* outcome, const devices::SessionRules& rules) {
    const auto start = std::chrono::steady_clock::now();
    Ref name = shown_name(host);
    std::optional<SessionUnderWay> under_way;
    if (name) {
        under_way.emplace(outcome, name.get());
    }
    try {
        devices::OutcomeFilling filling(outcome);
        devices::RulesInForce in_force(rules);
        Ref ignored = call(global(s::execute_commands), host);
    } catch (const Error&) {
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        {
            Handling handling(raised.get());
            devices::finish_device_outcome(outcome, raised.get(), seconds_since(start));
        }
        PyErr_SetRaisedException(raised.release());
        throw;
    }
    devices::finish_device_outcome(outcome, nullptr, seconds_since(start));
}

Ref run_hosts(PyObject* hosts, const RunOptions& options) {
    Ref outcomes = options.outcomes ? Ref::borrow(options.outcomes.get()) : require(PyList_New(0));
    quiet_while(options.quiet, [&](PyObject* progress_console) {
        // A quiet run renders nothing that it does not show.
        Ref ignored;
        if (!options.quiet) {
            ignored = method(global(s::console), s::print,
                             console::device_table(s::Selected_Devices, hosts));
        }
        // One list of the hosts, the table's order: the outcomes pair with it by position.
        Ref host_list = require(PySequence_List(hosts));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(host_list.get()); ++i) {
            check(PyList_Append(
                outcomes.get(),
                devices::new_device_outcome(PyList_GET_ITEM(host_list.get(), i)).get()));
        }
        ProgressSettings settings;
        settings.form = options.progress_counts ? ProgressForm::counts : ProgressForm::spinner;
        settings.console = progress_console;
        settings.log_period = options.progress_interval;
        // What the run parses, read before the first session starts; its records go to the
        // run's JSON Lines file as the commands end.
        Ref parsing = parse::run_plans(host_list.get(), options.parse);
        std::optional<parse::ParsedFile> parsed_file;
        if (parsing) {
            parsed_file.emplace();
        }
        show_progress(settings, call(global(s::len), host_list).get(), [&](DeviceProgress& shown) {
            run_sessions(shown, host_list.get(), outcomes.get(), options, parsing.get());
        });
        ignored = method(global(s::logger), s::info, s::all_done_log);
        if (!options.quiet) {
            ignored = method(global(s::console), s::print,
                             call(attr(global(s::Panel), s::fit), s::all_done_panel));
        }
    });
    return outcomes;
}

} // namespace run
