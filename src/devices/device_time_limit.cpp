// The device time limit. The watchdog's thread runs, as Python:
//
//     def watch(self):                       # the SessionWatch's __call__
//         if self.done.wait(self.limit):
//             return                         # the session ended in time
//         self.fired = True
//         self.expired.set()                 # ends a pause between connection attempts
//         while True:
//             close_from_outside(self.connection)
//             if self.done.wait(0.1):
//                 return
//
//     def close_from_outside(connection):
//         if connection is None:
//             return
//         channel = getattr(connection, "channel", None)
//         if channel is not None:
//             channel.remote_conn = None     # netmiko's next read or write fails
//         client = getattr(connection, "remote_conn_pre", None)
//         transport = client.get_transport() if client is not None else None
//         if transport is not None:
//             transport.close()              # a handshake or login under way fails
//
// The run's stop (devices/session_stop.h) closes a session the same way from the thread that
// waits for the run's sessions, without a thread of the session's own: stop_watched_session.
//
// Every thread touches the watch's fields only with the interpreter lock held.
#include "devices/device_time_limit.h"

#include "devices/session_stop.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/object_type.h"
#include "interp/text.h"

#include <cmath>

namespace devices {

using namespace interp;

namespace {

// How often a watchdog whose limit has passed closes the session again, until it has ended.
constexpr double reclose_interval = 0.1;

struct SessionWatch {
    PyObject_HEAD
    PyObject* done;       // threading.Event: the session has ended
    PyObject* expired;    // threading.Event: the limit has passed
    PyObject* connection; // the netmiko connection once it exists, else null
    double limit;
    bool fired;   // the session is being closed from outside
    bool stopped; // ... because the run was stopped, not for its time limit
};

SessionWatch* as_watch(PyObject* self) { return reinterpret_cast<SessionWatch*>(self); }

PyTypeObject* session_watch_type = nullptr;

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_watch(self)->done);
    Py_VISIT(as_watch(self)->expired);
    Py_VISIT(as_watch(self)->connection);
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(as_watch(self)->done);
    Py_CLEAR(as_watch(self)->expired);
    Py_CLEAR(as_watch(self)->connection);
    return 0;
}

// getattr(obj, name, None), as a null Ref when missing.
Ref attribute_or_null(PyObject* obj, PyObject* name) {
    PyObject* found = PyObject_GetAttr(obj, name);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            raise();
        }
        PyErr_Clear();
    }
    return Ref::steal(found);
}

void close_from_outside(PyObject* connection) {
    if (Ref channel = attribute_or_null(connection, s::channel);
        channel && channel.get() != Py_None) {
        check(PyObject_SetAttr(channel.get(), s::remote_conn, Py_None));
    }
    Ref client = attribute_or_null(connection, s::remote_conn_pre);
    if (!client || client.get() == Py_None) {
        return;
    }
    Ref transport = method(client, s::get_transport);
    if (transport.get() != Py_None) {
        Ref ignored = method(transport, s::close);
    }
}

// One round of closing. The watchdog must keep watching whatever a close raises (a session
// torn down by its own worker at the same moment), so an error of the Exception family is
// dropped.
void close_quietly(SessionWatch* watch) {
    if (watch->connection == nullptr) {
        return;
    }
    Ref connection = Ref::borrow(watch->connection);
    try {
        close_from_outside(connection.get());
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        PyErr_Clear();
    }
}

bool wait(PyObject* event, double seconds) {
    Ref timeout = require(PyFloat_FromDouble(seconds));
    return truthy(method(event, s::wait, timeout));
}

PyObject* watch_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
        PyErr_SetString(PyExc_TypeError, "a session watch takes no arguments");
        return nullptr;
    }
    return guarded([&] {
        SessionWatch* watch = as_watch(self);
        Ref done = Ref::borrow(watch->done);
        if (wait(done.get(), watch->limit)) {
            return Ref::borrow(Py_None);
        }
        watch->fired = true;
        Ref ignored = method(watch->expired, s::set);
        do {
            close_quietly(watch);
        } while (!wait(done.get(), reclose_interval));
        return Ref::borrow(Py_None);
    });
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_call, reinterpret_cast<void*>(watch_call)},
    {0, nullptr},
};

