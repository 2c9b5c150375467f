// `netsweep worker`: a Celery worker that runs device sessions for runs driven elsewhere. As
// Python:
//
//     def add(subparsers):
//         p = subparsers.add_parser("worker", help=..., description=..., epilog=EXIT_STATUSES)
//         p.add_argument("--broker", required=True, metavar="URL", help=...)
//         p.add_argument("--queue", action="append", metavar="NAME", help=...)
//         p.add_argument("--concurrency", type=positive, default=1, metavar="N", help=...)
//         p.add_argument("--visibility-timeout", type=positive, default=3600,
//                        metavar="SECONDS", help=...)
//         add_signing_arguments(p)                      # remote/message_signing.h
//
//     def run(parser, args):
//         broker = broker_url_argument(parser, args.broker, "--broker")   # "@FILE" read
//         signing = signing_argument(parser, args)
//         main = import_main("sessions only")   # config.yaml read and checked; no run files
//         app = celery_app(broker, args.visibility_timeout)
//         if signing is not None:
//             sign_messages(app, signing)
//         if (reason := broker_unreachable(app)) is not None:
//             print(f"netsweep worker: cannot reach the broker {shown_url(broker)}: "
//                   f"{reason}", file=sys.stderr)
//             return 1
//         app.register_task(type("Sessions", (app.Task,), {"name": "netsweep.sessions",
//                           "run": staticmethod(sessions), "typing": False})())
//         worker = app.Worker(hostname=f"netsweep-{os.getpid()}@{socket.gethostname()}",
//                             queues=args.queue or ["celery"], concurrency=args.concurrency,
//                             pool="prefork", loglevel="INFO", without_mingle=True,
//                             without_gossip=True, without_heartbeat=True)
//         worker.start()
//         return worker.exitcode or 0
//
//     def sessions(run, version, hosts, rules=None):   # the task, in a pool process
//         if version != VERSION:
//             send(run, {"run": run, "indices": [i for i, _ in hosts], "refused":
//                        f"the worker {node} runs netsweep {VERSION}, this run netsweep
//                        {version}"})
//             return
//         with app.connection_for_write() as connection:
//             if not claim_task(connection, current_task.request.id, "begun"):
//                 logger.warning(f"skipped a task of a run that its driver stopped: {run}")
//                 return                                # remote/celery_app.h
//             records = records_queue(connection, run)
//             with ThreadPoolExecutor(max_workers=10) as pool:
//                 futures = {pool.submit(main.collect_session, hostname, rules): index
//                            for index, hostname in hosts}
//                 for future in as_completed(futures):
//                     records.put({"run": run, "index": futures[future], "worker": node,
//                                  **future.result()})
//
// The worker reads config.yaml in the directory it is started in, as a run does, but imports
// main for sessions only: it writes no log file, no results directory and no CSV file there.
// Each device's record goes to the driver as soon as its session ends; the task's own thread
// sends them all, since a broker connection is not shared between threads.
#include "command/exit_statuses.h"
#include "command/import_main.h"
#include "command/positive_integer.h"
#include "command/subcommands.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/text.h"
#include "interp/with.h"
#include "remote/broker_url.h"
#include "remote/celery_app.h"
#include "remote/message_signing.h"
#include "remote/task_lease.h"

#include <optional>

#include <unistd.h>

