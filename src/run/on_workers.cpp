// The sessions of a run on the workers of a broker, in place of the local pool. As Python:
//
//     def run_on_workers(progress, hosts, outcomes, options):
//         app = celery_app(options.broker, VISIBILITY_TIMEOUT)
//         run, version = uuid4().hex, netsweep_version()
//         timeout = options.task_timeout or default_task_timeout(len(hosts), TIME_LIMIT)
//         pending = {}                                   # index -> (deadline, sent)
//         with app.connection_for_write() as connection:
//             records = records_queue(connection, run, no_ack=True)
//             # the run's one wait (run/sessions_wait.h) drives this place:
//             wait_for_sessions(place, progress, options.interrupt or "finish_running")
//             records.close()
//             connection.default_channel.queue_delete(records_queue_name(run))
//
//     # the place:
//     def begin():
//         for queue, indices in cut_into_tasks(hosts, options.task_size):
//             sent.append(task := Sent(str(uuid4()), indices))
//             app.send_task("netsweep.sessions", task_id=task.id, expires=timeout,
//                           kwargs={"run": run, "version": version,
//                           "hosts": [[i, hosts[i]["hostname"]] for i in indices],
//                           "rules": session_rules_options(options.session)},
//                           queue=queue, connection=connection)
//             pending.update((i, (monotonic() + timeout, monotonic())) for i in indices)
//
//     def wait(seconds):                                 # a round of the one wait
//         for i in [i for i, (deadline, _) in pending.items() if deadline <= monotonic()]:
//             fail(i, f"no worker finished the task within {timeout} s")
//         try:
//             message = records.get(timeout=min(seconds, <until the next deadline>))
//         except records.Empty:
//             return
//         accept(message.payload)
//
//     # begin() or wait() meeting connection.connection_errors + connection.channel_errors:
//     #     for i in pending: fail(i, f"the broker was lost: {lost}")  # password as **
//     #     and the run ends as usual, with nothing left to close on the broker
//
//     def withdraw_queued():                             # the first interrupt
//         withdrawn = [t.id for t in sent if any(i in pending for i in t.indices)
//                      and claim_task(connection, t.id, "stopped")]   # remote/celery_app.h
//         app.control.revoke(withdrawn)
//         pending -= <the devices of the withdrawn tasks>     # they stay not started
//         # the tasks begun end, as locally; a broker that fails here is logged and nothing
//         # more is awaited
//
//     def stop_now():                                    # the second interrupt
//         for i in pending: fail(i, "the run was stopped before the worker's record came")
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
//                 ends.ended(i)                  # counted on the progress display
//             except Exception as exc:
//                 fail(i, f"a record that cannot be read: {type(exc).__name__}: {exc}")
//
//     def fail(i, reason):
//         del pending[i]
//         fail_device_outcome(outcomes[i], reason, monotonic() - sent)
//         report_task_failure(hosts[i], reason)   # "Task for HOST failed: REASON", red panel
//         ends.ended(i)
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
#include "remote/celery_app.h"
#include "run/failed_task.h"
#include "run/run_options.h"
#include "run/session_place.h"
#include "run/sessions_wait.h"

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

// The sessions of a run on the workers of a broker, as a place of the run's one wait
// (run/sessions_wait.h): begun by sending the tasks, waited for by reading the records queue,
// withdrawn by claiming the tasks no worker has begun, stopped by no longer waiting for the
// records of those begun.
class Driver final : public SessionPlace {
  public:
    Driver(PyObject* broker, PyObject* hosts, PyObject* outcomes, PyObject* timeout, Ref rules)
        : broker_(broker), hosts_(hosts), outcomes_(outcomes), timeout_(Ref::borrow(timeout)),
          rules_(std::move(rules)), run_(attr(call(attr(import("uuid"), s::uuid4)), s::hex)),
          seconds_(PyFloat_AsDouble(timeout)) {
        if (seconds_ == -1.0 && PyErr_Occurred()) {
            raise();
        }
    }

    // What the place works with, once the connection is open: the application, the connection,
    // the records queue and the errors that say the broker is lost.
    void connect(PyObject* app, PyObject* connection, PyObject* records, PyObject* broker_errors,
                 const std::vector<Task>& tasks) {
        app_ = app;
        connection_ = connection;
        records_ = records;
        broker_errors_ = broker_errors;
        tasks_ = &tasks;
        empty_ = attr(records, s::Empty);
    }

    void begin(Ends& ends) override {
        ends_ = &ends;
        lost_or([&] {
            for (const Task& one : *tasks_) {
                send(app_, connection_, one);
            }
        });
    }

    void wait(double seconds, Ends& ends) override {
        ends_ = &ends;
        lost_or([&] { wait_round(seconds); });
    }

    [[nodiscard]] bool finished() const override { return pending_.empty(); }

