// The sessions of a run on the workers of a broker, in place of the local pool. As Python:
//
//     def run_on_workers(progress, hosts, outcomes, options):
//         app = celery_app(options.broker, VISIBILITY_TIMEOUT)
//         if options.signing is not None:
//             sign_messages(app, options.signing)            # remote/message_signing.h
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
//                           "rules": session_rules_options(options.session)
//                                    | ({"parse": True} if options.parse else {})},
//                           queue=queue, connection=connection)
//             pending.update((i, (monotonic() + timeout, monotonic())) for i in indices)
//             session_began(outcomes[i], hosts[i]["hostname"]) for i in indices  # run/under_way.h
//         served = {q["name"] for queues in (app.control.inspect(timeout=1.0)
//                   .active_queues() or {}).values() for q in queues}
//         for queue in <the tasks' queues, once each, in order> - served:
//             print(f"netsweep: no worker serves the queue {queue} now: its devices "
//                   f"wait for one until the task timeout ({timeout} s)", file=sys.stderr)
//
//     def wait(seconds):                                 # a round of the one wait
//         for i in [i for i, (deadline, _) in pending.items() if deadline <= monotonic()]:
//             fail(i, f"no worker finished the task within {timeout} s")
//         take_over_lapsed()                             # at most once a second
//         try:
//             message = records.get(timeout=min(seconds, <until the next deadline or check>))
//             record = message.payload
//         except records.Empty:
//             return
//         except Exception as exc:                       # a serializer not accepted, a bad body,
//             logger.error(f"Refused a message from the broker: it does not decode here "
//                          f"({type(exc).__name__})")              # a signature that fails
//             return
//         accept(record)
//
//     def take_over_lapsed():                            # remote/task_lease.h
//         for task in <the tasks sent with a device pending, not lapsed before>:
//             if lapsed(task):                           # begun, and its lease has lapsed
//                 mark_lapsed(task)                      # its copy put back later runs nothing
//                 again = [i for i in task.indices if i in pending and i not in resent]
//                 for i in <the others pending>: fail(i, "the worker running its task was lost
//                                                        (its lease ...), and so was ...")
//                 if again and not withdrawing:
//                     logger.warning(f"The worker running a task was lost (...): its "
//                                    f"{len(again)} unfinished devices are sent again to the "
//                                    f"queue {task.queue}")
//                     resent |= again; send(Task(task.queue, again))
//
//     # begin() or wait() meeting connection.connection_errors + connection.channel_errors:
//     #     for i in pending: fail(i, f"the broker was lost: {lost}")  # password as **
//     #     and the run ends as usual, with nothing left to close on the broker
//
//     def withdraw_queued():                             # the first interrupt
//         withdrawing = True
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
//         verdict = check_record(record, run, sent_devices)     # run/record_check.h
//         if verdict.kind == DEVICE:
//             if (i := verdict.claimed[0]) in pending:  # the first record of a device; a second
//                 try:                                  # one (a task run again) is dropped
//                     replay_session({"host": hosts[i]["hostname"],
//                                     "device_type": hosts[i]["device_type"]}, record["events"])
//                     del pending[i]
//                     outcomes[i].update(<status, reason, attempts, duration, commands
//                                         (command, status, chars, and parse when there is
//                                         one) of record["outcome"]>)
//                     if record["outcome"]["groups"] != hosts[i].get("groups", []):
//                         logger.warning(f"The worker {record['worker']} ran HOST with the "
//                                        f"groups of its own inventory: ... (this run's "
//                                        f"inventory: ...)")
//                     ends.ended(i)                  # counted on the progress display
//                 except Exception as exc:
//                     fail(i, f"a record that cannot be read: {type(exc).__name__}: {exc}")
//             return
//         reason = (verdict.reason if verdict.kind == REFUSAL
//                   else f"the record from the broker was refused: {verdict.reason}")
//         claimed = [i for i in verdict.claimed if i in pending]
//         for i in claimed: fail(i, reason)
//         if not claimed and verdict.kind == BAD:
//             logger.error(f"Refused a record from the broker: {verdict.reason}")
//
//     def fail(i, reason):
//         del pending[i]; session_ended(outcomes[i])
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
#include "parse/texts.h"
#include "remote/celery_app.h"
#include "remote/message_signing.h"
#include "remote/task_lease.h"
#include "run/failed_task.h"
#include "run/record_check.h"
#include "run/run_options.h"
#include "run/session_place.h"
#include "run/sessions_wait.h"
#include "run/under_way.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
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