namespace command {

using namespace interp;

namespace {

// Device sessions a task runs at once, as many as a local run.
constexpr long sessions_per_task = 10;

// The worker's Celery application and its name, set once by run() before the pool processes
// are forked (they inherit both).
PyObject* worker_app = nullptr;
PyObject* worker_name = nullptr;
// Whether its messages are signed (remote/message_signing.h).
bool worker_signs = false;

Ref text_of(const char* value) { return require(PyUnicode_FromString(value)); }

Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

constexpr const char* worker_help = "run device sessions for runs on other machines";

constexpr const char* worker_description =
    "Runs a Celery worker that executes the device sessions of runs started elsewhere with\n"
    "--broker. It reads config.yaml in this directory: each device's connection details and\n"
    "secrets come from this copy (a task names only the devices), and a hostname it lacks\n"
    "fails that device. It writes none of a run's files: the driving run records everything.";

constexpr const char* worker_epilog = "exit status:\n"
                                      "  0  stopped (SIGTERM, Ctrl-C)\n"
                                      "  1  config.yaml cannot be read, or the broker cannot be "
                                      "reached\n"
                                      "  2  usage error";

constexpr const char* broker_help =
    "the broker: redis://[:PASSWORD@]HOST[:PORT][/DB], rediss://... for TLS, or @FILE to "
    "read it from FILE";
constexpr const char* queue_help =
    "serve the tasks of queue NAME (the hosts' inventory key queue); repeatable; "
    "default: Celery's default queue, celery";
constexpr const char* concurrency_help =
    "tasks run at once, each in a process of its own with up to ten sessions at once "
    "(default 1)";
constexpr const char* visibility_help =
    "a task that a worker took and never finished goes back on its queue after SECONDS "
    "(default 3600); make it longer than the longest task";

void add(PyObject* subparsers) {
    Ref parser = method(
        subparsers, s::add_parser, s::worker, kw(s::help, text_of(worker_help)),
        kw(s::description, text_of(worker_description)), kw(s::epilog, text_of(worker_epilog)),
        kw(s::formatter_class, attr(import("argparse"), s::RawDescriptionHelpFormatter)));
    Ref positive_type = positive_integer_type();
    Ref ignored = method(parser, s::add_argument, s::dash_dash_broker, kw(s::required, Py_True),
                         kw(s::metavar, s::URL), kw(s::help, text_of(broker_help)));
    ignored = method(parser, s::add_argument, s::dash_dash_queue, kw(s::action, s::append),
                     kw(s::metavar, s::NAME), kw(s::help, text_of(queue_help)));
    ignored = method(parser, s::add_argument, s::dash_dash_concurrency, kw(s::type, positive_type),
                     kw(s::default_, k::one), kw(s::metavar, s::N),
                     kw(s::help, text_of(concurrency_help)));
    ignored = method(parser, s::add_argument, s::dash_dash_visibility_timeout,
                     kw(s::type, positive_type), kw(s::default_, require(PyLong_FromLong(3600))),
                     kw(s::metavar, s::SECONDS), kw(s::help, text_of(visibility_help)));
    remote::add_signing_arguments(parser.get());
}

// A line on standard error.
void say(PyObject* line) {
    PyObject* stderr_now = PySys_GetObject("stderr");
    if (stderr_now == nullptr || stderr_now == Py_None) {
        return;
    }
    Ref ignored = method(stderr_now, s::write, text(line, s::newline_char));
    ignored = method(stderr_now, s::flush);
}

// Sends `record` to the run's records queue, on a connection of its own.
void send_one(PyObject* run, PyObject* record) {
    Ref connection = method(worker_app, s::connection_for_write);
    with(connection, [&](PyObject* opened) {
        Ref records = remote::records_queue(opened, run, false, worker_signs);
        Ref ignored = method(records, s::put, record);
        ignored = method(records, s::close);
    });
}

// The task's hosts: [[index, hostname], ...] as the driver sent them.
void check_hosts(PyObject* hosts) {
    bool fits = PyList_Check(hosts);
    for (Py_ssize_t i = 0; fits && i < PyList_GET_SIZE(hosts); ++i) {
        PyObject* pair = PyList_GET_ITEM(hosts, i);
        fits = PyList_Check(pair) && PyList_GET_SIZE(pair) == 2 &&
               PyLong_CheckExact(PyList_GET_ITEM(pair, 0));
    }
    if (!fits) {
        PyErr_Format(PyExc_TypeError, "netsweep.sessions: hosts must be [[index, hostname], ...]");
        raise();
    }
}

Ref indices_of(PyObject* hosts) {
    Ref indices = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts); ++i) {
        check(PyList_Append(indices.get(), PyList_GET_ITEM(PyList_GET_ITEM(hosts, i), 0)));
    }
    return indices;
}

