/*
 * Turns a mapping of run option names into a RunOptions, starting from the defaults and
 * overwriting one field for each name given, and turns session rules back into such a mapping. The
 * two directions agree on names and encoding: a limit that is None in the mapping is 0 in the
 * rules, and a 0 in the rules goes out as None or as no key. A bad value or an unknown name ends
 * the reading with a Python exception, so a caller never gets half-read options.
 */
#include "run/run_options.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "parse/texts.h"

namespace run {

using namespace interp;

namespace {

// The type test comes first because PyUnicode_Compare takes only text; an option name or value of
// another type simply matches nothing. It serves for names and for word values such as "counts".
bool named(PyObject* name, PyObject* option) {
    return PyUnicode_Check(name) && PyUnicode_Compare(name, option) == 0;
}

// A whole number of further attempts, 0 or more.
long retries_of(PyObject* value) {
    const long retries = PyLong_AsLong(value);
    // PyLong_AsLong gives -1 both for a failure and for a real -1, so only a pending exception
    // means failure. A real -1 goes on to the range check below and gets its message.
    if (retries == -1 && PyErr_Occurred()) {
        raise();
    }
    if (retries < 0) {
        PyErr_SetString(PyExc_ValueError, "run option 'retries' must not be negative");
        raise();
    }
    return retries;
}

// Seconds above 0, or None for no limit (0 in the rules).
double time_limit_of(PyObject* value) {
    if (value == Py_None) {
        return 0.0;
    }
    const double seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) {
        raise();
    }
    // Written as a negation so that a NaN, for which every comparison is false, is refused too. A
    // given 0 is refused as well: only None may mean no limit.
    if (!(seconds > 0)) {
        PyErr_SetString(PyExc_ValueError, "run option 'device_timeout' must be above 0 or None");
        raise();
    }
    return seconds;
}

// Seconds above 0, or None for netmiko's own read timeout (0 in the rules).
double command_timeout_of(PyObject* value) {
    if (value == Py_None) {
        return 0.0;
    }
    const double seconds = PyFloat_AsDouble(value);
    if (seconds == -1.0 && PyErr_Occurred()) {
        raise();
    }
    // The upper bound also shuts out infinity, and the negation a NaN.
    if (!(seconds > 0 && seconds < 1e9)) {
        PyErr_SetString(PyExc_ValueError, "run option 'command_timeout' must be above 0 or None");
        raise();
    }
    return seconds;
}

[[noreturn]] void bad_value(PyObject* name, PyObject* value) {
    PyErr_Format(PyExc_ValueError, "run_hosts() got a bad value for the run option %R: %R", name,
                 value);
    raise();
}

} // namespace

// The object fields start as None, not null, because run_sessions compares `broker` and
// `processes` with Py_None and would take a null for a given value. `outcomes` stays null on
// purpose: run_hosts then makes its own list.
RunOptions default_run_options() {
    RunOptions options;
    options.workers = Ref::borrow(k::ten);
    options.broker = Ref::borrow(Py_None);
    options.processes = Ref::borrow(Py_None);
    options.task_size = require(PyLong_FromLong(20));
    options.task_timeout = Ref::borrow(Py_None);
    options.given = Ref::borrow(Py_None);
    options.signing = Ref::borrow(Py_None);
    return options;
}

