#include "run/process_place.h"

#include "devices/device_outcome.h"
#include "devices/replay_session.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/text.h"
#include "run/failed_task.h"
#include "run/frames.h"
#include "run/under_way.h"

#include <algorithm>

namespace run {

using namespace interp;

namespace {

// What a worker process runs: the command's entry for it (command/session_worker.cpp).
constexpr const char* worker_code =
    "import sys, netsweep_command; sys.exit(netsweep_command.serve_sessions())";

// Seconds a worker has to leave once its requests are closed, before it is killed.
constexpr double leave_seconds = 10.0;

Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

// read_news(stream, number, news): on a thread of its own, each message of a worker's stream
// onto `news` as (number, message), and (number, None) once the stream ends.
PyObject* read_news(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "read_news() takes exactly 3 arguments");
        return nullptr;
    }
    try {
        for (;;) {
            Ref message;
            try {
                message = read_frame(args[0]);
            } catch (const Error&) {
                // A stream that breaks is a worker gone, as its end is.
                PyErr_Clear();
            }
            Ref news = require(PyTuple_Pack(2, args[1], message ? message.get() : Py_None));
            Ref ignored = method(args[2], s::put, news);
            if (!message) {
                Py_RETURN_NONE;
            }
        }
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

// Not const: the interpreter takes the definition by non-const pointer.
PyMethodDef read_news_definition = {
    "read_news", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&read_news)),
    METH_FASTCALL, nullptr};

long whole(PyObject* value, const char* option) {
    const long n = PyLong_AsLong(value);
    if (n == -1 && PyErr_Occurred()) {
        raise();
    }
    if (n < 1) {
        PyErr_Format(PyExc_ValueError, "run option '%s' must be 1 or more", option);
        raise();
    }
    return n;
}

// How the worker ended: "killed by SIGKILL", "exit status 1".
Ref how_it_ended(PyObject* process) {
    Ref code = attr(process, s::returncode);
    if (code.get() == Py_None) {
        return require(PyUnicode_FromString("its output ended"));
    }
    const long status = PyLong_AsLong(code.get());
    if (status == -1 && PyErr_Occurred()) {
        raise();
    }
    if (status < 0) {
        Ref number = require(PyLong_FromLong(-status));
        Ref name = attr(call(attr(import("signal"), s::Signals), number), s::name);
        return text(s::killed_by_, name);
    }
    return text(s::exit_status_blank, code);
}

// host.get(key)
Ref get(PyObject* host, PyObject* key) {
    if (PyDict_Check(host)) {
        PyObject* value = PyDict_GetItemWithError(host, key);
        if (value == nullptr && PyErr_Occurred()) {
            raise();
        }
        return Ref::borrow(value != nullptr ? value : Py_None);
    }
    return method(host, s::get, key);
}

// The run's options for the workers' sessions: every option given but the list of outcomes,
// which is the driver's, so that each option of a session (the retries, the time limits, how
// commands are sent) holds in the workers as it is, without a list of them here.
Ref worker_options(const RunOptions& options) {
    Ref given = options.given ? Ref::borrow(options.given.get()) : Ref::borrow(Py_None);
    if (given.get() == Py_None) {
        return session_rules_options(options.session);
    }
    Ref copy = require(PyDict_New());
    check(PyDict_Merge(copy.get(), given.get(), 1));
    if (PyDict_DelItem(copy.get(), s::outcomes) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            raise();
        }
        PyErr_Clear();
    }
    return copy;
}

} // namespace

