// The sessions of a run on the workers of a broker, in place of the local pool. As Python:
//
//     def run_on_workers(progress, hosts, outcomes, options):
//         app = celery_app(options.broker, VISIBILITY_TIMEOUT)
//         run, version = uuid4().hex, netsweep_version()
//         timeout = options.task_timeout or default_task_timeout(len(hosts), TIME_LIMIT)
//         pending = {}                                   # index -> (deadline, sent)
//         with app.connection_for_write() as connection:
//             records = records_queue(connection, run, no_ack=True)
//             try:
//                 for queue, indices in cut_into_tasks(hosts, options.task_size):
//                     sent.append(task := Sent(str(uuid4()), indices))
//                     app.send_task("netsweep.sessions", task_id=task.id, expires=timeout,
//                                   kwargs={"run": run, "version": version,
//                                   "hosts": [[i, hosts[i]["hostname"]] for i in indices],
//                                   "rules": session_rules_options(options.session)
//                                            | ({"parse": True} if options.parse else {})},
//                                   queue=queue, connection=connection)
//                     pending.update((i, (monotonic() + timeout, monotonic())) for i in indices)
//                 wait_for_records()
//             except connection.connection_errors + connection.channel_errors as lost:
//                 for i in pending: fail(i, f"the broker was lost: {lost}")  # password as **
//                 return                                 # the run ends as usual
//             except KeyboardInterrupt:                  # Ctrl-C, SIGTERM, SIGHUP
//                 withdrawn = [t.id for t in sent if any(i in pending for i in t.indices)
//                              and claim_task(connection, t.id, "stopped")]  # remote/celery_app.h
//                 app.control.revoke(withdrawn)
//                 pending -= <the devices of the withdrawn tasks>     # they stay not started
//                 # (an interrupt meanwhile is taken once that is done)
//                 try:
//                     wait_for_records()                 # the tasks begun end, as locally
//                 except KeyboardInterrupt:
//                     for i in pending: fail(i, "the run was stopped before the worker's record
//                     came") raise
//                 raise
//             records.close()
//             connection.default_channel.queue_delete(records_queue_name(run))
//
//     def wait_for_records():
//         while pending:
//             for i in [i for i, (deadline, _) in pending.items() if deadline <= monotonic()]:
//                 fail(i, f"no worker finished the task within {timeout} s")
//             try:
//                 message = records.get(timeout=<until the next deadline>)
//             except records.Empty:
//                 continue
//             accept(message.payload)
//
//     def accept(record):
//         if record.get("run") != run: return                   # another run's
//         if "refused" in record:
//             for i in record["indices"]: if i in pending: fail(i, record["refused"])
//         elif (i := record.get("index")) in pending:  # the first record of a device; a second
//             try:                                      # one (a task run again) is dropped
//                 replay_session({"host": hosts[i]["hostname"],
//                                 "device_type": hosts[i]["device_type"]}, record["events"])
//                 del pending[i]
//                 outcomes[i].update(record["outcome"])
//                 progress.device_ended(failed=outcomes[i]["status"] != "ok")
//             except Exception as exc:
//                 fail(i, f"a record that cannot be read: {type(exc).__name__}: {exc}")
//
//     def fail(i, reason):
//         del pending[i]
//         fail_device_outcome(outcomes[i], reason, monotonic() - sent)
//         report_task_failure(hosts[i], reason)   # "Task for HOST failed: REASON", red panel
//         progress.device_ended(failed=True)
//
// A task holds up to options.task_size devices of one queue (a host's inventory key `queue`,
// Celery's default queue without it), in the order of the run. A task's clock starts when it
// is sent: the default gives every session of the run, ten at a time on one worker, its time
// limit.
#include "run/on_workers.h"

#include "devices/device_outcome.h"
#include "devices/replay_session.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"
#include "inventory/queue_key.h"
#include "parse/texts.h"
#include "remote/celery_app.h"
#include "run/failed_task.h"
#include "run/run_options.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

