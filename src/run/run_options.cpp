#include "run/run_options.h"

#include "interp/constants.h"
#include "interp/error.h"

namespace run {

using namespace interp;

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
        if (PyUnicode_Check(name) && PyUnicode_Compare(name, s::workers) == 0) {
            read.workers = Ref::borrow(value);
        } else {
            PyErr_Format(PyExc_TypeError, "run_hosts() got an unknown run option %R", name);
            raise();
        }
    }
    return read;
}

} // namespace run
