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
#include "devices/session_stop.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"
#include "parse/parsed_file.h"
#include "parse/run_parsing.h"
#include "run/counted_interrupts.h"
#include "run/failed_task.h"
#include "run/on_workers.h"
#include "run/progress_display.h"
#include "run/quiet_console.h"
#include "run/under_way.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <vector>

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

// Whether the session that `outcome` is the outcome of failed.
bool failed(PyObject* outcome) {
    return check(PyObject_RichCompareBool(item(outcome, s::status).get(), s::ok, Py_NE)) != 0;
}

// The sessions of a run of the `netsweep` command on the pool, and its answers to interrupts
// (Ctrl-C, and SIGTERM and SIGHUP in the command; counted while it waits, run/counted_interrupts.h,
// or a KeyboardInterrupt raised in this thread by a handler that is not counted):
//
// - the first one: with "finish_running" the sessions not yet started never start (their
//   devices stay "not_started"), with "finish_all" every session submitted still runs, as
//   main() has them; either way those under way end as they would;
// - the second one stops the sessions still under way at once (devices/session_stop.h), and
//   none starts any more;
// - later ones change nothing: the sessions are being closed.
//
// Once every session has ended the first interrupt goes on, as main()'s does.
class StoppableWait {
  public:
    StoppableWait(DeviceProgress& progress, Interrupt mode, devices::SessionStop& stop)
        : progress_(progress), mode_(mode), stop_(stop) {}