ProcessPlace::ProcessPlace(PyObject* hosts, PyObject* outcomes, const RunOptions& options,
                           PyObject* parsing)
    : hosts_(hosts), outcomes_(outcomes), processes_(whole(options.processes.get(), "processes")),
      sessions_(whole(options.workers.get(), "workers")), positions_(require(PyDict_New())),
      news_(call(attr(import("queue"), s::SimpleQueue))), empty_(attr(import("queue"), s::Empty)),
      read_news_(require(PyCFunction_NewEx(&read_news_definition, nullptr, nullptr))) {
    begin_message_ = require(PyDict_New());
    Ref sessions = require(PyLong_FromLong(sessions_));
    check(PyDict_SetItem(begin_message_.get(), s::sessions, sessions.get()));
    check(PyDict_SetItem(begin_message_.get(), s::rules, worker_options(options).get()));
    // What the run parses, read once for every device: the workers parse the outputs with it,
    // and the parse outcomes come back with the records.
    check(PyDict_SetItem(begin_message_.get(), s::plans, parsing != nullptr ? parsing : Py_None));
    // The password the command put in place of the inventory's, which the workers do not read.
    Ref password = global(s::default_password);
    Ref inventory_password = get(global(s::credentials).get(), s::default_password);
    if (!check(PyObject_RichCompareBool(password.get(), inventory_password.get(), Py_EQ))) {
        check(PyDict_SetItem(begin_message_.get(), s::password, password.get()));
    }
    Ref inventory = global(s::hosts_config);
    if (PyList_Check(inventory.get())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(inventory.get()); ++i) {
            Ref id = require(PyLong_FromVoidPtr(PyList_GET_ITEM(inventory.get(), i)));
            Ref position = require(PyLong_FromSsize_t(i));
            check(PyDict_SetItem(positions_.get(), id.get(), position.get()));
        }
    }
    for (Py_ssize_t i = PyList_GET_SIZE(hosts); i > 0; --i) {
        queue_.push_back(i - 1);
    }
}

void ProcessPlace::spawn() {
    Ref subprocess = import("subprocess");
    Ref pipe = attr(subprocess, s::PIPE);
    PyObject* executable = PySys_GetObject("executable");
    if (executable == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "sys.executable is not set");
        raise();
    }
    // -P: the run's directory (which holds config.yaml, and may hold anything) is not searched
    // for the modules the worker imports.
    Ref arguments =
        list_of(executable, require(PyUnicode_FromString("-P")),
                require(PyUnicode_FromString("-c")), require(PyUnicode_FromString(worker_code)));
    // A process group of its own: Ctrl-C at the terminal reaches the driver alone, which
    // decides what the workers do.
    Ref process = call(attr(subprocess, s::Popen), arguments, kw(s::stdin, pipe),
                       kw(s::stdout, pipe), kw(s::process_group, k::zero));
    Worker worker;
    worker.input = attr(process, s::stdin);
    worker.process = std::move(process);
    write_frame(worker.input.get(), begin_message_.get());
    Ref number = require(PyLong_FromSize_t(workers_.size()));
    Ref reader_args =
        require(PyTuple_Pack(3, attr(worker.process, s::stdout).get(), number.get(), news_.get()));
    worker.reader = call(attr(import("threading"), s::Thread), kw(s::target, read_news_),
                         kw(s::args, reader_args), kw(s::daemon, Py_True));
    Ref ignored = method(worker.reader, s::start);
    workers_.push_back(std::move(worker));
}

void ProcessPlace::begin(Ends& /*ends*/) {
    for (long i = 0; i < processes_; ++i) {
        spawn();
    }
    fill();
}

Ref ProcessPlace::session_message(Py_ssize_t index) {
    PyObject* host = PyList_GET_ITEM(hosts_, index);
    Ref number = require(PyLong_FromSsize_t(index));
    Ref id = require(PyLong_FromVoidPtr(host));
    PyObject* position = PyDict_GetItemWithError(positions_.get(), id.get());
    if (position == nullptr && PyErr_Occurred()) {
        raise();
    }
    if (position != nullptr) {
        return list_of(s::session, number, position, get(host, s::hostname));
    }
    // Not the inventory's record: the worker cannot look it up, so it goes whole.
    return list_of(s::session, number, Py_None, host);
}

void ProcessPlace::send(Worker& worker, PyObject* message) {
    try {
        write_frame(worker.input.get(), message);
    } catch (const Error&) {
        // A worker gone: its reader brings the news.
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        PyErr_Clear();
    }
}

void ProcessPlace::fill() {
    while (!queue_.empty() && !withdrawn_) {
        Worker* least = nullptr;
        for (Worker& worker : workers_) {
            if (worker.alive &&
                (least == nullptr || worker.sessions.size() < least->sessions.size())) {
                least = &worker;
            }
        }
        if (least == nullptr || static_cast<long>(least->sessions.size()) >= sessions_) {
            return;
        }
        const Py_ssize_t index = queue_.back();
        Ref message = session_message(index);
        queue_.pop_back();
        least->sessions.insert(index);
        sent_[index] = Clock::now();
        // Under way, for the progress display, from when it is sent.
        session_began(PyList_GET_ITEM(outcomes_, index),
                      get(PyList_GET_ITEM(hosts_, index), s::hostname).get());
        send(*least, message.get());
    }
}

