/*
 * Swaps the Python handlers of three signals for one native callable that only appends the
 * signal's number to a vector, then replays those numbers through the handlers it displaced. The
 * constructor fills the list of displaced handlers, on which both restoring and replaying depend;
 * built off the main thread, the object leaves it empty and counts nothing. Restoring empties the
 * list, so the destructor has nothing left to do after raise_counted().
 */
#include "run/counted_interrupts.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

#include <csignal>

namespace run {

using namespace interp;

namespace {

constexpr const char* capsule_name = "netsweep.counted_interrupts";

// count(signum, frame): its `self`, a capsule of the CountedInterrupts (which outlives the
// handler: the handlers are put back before it goes).
PyObject* count(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    auto* interrupts = static_cast<CountedInterrupts*>(PyCapsule_GetPointer(self, capsule_name));
    if (interrupts == nullptr) {
        return nullptr;
    }
    long signum = SIGINT;
    if (nargs >= 1) {
        signum = PyLong_AsLong(args[0]);
        if (signum == -1 && PyErr_Occurred()) {
            return nullptr;
        }
    }
    interrupts->counted(static_cast<int>(signum));
    Py_RETURN_NONE;
}

// Not const: the interpreter takes the definition by non-const pointer.
PyMethodDef count_definition = {"count_interrupt",
                                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&count)),
                                METH_FASTCALL, nullptr};

Ref signal_module() { return require(PyImport_ImportModule("signal")); }

bool on_main_thread() {
    Ref threading = require(PyImport_ImportModule("threading"));
    return call(attr(threading, s::current_thread)).get() ==
           call(attr(threading, s::main_thread)).get();
}

} // namespace

CountedInterrupts::CountedInterrupts() {
    // Handlers can only be set from the main thread, and only it receives them.
    if (!on_main_thread()) {
        return;
    }
    Ref module = signal_module();
    Ref getsignal = attr(module, s::getsignal);
    Ref set = attr(module, s::signal);
    // The capsule has no destructor and holds a bare pointer, so when Python drops the handler
    // this object is not freed.
    Ref self = require(PyCapsule_New(this, capsule_name, nullptr));
    Ref handler = require(PyCFunction_New(&count_definition, self.get()));
    try {
        for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
            Ref number = require(PyLong_FromLong(signum));
            Ref previous = call(getsignal, number);
            // getsignal gives None for a handler that was not installed from Python; that is not
            // callable either, so it stays too.
            if (PyCallable_Check(previous.get()) == 0) {
                continue; // the default action, or ignored
            }
            Ref ignored = call(set, number, handler);
            replaced_.push_back({signum, std::move(previous)});
        }
    } catch (const Error&) {
        // A constructor that throws never reaches the destructor, so the handlers already swapped
        // are put back here.
        restore();
        throw;
    }
}

CountedInterrupts::~CountedInterrupts() { restore(); }

void CountedInterrupts::restore() noexcept {
    if (replaced_.empty()) {
        return;
    }
    // Takes the error out of the interpreter, so that the calls below run with none set; null when
    // there is none, and setting null back is harmless.
    PyObject* in_flight = PyErr_GetRaisedException();
    try {
        Ref set = attr(signal_module(), s::signal);
        for (const Replaced& one : replaced_) {
            Ref ignored = call(set, require(PyLong_FromLong(one.signum)), one.previous);
        }
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(in_flight);
    replaced_.clear();
}

void CountedInterrupts::raise_counted() {
    // Kept past restore(), which lets go of its own.
    std::vector<Replaced> replaced;
    replaced.reserve(replaced_.size());
    for (const Replaced& one : replaced_) {
        replaced.push_back({one.signum, Ref::borrow(one.previous.get())});
    }
    // Must come before the replay: a signal landing during it would otherwise append to signals_
    // while the loop walks it.
    restore();
    Ref raised;
    for (const int signum : signals_) {
        for (const Replaced& one : replaced) {
            if (one.signum != signum) {
                continue;
            }
            try {
                Ref ignored = call(one.previous, require(PyLong_FromLong(signum)), Py_None);
            } catch (const Error&) {
                if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                    // Any other exception, such as SystemExit, leaves at once and the signals
                    // after it are not replayed.
                    throw;
                }
                // Replaces the one kept before: after SIGINT then SIGTERM, if both handlers raise
                // KeyboardInterrupt, SIGTERM's is raised.
                raised = Ref::steal(PyErr_GetRaisedException());
            }
        }
    }
    if (raised) {
        PyErr_SetRaisedException(raised.release());
    } else {
        // Also reached when nothing was counted.
        PyErr_SetNone(PyExc_KeyboardInterrupt);
    }
    raise();
}

} // namespace run