void refuse(PyObject* run, PyObject* version, PyObject* hosts) {
    Ref reason = text(s::the_worker_, worker_name, s::_runs_netsweep_, remote::netsweep_version(),
                      s::_this_run_netsweep_, version);
    Ref logger = call(attr(import("logging"), s::getLogger), s::netsweep_worker);
    Ref ignored = method(logger, s::warning, text(s::refused_a_task_, reason));
    Ref record = require(PyDict_New());
    check(PyDict_SetItem(record.get(), s::run, run));
    check(PyDict_SetItem(record.get(), s::indices, indices_of(hosts).get()));
    check(PyDict_SetItem(record.get(), s::refused, reason.get()));
    check(PyDict_SetItem(record.get(), s::worker, worker_name));
    send_one(run, record.get());
}

// The id of the task running on this thread (None when it has none).
Ref current_task_id() {
    return attr(attr(attr(import("celery"), s::current_task), s::request), s::id);
}

// Whether this task may run: its claim "begun" holds (remote/celery_app.h), or it has no id.
bool may_begin(PyObject* connection, PyObject* run, PyObject* task_id) {
    if (task_id == Py_None || remote::claim_task(connection, task_id, s::begun)) {
        return true;
    }
    Ref logger = call(attr(import("logging"), s::getLogger), s::netsweep_worker);
    Ref ignored = method(logger, s::warning, text(s::skipped_a_task_, run));
    return false;
}

// keep_lease(task_id, stop): a thread's target. Renews the lease on the task every few seconds
// (remote/task_lease.h) until `stop` (a threading.Event) is set, on a broker connection of its
// own. A renewal that fails is tried again at the next one: the lease lapses only when none
// works for its whole time.
PyObject* keep_lease(PyObject*, PyObject* args) noexcept {
    PyObject* task_id = nullptr;
    PyObject* stop = nullptr;
    if (PyArg_ParseTuple(args, "OO:keep_lease", &task_id, &stop) == 0) {
        return nullptr;
    }
    try {
        Ref renewal = require(PyFloat_FromDouble(remote::lease_renewal_seconds));
        Ref connection = method(worker_app, s::connection_for_write);
        with(connection, [&](PyObject* opened) {
            Ref channel = attr(opened, s::default_channel);
            while (!truthy(method(stop, s::wait, renewal))) {
                try {
                    with(method(channel, s::conn_or_acquire), [&](PyObject* client) {
                        remote::hold_lease(client, task_id, worker_name);
                    });
                } catch (const Error&) {
                    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                        throw;
                    }
                    PyErr_Clear();
                }
            }
        });
        Py_RETURN_NONE;
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

PyMethodDef keep_lease_definition = {
    "keep_lease", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keep_lease)),
    METH_VARARGS, nullptr};

// While alive, a thread keeps the lease on the task `task_id` (taken before); at the end the
// lease is ended (`done()`: every record sent) or dropped (the task failed here).
class Lease {
  public:
    Lease(PyObject* channel, PyObject* task_id) : channel_(channel), task_id_(task_id) {
        Ref threading = import("threading");
        stop_ = call(attr(threading, s::Event));
        Ref target = require(PyCFunction_New(&keep_lease_definition, nullptr));
        Ref args = require(PyTuple_Pack(2, task_id, stop_.get()));
        thread_ = call(attr(threading, s::Thread), kw(s::target, target), kw(s::args, args),
                       kw(s::daemon, Py_True));
        Ref ignored = method(thread_, s::start);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (!stopped_) {
            // The task ended here without its records (it failed, or it was withdrawn): its
            // unfinished devices are the driver's to send again. The exception in flight, if
            // any, waits meanwhile.
            PyObject* in_flight = PyErr_GetRaisedException();
            try {
                stop();
                with(method(channel_, s::conn_or_acquire),
                     [&](PyObject* client) { remote::drop_lease(client, task_id_); });
            } catch (const Error&) {
                PyErr_Clear();
            }
            PyErr_SetRaisedException(in_flight);
        }
    }
    void done() {
        stop();
        with(method(channel_, s::conn_or_acquire),
             [&](PyObject* client) { remote::end_lease(client, task_id_); });
    }

