#include "run/thread_place.h"

#include "interp/call.h"
#include "interp/constants.h"

namespace run {

using namespace interp;

ThreadPlace::ThreadPlace(PyObject* executor, PyObject* task, PyObject* hosts, PyObject* outcomes,
                         devices::SessionStop& stop)
    : executor_(executor), task_(task), hosts_(hosts), outcomes_(outcomes), stop_(stop),
      futures_(require(PyDict_New())),
      done_(call(attr(require(PyImport_ImportModule("queue")), s::SimpleQueue))),
      empty_(attr(require(PyImport_ImportModule("queue")), s::Empty)) {}

void ThreadPlace::begin(Ends& /*ends*/) {
    const Py_ssize_t count = PyList_GET_SIZE(outcomes_);
    not_submitted_ = count;
    Ref put = attr(done_, s::put);
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref future = method(executor_, s::submit, task_, PyList_GET_ITEM(hosts_, i),
                            PyList_GET_ITEM(outcomes_, i));
        Ref index = require(PyLong_FromSsize_t(i));
        check(PyDict_SetItem(futures_.get(), future.get(), index.get()));
        Ref ignored = method(future, s::add_done_callback, put);
        pending_.push_back(std::move(future));
        --not_submitted_;
    }
}

void ThreadPlace::wait(double seconds, Ends& ends) {
    Ref timeout = require(PyFloat_FromDouble(seconds));
    Ref future;
    try {
        future = method(done_, s::get, kw(s::timeout, timeout));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(empty_.get())) {
            throw;
        }
        PyErr_Clear();
        return;
    }
    take(future.get(), ends);
    while (!truthy(method(done_, s::empty))) {
        take(method(done_, s::get).get(), ends);
    }
}

void ThreadPlace::take(PyObject* future, Ends& ends) {
    // Once each: a cancelled one has gone already.
    if (std::erase_if(pending_, [&](const Ref& f) { return f.get() == future; }) == 0) {
        return;
    }
    const Py_ssize_t index = PyLong_AsSsize_t(item(futures_, future).get());
    if (index == -1 && PyErr_Occurred()) {
        raise();
    }
    Ref exc = method(future, s::exception);
    ends.ended(index, exc.get());
}

void ThreadPlace::withdraw_queued() {
    std::vector<Ref> kept;
    for (const Ref& future : pending_) {
        if (truthy(method(future, s::cancel))) {
            ++cancelled_;
        } else {
            kept.push_back(Ref::borrow(future.get()));
        }
    }
    pending_ = std::move(kept);
}

} // namespace run
