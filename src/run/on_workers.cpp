// The sessions of a run on the workers of a broker, in place of the local pool. As Python:
//
//     def run_on_workers(progress, task, hosts, outcomes, options):
//         app = celery_app(options.broker, VISIBILITY_TIMEOUT)
//         run, version = uuid4().hex, netsweep_version()
//         timeout = options.task_timeout or default_task_timeout(len(hosts), options)
//         pending = {}                                   # index -> (deadline, start)
//         with app.connection_for_write() as connection:
//             records = records_queue(connection, run, no_ack=True)
//             for queue, indices in tasks(hosts, options.task_size):
//                 app.send_task("netsweep.sessions", kwargs={"run": run, "version": version,
//                               "hosts": [[i, hosts[i]["hostname"]] for i in indices]},
//                               queue=queue, connection=connection)
//                 pending.update((i, (monotonic() + timeout, monotonic())) for i in indices)
//             try:
//                 while pending:
//                     for i in [i for i, (deadline, _) in pending.items() if deadline <= now]:
//                         fail(i, TimeoutError(f"no worker finished the task within {timeout} s"))
//                     try:
//                         message = records.get(timeout=<until the next deadline>)
//                     except records.Empty:
//                         continue
//                     accept(message.payload)
//             finally:
//                 records.close()
//             connection.default_channel.queue_delete(records_queue_name(run))
//
//     def accept(record):
//         if record.get("run") != run: return
//         if "refused" in record:
//             for i in record["indices"]: if i in pending: fail(i, RuntimeError(record["refused"]))
//         elif (i := record.get("index")) in pending:  # the first record of a device; a second
//             del pending[i]                            # one (a task run again) is dropped
//             replay_session(record["device"], record["events"])
//             outcomes[i].update(record["outcome"])
//             progress.advance(task)
//
//     def fail(i, exc):
//         del pending[i]
//         finish_device_outcome(outcomes[i], exc, monotonic() - start)
//         report_failed_task(hosts[i], exc)
//         progress.advance(task)
//
// A task holds up to options.task_size devices of one queue (a host's inventory key `queue`,
// Celery's default queue without it), in the order of the run. A task's clock starts when it
// is sent: the default gives every session of the run, ten at a time on one worker, its device
// time limit.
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
#include "remote/celery_app.h"
#include "run/failed_task.h"

#include <chrono>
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
    Driver(PyObject* progress, PyObject* task, PyObject* hosts, PyObject* outcomes,
           PyObject* timeout)
        : progress_(progress), task_(task), hosts_(hosts), outcomes_(outcomes),
          timeout_(Ref::borrow(timeout)), run_(attr(call(attr(import("uuid"), s::uuid4)), s::hex)),
          seconds_(PyFloat_AsDouble(timeout)) {
        if (seconds_ == -1.0 && PyErr_Occurred()) {
            raise();
        }
    }

    void send(PyObject* app, PyObject* connection, const Task& task) {
        Ref pairs = require(PyList_New(0));
        for (Py_ssize_t i : task.indices) {
            Ref index = require(PyLong_FromSsize_t(i));
            check(PyList_Append(
                pairs.get(),
                list_of(index, item(PyList_GET_ITEM(hosts_, i), s::hostname)).get()));
        }
        Ref kwargs = require(PyDict_New());
        check(PyDict_SetItem(kwargs.get(), s::run, run_.get()));
        check(PyDict_SetItem(kwargs.get(), s::version, remote::netsweep_version().get()));
        check(PyDict_SetItem(kwargs.get(), s::hosts, pairs.get()));
        Ref ignored = method(app, s::send_task, remote::sessions_task_name(),
                             kw(s::kwargs, kwargs), kw(s::queue, task.queue),
                             kw(s::connection, connection));
        const auto now = Clock::now();
        const auto deadline =
            now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_));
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
                message = method(records, s::get, kw(s::timeout, require(PyFloat_FromDouble(wait))));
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

  private:
    void advance() { Ref ignored = method(progress_, s::advance, task_); }

    void fail(Py_ssize_t i, PyObject* exc) {
        const auto sent = pending_.at(i).sent;
        pending_.erase(i);
        PyObject* host = PyList_GET_ITEM(hosts_, i);
        devices::finish_device_outcome(
            PyList_GET_ITEM(outcomes_, i), exc,
            std::chrono::duration<double>(Clock::now() - sent).count());
        report_failed_task(host, exc);
        advance();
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
        Ref message = text(s::no_worker_finished_, timeout_, s::_s);
        Ref exc = call(reinterpret_cast<PyObject*>(PyExc_TimeoutError), message);
        for (Py_ssize_t i : expired) {
            fail(i, exc.get());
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
            Ref exc = call(reinterpret_cast<PyObject*>(PyExc_RuntimeError), str(refused));
            Ref indices = item(record, s::indices);
            Ref indices_iter = require(PyObject_GetIter(indices.get()));
            while (Ref value = Ref::steal(PyIter_Next(indices_iter.get()))) {
                Py_ssize_t i = 0;
                if (pending_index(value.get(), i)) {
                    fail(i, exc.get());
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
            fail(i, exc.get());
        }
    }

    void record_device(Py_ssize_t i, PyObject* record) {
        Ref outcome = item(record, s::outcome);
        if (!PyDict_Check(outcome.get())) {
            PyErr_SetString(PyExc_ValueError, "a record's outcome is not a mapping");
            raise();
        }
        devices::replay_session(item(record, s::device).get(), item(record, s::events).get());
        pending_.erase(i);
        check(PyDict_Update(PyList_GET_ITEM(outcomes_, i), outcome.get()));
        advance();
    }

    PyObject* progress_;
    PyObject* task_;
    PyObject* hosts_;
    PyObject* outcomes_;
    Ref timeout_;
    Ref run_;
    double seconds_;
    std::map<Py_ssize_t, Pending> pending_;
};

} // namespace

Ref default_task_timeout(Py_ssize_t devices, PyObject* device_time_limit) {
    const Py_ssize_t rounds = std::max<Py_ssize_t>(1, (devices + sessions_per_task - 1) /
                                                          sessions_per_task);
    Ref count = require(PyLong_FromSsize_t(rounds));
    return require(PyNumber_Multiply(count.get(), device_time_limit));
}

void run_on_workers(PyObject* progress, PyObject* task, PyObject* hosts, PyObject* outcomes,
                    PyObject* broker, PyObject* task_size, PyObject* task_timeout) {
    const long size = PyLong_AsLong(task_size);
    if (size == -1 && PyErr_Occurred()) {
        raise();
    }
    Ref visibility = require(PyLong_FromLong(driver_visibility_timeout));
    Ref app = remote::celery_app(broker, visibility.get());
    Driver driver(progress, task, hosts, outcomes, task_timeout);
    Ref connection = method(app, s::connection_for_write);
    with(connection, [&](PyObject* opened) {
        Ref records = remote::records_queue(opened, driver.run_id(), true);
        try {
            for (const Task& one : cut_into_tasks(hosts, size)) {
                driver.send(app.get(), opened, one);
            }
            driver.wait_for_records(records.get());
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