  private:
    void stop() {
        stopped_ = true;
        Ref ignored = method(stop_, s::set);
        ignored = method(thread_, s::join);
    }

    PyObject* channel_;
    PyObject* task_id_;
    Ref stop_;
    Ref thread_;
    bool stopped_ = false;
};

void run_sessions(PyObject* run, PyObject* hosts, PyObject* rules) {
    Ref main = import("main");
    Ref collect = attr(main, s::collect_session);
    Ref futures_module = import("concurrent.futures");
    Ref task_id = current_task_id();
    Ref connection = method(worker_app, s::connection_for_write);
    with(connection, [&](PyObject* opened) {
        Ref channel = attr(opened, s::default_channel);
        // The lease first, then the claim: a task claimed "begun" always has had its lease.
        std::optional<Lease> lease;
        if (task_id.get() != Py_None) {
            with(method(channel, s::conn_or_acquire),
                 [&](PyObject* client) { remote::hold_lease(client, task_id.get(), worker_name); });
            lease.emplace(channel.get(), task_id.get());
        }
        if (!may_begin(opened, run, task_id.get())) {
            return;
        }
        Ref records = remote::records_queue(opened, run, false, worker_signs);
        Ref pool = call(attr(futures_module, s::ThreadPoolExecutor),
                        kw(s::max_workers, require(PyLong_FromLong(sessions_per_task))));
        with(pool, [&](PyObject* executor) {
            Ref futures = require(PyDict_New());
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts); ++i) {
                PyObject* pair = PyList_GET_ITEM(hosts, i);
                Ref future = method(executor, s::submit, collect, PyList_GET_ITEM(pair, 1), rules);
                check(PyDict_SetItem(futures.get(), future.get(), PyList_GET_ITEM(pair, 0)));
            }
            Ref completed = require(
                PyObject_GetIter(call(attr(futures_module, s::as_completed), futures).get()));
            while (Ref future = Ref::steal(PyIter_Next(completed.get()))) {
                Ref record = method(future, s::result);
                check(PyDict_SetItem(record.get(), s::run, run));
                check(PyDict_SetItem(record.get(), s::index, item(futures, future.get()).get()));
                check(PyDict_SetItem(record.get(), s::worker, worker_name));
                Ref ignored = method(records, s::put, record);
            }
            if (PyErr_Occurred()) {
                raise();
            }
        });
        Ref ignored = method(records, s::close);
        if (lease) {
            lease->done();
        }
    });
}

