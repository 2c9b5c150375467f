/*
 * Converts objects to strings, joins them into messages and tests prefixes and suffixes, throwing
 * Error on any failed interpreter call.
 */
#include "interp/text.h"

#include "interp/constants.h"

namespace interp {

Ref str(Located obj) { return require(PyObject_Str(obj.obj), obj.where); }

namespace {

bool tail_matches(PyObject* text, PyObject* part, int direction) {
    // The interpreter clips the end bound to the text's length; -1 means an error, not a mismatch.
    const Py_ssize_t found = PyUnicode_Tailmatch(text, part, 0, PY_SSIZE_T_MAX, direction);
    if (found < 0) {
        raise();
    }
    return found != 0;
}

} // namespace

bool starts_with(PyObject* text, PyObject* part) { return tail_matches(text, part, -1); }

bool ends_with(PyObject* text, PyObject* part) { return tail_matches(text, part, 1); }

namespace detail {

Ref join_converted(PyObject* const* pieces, Py_ssize_t count, std::source_location where) {
    Ref converted = require(PyTuple_New(count), where);
    for (Py_ssize_t i = 0; i < count; ++i) {
        // The tuple takes over each string; if a conversion throws, freeing the tuple skips its
        // null slots.
        PyTuple_SET_ITEM(converted.get(), i, require(PyObject_Str(pieces[i]), where).release());
    }
    return require(PyUnicode_Join(k::empty_str, converted.get()), where);
}

} // namespace detail

} // namespace interp