    void run(PyObject* executor, PyObject* task, PyObject* hosts, PyObject* outcomes) {
        CountedInterrupts counted;
        counted_ = &counted;
        guarded([&] {
            const Py_ssize_t count = PyList_GET_SIZE(outcomes);
            not_submitted_ = count;
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject* host = PyList_GET_ITEM(hosts, i);
                PyObject* outcome = PyList_GET_ITEM(outcomes, i);
                Ref future = method(executor, s::submit, task, host, outcome);
                check(PyDict_SetItem(futures_.get(), future.get(),
                                     require(PyTuple_Pack(2, host, outcome)).get()));
                Ref ignored = method(future, s::add_done_callback, attr(ended_, s::put));
                pending_.push_back(std::move(future));
                --not_submitted_;
            }
        });
        while (!pending_.empty()) {
            guarded([&] { wait_round(); });
        }
        counted_ = nullptr;
        if (counted.count() > 0) {
            counted.raise_counted();
        }
        if (first_) {
            PyErr_SetRaisedException(first_.release());
            raise();
        }
    }

  private:
    // Runs `step`, then answers the interrupts that came meanwhile (counted, or raised by a
    // handler that is not counted; answering may meet the next).
    template <class Step> void guarded(Step step) {
        try {
            step();
        } catch (const Error&) {
            note_interrupt();
        }
        while (interrupts() > answered_) {
            try {
                const int now = interrupts();
                answer();
                answered_ = now;
            } catch (const Error&) {
                note_interrupt();
            }
        }
    }

    // Takes the KeyboardInterrupt being raised; any other error goes on.
    void note_interrupt() {
        if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            raise();
        }
        Ref interrupt = Ref::steal(PyErr_GetRaisedException());
        if (!first_) {
            first_ = std::move(interrupt);
        }
        ++caught_;
    }

    // Whether the first interrupt was SIGINT (an interrupt raised here, by a handler that is not
    // counted, is taken for one).
    [[nodiscard]] bool first_was_ctrl_c() const {
        return caught_ > 0 || counted_ == nullptr || counted_->first_signal() == SIGINT ||
               counted_->first_signal() == 0;
    }

    [[nodiscard]] int interrupts() const {
        return caught_ + (counted_ != nullptr ? counted_->count() : 0);
    }

    void answer() {
        if (mode_ == Interrupt::finish_running && !cancelled_) {
            cancel_queued();
            cancelled_ = true;
            Ref line = require(
                PyUnicode_FromFormat("netsweep: interrupted: finishing the %zd session%s under way",
                                     under_way(), under_way() == 1 ? "" : "s"));
            if (not_started() > 0) {
                line = text(line, require(PyUnicode_FromFormat(", not starting the other %zd",
                                                               not_started())));
            }
            // Ctrl-C is what the terminal's operator typed; a service manager's SIGTERM or a
            // closed terminal's SIGHUP is no key to press again.
            say(text(line, first_was_ctrl_c() ? s::ctrl_c_again : s::interrupt_again).get());
        }
        if (interrupts() >= 2 && !stop_.stopped()) {
            cancel_queued();
            stop_.stop_now();
            say(require(PyUnicode_FromFormat("netsweep: stopping now: closing the %zd session%s "
                                             "under way",
                                             stop_.running(), stop_.running() == 1 ? "" : "s"))
                    .get());
        }
    }

    // The sessions submitted that have not started yet never will.
    void cancel_queued() {
        std::vector<Ref> kept;
        for (const Ref& future : pending_) {
            if (truthy(method(future, s::cancel))) {
                ++cancelled_count_;
            } else {
                kept.push_back(Ref::borrow(future.get()));
            }
        }
        pending_ = std::move(kept);
    }

    [[nodiscard]] Py_ssize_t not_started() const { return cancelled_count_ + not_submitted_; }
    [[nodiscard]] Py_ssize_t under_way() const { return static_cast<Py_ssize_t>(pending_.size()); }

    // Waits for the next sessions to end and counts them: a tenth of a second at most, so that
    // an interrupt is answered at once; while the sessions are being stopped, closing them
    // again each time. Each future puts itself on `ended_` when done (its callback, on the
    // worker's thread), so that a round costs the same however many sessions are pending.
    void wait_round() {
        // A signal that another thread received runs its handler only when this thread looks:
        // the interpreter's loop would, but nothing here runs Python code.
        check(PyErr_CheckSignals());
        if (stop_.stopped()) {
            stop_.close_again();
        }
        Ref seconds = require(PyFloat_FromDouble(round_seconds));
        Ref future;
        try {
            future = method(ended_, s::get, kw(s::timeout, seconds));
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(empty_.get())) {
                throw;
            }
            PyErr_Clear();
            return;
        }
        ended(future.get());
        while (!truthy(method(ended_, s::empty))) {
            ended(method(ended_, s::get).get());
        }
    }

    // The session of `future` has ended: off the pending ones, then counted and reported (after
    // an interrupt of a run as main() has it, neither: main() reports nothing more then).
    void ended(PyObject* future) {
        // Once each: a cancelled one has gone already.
        if (std::erase_if(pending_, [&](const Ref& f) { return f.get() == future; }) == 0) {
            return;
        }
        if (mode_ == Interrupt::finish_all && interrupts() > 0) {
            return;
        }
        Ref submitted = item(futures_, future);
        progress_.device_ended(failed(PyTuple_GET_ITEM(submitted.get(), 1)));
        Ref exc = method(future, s::exception);
        if (exc.get() != Py_None) {
            report_failed_task(PyTuple_GET_ITEM(submitted.get(), 0), exc.get());
        }
    }

    // A line on standard error, above the progress display (console/error_stream.h).
    static void say(PyObject* line) {
        Ref stream = attr(global(s::ch), s::stream);
        Ref ignored = method(stream, s::write, text(line, s::newline_char));
        ignored = method(stream, s::flush);
    }

    static constexpr double round_seconds = 0.1;

    DeviceProgress& progress_;
    Interrupt mode_;
    devices::SessionStop& stop_;
    // future -> (host, outcome)
    Ref futures_ = require(PyDict_New());
    // The futures whose end has not been seen, in the order of submission.
    std::vector<Ref> pending_;
    // queue.SimpleQueue of the futures done, and its queue.Empty.
    Ref ended_ = call(attr(require(PyImport_ImportModule("queue")), s::SimpleQueue));
    Ref empty_ = attr(require(PyImport_ImportModule("queue")), s::Empty);
    // While it waits (null otherwise).
    CountedInterrupts* counted_ = nullptr;
    // The first KeyboardInterrupt raised (by a handler that is not counted), and how many were.
    Ref first_;
    int caught_ = 0;
    // The interrupts answered so far.
    int answered_ = 0;
    bool cancelled_ = false;
    Py_ssize_t cancelled_count_ = 0;
    Py_ssize_t not_submitted_ = 0;
};

void run_sessions(DeviceProgress& progress, PyObject* hosts, PyObject* outcomes,
                  const RunOptions& options, PyObject* parsing) {
    if (options.broker.get() != Py_None) {
        run_on_workers(progress, hosts, outcomes, options);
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
        if (options.interrupt != Interrupt::wait) {
            StoppableWait(progress, options.interrupt, stop)
                .run(executor, device_task_function.get(), hosts, outcomes);
            return;
        }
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
        ignored = method(global(s::console), s::print,
                         call(attr(global(s::Panel), s::fit), s::all_done_panel));
    });
    return outcomes;
}

} // namespace run
