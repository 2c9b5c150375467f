#include "command/stop_signals.h"

#include "command/exit_statuses.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

#include <csignal>

namespace command {

using namespace interp;

namespace {

// The last of the two signals that came, 0 for none. Set and read on the main thread alone:
// Python runs signal handlers there.
int received = 0;

PyObject* stop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs >= 1) {
        const long signum = PyLong_AsLong(args[0]);
        if (signum == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        received = static_cast<int>(signum);
    }
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

PyMethodDef stop_def = {"stop", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stop)),
                        METH_FASTCALL, nullptr};

Ref install(PyObject* signal_module, PyObject* name, PyObject* handler) {
    return call(attr(signal_module, s::signal), attr(signal_module, name), handler);
}

} // namespace

StopSignals::StopSignals() {
    received = 0;
    // Handlers can only be set from the main thread (a host may call the command on another).
    Ref threading = require(PyImport_ImportModule("threading"));
    if (call(attr(threading, s::current_thread)).get() !=
        call(attr(threading, s::main_thread)).get()) {
        return;
    }
    Ref signal_module = require(PyImport_ImportModule("signal"));
    Ref handler = require(PyCFunction_New(&stop_def, nullptr));
    previous_term_ = install(signal_module.get(), s::SIGTERM_name, handler.get());
    try {
        previous_hup_ = install(signal_module.get(), s::SIGHUP_name, handler.get());
    } catch (const Error&) {
        PyObject* raised = PyErr_GetRaisedException();
        Ref ignored = install(signal_module.get(), s::SIGTERM_name, previous_term_.get());
        PyErr_SetRaisedException(raised);
        throw;
    }
}

StopSignals::~StopSignals() {
    // Put back on every path, an error in flight kept as it is.
    PyObject* raised = PyErr_GetRaisedException();
    try {
        Ref signal_module = require(PyImport_ImportModule("signal"));
        if (previous_term_) {
            Ref ignored = install(signal_module.get(), s::SIGTERM_name, previous_term_.get());
        }
        if (previous_hup_) {
            Ref ignored = install(signal_module.get(), s::SIGHUP_name, previous_hup_.get());
        }
    } catch (...) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

int StopSignals::interrupted_status() {
    return exit_statuses::signalled + (received != 0 ? received : SIGINT);
}

} // namespace command
