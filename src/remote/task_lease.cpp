/*
 * Detects lost workers through two Redis keys per task: a claim, and a lease that expires unless
 * renewed. The functions given a client set, end or drop the lease; those given a connection
 * borrow a client from its channel to compare claims with leases and to overwrite a claim. The two
 * groups share only these keys, so their names and values must agree.
 */
#include "remote/task_lease.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"
#include "interp/with.h"

namespace remote {

using namespace interp;

namespace {

// A day, in seconds: how long an ended lease, and a lapsed claim, stay.
constexpr long day = 86400;

Ref text_of(const char* value) { return require(PyUnicode_FromString(value)); }

Ref lease_key(PyObject* task_id) { return text(text_of("netsweep.lease."), task_id); }

void with_client(PyObject* connection, const auto& use) {
    Ref channel = attr(connection, s::default_channel);
    with(method(channel, s::conn_or_acquire), use);
}

Ref seconds(long n) { return require(PyLong_FromLong(n)); }

} // namespace

void hold_lease(PyObject* client, PyObject* task_id, PyObject* holder) {
    // Each call overwrites the value and restarts the full expiry, so a renewal after end_lease
    // would replace "done" and could later look lapsed.
    Ref ignored =
        method(client, s::set, lease_key(task_id), holder, kw(s::ex, seconds(lease_seconds)));
}

void end_lease(PyObject* client, PyObject* task_id) {
    Ref ignored =
        method(client, s::set, lease_key(task_id), text_of("done"), kw(s::ex, seconds(day)));
}

// With the key gone, a claim still holding "begun" counts as lapsed at the next check, without
// waiting for expiry.
void drop_lease(PyObject* client, PyObject* task_id) {
    Ref name = text_of("delete");
    Ref ignored = method(client, name.get(), lease_key(task_id));
}

std::vector<bool> lapsed_tasks(PyObject* connection, const std::vector<PyObject*>& task_ids) {
    std::vector<bool> lapsed(task_ids.size(), false);
    if (task_ids.empty()) {
        return lapsed;
    }
    Ref keys = require(PyList_New(0));
    for (PyObject* id : task_ids) {
        check(PyList_Append(keys.get(), text(s::netsweep_claim_, id).get()));
    }
    // Leases follow all the claims: with three tasks, task 1 has its claim at index 1 and its
    // lease at 4.
    for (PyObject* id : task_ids) {
        check(PyList_Append(keys.get(), lease_key(id).get()));
    }
    Ref values;
    with_client(connection, [&](PyObject* client) {
        Ref mget = text_of("mget");
        values = method(client, mget.get(), keys);
    });
    Ref begun = require(PyBytes_FromString("begun"));
    const auto n = static_cast<Py_ssize_t>(task_ids.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref claim = require(PySequence_GetItem(values.get(), i));
        Ref lease = require(PySequence_GetItem(values.get(), n + i));
        // A missing claim is None, not bytes, and "done" still counts as a lease, so neither is
        // reported.
        lapsed[static_cast<std::size_t>(i)] =
            PyBytes_Check(claim.get()) &&
            check(PyObject_RichCompareBool(claim.get(), begun.get(), Py_EQ)) == 1 &&
            lease.get() == Py_None;
    }
    return lapsed;
}

void mark_lapsed(PyObject* connection, PyObject* task_id) {
    with_client(connection, [&](PyObject* client) {
        Ref ignored = method(client, s::set, text(s::netsweep_claim_, task_id), text_of("lapsed"),
                             kw(s::ex, seconds(day)));
    });
}

} // namespace remote
