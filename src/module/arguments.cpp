/*
 * Turns the raw arguments of a vectorcall-style call into one slot per parameter, or raises
 * TypeError. Positionals go in first, keywords fill the slots after them, a missing required
 * parameter is reported next, then leftover keywords, and defaults come last. Until that last step
 * a null slot means "not given", so the order of the steps also decides which error a call with
 * several mistakes gets.
 */
#include "module/arguments.h"

#include "interp/error.h"

namespace module {

namespace {

// With one required parameter of two, no arguments give "at least 1 positional argument (0 given)"
// and three give "at most 2 positional arguments (3 given)". Only positionals are counted as
// given, even when keywords were passed.
[[noreturn]] void count_error(const Signature& sig, Py_ssize_t nargs) {
    const char* relation;
    Py_ssize_t expected;
    if (sig.required == sig.count) {
        relation = "exactly";
        expected = sig.count;
    } else if (nargs < sig.required) {
        relation = "at least";
        expected = sig.required;
    } else {
        relation = "at most";
        expected = sig.count;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, relation, expected, expected == 1 ? "" : "s", nargs);
    interp::raise();
}

// The parameter called `name`, or -1.
Py_ssize_t find_parameter(const Signature& sig, PyObject* name) {
    // Identity is tried over the whole table first, which spares interned names the text
    // comparison.
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        PyObject* param = *sig.params[i];
        if (param == name) {
            return i;
        }
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        const int equal = PyUnicode_Compare(*sig.params[i], name);
        // PyUnicode_Compare returns -1 both for "less than" and for failure; only the error
        // indicator tells them apart.
        if (equal == -1 && PyErr_Occurred()) {
            interp::raise();
        }
        if (equal == 0) {
            return i;
        }
    }
    return -1;
}

} // namespace

void parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
    if (nargs > sig.count) {
        count_error(sig, nargs);
    }
    for (Py_ssize_t i = 0; i < sig.count; ++i) {
        out[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    // The keyword values follow the positional ones in the same array, in the order of kwnames.
    PyObject* const* kwvalues = args + nargs;
    // Parameters not filled by position, taken from the keywords by name.
    Py_ssize_t used = 0;
    for (Py_ssize_t i = nargs; i < sig.count && nkw > 0; ++i) {
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            if (!PyUnicode_Check(key)) {
                continue;
            }
            const Py_ssize_t param = find_parameter(sig, key);
            if (param == i) {
                out[i] = kwvalues[j];
                ++used;
                break;
            }
        }
    }
    for (Py_ssize_t i = 0; i < sig.required; ++i) {
        if (out[i] == nullptr) {
            count_error(sig, nargs);
        }
    }
    // Each match above used up one keyword, so a shortfall means one is not a string, is unknown,
    // or names a parameter already filled by position.
    if (used < nkw) {
        // Some keyword did not fill a parameter: say which, one by one.
        for (Py_ssize_t j = 0; j < nkw; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
                interp::raise();
            }
            const Py_ssize_t param = find_parameter(sig, key);
            if (param < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             sig.name, key);
                interp::raise();
            }
            if (param < nargs) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             sig.name, key);
                interp::raise();
            }
        }
    }
    for (Py_ssize_t i = sig.required; i < sig.count; ++i) {
        if (out[i] == nullptr) {
            // Defaults are indexed from the first optional parameter: with required 1, out[1]
            // takes defaults[0].
            out[i] = *sig.defaults[i - sig.required];
        }
    }
}

void parse_no_arguments(const char* name, Py_ssize_t nargs, PyObject* kwnames) {
    // Keywords are checked first, so a call with both kinds of argument is told about the
    // keywords.
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
        interp::raise();
    }
    if (nargs != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name, nargs);
        interp::raise();
    }
}

} // namespace module