namespace run {

using namespace interp;

namespace {

using Clock = std::chrono::steady_clock;

// The driver only sends tasks and reads records: the visibility timeout is the workers'.
constexpr long driver_visibility_timeout = 3600;

// Sessions a worker's task runs at once (command/worker.cpp).
constexpr long sessions_per_task = 10;

Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

// The time a device's session may take, for the default task timeout: the run's device time
// limit, which the task carries to the workers' sessions, or without one a generous guess.
constexpr double unlimited_sessions_guess = 300;

double device_time_limit(const RunOptions& options) {
    return options.session.time_limit > 0 ? options.session.time_limit : unlimited_sessions_guess;
}

struct Pending {
    Clock::time_point deadline;
    Clock::time_point sent;
};

struct Task {
    Ref queue;
    std::vector<Py_ssize_t> indices;
};

// The run's hosts cut into tasks: by queue, in the run's order, up to `size` devices each.
std::vector<Task> cut_into_tasks(PyObject* hosts, long size) {
    std::vector<Task> tasks;
    // Each queue seen so far, with its last task.
    std::vector<std::pair<Ref, std::size_t>> queues;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts); ++i) {
        Ref queue = inventory::queue_of(PyList_GET_ITEM(hosts, i));
        std::size_t q = 0;
        while (q < queues.size() &&
               !check(PyObject_RichCompareBool(queues[q].first.get(), queue.get(), Py_EQ))) {
            ++q;
        }
        if (q == queues.size()) {
            tasks.push_back(Task{Ref::borrow(queue.get()), {}});
            queues.emplace_back(std::move(queue), tasks.size() - 1);
        } else if (static_cast<long>(tasks[queues[q].second].indices.size()) >= size) {
            tasks.push_back(Task{std::move(queue), {}});
            queues[q].second = tasks.size() - 1;
        }
        tasks[queues[q].second].indices.push_back(i);
    }
    return tasks;
}

class Driver {
  public:
    Driver(DeviceProgress& progress, PyObject* broker, PyObject* hosts, PyObject* outcomes,
           PyObject* timeout, Ref rules)
        : progress_(progress), broker_(broker), hosts_(hosts), outcomes_(outcomes),
          timeout_(Ref::borrow(timeout)), rules_(std::move(rules)),
          run_(attr(call(attr(import("uuid"), s::uuid4)), s::hex)),
          seconds_(PyFloat_AsDouble(timeout)) {
        if (seconds_ == -1.0 && PyErr_Occurred()) {
            raise();
        }
    }