PyType_Spec spec = {
    "main.SessionWatch",
    sizeof(SessionWatch),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

Ref new_watch(double limit) {
    Ref event_type = attr(global(s::threading), s::Event);
    Ref done = call(event_type);
    Ref expired = call(event_type);
    auto* watch = PyObject_GC_New(SessionWatch, session_watch_type);
    if (watch == nullptr) {
        raise();
    }
    watch->done = done.release();
    watch->expired = expired.release();
    watch->connection = nullptr;
    watch->limit = limit;
    watch->fired = false;
    watch->stopped = false;
    PyObject_GC_Track(watch);
    return Ref::steal(reinterpret_cast<PyObject*>(watch));
}

// The limit as the operator wrote it: "30", "2.5".
Ref seconds_text(double seconds) {
    if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15) {
        return require(PyLong_FromDouble(seconds));
    }
    return require(PyFloat_FromDouble(seconds));
}

} // namespace

DeviceTimeLimit::DeviceTimeLimit(double seconds, SessionStop* stop)
    : seconds_(seconds), stop_(stop) {
    if (seconds <= 0 && stop == nullptr) {
        return;
    }
    watch_ = new_watch(seconds);
    // Registered before the watchdog starts: a failure here leaves neither a thread nor a watch
    // that the stop still holds.
    if (stop_ != nullptr) {
        stop_->add(watch_.get());
    }
    if (seconds > 0) {
        try {
            thread_ = call(attr(global(s::threading), s::Thread), kw(s::target, watch_),
                           kw(s::name, s::time_limit_thread), kw(s::daemon, Py_True));
            Ref ignored = method(thread_, s::start);
        } catch (const Error&) {
            if (stop_ != nullptr) {
                stop_->remove(watch_.get());
            }
            throw;
        }
    }
}

DeviceTimeLimit::~DeviceTimeLimit() {
    if (!watch_) {
        return;
    }
    if (stop_ != nullptr) {
        stop_->remove(watch_.get());
    }
    // Runs on every way out of a session, an exception in flight included: that one is kept,
    // and nothing that ending the watch raises may replace it.
    PyObject* in_flight = PyErr_GetRaisedException();
    try {
        Ref ignored = method(as_watch(watch_.get())->done, s::set);
        if (thread_) {
            ignored = method(thread_, s::join);
        }
    } catch (const Error&) {
        PyErr_WriteUnraisable(watch_.get());
    }
    PyErr_SetRaisedException(in_flight);
}

void DeviceTimeLimit::watch(PyObject* connection) const {
    if (watch_) {
        Py_XSETREF(as_watch(watch_.get())->connection, Py_NewRef(connection));
    }
}

bool DeviceTimeLimit::expired() const { return watch_ && as_watch(watch_.get())->fired; }

void DeviceTimeLimit::pause(double seconds) const {
    Ref event = watch_ ? Ref::borrow(as_watch(watch_.get())->expired)
                       : call(attr(global(s::threading), s::Event));
    wait(event.get(), seconds);
}

Ref DeviceTimeLimit::expiry() const {
    if (watch_ && as_watch(watch_.get())->stopped) {
        return stop_reason();
    }
    Ref message = text(s::exceeded_limit_of_, seconds_text(seconds_), s::blank_s);
    return require(PyObject_CallOneArg(PyExc_TimeoutError, message.get()));
}

void stop_watched_session(PyObject* watch) {
    SessionWatch* stopped = as_watch(watch);
    if (!stopped->fired) {
        stopped->fired = true;
        stopped->stopped = true;
    }
    Ref ignored = method(stopped->expired, s::set);
    close_quietly(stopped);
}

void prepare_device_time_limit_type() {
    if (session_watch_type == nullptr) {
        session_watch_type =
            reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
    }
}

} // namespace devices
