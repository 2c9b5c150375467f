// A worker's lease on a task it has begun, kept on the broker, so that the driver of the run
// learns within seconds that the worker (or its machine) is gone, whatever the broker's
// visibility timeout. As Python:
//
//     LEASE, RENEWAL = 10, 2                           # seconds
//     def hold_lease(client, task_id, holder):         # before the claim "begun"
//         client.set(f"netsweep.lease.{task_id}", holder, ex=LEASE)
//     # ... renewed every RENEWAL seconds by a thread of the worker while the task runs
//     def end_lease(client, task_id):                  # every record sent
//         client.set(f"netsweep.lease.{task_id}", "done", ex=DAY)
//     def lapsed(client, task_ids):                    # the driver, every second
//         claims = client.mget(f"netsweep.claim.{t}" for t in task_ids)
//         leases = client.mget(f"netsweep.lease.{t}" for t in task_ids)
//         return [c == b"begun" and l is None for c, l in zip(claims, leases)]
//     def mark_lapsed(client, task_id):                # a copy delivered again runs nothing
//         client.set(f"netsweep.claim.{task_id}", "lapsed", ex=DAY)
//
// The lease is taken before the claim "begun" (remote/celery_app.h), so that a task whose
// claim holds "begun" without a lease has lost its worker. A task that ends normally leaves
// "done" in its place: its records are on their way.
#pragma once

#include "interp/ref.h"

#include <vector>

namespace remote {

// Seconds a lease holds without being renewed, and how often a worker renews it.
constexpr long lease_seconds = 10;
constexpr double lease_renewal_seconds = 2;

// The lease of `task_id` held (or renewed) by `holder` (the worker's name), on the Redis client
// `client` of a kombu channel.
void hold_lease(PyObject* client, PyObject* task_id, PyObject* holder);

// The task has ended: every record it had to send is sent.
void end_lease(PyObject* client, PyObject* task_id);

// The task runs no more here, and ended abnormally (its unfinished devices are to be sent again).
void drop_lease(PyObject* client, PyObject* task_id);

// For each of `task_ids` (texts): whether it was begun and its lease has lapsed. `connection` is
// an opened kombu connection.
[[nodiscard]] std::vector<bool> lapsed_tasks(PyObject* connection,
                                             const std::vector<PyObject*>& task_ids);

// The task's claim becomes "lapsed": a copy of it delivered again (the visibility timeout) finds
// it taken and runs nothing.
void mark_lapsed(PyObject* connection, PyObject* task_id);

} // namespace remote