    void send(PyObject* app, PyObject* connection, const Task& task) {
        // Its id is known before it is sent, so that a driver cut short in the middle of
        // sending can withdraw it all the same.
        Ref task_id = str(call(attr(import("uuid"), s::uuid4)));
        sent_.push_back(Sent{Ref::borrow(task_id.get()), &task});
        Ref pairs = require(PyList_New(0));
        for (Py_ssize_t i : task.indices) {
            Ref index = require(PyLong_FromSsize_t(i));
            check(PyList_Append(
                pairs.get(), list_of(index, item(PyList_GET_ITEM(hosts_, i), s::hostname)).get()));
        }
        Ref kwargs = require(PyDict_New());
        check(PyDict_SetItem(kwargs.get(), s::run, run_.get()));
        check(PyDict_SetItem(kwargs.get(), s::version, remote::netsweep_version().get()));
        check(PyDict_SetItem(kwargs.get(), s::hosts, pairs.get()));
        check(PyDict_SetItem(kwargs.get(), s::rules, rules_.get()));
        // It expires when the driver stops waiting for it: a worker that takes it later runs
        // nothing.
        Ref ignored = method(app, s::send_task, remote::sessions_task_name(), kw(s::kwargs, kwargs),
                             kw(s::queue, task.queue), kw(s::connection, connection),
                             kw(s::task_id, task_id), kw(s::expires, timeout_));
        const auto now = Clock::now();
        const auto deadline = now + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds_));
        for (Py_ssize_t i : task.indices) {
            pending_[i] = Pending{deadline, now};
        }
    }

    void wait_for_records(PyObject* records) {
        Ref Empty = attr(records, s::Empty);
        while (!pending_.empty()) {
            fail_expired();
            if (pending_.empty()) {
                break;
            }
            auto next = Clock::time_point::max();
            for (const auto& [index, pending] : pending_) {
                next = std::min(next, pending.deadline);
            }
            const double wait =
                std::max(0.05, std::chrono::duration<double>(next - Clock::now()).count());
            Ref message;
            try {
                message =
                    method(records, s::get, kw(s::timeout, require(PyFloat_FromDouble(wait))));
            } catch (const Error&) {
                if (!PyErr_ExceptionMatches(Empty.get())) {
                    throw;
                }
                PyErr_Clear();
                continue;
            }
            accept(attr(message, s::payload).get());
        }
    }

    [[nodiscard]] PyObject* run_id() const { return run_.get(); }

    // The broker went away (`lost`, the exception in flight): the records still awaited will
    // not come, and those devices fail; the run then ends as usual.
    void lose_broker(PyObject* lost) {
        Ref reason =
            text(s::the_broker_was_lost_, remote::without_password(broker_, str(lost).get()));
        while (!pending_.empty()) {
            fail(pending_.begin()->first, reason.get());
        }
    }

    // The run is cut short (Ctrl-C, SIGTERM, SIGHUP): the tasks that no worker has begun are
    // withdrawn (their devices stay not started) and the records of those begun are awaited,
    // as a local run lets the sessions it has begun end. Another interrupt ends the wait; the
    // devices still awaited then fail.
    void stop(PyObject* app, PyObject* connection, PyObject* records, PyObject* broker_errors) {
        // A further interrupt while the tasks are withdrawn is taken once they are: the
        // withdrawal is a few round trips, and one left half done would leave tasks to run.
        Ref interrupted;
        for (;;) {
            try {
                withdraw_unbegun(app, connection);
                break;
            } catch (const Error&) {
                if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                    interrupted = Ref::steal(PyErr_GetRaisedException());
                    continue;
                }
                if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                    throw;
                }
                Ref exc = Ref::steal(PyErr_GetRaisedException());
                Handling handling(exc.get());
                Ref ignored = method(global(s::logger), s::error,
                                     text(s::cannot_withdraw_tasks_,
                                          remote::without_password(broker_, str(exc).get())));
                return;
            }
        }
        try {
            if (interrupted) {
                PyErr_SetRaisedException(interrupted.release());
                raise();
            }
            wait_for_records(records);
        } catch (const Error&) {
            if (PyErr_ExceptionMatches(broker_errors)) {
                Ref error = Ref::steal(PyErr_GetRaisedException());
                Handling handling(error.get());
                lose_broker(error.get());
                return;
            }
            if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                throw;
            }
            Ref again = Ref::steal(PyErr_GetRaisedException());
            {
                Handling handling(again.get());
                while (!pending_.empty()) {
                    fail(pending_.begin()->first, s::run_stopped_before_record);
                }
            }
            PyErr_SetRaisedException(again.release());
            throw;
        }
    }

  private:
    // A task sent, or being sent (the Task outlives the driver's run).
    struct Sent {
        Ref id;
        const Task* task;
    };

    // Claims "stopped" every task with a device still awaited; those it holds for are revoked
    // and their devices awaited no more. Done again after an interrupt, it claims and revokes
    // the same tasks again, which changes nothing.
    void withdraw_unbegun(PyObject* app, PyObject* connection) {
        if (!withdrawn_) {
            withdrawn_ = require(PyList_New(0));
        }
        PyObject* withdrawn = withdrawn_.get();
        for (const Sent& sent : sent_) {
            const bool awaited = std::ranges::any_of(
                sent.task->indices, [&](Py_ssize_t i) { return pending_.contains(i); });
            if (!awaited || !remote::claim_task(connection, sent.id.get(), s::stopped)) {
                continue;
            }
            check(PyList_Append(withdrawn, sent.id.get()));
            for (Py_ssize_t i : sent.task->indices) {
                pending_.erase(i);
            }
        }
        if (PyList_GET_SIZE(withdrawn) > 0) {
            Ref ignored = method(attr(app, s::control), s::revoke, withdrawn);
        }
    }

    // The end of the device `i` on the progress display.
    void ended(Py_ssize_t i) {
        Ref status = item(PyList_GET_ITEM(outcomes_, i), s::status);
        progress_.device_ended(check(PyObject_RichCompareBool(status.get(), s::ok, Py_NE)) != 0);
    }

    // The device `i` never got a record: it failed for `reason`.
    void fail(Py_ssize_t i, PyObject* reason) {
        const auto sent = pending_.at(i).sent;
        pending_.erase(i);
        devices::fail_device_outcome(PyList_GET_ITEM(outcomes_, i), reason,
                                     std::chrono::duration<double>(Clock::now() - sent).count());
        report_task_failure(PyList_GET_ITEM(hosts_, i), reason);
        ended(i);
    }

    void fail_expired() {
        const auto now = Clock::now();
        std::vector<Py_ssize_t> expired;
        for (const auto& [index, pending] : pending_) {
            if (pending.deadline <= now) {
                expired.push_back(index);
            }
        }
        if (expired.empty()) {
            return;
        }
        Ref reason = text(s::no_worker_finished_, timeout_, s::blank_s);
        for (Py_ssize_t i : expired) {
            fail(i, reason.get());
        }
    }

    // The place in the run of a record's "index", when it is one still waiting.
    bool pending_index(PyObject* value, Py_ssize_t& index) {
        if (!PyLong_CheckExact(value)) {
            return false;
        }
        index = PyLong_AsSsize_t(value);
        if (index == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        return pending_.contains(index);
    }

    void accept(PyObject* record) {
        if (!PyDict_Check(record)) {
            return;
        }
        PyObject* run = PyDict_GetItemWithError(record, s::run);
        if (run == nullptr || !check(PyObject_RichCompareBool(run, run_.get(), Py_EQ))) {
            if (PyErr_Occurred()) {
                raise();
            }
            return; // another run's
        }
        if (PyObject* refused = PyDict_GetItemWithError(record, s::refused)) {
            Ref reason = str(refused);
            Ref indices = item(record, s::indices);
            Ref indices_iter = require(PyObject_GetIter(indices.get()));
            while (Ref value = Ref::steal(PyIter_Next(indices_iter.get()))) {
                Py_ssize_t i = 0;
                if (pending_index(value.get(), i)) {
                    fail(i, reason.get());
                }
            }
            if (PyErr_Occurred()) {
                raise();
            }
            return;
        }
        if (PyErr_Occurred()) {
            raise();
        }
        PyObject* value = PyDict_GetItemWithError(record, s::index);
        Py_ssize_t i = 0;
        if (value == nullptr || !pending_index(value, i)) {
            if (PyErr_Occurred()) {
                raise();
            }
            return; // a device already recorded: its task ran again after a worker died
        }
        try {
            record_device(i, record);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception) || !pending_.contains(i)) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            Handling handling(exc.get());
            Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), s::dunder_name);
            fail(i, text(s::a_record_that_cannot_be_read_, type_name, s::colon_blank, exc).get());
        }
    }

    void record_device(Py_ssize_t i, PyObject* record) {
        Ref outcome = item(record, s::outcome);
        if (!PyDict_Check(outcome.get())) {
            PyErr_SetString(PyExc_ValueError, "a record's outcome is not a mapping");
            raise();
        }
        // The records name the device as this run's inventory does: what the broker brings says
        // what happened, never where it is written.
        PyObject* host = PyList_GET_ITEM(hosts_, i);
        Ref device = require(PyDict_New());
        check(PyDict_SetItem(device.get(), s::host, item(host, s::hostname).get()));
        check(PyDict_SetItem(device.get(), s::device_type, item(host, s::device_type).get()));
        devices::replay_session(device.get(), item(record, s::events).get());
        pending_.erase(i);
        check(PyDict_Update(PyList_GET_ITEM(outcomes_, i), outcome.get()));
        ended(i);
    }

    DeviceProgress& progress_;
    PyObject* broker_;
    PyObject* hosts_;
    PyObject* outcomes_;
    Ref timeout_;
    Ref rules_;
    Ref run_;
    double seconds_;
    std::map<Py_ssize_t, Pending> pending_;
    std::vector<Sent> sent_;
    // The ids of the tasks withdrawn (a list; null until the run is cut short).
    Ref withdrawn_;
};

} // namespace

