/*
 * Runs device sessions for a driver process that talks to it in frames over standard input and
 * output. The first frame brings the rules, the plans and the pool's size; after it, one thread
 * reads messages and submits sessions or stops them, while the pool's threads run the sessions and
 * write one reply each. The frame streams are moved to descriptors of their own before anything
 * else, so that ordinary output on descriptor 1 cannot land between frames. The end of the input
 * is the signal to close what still runs and return.
 */
#include "run/serve_sessions.h"

#include "devices/session_stop.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"
#include "run/collect_session.h"
#include "run/frames.h"
#include "run/run_options.h"

#include <fcntl.h>
#include <unistd.h>

namespace run {

using namespace interp;

namespace {

// What the pool's threads share, reached through a capsule that holds a bare pointer. It lives in
// serve_sessions' frame, so the pool must have ended before that function returns.
struct Served {
    devices::SessionRules rules;
    // The run's plans (parse/run_parsing.h), which `rules` borrows.
    Ref plans;
    Ref replies;
    Ref lock;
};

// A file object over a duplicate of `fd`.
Ref file_over(int fd, PyObject* mode) {
    // The file object gets a descriptor of its own, so pointing 0 or 1 elsewhere afterwards does
    // not affect it.
    const int own = ::dup(fd);
    if (own < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        raise();
    }
    Ref number = require(PyLong_FromLong(own));
    return call(state::open, number, mode);
}

void redirect(int from, int onto) {
    if (::dup2(from, onto) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        raise();
    }
}

// The host record that a session message names (null when the inventory here lacks it), and its
// hostname.
Ref host_of(PyObject* message, Ref& hostname) {
    // With position None, `named` is the whole host record. Otherwise it is a hostname, and the
    // position is a place in hosts_config.
    PyObject* position = PyList_GET_ITEM(message, 2);
    PyObject* named = PyList_GET_ITEM(message, 3);
    if (position == Py_None) {
        hostname = item(named, s::hostname);
        return Ref::borrow(named);
    }
    hostname = Ref::borrow(named);
    Ref hosts = global(s::hosts_config);
    const Py_ssize_t at = PyLong_AsSsize_t(position);
    if (at == -1 && PyErr_Occurred()) {
        raise();
    }
    if (!PyList_Check(hosts.get()) || at < 0 || at >= PyList_GET_SIZE(hosts.get())) {
        return {};
    }
    PyObject* host = PyList_GET_ITEM(hosts.get(), at);
    if (!PyDict_Check(host)) {
        return {};
    }
    PyObject* name = PyDict_GetItemWithError(host, s::hostname);
    if (name == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return {};
    }
    // The inventory here may differ from the driver's, so the place alone is not enough: if
    // position 3 was sent as "r4" but holds "r7" here, the result is null rather than a session on
    // another device.
    if (!check(PyObject_RichCompareBool(name, named, Py_EQ))) {
        return {};
    }
    return Ref::borrow(host);
}

// session(message): one session, its record written back (its `self`: a capsule of Served).
PyObject* session(PyObject* self, PyObject* message) noexcept {
    // No C++ exception may pass into the interpreter that calls this, so whatever is thrown
    // becomes a Python error and a null return.
    try {
        const auto* served = static_cast<const Served*>(PyCapsule_GetPointer(self, nullptr));
        if (served == nullptr) {
            raise();
        }
        PyObject* index = PyList_GET_ITEM(message, 1);
        Ref hostname;
        Ref host = host_of(message, hostname);
        Ref record = collect_host_session(host.get(), hostname.get(), served->rules);
        Frame frame;
        try {
            frame = frame_of(list_of(index, record).get());
        } catch (const Error&) {
            // A record that cannot be put in a frame is still answered, as [index, None, text] in
            // place of [index, record], so the driver learns which device it concerns. Exceptions
            // outside Exception, such as KeyboardInterrupt, go on.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), s::dunder_name);
            frame = frame_of(
                list_of(index, Py_None, text(s::record_cannot_go_, type_name, s::colon_blank, exc))
                    .get());
        }
        // Sessions end on several threads at once, and the lock keeps their frames from mixing.
        // The frame is built beforehand, so the lock is held for the write alone.
        with(served->lock, [&](PyObject*) { write_frame(served->replies.get(), frame); });
        Py_RETURN_NONE;
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

// Not const: the interpreter takes the definition by non-const pointer.
PyMethodDef session_definition = {"session", session, METH_O, nullptr};

// The size is tested before item 0 is read, so an empty list is no message. It also lets host_of
// and session read items 1 to 3 without checks of their own.
bool is_message(PyObject* message, PyObject* kind, Py_ssize_t size) {
    return PyList_Check(message) && PyList_GET_SIZE(message) == size &&
           check(PyObject_RichCompareBool(PyList_GET_ITEM(message, 0), kind, Py_EQ));
}

} // namespace

Ref serve_sessions() {
    Ref requests = file_over(0, s::rb);
    Served served;
    served.replies = file_over(1, s::wb);
    {
        // Both streams must be duplicated before this point. From here descriptor 0 reads as
        // empty, so a session cannot eat a request, and output to descriptor 1 goes to standard
        // error.
        const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull < 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            raise();
        }
        redirect(devnull, 0);
        ::close(devnull);
        redirect(2, 1);
    }
    Ref begin = read_frame(requests.get());
    // The input ended before any first frame: there is nothing to run, and that counts as success.
    if (!begin) {
        return require(PyLong_FromLong(0));
    }
    devices::SessionStop stop;
    // This assignment replaces the rules as a whole, so `stop` and `parsing` have to be set after
    // it.
    served.rules = read_run_options(item(begin, s::rules).get()).session;
    served.rules.stop = &stop;
    served.plans = item(begin, s::plans);
    if (served.plans.get() != Py_None) {
        served.rules.parsing = served.plans.get();
    }
    // Bound before the first session is submitted. A null without an exception means that the key
    // is absent, and default_password is then left alone.
    if (PyObject* password = PyDict_GetItemWithError(begin.get(), s::password)) {
        bind(s::default_password, password);
    } else if (PyErr_Occurred()) {
        raise();
    }
    served.lock = call(attr(global(s::threading), s::Lock));
    Ref capsule = require(PyCapsule_New(&served, nullptr, nullptr));
    Ref task = require(PyCFunction_NewEx(&session_definition, capsule.get(), nullptr));
    Ref pool = call(global(s::ThreadPoolExecutor), kw(s::max_workers, item(begin, s::sessions)));
    // Leaving the block waits for the submitted sessions, which is why the last stop_now() is
    // inside it: placed after it, it would come only once they had all ended by themselves.
    with(pool, [&](PyObject* executor) {
        while (Ref message = read_frame(requests.get())) {
            if (is_message(message.get(), s::session, 4)) {
                // submit returns at once, so a stop message can be read while sessions run.
                Ref ignored = method(executor, s::submit, task, message);
            } else if (is_message(message.get(), s::stop, 1)) {
                // The first stop message calls stop_now(), a further one close_again(). Reading
                // goes on after either, until the input ends.
                if (stop.stopped()) {
                    stop.close_again();
                } else {
                    stop.stop_now();
                }
            }
        }
        // The driver has finished, or is gone: whatever still runs is closed.
        stop.stop_now();
    });
    Ref ignored = method(requests, s::close);
    try {
        ignored = method(served.replies, s::close);
    } catch (const Error&) {
        // The driver has gone without reading the last of it.
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            throw;
        }
        PyErr_Clear();
    }
    return require(PyLong_FromLong(0));
}

} // namespace run
