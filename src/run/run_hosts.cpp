// The run path of main() and of the `netsweep` command. As Python:
//
//     def run_hosts(hosts, options):
//         outcomes = options.outcomes or []
//         with quiet_while(options.quiet) as progress_console:  # run/quiet_console.h
//             table = <device table "Selected Devices" of hosts>
//             console.print(table)
//             outcomes += [new_outcome(host) for host in hosts]
//             with show_progress(options.progress, len(hosts), progress_console) as progress:
//                 if options.broker is not None:  # the sessions on workers elsewhere
//                     run_on_workers(progress, hosts, outcomes, options)
//                 else:
//                 with ThreadPoolExecutor(max_workers=options.workers) as executor:
//                     futures = {executor.submit(device_task, host, outcome): (host, outcome)
//                                for host, outcome in zip(hosts, outcomes)}
//                     for future in as_completed(futures):
//                         host, outcome = futures[future]
//                         progress.device_ended(failed=outcome["status"] != "ok")
//                         if (exc := future.exception()) is not None:
//                             report_failed_task(host, exc)
//             logger.info("All tasks completed. Check the 'results' directory, CSV file, and "
//                         "'network_automation.log' for details.")
//             console.print(Panel.fit("[bold green]All tasks completed![/bold green]\nCheck the "
//                                     "'results' directory, CSV file, and "
//                                     "'network_automation.log' for details."))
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
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"
#include "run/failed_task.h"
#include "run/on_workers.h"
#include "run/progress_display.h"
#include "run/quiet_console.h"

#include <chrono>

namespace run {

using namespace interp;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// device_task(host, outcome): one device's session on a pool thread, its outcome filled, under
// the run's session rules (its `self`: a capsule of the RunOptions' rules, which outlive the
// pool).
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

// Whether the session that `outcome` is the outcome of failed.
bool failed(PyObject* outcome) {
    return check(PyObject_RichCompareBool(item(outcome, s::status).get(), s::ok, Py_NE)) != 0;
}

void run_sessions(DeviceProgress& progress, PyObject* hosts, PyObject* outcomes,
                  const RunOptions& options) {
    if (options.broker.get() != Py_None) {
        run_on_workers(progress, hosts, outcomes, options);
        return;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the capsule only reads them
    Ref rules = require(
        PyCapsule_New(const_cast<devices::SessionRules*>(&options.session), nullptr, nullptr));
    Ref device_task_function =
        require(PyCFunction_NewEx(&device_task_definition, rules.get(), nullptr));
    Ref pool = call(global(s::ThreadPoolExecutor), kw(s::max_workers, options.workers));
    with(pool, [&](PyObject* executor) {
        // future -> (host, outcome)
        Ref futures = require(PyDict_New());
        const Py_ssize_t count = PyList_GET_SIZE(outcomes);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* host = PyList_GET_ITEM(hosts, i);
            PyObject* outcome = PyList_GET_ITEM(outcomes, i);
            Ref future = method(executor, s::submit, device_task_function, host, outcome);
            check(PyDict_SetItem(futures.get(), future.get(),
                                 require(PyTuple_Pack(2, host, outcome)).get()));
        }
        Ref completed = require(PyObject_GetIter(call(global(s::as_completed), futures).get()));
        while (Ref future = Ref::steal(PyIter_Next(completed.get()))) {
            Ref submitted = item(futures, future.get());
            progress.device_ended(failed(PyTuple_GET_ITEM(submitted.get(), 1)));
            Ref exc = method(future, s::exception);
            if (exc.get() != Py_None) {
                report_failed_task(PyTuple_GET_ITEM(submitted.get(), 0), exc.get());
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
    });
}

} // namespace

void run_device_task(PyObject* host, PyObject* outcome, const devices::SessionRules& rules) {
    const auto start = std::chrono::steady_clock::now();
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
        Ref table = console::device_table(s::Selected_Devices, hosts);
        Ref ignored = method(global(s::console), s::print, table);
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
        show_progress(settings, call(global(s::len), host_list).get(), [&](DeviceProgress& shown) {
            run_sessions(shown, host_list.get(), outcomes.get(), options);
        });
        ignored = method(global(s::logger), s::info, s::all_done_log);
        ignored = method(global(s::console), s::print,
                         call(attr(global(s::Panel), s::fit), s::all_done_panel));
    });
    return outcomes;
}

} // namespace run
