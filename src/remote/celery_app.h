// What the driver of a run and the workers at the sites agree on: the Celery application over a
// broker, the name and the arguments of the task, the queue of a run's records, and the version
// both must run.
//
// A task carries only the run's identifier, the netsweep version of its driver and the devices'
// hostnames (each with its place in the run): a worker takes every connection detail and
// secret from its own inventory, so no password, secret or passphrase passes through the broker.
//
//     sessions(run="…", version="0.1.0", hosts=[[0, "10.1.1.1"], [1, "10.1.1.2"], ...])
//
// The worker sends each device's record, as soon as its session ends, to the run's records
// queue "netsweep.records." + run:
//
//     {"run": run, "index": 0, "worker": name, "outcome": {...}, "events": [...]}
//                                                            (devices/session_events.h)
//     {"run": run, "refused": reason, "indices": [0, 1, ...], "worker": name}
//
// which the driver checks before it uses them (run/record_check.h).
//
// Delivery is at least once: a task is acknowledged only once it has ended, and put back on its
// queue when its pool process dies. A worker that has begun a task keeps a lease on it
// (remote/task_lease.h): when the whole worker or its machine goes, the lease lapses within
// seconds and the driver sends the task's unfinished devices again, in a task of their own; the
// copy that the visibility timeout puts back later finds its claim "lapsed" and runs nothing.
// The driver keeps the first record of each device.
//
// A task runs at most until its driver stops waiting: it expires when its time (the run's task
// timeout) is up, and a driver cut short (Ctrl-C, SIGTERM, SIGHUP) withdraws every task that no
// worker has begun. Whether a task has begun is settled on the broker by its claim
// "netsweep.claim." + task id, which the first to make it holds: a worker claims "begun" before
// it runs the sessions (a task delivered again finds its own claim and runs again), a driver
// claims "stopped" for the tasks it withdraws (and "lapsed" for those whose lease lapsed), and
// a worker that finds either runs nothing.
// Celery's revoke tells the workers alive then as well; the claim also holds for a worker
// started afterwards, which that broadcast never reaches.
#pragma once

#include "interp/ref.h"

namespace remote {

// The netsweep version of this build.
[[nodiscard]] interp::Ref netsweep_version();

// celery.Celery("netsweep", broker=broker_url) with the delivery settings above.
// `visibility_timeout` (seconds, an int) is the workers' concern: the time after which a task
// that a worker took and never acknowledged goes back on its queue.
[[nodiscard]] interp::Ref celery_app(PyObject* broker_url, PyObject* visibility_timeout);

// The task's name, "netsweep.sessions".
[[nodiscard]] PyObject* sessions_task_name();

// "netsweep.records." + run
[[nodiscard]] interp::Ref records_queue_name(PyObject* run);

// The run's records queue on the connection `connection` (a kombu SimpleQueue); it expires a day
// after its last use, so that the records of a run whose driver has gone do not stay for ever.
// Its messages are JSON, or signed ones (`signed_`: remote/message_signing.h), and it reads
// nothing else.
[[nodiscard]] interp::Ref records_queue(PyObject* connection, PyObject* run, bool no_ack,
                                        bool signed_);

// Claims the task `task_id` as `claim` (s::begun or s::stopped) on the broker of `connection`
// (a kombu connection, opened). True when `claim` holds: it is the first, or the same claim was
// made before; false when the other one holds.
[[nodiscard]] bool claim_task(PyObject* connection, PyObject* task_id, PyObject* claim);

// The broker URL as it may be shown: its password replaced by "**".
[[nodiscard]] interp::Ref shown_url(PyObject* broker_url);

// `message` (a text about the broker `broker_url`) with the URL's password, if any, as "**".
[[nodiscard]] interp::Ref without_password(PyObject* broker_url, PyObject* message);

// Connects to the broker of `app` once; returns null when that works, otherwise the reason (the
// error's text, which never holds the password).
[[nodiscard]] interp::Ref broker_unreachable(PyObject* app);

} // namespace remote
