// Connection attempts. As Python:
//
//     def connect_with_retries(device, name, retries, limit):
//         attempt = 0
//         while True:
//             attempt += 1
//             note_connection_attempt()      # on the device's outcome
//             try:
//                 if not limit.watched():
//                     return connect(device)    # ConnectHandler(**device), host keys (connect.h)
//                 connection = connect({**device, "auto_connect": False})
//                 limit.watch(connection)
//                 try:
//                     connection._open()
//                 except Exception:
//                     connection.disconnect()   # what netmiko's own constructor cleans up
//                     raise
//                 return connection
//             except Exception as e:
//                 if limit.expired() or attempt > retries or not transient_failure(e):
//                     raise
//                 pause = min(2 ** (attempt - 1), 30)
//                 logger.info(f"Connection attempt {attempt} of {retries + 1} to {name} failed, "
//                             f"trying again in {pause} s: {reason(e)}")
//                 limit.pause(pause)
//                 if limit.expired():
//                     raise
//
// netmiko wraps most failures in exceptions of its own (a refused TCP connection becomes a
// NetmikoTimeoutException), but raises them inside its handlers, so the original exception is
// the wrapper's __context__: the classification walks that chain.
#include "devices/connect_with_retries.h"

#include "devices/connect.h"
#include "devices/device_outcome.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/text.h"

#include <algorithm>

namespace devices {

using namespace interp;

namespace {

// The longest pause between two attempts, in seconds.
constexpr long longest_pause = 30;
// Enough links for any real chain; a longer (or circular) one is cut there.
constexpr int chain_limit = 32;

// The pause after failed attempt number `attempt`: 1, 2, 4, ... seconds, at most 30.
long pause_after(long attempt) {
    long pause = 1;
    for (long i = 1; i < attempt && pause < longest_pause; ++i) {
        pause *= 2;
    }
    return std::min(pause, longest_pause);
}

// The exception that `exc` was raised from or while handling, or null.
PyObject* next_link(PyObject* exc) {
    PyObject* cause = PyException_GetCause(exc);
    if (cause == nullptr) {
        cause = PyException_GetContext(exc);
    }
    Py_XDECREF(cause); // the chain keeps it alive while `exc` lives
    return cause;
}

bool instance_of(PyObject* obj, PyObject* type) {
    return check(PyObject_IsInstance(obj, type)) == 1;
}

// True when `exc` is an exception of netmiko's own that wraps another.
bool netmiko_wrapper(PyObject* exc) {
    if (next_link(exc) == nullptr) {
        return false;
    }
    Ref module = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), s::dunder_module);
    return PyUnicode_Check(module.get()) &&
           check(static_cast<int>(
               PyUnicode_Tailmatch(module.get(), s::netmiko, 0, PY_SSIZE_T_MAX, -1))) == 1;
}

// "Type: first line of its text" of the first link below netmiko's wrappers: what failed, in
// one line ("ConnectionRefusedError: [Errno 111] Connection refused").
Ref reason(PyObject* exc) {
    PyObject* link = exc;
    for (int i = 0; i < chain_limit && netmiko_wrapper(link); ++i) {
        link = next_link(link);
    }
    Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(link)), s::dunder_name);
    Ref message = str(link);
    Ref lines = require(PyUnicode_Splitlines(message.get(), 0));
    if (PyList_GET_SIZE(lines.get()) == 0) {
        return type_name;
    }
    return text(type_name, s::colon_blank, PyList_GET_ITEM(lines.get(), 0));
}

Ref connect_once(PyObject* device, const DeviceTimeLimit& limit) {
    if (!limit.watched()) {
        return connect(device);
    }
    Ref parameters = require(PyDict_Copy(device));
    check(PyDict_SetItem(parameters.get(), s::auto_connect, Py_False));
    Ref connection = connect(parameters.get());
    limit.watch(connection.get());
    try {
        Ref ignored = method(connection, s::open_session);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        Ref failure = Ref::steal(PyErr_GetRaisedException());
        {
            Handling handling(failure.get());
            Ref ignored = method(connection, s::disconnect);
        }
        PyErr_SetRaisedException(failure.release());
        throw;
    }
    return connection;
}

// paramiko's words for an SSH connection that broke off before the login: no banner, no
// agreement on the algorithms, or the transport ended while the negotiation was being awaited
// (its thread and the waiting one can meet so that the waiter only sees "No existing session").
bool negotiation_failure(PyObject* exc) {
    Ref message = str(exc);
    for (PyObject* prefix : {s::banner_failure, s::negotiation_failed, s::no_existing_session}) {
        if (check(static_cast<int>(
                PyUnicode_Tailmatch(message.get(), prefix, 0, PY_SSIZE_T_MAX, -1))) == 1) {
            return true;
        }
    }
    return false;
}

} // namespace

bool transient_failure(PyObject* exc) {
    Ref paramiko = require(PyImport_Import(s::paramiko_ssh_exception));
    Ref refused_login = attr(paramiko, s::AuthenticationException);
    Ref wrong_host_key = attr(paramiko, s::BadHostKeyException);
    // paramiko's "no address of the host took the TCP connection" (refused, unreachable).
    Ref not_connected = attr(paramiko, s::NoValidConnectionsError);
    Ref ssh_failure = attr(paramiko, s::SSHException);
    bool transient = false;
    PyObject* link = exc;
    for (int i = 0; i < chain_limit && link != nullptr; ++i, link = next_link(link)) {
        if (instance_of(link, refused_login.get()) || instance_of(link, wrong_host_key.get())) {
            return false;
        }
        transient = transient || instance_of(link, not_connected.get()) ||
                    instance_of(link, PyExc_TimeoutError) ||
                    instance_of(link, PyExc_ConnectionError) || instance_of(link, PyExc_EOFError) ||
                    (instance_of(link, ssh_failure.get()) && negotiation_failure(link));
    }
    return transient;
}

Ref connect_with_retries(PyObject* device, PyObject* name, long retries,
                         const DeviceTimeLimit& limit) {
    for (long attempt = 1;; ++attempt) {
        note_connection_attempt();
        try {
            return connect_once(device, limit);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception) || limit.expired() || attempt > retries) {
                throw;
            }
            Ref e = Ref::steal(PyErr_GetRaisedException());
            Handling handling(e.get());
            if (!transient_failure(e.get())) {
                PyErr_SetRaisedException(e.release());
                throw;
            }
            const long pause = pause_after(attempt);
            Ref ignored = method(global(s::logger), s::info,
                                 text(s::Connection_attempt_, require(PyLong_FromLong(attempt)),
                                      s::_of_, require(PyLong_FromLong(retries + 1)), s::_to_, name,
                                      s::_failed_retrying_in_, require(PyLong_FromLong(pause)),
                                      s::s_colon_blank, reason(e.get())));
            limit.pause(static_cast<double>(pause));
            if (limit.expired()) {
                PyErr_SetRaisedException(e.release());
                throw;
            }
        }
    }
}

} // namespace devices