RunOptions read_run_options(PyObject* options) {
    RunOptions read = default_run_options();
    read.given = Ref::borrow(options);
    if (options == Py_None) {
        return read;
    }
    // The list of pairs keeps the names and values alive through the loop, even if Python code run
    // by a conversion changes the mapping meanwhile.
    Ref items = require(PyMapping_Items(options));
    const Py_ssize_t count = PyList_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        PyObject* name = PyTuple_GET_ITEM(pair, 0);
        PyObject* value = PyTuple_GET_ITEM(pair, 1);
        if (named(name, s::workers)) {
            read.workers = Ref::borrow(value);
        } else if (named(name, s::broker)) {
            read.broker = Ref::borrow(value);
        } else if (named(name, s::processes)) {
            // None or an int of at least 1: 0 is below one and refused, 3 passes. The type test
            // guards the comparison, which is Python's own, so an int too large for a C long does
            // not overflow here.
            if (value != Py_None && (!PyLong_Check(value) ||
                                     check(PyObject_RichCompareBool(value, k::one, Py_LT)) != 0)) {
                bad_value(name, value);
            }
            read.processes = Ref::borrow(value);
        } else if (named(name, s::task_size)) {
            read.task_size = Ref::borrow(value);
        } else if (named(name, s::task_timeout)) {
            read.task_timeout = Ref::borrow(value);
        } else if (named(name, s::signing)) {
            read.signing = Ref::borrow(value);
        } else if (named(name, s::retries)) {
            read.session.retries = retries_of(value);
        } else if (named(name, s::device_timeout)) {
            read.session.time_limit = time_limit_of(value);
        } else if (named(name, s::verdicts)) {
            read.session.verdicts = truthy(value);
        } else if (named(name, s::command_timeout)) {
            read.session.command_timeout = command_timeout_of(value);
        } else if (named(name, s::paced)) {
            read.session.paced = truthy(value);
        } else if (named(name, s::progress)) {
            // Both words are tested before the flag is set, since the flag alone would turn any
            // unknown word into the spinner.
            if (!named(value, s::counts) && !named(value, s::spinner)) {
                bad_value(name, value);
            }
            read.progress_counts = named(value, s::counts);
        } else if (named(name, s::progress_interval)) {
            read.progress_interval = PyFloat_AsDouble(value);
            // A value that is no number keeps the conversion's own exception; a real -1.0 falls
            // through to the range check and is reported by bad_value.
            if (read.progress_interval == -1.0 && PyErr_Occurred()) {
                raise();
            }
            // Not a NaN, not infinite, more than nothing.
            if (!(read.progress_interval > 0 && read.progress_interval < 1e9)) {
                bad_value(name, value);
            }
        } else if (named(name, s::quiet)) {
            read.quiet = truthy(value);
        } else if (named(name, s::interrupt)) {
            // Interrupt::wait has no word here: it is what remains when the option is absent.
            if (named(value, s::finish_all)) {
                read.interrupt = Interrupt::finish_all;
            } else if (named(value, s::finish_running)) {
                read.interrupt = Interrupt::finish_running;
            } else {
                bad_value(name, value);
            }
        } else if (named(name, p::parse)) {
            read.parse = truthy(value);
        } else if (named(name, s::outcomes)) {
            // run_hosts appends to this very object with PyList_Append, which needs a real list,
            // and the caller sees the outcomes through it.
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

// The stop and the parsing plans are left out, being pointers that mean something only in this
// process. For example, retries 2, no time limit and verdicts set give {"retries": 2,
// "device_timeout": None, "verdicts": True}, which read_run_options turns back into the same
// values.
Ref session_rules_options(const devices::SessionRules& rules) {
    Ref options = require(PyDict_New());
    Ref retries = require(PyLong_FromLong(rules.retries));
    check(PyDict_SetItem(options.get(), s::retries, retries.get()));
    // A 0 must go out as None, because time_limit_of refuses 0.
    Ref time_limit =
        rules.time_limit > 0 ? require(PyFloat_FromDouble(rules.time_limit)) : Ref::borrow(Py_None);
    check(PyDict_SetItem(options.get(), s::device_timeout, time_limit.get()));
    // What a run of the command with options adds; a run without them carries none of these.
    if (rules.verdicts) {
        check(PyDict_SetItem(options.get(), s::verdicts, Py_True));
    }
    if (rules.command_timeout > 0) {
        check(PyDict_SetItem(options.get(), s::command_timeout,
                             require(PyFloat_FromDouble(rules.command_timeout)).get()));
    }
    if (rules.paced) {
        check(PyDict_SetItem(options.get(), s::paced, Py_True));
    }
    return options;
}

} // namespace run