Ref text_of(const char* value) { return require(PyUnicode_FromString(value)); }

// A worker's name as a message may show it: "netsweep-PID@NODE", of a host name's characters.
bool is_worker_name(PyObject* name) {
    if (!PyUnicode_CheckExact(name) || PyUnicode_GET_LENGTH(name) == 0 ||
        PyUnicode_GET_LENGTH(name) > 300) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(name); ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(name, i);
        const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '@';
        if (!fits) {
            return false;
        }
    }
    return true;
}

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

// A line on standard error.
void say(PyObject* line) {
    PyObject* stderr_now = PySys_GetObject("stderr");
    if (stderr_now == nullptr || stderr_now == Py_None) {
        return;
    }
    Ref ignored = method(stderr_now, s::write, text(line, text_of("\n")));
    ignored = method(stderr_now, s::flush);
}

// How long the run asks the workers which queues they serve, in seconds.
constexpr double inspection_time = 1.0;

// Asks the broker's workers which queues they serve (Celery's inspection), and names on
// standard error each queue of `tasks` that none serves now: its devices would wait for a
// worker until the task timeout. A worker that does not answer within the inspection time
// counts as none; an inspection that fails otherwise is said, and the run goes on.
void name_unserved_queues(PyObject* app, const std::vector<Task>& tasks, PyObject* timeout,
                          PyObject* broker_errors) {
    Ref served = require(PySet_New(nullptr));
    try {
        Ref inspect = method(attr(app, s::control), s::inspect,
                             kw(s::timeout, require(PyFloat_FromDouble(inspection_time))));
        Ref active_queues = text_of("active_queues");
        Ref replies = method(inspect, active_queues.get());
        if (PyDict_Check(replies.get())) {
            PyObject* key = nullptr;
            PyObject* queues = nullptr;
            Py_ssize_t at = 0;
            while (PyDict_Next(replies.get(), &at, &key, &queues)) {
                if (!PyList_Check(queues)) {
                    continue;
                }
                for (Py_ssize_t q = 0; q < PyList_GET_SIZE(queues); ++q) {
                    PyObject* queue = PyList_GET_ITEM(queues, q);
                    PyObject* name =
                        PyDict_Check(queue) ? PyDict_GetItemWithError(queue, s::name) : nullptr;
                    if (name != nullptr && PyUnicode_CheckExact(name)) {
                        check(PySet_Add(served.get(), name));
                    }
                    if (PyErr_Occurred()) {
                        raise();
                    }
                }
            }
        }
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(broker_errors)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), s::dunder_name);
        say(text(text_of("netsweep: cannot ask the workers which queues they serve ("), type_name,
                 s::close_paren)
                .get());
        return;
    }
    Ref named = require(PySet_New(nullptr));
    for (const Task& task : tasks) {
        if (check(PySet_Contains(served.get(), task.queue.get())) == 1 ||
            check(PySet_Contains(named.get(), task.queue.get())) == 1) {
            continue;
        }
        check(PySet_Add(named.get(), task.queue.get()));
        say(text(text_of("netsweep: no worker serves the queue "), task.queue,
                 text_of(" now: its devices wait for one until the task timeout ("), timeout,
                 text_of(" s)"))
                .get());
    }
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

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The devices still awaited when the run leaves (an error, an interrupt) are under way no
    // more.
    ~Driver() {
        for (const auto& [index, pending] : pending_) {
            session_ended(PyList_GET_ITEM(outcomes_, index));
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
            name_unserved_queues(app_, *tasks_, timeout_.get(), broker_errors_);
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
        withdrawing_ = true;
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
            for (const auto& [index, pending] : pending_) {
                session_ended(PyList_GET_ITEM(outcomes_, index));
            }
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
            Ref hostname = item(PyList_GET_ITEM(hosts_, i), s::hostname);
            // Under way, for the progress display, from when it is sent.
            session_began(PyList_GET_ITEM(outcomes_, i), hostname.get());
            sent_devices_[i] = hostname.get();
            hostnames_.push_back(std::move(hostname));
        }
    }

    // Fails the devices whose task is past its time, then waits up to `seconds` (or until the
    // next such time) for a record, and takes it.
    void wait_round(double seconds) {
        fail_expired();
        take_over_lapsed(app_, connection_);
        if (pending_.empty()) {
            return;
        }
        auto next = next_lease_check_;
        for (const auto& [index, pending] : pending_) {
            next = std::min(next, pending.deadline);
        }
        const double until =
            std::max(0.05, std::chrono::duration<double>(next - Clock::now()).count());
        // A message that does not decode (a serializer not accepted here, a broken body, a
        // signature that does not hold) fails in get() or in reading its payload.
        Ref payload;
        try {
            Ref message =
                method(records_, s::get,
                       kw(s::timeout, require(PyFloat_FromDouble(std::min(seconds, until)))));
            payload = attr(message, s::payload);
        } catch (const Error&) {
            if (PyErr_ExceptionMatches(empty_.get())) {
                PyErr_Clear();
                return;
            }
            if (!PyErr_ExceptionMatches(PyExc_Exception) ||
                PyErr_ExceptionMatches(broker_errors_)) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            refuse_message(exc.get());
            return;
        }
        accept(payload.get());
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
                if (pending_.erase(i) > 0) {
                    session_ended(PyList_GET_ITEM(outcomes_, i));
                    ++withdrawn_devices_;
                }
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
        session_ended(PyList_GET_ITEM(outcomes_, i));
        devices::fail_device_outcome(PyList_GET_ITEM(outcomes_, i), reason,
                                     std::chrono::duration<double>(Clock::now() - sent).count());
        report_task_failure(PyList_GET_ITEM(hosts_, i), reason);
        ended(i);
    }

    // Every second: the tasks begun whose worker's lease has lapsed (remote/task_lease.h) lost
    // their worker. Their unfinished devices are sent again, once, in a task to the same queue;
    // a device whose second task loses its worker too, or one of a run being stopped, fails.
    void take_over_lapsed(PyObject* app, PyObject* connection) {
        const auto now = Clock::now();
        if (now < next_lease_check_) {
            return;
        }
        next_lease_check_ = now + std::chrono::seconds(1);
        std::vector<std::size_t> which;
        std::vector<PyObject*> ids;
        for (std::size_t k = 0; k < sent_.size(); ++k) {
            const Task& task = *sent_[k].task;
            if (!lapsed_.contains(k) && std::ranges::any_of(task.indices, [&](Py_ssize_t i) {
                    return pending_.contains(i);
                })) {
                which.push_back(k);
                ids.push_back(sent_[k].id.get());
            }
        }
        const std::vector<bool> lapsed = remote::lapsed_tasks(connection, ids);
        for (std::size_t n = 0; n < which.size(); ++n) {
            if (!lapsed[n]) {
                continue;
            }
            const std::size_t k = which[n];
            lapsed_.insert(k);
            remote::mark_lapsed(connection, sent_[k].id.get());
            const Task& task = *sent_[k].task;
            Task again{Ref::borrow(task.queue.get()), {}};
            Ref lost = text_of("the worker running its task was lost (its lease on the broker "
                               "lapsed), and so was the one it was sent to again");
            for (Py_ssize_t i : task.indices) {
                if (!pending_.contains(i)) {
                    continue;
                }
                if (resent_.contains(i) || withdrawing_) {
                    fail(i, withdrawing_ ? text_of("the worker running its task was lost (its "
                                                   "lease on the broker lapsed)")
                                               .get()
                                         : lost.get());
                } else {
                    resent_.insert(i);
                    again.indices.push_back(i);
                }
            }
            if (again.indices.empty()) {
                continue;
            }
            Ref count = require(PyLong_FromSize_t(again.indices.size()));
            Ref ignored = method(global(s::logger), s::warning,
                                 text(text_of("The worker running a task was lost (its lease on "
                                              "the broker lapsed): its "),
                                      count,
                                      text_of(" unfinished devices are sent again to the "
                                              "queue "),
                                      task.queue));
            resent_tasks_.push_back(std::make_unique<Task>(std::move(again)));
            send(app, connection, *resent_tasks_.back());
        }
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

    // What came on the records queue: used only once checked (run/record_check.h). A record
    // that is refused fails the devices it claims that are still awaited, with the reason; one
    // that claims none of them is logged, once.
    void accept(PyObject* record) {
        RecordVerdict verdict = check_record(record, run_.get(), sent_devices_);
        if (verdict.kind == RecordVerdict::Kind::device) {
            const Py_ssize_t i = verdict.claimed.front();
            if (!pending_.contains(i)) {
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
                Ref type_name =
                    attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), s::dunder_name);
                fail(i,
                     text(s::a_record_that_cannot_be_read_, type_name, s::colon_blank, exc).get());
            }
            return;
        }
        Ref reason =
            verdict.kind == RecordVerdict::Kind::refusal
                ? Ref::borrow(verdict.reason.get())
                : text(text_of("the record from the broker was refused: "), verdict.reason);
        bool failed_any = false;
        for (Py_ssize_t i : verdict.claimed) {
            if (pending_.contains(i)) {
                fail(i, reason.get());
                failed_any = true;
            }
        }
        if (!failed_any && verdict.kind == RecordVerdict::Kind::bad) {
            Ref ignored =
                method(global(s::logger), s::error,
                       text(text_of("Refused a record from the broker: "), verdict.reason));
        }
    }

    // A message on the records queue that does not decode: logged once, and dropped. Its
    // error's text quotes what the message says of itself, so only the error's kind is shown.
    void refuse_message(PyObject* exc) {
        Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), s::dunder_name);
        Ref ignored = method(global(s::logger), s::error,
                             text(text_of("Refused a message from the broker: it does not decode "
                                          "here ("),
                                  type_name, s::close_paren));
    }

    void record_device(Py_ssize_t i, PyObject* record) {
        Ref outcome = item(record, s::outcome);
        // The records name the device as this run's inventory does: what the broker brings says
        // what happened, never where it is written.
        PyObject* host = PyList_GET_ITEM(hosts_, i);
        Ref device = require(PyDict_New());
        check(PyDict_SetItem(device.get(), s::host, item(host, s::hostname).get()));
        check(PyDict_SetItem(device.get(), s::device_type, item(host, s::device_type).get()));
        devices::replay_session(device.get(), item(record, s::events).get());
        pending_.erase(i);
        session_ended(PyList_GET_ITEM(outcomes_, i));
        PyObject* own = PyList_GET_ITEM(outcomes_, i);
        for (PyObject* key : {s::status, s::reason, s::attempts, s::duration}) {
            check(PyDict_SetItem(own, key, item(outcome, key).get()));
        }
        Ref commands = item(outcome, s::commands);
        Ref copied = require(PyList_New(0));
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(commands.get()); ++c) {
            PyObject* one = PyList_GET_ITEM(commands.get(), c);
            Ref entry = require(PyDict_New());
            for (PyObject* key : {s::command, s::status, s::chars}) {
                check(PyDict_SetItem(entry.get(), key, item(one, key).get()));
            }
            // Its parse outcome, when the worker parsed it (checked as the rest).
            PyObject* parsed = PyDict_GetItemWithError(one, p::parse);
            if (parsed == nullptr && PyErr_Occurred()) {
                raise();
            }
            if (parsed != nullptr) {
                check(PyDict_SetItem(entry.get(), p::parse, parsed));
            }
            check(PyList_Append(copied.get(), entry.get()));
        }
        check(PyDict_SetItem(own, s::commands, copied.get()));
        tell_other_groups(host, item(outcome, s::groups).get(), record);
        ended(i);
    }

    // The worker ran the device with the groups of its own inventory (`groups`, checked); where
    // this run's inventory gives it others, the run says so.
    static void tell_other_groups(PyObject* host, PyObject* groups, PyObject* record) {
        Ref own = method(host, s::get, s::groups, require(PyList_New(0)));
        if (check(PyObject_RichCompareBool(own.get(), groups, Py_EQ)) == 1) {
            return;
        }
        PyObject* worker = PyDict_GetItemWithError(record, s::worker);
        if (worker == nullptr && PyErr_Occurred()) {
            raise();
        }
        Ref who = worker != nullptr && is_worker_name(worker) ? text(text_of("The worker "), worker)
                                                              : text_of("The worker");
        Ref message =
            text(who, text_of(" ran "), item(host, s::hostname),
                 text_of(" with the groups of its own inventory: "), names_of(groups),
                 text_of(" (this run's inventory: "), names_of(own.get()), s::close_paren);
        Ref ignored = method(global(s::logger), s::warning, message);
    }

    static Ref names_of(PyObject* groups) {
        if (!PyList_Check(groups) || PyList_GET_SIZE(groups) == 0) {
            return text_of("none");
        }
        Ref strings = require(PyList_New(0));
        for (Py_ssize_t g = 0; g < PyList_GET_SIZE(groups); ++g) {
            check(PyList_Append(strings.get(), str(PyList_GET_ITEM(groups, g)).get()));
        }
        return require(PyUnicode_Join(text_of(", ").get(), strings.get()));
    }

    PyObject* broker_;
    PyObject* hosts_;
    PyObject* outcomes_;
    Ref timeout_;
    Ref rules_;
    Ref run_;
    double seconds_;
    std::map<Py_ssize_t, Pending> pending_;
    // The devices sent, with the hostnames (held by `hostnames_`) that their records must give.
    SentDevices sent_devices_;
    std::vector<Ref> hostnames_;
    std::vector<Sent> sent_;
    // The tasks made again from a lapsed one's unfinished devices (for sent_, which points at
    // them), the places in sent_ of the lapsed tasks, and the devices sent again.
    std::vector<std::unique_ptr<Task>> resent_tasks_;
    std::set<std::size_t> lapsed_;
    std::set<Py_ssize_t> resent_;
    Clock::time_point next_lease_check_ = Clock::now();
    // From the first interrupt on: a lapsed task's devices are not sent again.
    bool withdrawing_ = false;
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
    const bool signed_ = options.signing && options.signing.get() != Py_None;
    if (signed_) {
        remote::sign_messages(app.get(), options.signing.get());
    }
    Ref rules = session_rules_options(options.session);
    if (options.parse) {
        // The workers parse every output too, each with the plans of its own devices.
        check(PyDict_SetItem(rules.get(), p::parse, Py_True));
    }
    Driver driver(options.broker.get(), hosts, outcomes, timeout.get(), std::move(rules));
    const std::vector<Task> tasks = cut_into_tasks(hosts, size);
    // Without a word on interrupts, the first withdraws the tasks no worker has begun.
    const Interrupt mode =
        options.interrupt == Interrupt::wait ? Interrupt::finish_running : options.interrupt;
    Ref connection = method(app, s::connection_for_write);
    with(connection, [&](PyObject* opened) {
        Ref records = remote::records_queue(opened, driver.run_id(), true, signed_);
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
