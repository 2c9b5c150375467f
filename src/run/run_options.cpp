#include "run/run_options.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

namespace run {

using namespace interp;

namespace {

bool is(PyObject* name, PyObject* expected) {
    return PyUnicode_Check(name) && PyUnicode_Compare(name, expected) == 0;
}

[[noreturn]] void bad_value(PyObject* name, PyObject* value) {
    PyErr_Format(PyExc_ValueError, "run_hosts() got a bad value for the run option %R: %R", name,
                 value);
    raise();
}

} // namespace

RunOptions default_run_options() {
    RunOptions options;
    options.workers = Ref::borrow(k::ten);
    return options;
}

RunOptions read_run_options(PyObject* options) {
    RunOptions read = default_run_options();
    if (options == Py_None) {
        return read;
    }
    Ref items = require(PyMapping_Items(options));
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        if (is(name, s::workers)) {
            read.workers = Ref::borrow(value);
        } else if (is(name, s::progress)) {
            if (!is(value, s::counts) && !is(value, s::spinner)) {
                bad_value(name, value);
            }
            read.progress_counts = is(value, s::counts);
        } else if (is(name, s::progress_interval)) {
            read.progress_interval = PyFloat_AsDouble(value);
            if (read.progress_interval == -1.0 && PyErr_Occurred()) {
                raise();
            }
            // Not a NaN, not infinite, more than nothing.
            if (!(read.progress_interval > 0 && read.progress_interval < 1e9)) {
                bad_value(name, value);
            }
        } else if (is(name, s::quiet)) {
            read.quiet = truthy(value);
        } else if (is(name, s::outcomes)) {
            if (!PyList_Check(value)) {
                bad_value(name, value);
            }
            read.outcomes = Ref::borrow(value);
        } else {
            PyErr_Format(PyExc_TypeError, "run_hosts() got an unknown run option %R", name);
            raise();
        }
    }
    return read;
}

} // namespace run