void ProcessPlace::wait(double seconds, Ends& ends) {
    Ref timeout = require(PyFloat_FromDouble(seconds));
    Ref news;
    try {
        news = method(news_, s::get, kw(s::timeout, timeout));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(empty_.get())) {
            throw;
        }
        PyErr_Clear();
        return;
    }
    take(news.get(), ends);
    while (!truthy(method(news_, s::empty))) {
        take(method(news_, s::get).get(), ends);
    }
}

void ProcessPlace::take(PyObject* news, Ends& ends) {
    const Py_ssize_t number = PyLong_AsSsize_t(PyTuple_GET_ITEM(news, 0));
    if (number == -1 && PyErr_Occurred()) {
        raise();
    }
    if (number < 0 || static_cast<std::size_t>(number) >= workers_.size()) {
        PyErr_SetString(PyExc_SystemError, "news of a worker process that was never started");
        raise();
    }
    Worker& worker = workers_[static_cast<std::size_t>(number)];
    PyObject* message = PyTuple_GET_ITEM(news, 1);
    if (message == Py_None) {
        died(worker, ends);
    } else {
        record(worker, message, ends);
    }
}

void ProcessPlace::record(Worker& worker, PyObject* message, Ends& ends) {
    // [index, record] or, for a record the worker could not send, [index, None, why]. The
    // workers are this build, but a frame is checked before it is used all the same: one that
    // names none of the worker's sessions is dropped, and one of its sessions that brings no
    // record fails that device, so that nothing waits for it.
    if (!PyList_Check(message) || PyList_GET_SIZE(message) < 1 ||
        !PyLong_CheckExact(PyList_GET_ITEM(message, 0))) {
        return;
    }
    const Py_ssize_t index = PyLong_AsSsize_t(PyList_GET_ITEM(message, 0));
    if (index == -1 && PyErr_Occurred()) {
        PyErr_Clear(); // no place in the run
        return;
    }
    if (worker.sessions.erase(index) == 0) {
        return;
    }
    session_ended(PyList_GET_ITEM(outcomes_, index));
    // The worker's next session first: the recording may take a while.
    fill();
    PyObject* record = PyList_GET_SIZE(message) > 1 ? PyList_GET_ITEM(message, 1) : Py_None;
    if (record == Py_None) {
        PyObject* why = PyList_GET_SIZE(message) > 2 ? PyList_GET_ITEM(message, 2) : nullptr;
        Ref reason = why != nullptr && PyUnicode_CheckExact(why)
                         ? Ref::borrow(why)
                         : text(s::a_record_that_cannot_be_read_, s::it_has_no_record);
        fail(index, reason.get(), ends);
        return;
    }
    try {
        Ref outcome = item(record, s::outcome);
        if (!PyDict_Check(outcome.get())) {
            PyErr_SetString(PyExc_ValueError, "a record's outcome is not a mapping");
            raise();
        }
        // The records name the device as this run's inventory does.
        PyObject* host = PyList_GET_ITEM(hosts_, index);
        Ref device = require(PyDict_New());
        check(PyDict_SetItem(device.get(), s::host, item(host, s::hostname).get()));
        check(PyDict_SetItem(device.get(), s::device_type, get(host, s::device_type).get()));
        devices::replay_session(device.get(), item(record, s::events).get());
        check(PyDict_Update(PyList_GET_ITEM(outcomes_, index), outcome.get()));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Handling handling(exc.get());
        Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), s::dunder_name);
        fail(index, text(s::a_record_that_cannot_be_read_, type_name, s::colon_blank, exc).get(),
             ends);
        return;
    }
    sent_.erase(index);
    ends.ended(index, nullptr);
}