// sessions(run, version, hosts): the task.
PyObject* sessions(PyObject*, PyObject* args, PyObject* kwargs) noexcept {
    static const char* keywords[] = {"run", "version", "hosts", "rules", nullptr};
    PyObject* run = nullptr;
    PyObject* version = nullptr;
    PyObject* hosts = nullptr;
    PyObject* rules = Py_None;
    if (PyArg_ParseTupleAndKeywords(args, kwargs, "UUO|O:sessions", const_cast<char**>(keywords),
                                    &run, &version, &hosts, &rules) == 0) {
        return nullptr;
    }
    try {
        check_hosts(hosts);
        if (check(PyObject_RichCompareBool(version, remote::netsweep_version().get(), Py_EQ)) ==
            0) {
            refuse(run, version, hosts);
        } else {
            run_sessions(run, hosts, rules);
        }
        Py_RETURN_NONE;
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

PyMethodDef sessions_definition = {
    "sessions", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&sessions)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// Celery's revoke also marks the task revoked in the result backend, and warns that it cannot
// when there is none; a worker here has none by design (the records go to the driver), so
// that warning, once per revoked task, says nothing wrong and is left out of its log.
constexpr const char* no_backend_warning = "Failed to mark task %s as revoked in backend: %s";

PyObject* not_the_no_backend_warning(PyObject*, PyObject* record) noexcept {
    try {
        Ref msg = attr(record, s::msg);
        const bool it = PyUnicode_Check(msg.get()) &&
                        PyUnicode_CompareWithASCIIString(msg.get(), no_backend_warning) == 0;
        return Py_NewRef(it ? Py_False : Py_True);
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

PyMethodDef no_backend_filter_definition = {
    "not_the_no_backend_warning",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&not_the_no_backend_warning)),
    METH_O, nullptr};

void leave_out_the_no_backend_warning() {
    Ref logger = call(attr(import("logging"), s::getLogger), text_of("celery.worker.control"));
    Ref filter = require(PyCFunction_New(&no_backend_filter_definition, nullptr));
    Ref ignored = method(logger, s::addFilter, filter);
}

int run(PyObject* parser, PyObject* args) {
    Ref broker =
        remote::broker_url_argument(parser, attr(args, s::broker).get(), s::dash_dash_broker);
    Ref signing = remote::signing_argument(parser, args);
    // config.yaml read and checked, and no run files (module/setup.cpp).
    Ref main = import_main(s::sessions_only);
    Ref app = remote::celery_app(broker.get(), attr(args, s::visibility_timeout).get());
    if (signing.get() != Py_None) {
        remote::sign_messages(app.get(), signing.get());
        worker_signs = true;
    }
    if (Ref reason = remote::broker_unreachable(app.get())) {
        say(text(s::worker_cannot_reach_, remote::shown_url(broker.get()), s::colon_blank, reason)
                .get());
        return exit_statuses::not_started;
    }
    Ref node = call(attr(import("socket"), s::gethostname));
    Ref name = text(s::netsweep_dash, require(PyLong_FromLong(getpid())), s::at, node);
    Py_XSETREF(worker_app, app.release());
    Py_XSETREF(worker_name, name.release());

    // A task class of the application: Celery makes one from a Python function, and this one
    // is a C function, so the class is made here the way Celery makes it.
    Ref module_name = text_of("netsweep_command");
    Ref task_function =
        require(PyCFunction_NewEx(&sessions_definition, nullptr, module_name.get()));
    Ref namespace_ = require(PyDict_New());
    check(PyDict_SetItem(namespace_.get(), s::name, remote::sessions_task_name()));
    check(PyDict_SetItem(namespace_.get(), s::run,
                         require(PyStaticMethod_New(task_function.get())).get()));
    check(PyDict_SetItem(namespace_.get(), s::typing, Py_False));
    check(PyDict_SetItem(namespace_.get(), s::dunder_module, module_name.get()));
    Ref bases = require(PyTuple_Pack(1, attr(worker_app, s::Task).get()));
    Ref task_class =
        call(reinterpret_cast<PyObject*>(&PyType_Type), text_of("Sessions"), bases, namespace_);
    Ref ignored = method(worker_app, s::register_task, call(task_class));

    Ref queues = attr(args, s::queue);
    if (queues.get() == Py_None) {
        queues = list_of(s::celery);
    }
    Ref worker =
        call(attr(worker_app, s::Worker), kw(s::hostname, worker_name), kw(s::queues, queues),
             kw(s::concurrency, attr(args, s::concurrency)), kw(s::pool, s::prefork),
             kw(s::loglevel, s::INFO), kw(s::without_mingle, Py_True),
             kw(s::without_gossip, Py_True), kw(s::without_heartbeat, Py_True));
    leave_out_the_no_backend_warning();
    ignored = method(worker, s::start);
    Ref code = attr(worker, s::exitcode);
    if (code.get() == Py_None) {
        return exit_statuses::ok;
    }
    return static_cast<int>(PyLong_AsLong(code.get()));
}

} // namespace

extern const Subcommand worker_command = {add, &s::worker, run};

} // namespace command