Ref default_task_timeout(Py_ssize_t devices, double device_time_limit) {
    const Py_ssize_t rounds =
        std::max<Py_ssize_t>(1, (devices + sessions_per_task - 1) / sessions_per_task);
    // Whole seconds, as the message about it shows them.
    return require(PyLong_FromDouble(std::ceil(static_cast<double>(rounds) * device_time_limit)));
}

void run_on_workers(DeviceProgress& progress, PyObject* hosts, PyObject* outcomes,
                    const RunOptions& options) {
    const long size = PyLong_AsLong(options.task_size.get());
    if (size == -1 && PyErr_Occurred()) {
        raise();
    }
    Ref timeout = options.task_timeout.get() != Py_None
                      ? Ref::borrow(options.task_timeout.get())
                      : default_task_timeout(PyList_GET_SIZE(hosts), device_time_limit(options));
    Ref visibility = require(PyLong_FromLong(driver_visibility_timeout));
    Ref app = remote::celery_app(options.broker.get(), visibility.get());
    Ref rules = session_rules_options(options.session);
    if (options.parse) {
        // The workers parse every output too, each with the plans of its own devices.
        check(PyDict_SetItem(rules.get(), p::parse, Py_True));
    }
    Driver driver(progress, options.broker.get(), hosts, outcomes, timeout.get(), std::move(rules));
    const std::vector<Task> tasks = cut_into_tasks(hosts, size);
    Ref connection = method(app, s::connection_for_write);
    with(connection, [&](PyObject* opened) {
        Ref records = remote::records_queue(opened, driver.run_id(), true);
        Ref broker_errors = require(PySequence_Concat(attr(opened, s::connection_errors).get(),
                                                      attr(opened, s::channel_errors).get()));
        try {
            try {
                for (const Task& one : tasks) {
                    driver.send(app.get(), opened, one);
                }
                driver.wait_for_records(records.get());
            } catch (const Error&) {
                if (PyErr_ExceptionMatches(broker_errors.get())) {
                    Ref error = Ref::steal(PyErr_GetRaisedException());
                    Handling handling(error.get());
                    driver.lose_broker(error.get());
                    return; // nothing left to close or delete there
                }
                if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                    throw;
                }
                Ref interrupt = Ref::steal(PyErr_GetRaisedException());
                {
                    Handling handling(interrupt.get());
                    driver.stop(app.get(), opened, records.get(), broker_errors.get());
                }
                PyErr_SetRaisedException(interrupt.release());
                throw;
            }
        } catch (const Error&) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            {
                Handling handling(raised.get());
                try {
                    Ref ignored = method(records, s::close);
                } catch (const Error&) {
                    PyErr_Clear();
                }
            }
            PyErr_SetRaisedException(raised.release());
            throw;
        }
        // Records that come after the run has ended (a task run again) have nobody to read
        // them: the queue goes, and one made again expires (remote/celery_app.h).
        Ref ignored = method(records, s::close);
        ignored = method(attr(opened, s::default_channel), s::queue_delete,
                         remote::records_queue_name(driver.run_id()));
    });
}

} // namespace run