void ProcessPlace::died(Worker& worker, Ends& ends) {
    if (!worker.alive) {
        return;
    }
    worker.alive = false;
    // Its output has ended: it has left, or is broken and goes now.
    Ref code = method(worker.process, s::poll);
    if (code.get() == Py_None) {
        try {
            Ref ignored = method(worker.process, s::kill);
            ignored = method(worker.process, s::wait);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                throw;
            }
            PyErr_Clear();
        }
    }
    Ref how = how_it_ended(worker.process.get());
    const std::set<Py_ssize_t> lost = std::move(worker.sessions);
    worker.sessions.clear();
    Py_ssize_t again = 0;
    Ref reason = text(s::worker_process_died_, how, s::close_paren);
    Ref twice = text(s::worker_process_died_, how, s::_twice);
    for (Py_ssize_t index : lost) {
        session_ended(PyList_GET_ITEM(outcomes_, index));
        if (withdrawn_) {
            fail(index, reason.get(), ends);
        } else if (ran_on_a_dead_worker_.contains(index)) {
            fail(index, twice.get(), ends);
        } else {
            ran_on_a_dead_worker_.insert(index);
            queue_.push_back(index);
            ++again;
        }
    }
    if (again > 0) {
        Ref line = require(PyUnicode_FromFormat(
            "A worker process died (%U): its %zd session%s under way run%s again on another",
            how.get(), again, again == 1 ? "" : "s", again == 1 ? "s" : ""));
        Ref ignored = method(global(s::logger), s::warning, line);
    }
    const bool any_alive = std::ranges::any_of(workers_, [](const Worker& w) { return w.alive; });
    if (!queue_.empty() && !withdrawn_ && (again > 0 || !any_alive) && replacements_ < processes_) {
        ++replacements_;
        spawn();
    } else if (!queue_.empty() && !any_alive) {
        // No worker is left to run them.
        Ref none_left = text(s::no_worker_left_, how, s::close_paren);
        while (!queue_.empty()) {
            const Py_ssize_t index = queue_.back();
            queue_.pop_back();
            fail(index, none_left.get(), ends);
        }
    }
    fill();
}

void ProcessPlace::fail(Py_ssize_t index, PyObject* reason, Ends& ends) {
    const auto sent = sent_.contains(index) ? sent_.at(index) : Clock::now();
    sent_.erase(index);
    session_ended(PyList_GET_ITEM(outcomes_, index));
    devices::fail_device_outcome(PyList_GET_ITEM(outcomes_, index), reason,
                                 std::chrono::duration<double>(Clock::now() - sent).count());
    report_task_failure(PyList_GET_ITEM(hosts_, index), reason);
    ends.ended(index, nullptr);
}

void ProcessPlace::withdraw_queued() {
    withdrawn_ = true;
    not_started_ += static_cast<Py_ssize_t>(queue_.size());
    queue_.clear();
}

Py_ssize_t ProcessPlace::under_way() const {
    Py_ssize_t count = 0;
    for (const Worker& worker : workers_) {
        count += static_cast<Py_ssize_t>(worker.sessions.size());
    }
    return count;
}

void ProcessPlace::stop_now() {
    stopped_ = true;
    close_again();
}

void ProcessPlace::close_again() {
    Ref stop = list_of(s::stop);
    for (Worker& worker : workers_) {
        if (worker.alive && !worker.sessions.empty()) {
            send(worker, stop.get());
        }
    }
}

void ProcessPlace::close() noexcept {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    const auto quietly = [](auto step) {
        try {
            step();
        } catch (...) {
            error_from_current_exception();
            PyErr_Clear();
        }
    };
    for (Worker& worker : workers_) {
        // Whatever was still awaited is under way no more.
        for (Py_ssize_t index : worker.sessions) {
            session_ended(PyList_GET_ITEM(outcomes_, index));
        }
        quietly([&] { Ref ignored = method(worker.input, s::close); });
    }
    for (Worker& worker : workers_) {
        quietly([&] {
            try {
                Ref ignored = method(worker.process, s::wait,
                                     kw(s::timeout, require(PyFloat_FromDouble(leave_seconds))));
            } catch (const Error&) {
                PyErr_Clear();
                Ref ignored = method(worker.process, s::kill);
                ignored = method(worker.process, s::wait);
            }
        });
    }
    for (Worker& worker : workers_) {
        quietly([&] {
            Ref ignored = method(worker.reader, s::join,
                                 kw(s::timeout, require(PyFloat_FromDouble(leave_seconds))));
            ignored = method(attr(worker.process, s::stdout), s::close);
        });
    }
    PyErr_SetRaisedException(raised.release());
}

} // namespace run
