#include "interp/with.h"

#include "interp/constants.h"

namespace interp::detail {

namespace {

// The special method `name` of obj's type, bound to obj; null without an error when the type has
// none (the interpreter's own lookup of special methods).
Ref lookup_special(PyObject* obj, PyObject* name, std::source_location where) {
    PyObject* found = _PyType_Lookup(Py_TYPE(obj), name);
    if (found == nullptr) {
        return Ref();
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get == nullptr) {
        return Ref::borrow(found);
    }
    return require(get(found, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))), where);
}

} // namespace

Entered enter(PyObject* manager, std::source_location where) {
    Ref enter_method = lookup_special(manager, s::dunder_enter, where);
    if (!enter_method) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager)->tp_name);
        raise(where);
    }
    Ref exit_method = lookup_special(manager, s::dunder_exit, where);
    if (!exit_method) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol "
                     "(missed __exit__ method)",
                     Py_TYPE(manager)->tp_name);
        raise(where);
    }
    Ref value = require(PyObject_CallNoArgs(enter_method.get()), where);
    return Entered{std::move(exit_method), std::move(value)};
}

void leave_normally(PyObject* exit, std::source_location where) {
    Ref ignored =
        require(PyObject_CallFunctionObjArgs(exit, Py_None, Py_None, Py_None, nullptr), where);
}

bool leave_with_error(PyObject* exit, std::source_location where) {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    int suppress = -1;
    {
        // As in an `except` clause: inside __exit__ and its result's truth test the exception is
        // the one being handled, so the interpreter makes it the __context__ of whatever they
        // raise.
        Handling handling(raised.get());
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(raised.get()));
        Ref traceback = Ref::steal(PyException_GetTraceback(raised.get()));
        Ref result = Ref::steal(PyObject_CallFunctionObjArgs(
            exit, type, raised.get(), traceback ? traceback.get() : Py_None, nullptr));
        if (result) {
            suppress = PyObject_IsTrue(result.get());
        }
    }
    if (suppress < 0) {
        // The error from __exit__ (or from its result's truth test) replaces the one in flight.
        raise(where);
    }
    if (suppress > 0) {
        return true;
    }
    PyErr_SetRaisedException(raised.release());
    raise(where);
}

} // namespace interp::detail
