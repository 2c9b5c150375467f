/*
 * Keeps a session's command timeout in an attribute on the netmiko connection itself, so what one
 * function sets the other reads back, and handles the end of a session whose command ran past it.
 */
#include "devices/command_timeout.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"

#include <cmath>

namespace devices {

using namespace interp;

namespace {

// netmiko's own default read timeout of send_command.
constexpr double netmiko_read_timeout = 10.0;

} // namespace

void set_command_timeout(PyObject* connection, double seconds) {
    Ref value = require(PyFloat_FromDouble(seconds));
    check(PyObject_SetAttr(connection, s::read_timeout_override, value.get()));
}

Ref read_timeout_of(PyObject* connection) {
    double seconds = netmiko_read_timeout;
    Ref override = optional_attr(connection, s::read_timeout_override);
    // An override that is absent, None or zero leaves the default of 10.
    if (override && override.get() != Py_None && truthy(override)) {
        seconds = PyFloat_AsDouble(override.get());
        // -1.0 is also a valid float, so only the error indicator tells a failed conversion.
        if (seconds == -1.0 && PyErr_Occurred()) {
            raise();
        }
    }
    // 30.0 becomes the int 30, while 2.5, infinity and NaN stay floats.
    if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
        return require(PyLong_FromDouble(seconds));
    }
    return require(PyFloat_FromDouble(seconds));
}

void close_at_once(PyObject* connection) {
    try {
        Ref ignored = method(connection, s::paramiko_cleanup);
    } catch (const Error&) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they go on to the
        // caller.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        // Closing what is already broken may fail; the disconnection still follows.
        PyErr_Clear();
    }
}

bool is_read_timeout(PyObject* exc) {
    Ref read_timeout = attr(import_module(s::netmiko_exceptions), s::ReadTimeout);
    return check(PyObject_IsInstance(exc, read_timeout.get())) != 0;
}

} // namespace devices
