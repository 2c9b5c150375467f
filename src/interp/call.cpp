/*
 * Wraps the interpreter's attribute, item and truth operations so that a Python error becomes a
 * C++ exception carrying the caller's source location, and a success becomes an owning Ref or a
 * bool. It also builds the tuple of keyword names that the call templates in the header pass along
 * with their argument array. Callers therefore need no null or -1 tests of their own;
 * optional_attr is the exception, as its null Ref means that the attribute is absent.
 */
#include "interp/call.h"

namespace interp {

namespace detail {

// Builds the names tuple of the vectorcall protocol. Its order must match that of the keyword
// values at the end of the argument array: for f(x, title=t, width=6) the values are x, t, 6 and
// the tuple is ("title", "width"), so the last two values get those names. Placer fills both
// arrays with the same index, and this function keeps that order. It is called only when there is
// at least one keyword.
Ref keyword_names(PyObject* const* names, std::size_t count) {
    Ref tuple = require(PyTuple_New(static_cast<Py_ssize_t>(count)));
    for (std::size_t i = 0; i < count; ++i) {
        // PyTuple_SET_ITEM takes over a reference, while `names` holds borrowed pointers, so each
        // needs a new reference; without it the tuple would release names it never owned. The
        // macro is meant only for filling a tuple that is new and not yet shared, as here.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
    }
    return tuple;
}

} // namespace detail

Ref attr(PyObject* obj, PyObject* name, std::source_location where) {
    return require(PyObject_GetAttr(obj, name), where);
}

// Tells a missing attribute apart from a failed lookup: only AttributeError gives the null Ref,
// and any other error raised by the lookup, for example by a property, is thrown. An attribute
// that exists and is None gives a Ref to None and not a null Ref, so callers test the Ref itself
// to learn whether the attribute is there.
Ref optional_attr(PyObject* obj, PyObject* name, std::source_location where) {
    PyObject* found = PyObject_GetAttr(obj, name);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            raise(where);
        }
        // The error has been answered by the null result. Left pending, it would surface in a
        // later, unrelated call into the interpreter.
        PyErr_Clear();
    }
    // PyObject_GetAttr returned a new reference, which the Ref takes over without adding one. For
    // the missing attribute `found` is null here, which makes the null Ref.
    return Ref::steal(found);
}

// Works for whatever supports obj[key]. A missing key or an index out of range arrives as a thrown
// KeyError or IndexError, not as a null Ref, so there is no need to test the result.
Ref item(PyObject* obj, PyObject* key, std::source_location where) {
    return require(PyObject_GetItem(obj, key), where);
}

// PyObject_IsTrue can run a __bool__ or __len__ method and gives 1, 0 or, on an error, -1. check()
// throws on -1, so the comparison sees only 0 or 1; a plain conversion to bool would take the
// error for true.
bool truthy(PyObject* obj, std::source_location where) {
    return check(PyObject_IsTrue(obj), where) != 0;
}

} // namespace interp