    // The tasks that no worker has begun are withdrawn (their devices stay not started); the
    // records of those begun are still awaited, as a local run lets the sessions it has begun
    // end. A broker that fails meanwhile is logged, and then nothing more is awaited.
    void withdraw_queued() override {
        try {
            withdraw_unbegun(app_, connection_);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            Handling handling(exc.get());
            Ref ignored = method(
                global(s::logger), s::error,
                text(s::cannot_withdraw_tasks_, remote::without_password(broker_, str(exc).get())));
            pending_.clear();
        }
    }

    [[nodiscard]] Py_ssize_t under_way() const override {
        return static_cast<Py_ssize_t>(pending_.size());
    }
    [[nodiscard]] Py_ssize_t not_started() const override { return withdrawn_devices_; }

    // The records still awaited will not be: those devices fail.
    void stop_now() override {
        stopping_ = static_cast<Py_ssize_t>(pending_.size());
        stopped_ = true;
        while (!pending_.empty()) {
            fail(pending_.begin()->first, s::run_stopped_before_record);
        }
    }
    [[nodiscard]] bool stopped() const override { return stopped_; }
    void close_again() override {}
    [[nodiscard]] Py_ssize_t running() const override {
        return stopped_ ? stopping_ : static_cast<Py_ssize_t>(pending_.size());
    }

    // Whether the broker was lost on the way (nothing is left to close or delete there).
    [[nodiscard]] bool lost() const { return lost_; }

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

    // Fails the devices whose task is past its time, then waits up to `seconds` (or until the
    // next such time) for a record, and takes it.
    void wait_round(double seconds) {
        fail_expired();
        if (pending_.empty()) {
            return;
        }
        auto next = Clock::time_point::max();
        for (const auto& [index, pending] : pending_) {
            next = std::min(next, pending.deadline);
        }
        const double until =
            std::max(0.05, std::chrono::duration<double>(next - Clock::now()).count());
        Ref message;
        try {
            message = method(records_, s::get,
                             kw(s::timeout, require(PyFloat_FromDouble(std::min(seconds, until)))));
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(empty_.get())) {
                throw;
            }
            PyErr_Clear();
            return;
        }
        accept(attr(message, s::payload).get());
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

  private:
    // Runs `step`; a broker lost meanwhile fails the devices still awaited.
    template <class Step> void lost_or(Step step) {
        try {
            step();
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(broker_errors_)) {
                throw;
            }
            Ref error = Ref::steal(PyErr_GetRaisedException());
            Handling handling(error.get());
            lost_ = true;
            lose_broker(error.get());
        }
    }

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
                withdrawn_devices_ += static_cast<Py_ssize_t>(pending_.erase(i));
            }
        }
        if (PyList_GET_SIZE(withdrawn) > 0) {
            Ref ignored = method(attr(app, s::control), s::revoke, withdrawn);
        }
    }

    // The end of the device `i` on the progress display.
    void ended(Py_ssize_t i) { ends_->ended(i, nullptr); }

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
    Py_ssize_t withdrawn_devices_ = 0;
    Py_ssize_t stopping_ = 0;
    bool stopped_ = false;
    bool lost_ = false;
    PyObject* app_ = nullptr;
    PyObject* connection_ = nullptr;
    PyObject* records_ = nullptr;
    PyObject* broker_errors_ = nullptr;
    const std::vector<Task>* tasks_ = nullptr;
    Ref empty_;
    Ends* ends_ = nullptr;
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
    Driver driver(options.broker.get(), hosts, outcomes, timeout.get(),
                  session_rules_options(options.session));
    const std::vector<Task> tasks = cut_into_tasks(hosts, size);
    // Without a word on interrupts, the first withdraws the tasks no worker has begun.
    const Interrupt mode =
        options.interrupt == Interrupt::wait ? Interrupt::finish_running : options.interrupt;
    Ref connection = method(app, s::connection_for_write);
    with(connection, [&](PyObject* opened) {
        Ref records = remote::records_queue(opened, driver.run_id(), true);
        Ref broker_errors = require(PySequence_Concat(attr(opened, s::connection_errors).get(),
                                                      attr(opened, s::channel_errors).get()));
        driver.connect(app.get(), opened, records.get(), broker_errors.get(), tasks);
        try {
            wait_for_sessions(driver, progress, mode, hosts, outcomes);
        } catch (const Error&) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            if (!driver.lost()) {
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
        if (driver.lost()) {
            return; // nothing left to close or delete there
        }
        // Records that come after the run has ended (a task run again) have nobody to read
        // them: the queue goes, and one made again expires (remote/celery_app.h).
        Ref ignored = method(records, s::close);
        ignored = method(attr(opened, s::default_channel), s::queue_delete,
                         remote::records_queue_name(driver.run_id()));
    });
}

} // namespace run
