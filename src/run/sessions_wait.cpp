#include "run/sessions_wait.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/text.h"
#include "run/counted_interrupts.h"
#include "run/failed_task.h"

#include <csignal>

namespace run {

using namespace interp;

namespace {

// Whether the session that `outcome` is the outcome of failed.
bool failed(PyObject* outcome) {
    return check(PyObject_RichCompareBool(item(outcome, s::status).get(), s::ok, Py_NE)) != 0;
}

class SessionsWait final : public SessionPlace::Ends {
  public:
    SessionsWait(SessionPlace& place, DeviceProgress& progress, Interrupt mode, PyObject* hosts,
                 PyObject* outcomes)
        : place_(place), progress_(progress), mode_(mode), hosts_(hosts), outcomes_(outcomes) {}

    void run() {
        if (mode_ == Interrupt::wait) {
            // main()'s: whatever is raised here goes on at once.
            place_.begin(*this);
            while (!place_.finished()) {
                wait_round();
            }
            return;
        }
        CountedInterrupts counted;
        counted_ = &counted;
        guarded([&] { place_.begin(*this); });
        while (!place_.finished()) {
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

    // The session of device `index` has ended: counted and reported (after an interrupt of a
    // run as main() has it, neither: main() reports nothing more then).
    void ended(Py_ssize_t index, PyObject* exc) override {
        if (mode_ == Interrupt::finish_all && interrupts() > 0) {
            return;
        }
        progress_.device_ended(failed(PyList_GET_ITEM(outcomes_, index)));
        if (exc != nullptr && exc != Py_None) {
            report_failed_task(PyList_GET_ITEM(hosts_, index), exc);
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
        if (mode_ == Interrupt::finish_running && !withdrawn_) {
            place_.withdraw_queued();
            withdrawn_ = true;
            const Py_ssize_t under_way = place_.under_way();
            Ref line = require(
                PyUnicode_FromFormat("netsweep: interrupted: finishing the %zd session%s under way",
                                     under_way, under_way == 1 ? "" : "s"));
            if (place_.not_started() > 0) {
                line = text(line, require(PyUnicode_FromFormat(", not starting the other %zd",
                                                               place_.not_started())));
            }
            // Ctrl-C is what the terminal's operator typed; a service manager's SIGTERM or a
            // closed terminal's SIGHUP is no key to press again.
            say(text(line, first_was_ctrl_c() ? s::ctrl_c_again : s::interrupt_again).get());
        }
        if (interrupts() >= 2 && !place_.stopped()) {
            place_.withdraw_queued();
            place_.stop_now();
            const Py_ssize_t running = place_.running();
            say(require(PyUnicode_FromFormat("netsweep: stopping now: closing the %zd session%s "
                                             "under way",
                                             running, running == 1 ? "" : "s"))
                    .get());
        }
    }

    // Waits for the next sessions to end and counts them: a tenth of a second at most, so that
    // an interrupt is answered at once; while the sessions are being stopped, closing them
    // again each time.
    void wait_round() {
        // A signal that another thread received runs its handler only when this thread looks:
        // the interpreter's loop would, but nothing here runs Python code.
        check(PyErr_CheckSignals());
        if (place_.stopped()) {
            place_.close_again();
        }
        place_.wait(round_seconds, *this);
    }

    // A line on standard error, above the progress display (console/error_stream.h).
    static void say(PyObject* line) {
        Ref stream = attr(global(s::ch), s::stream);
        Ref ignored = method(stream, s::write, text(line, s::newline_char));
        ignored = method(stream, s::flush);
    }

    static constexpr double round_seconds = 0.1;

    SessionPlace& place_;
    DeviceProgress& progress_;
    Interrupt mode_;
    PyObject* hosts_;
    PyObject* outcomes_;
    // While it waits (null otherwise).
    CountedInterrupts* counted_ = nullptr;
    // The first KeyboardInterrupt raised (by a handler that is not counted), and how many were.
    Ref first_;
    int caught_ = 0;
    // The interrupts answered so far.
    int answered_ = 0;
    bool withdrawn_ = false;
};

} // namespace

void wait_for_sessions(SessionPlace& place, DeviceProgress& progress, Interrupt mode,
                       PyObject* hosts, PyObject* outcomes) {
    SessionsWait(place, progress, mode, hosts, outcomes).run();
}

} // namespace run
