// As Python:
//
//     def celery_app(broker_url, visibility_timeout):
//         from celery import Celery
//         app = Celery("netsweep", broker=broker_url, set_as_current=False)
//         app.conf.update(
//             task_acks_late=True,                 # acknowledged once the task has ended
//             task_reject_on_worker_lost=True,     # back on the queue when its process dies
//             worker_prefetch_multiplier=1,        # a worker holds no task it has not begun
//             task_serializer="json", accept_content=["json"], task_ignore_result=True,
//             broker_transport_options={
//                 "visibility_timeout": visibility_timeout,
//                 # how often a worker looks for tasks whose worker has gone
//                 "unacked_restore_interval": max(1, min(10, visibility_timeout // 10)),
//                 "unacked_restore_throttle": 1,
//                 "socket_connect_timeout": 10},
//             broker_connection_retry_on_startup=True,
//             worker_hijack_root_logger=False, worker_redirect_stdouts=False)
//         return app
//
// The records travel as JSON, never pickle: a worker runs no code that a message brings.
#include "remote/celery_app.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/text.h"
#include "interp/with.h"

#include <algorithm>

#ifndef NETSWEEP_VERSION
#define NETSWEEP_VERSION "0+unknown"
#endif

namespace remote {

using namespace interp;

namespace {

Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

void set(PyObject* dict, const char* key, PyObject* value) {
    check(PyDict_SetItemString(dict, key, value));
}

void set(PyObject* dict, const char* key, long value) {
    set(dict, key, require(PyLong_FromLong(value)).get());
}

// A day, in seconds: how long a run's records queue outlives its last use.
constexpr long records_queue_expires = 86400;

} // namespace

Ref netsweep_version() { return require(PyUnicode_FromString(NETSWEEP_VERSION)); }

Ref celery_app(PyObject* broker_url, PyObject* visibility_timeout) {
    const long timeout = PyLong_AsLong(visibility_timeout);
    if (timeout == -1 && PyErr_Occurred()) {
        raise();
    }
    Ref Celery = attr(import("celery"), s::Celery);
    Ref app = call(Celery, s::netsweep, kw(s::broker, broker_url), kw(s::set_as_current, Py_False));

    Ref transport = require(PyDict_New());
    set(transport.get(), "visibility_timeout", visibility_timeout);
    set(transport.get(), "unacked_restore_interval", std::max(1L, std::min(10L, timeout / 10)));
    set(transport.get(), "unacked_restore_throttle", 1);
    set(transport.get(), "socket_connect_timeout", 10);

    Ref settings = require(PyDict_New());
    set(settings.get(), "task_acks_late", Py_True);
    set(settings.get(), "task_reject_on_worker_lost", Py_True);
    set(settings.get(), "worker_prefetch_multiplier", 1);
    set(settings.get(), "task_serializer", s::json);
    set(settings.get(), "accept_content", list_of(s::json).get());
    set(settings.get(), "task_ignore_result", Py_True);
    set(settings.get(), "broker_transport_options", transport.get());
    set(settings.get(), "broker_connection_retry_on_startup", Py_True);
    set(settings.get(), "worker_hijack_root_logger", Py_False);
    set(settings.get(), "worker_redirect_stdouts", Py_False);
    Ref ignored = method(attr(app, s::conf), s::update, settings);
    return app;
}

PyObject* sessions_task_name() { return s::netsweep_sessions; }

Ref records_queue_name(PyObject* run) { return text(s::netsweep_records_, run); }

Ref records_queue(PyObject* connection, PyObject* run, bool no_ack, bool signed_) {
    Ref options = require(PyDict_New());
    set(options.get(), "expires", records_queue_expires);
    PyObject* serializer = signed_ ? s::auth : s::json;
    return method(connection, s::SimpleQueue, records_queue_name(run),
                  kw(s::no_ack, no_ack ? Py_True : Py_False), kw(s::queue_opts, options),
                  kw(s::serializer, serializer), kw(s::accept, list_of(serializer)));
}

bool claim_task(PyObject* connection, PyObject* task_id, PyObject* claim) {
    // The Redis client of kombu's channel: SET NX makes the first claim the one that holds.
    Ref channel = attr(connection, s::default_channel);
    Ref key = text(s::netsweep_claim_, task_id);
    bool holds = false;
    with(method(channel, s::conn_or_acquire), [&](PyObject* client) {
        Ref expiry = require(PyLong_FromLong(records_queue_expires));
        if (truthy(method(client, s::set, key, claim, kw(s::nx, Py_True), kw(s::ex, expiry)))) {
            holds = true;
            return;
        }
        Ref held = method(client, s::get, key);
        Ref wanted = require(PyUnicode_AsUTF8String(claim));
        // Gone meanwhile (a day later): nobody holds it, and this claim comes too late to count.
        holds = PyBytes_Check(held.get()) &&
                check(PyObject_RichCompareBool(held.get(), wanted.get(), Py_EQ));
    });
    return holds;
}

Ref shown_url(PyObject* broker_url) {
    Ref url = attr(import("kombu.utils.url"), s::maybe_sanitize_url);
    return call(url, broker_url);
}

Ref broker_unreachable(PyObject* app) {
    Ref connection = method(app, s::connection_for_write);
    Ref reason;
    with(connection, [&](PyObject* opened) {
        try {
            Ref ignored = method(opened, s::connect);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
            Ref e = Ref::steal(PyErr_GetRaisedException());
            reason = str(e);
        }
    });
    if (reason) {
        reason = without_password(attr(attr(app, s::conf), s::broker_url).get(), reason.get());
    }
    return reason;
}

Ref without_password(PyObject* broker_url, PyObject* message) {
    // The clients' texts name the host and port only; should one ever quote the password, it
    // is not shown all the same.
    Ref parsed = call(attr(import("kombu.utils.url"), s::parse_url), broker_url);
    Ref secret = item(parsed, s::password);
    if (PyUnicode_Check(secret.get()) && PyUnicode_GET_LENGTH(secret.get()) > 0) {
        return require(PyUnicode_Replace(message, secret.get(), s::stars, -1));
    }
    return Ref::borrow(message);
}

} // namespace remote
