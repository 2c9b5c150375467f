// How the sessions run: how many at once, connection retries, a time limit per device, and a
// slice of the chosen devices. As Python:
//
//     group = parser.add_argument_group("sessions", SESSIONS_HELP)
//     group.add_argument("--workers", metavar="N", help=...)
//     group.add_argument("--retries", metavar="N", help=...)
//     group.add_argument("--device-timeout", metavar="SECONDS", help=...)
//     group.add_argument("--command-timeout", metavar="SECONDS", help=...)
//     group.add_argument("--paced", action="store_true", help=...)
//     group.add_argument("--slice", metavar="K/N", help=...)
//     group.add_argument("--processes", metavar="N", help=...)
//
//     def read(parser, args, run):
//         if args.workers is not None:
//             run.run_options["workers"] = whole(args.workers, "--workers", 1, MAX_WORKERS)
//         if args.retries is not None:
//             run.run_options["retries"] = whole(args.retries, "--retries", 0, MAX_RETRIES)
//         if args.device_timeout is not None:
//             run.run_options["device_timeout"] = seconds(args.device_timeout)  # finite, > 0
//         if args.command_timeout is not None:
//             run.run_options["command_timeout"] = seconds(args.command_timeout)
//         if args.paced:
//             run.run_options["paced"] = True
//         if args.slice is not None:
//             run.slice_index, run.slice_count = k_of_n(args.slice)  # "K/N", 1 <= K <= N
//         if args.processes is not None:
//             if "broker" in run.run_options:
//                 parser.error("argument --processes: not allowed with argument --broker")
//             run.run_options["processes"] = (len(os.sched_getaffinity(0))
//                                             if args.processes == "auto"
//                                             else whole(args.processes, "--processes", 1, 1024))
//
// Each value is read from the text as typed, so that a message quotes exactly that text.
// The largest pool (MAX_WORKERS) is where one process stops gaining (see the README): more
// sessions only wait for the interpreter lock, and slices over processes go further.
#include "command/options.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"

#include <cmath>

namespace command {

using namespace interp;

namespace {

constexpr long max_workers = 200;
// 100 attempts, the later ones 30 s apart, are close to an hour for one device.
constexpr long max_retries = 100;
// Worker processes of one run: well past the cores of one machine.
constexpr long max_processes = 1024;

void add(PyObject* parser) {
    Ref group = method(parser, s::add_argument_group, s::sessions_title,
                       kw(s::description, s::sessions_help));
    Ref ignored = method(group, s::add_argument, s::dash_dash_workers, kw(s::metavar, s::N),
                         kw(s::help, s::workers_help));
    ignored = method(group, s::add_argument, s::dash_dash_retries, kw(s::metavar, s::N),
                     kw(s::help, s::retries_help));
    ignored = method(group, s::add_argument, s::dash_dash_device_timeout,
                     kw(s::metavar, s::SECONDS), kw(s::help, s::device_timeout_help));
    ignored = method(group, s::add_argument, s::dash_dash_command_timeout,
                     kw(s::metavar, s::SECONDS), kw(s::help, s::command_timeout_help));
    ignored = method(group, s::add_argument, s::dash_dash_paced, kw(s::action, s::store_true),
                     kw(s::help, s::paced_help));
    ignored = method(group, s::add_argument, s::dash_dash_slice, kw(s::metavar, s::K_of_N),
                     kw(s::help, s::slice_help));
    ignored = method(group, s::add_argument, s::dash_dash_processes, kw(s::metavar, s::N),
                     kw(s::help, s::processes_help));
}

[[noreturn]] void usage_error(PyObject* parser, PyObject* option, PyObject* expected,
                              PyObject* given) {
    Ref ignored = method(parser, s::error,
                         text(s::argument_, option, s::colon_expected_, expected, s::comma_not_,
                              require(PyObject_Repr(given))));
    // parser.error() exits; should it return all the same, the command must not run.
    PyErr_SetString(PyExc_SystemError, "argparse's error() returned");
    raise();
}

// int(given) within [low, high]; null when the text is not an integer at all.
bool whole_number(PyObject* given, long low, long high, long& value) {
    PyObject* number = PyLong_FromUnicodeObject(given, 10);
    if (number == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            raise();
        }
        PyErr_Clear();
        return false;
    }
    Ref owned = Ref::steal(number);
    int overflow = 0;
    value = PyLong_AsLongAndOverflow(number, &overflow);
    if (value == -1 && PyErr_Occurred()) {
        raise();
    }
    return overflow == 0 && value >= low && value <= high;
}

long whole(PyObject* parser, PyObject* given, PyObject* option, long low, long high,
           PyObject* expected) {
    long value = 0;
    if (!whole_number(given, low, high, value)) {
        usage_error(parser, option, expected, given);
    }
    return value;
}

double seconds(PyObject* parser, PyObject* given, PyObject* option) {
    PyObject* number = PyFloat_FromString(given);
    if (number == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            raise();
        }
        PyErr_Clear();
        usage_error(parser, option, s::seconds_expected, given);
    }
    const double value = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    if (!std::isfinite(value) || value <= 0) {
        usage_error(parser, option, s::seconds_expected, given);
    }
    return value;
}

// "K/N" with 1 <= K <= N.
void k_of_n(PyObject* parser, PyObject* given, Invocation& run) {
    Ref parts = method(given, s::split, s::slash);
    long k = 0;
    long n = 0;
    const bool valid = PyList_GET_SIZE(parts.get()) == 2 &&
                       whole_number(PyList_GET_ITEM(parts.get(), 1), 1, LONG_MAX, n) &&
                       whole_number(PyList_GET_ITEM(parts.get(), 0), 1, n, k);
    if (!valid) {
        usage_error(parser, s::dash_dash_slice, s::slice_expected, given);
    }
    run.slice_index = k;
    run.slice_count = n;
}

void set_option(Invocation& run, PyObject* key, Ref value) {
    check(PyDict_SetItem(run.run_options.get(), key, value.get()));
}

// --processes N, or auto: one per core that this process may run on.
Ref processes(PyObject* parser, PyObject* given, const Invocation& run) {
    if (PyDict_GetItemWithError(run.run_options.get(), s::broker) != nullptr) {
        Ref ignored = method(parser, s::error, s::processes_with_broker);
        PyErr_SetString(PyExc_SystemError, "argparse's error() returned");
        raise();
    }
    if (PyErr_Occurred()) {
        raise();
    }
    if (PyUnicode_Check(given) && PyUnicode_Compare(given, s::auto_) == 0) {
        Ref cores = call(attr(require(PyImport_ImportModule("os")), s::sched_getaffinity), k::zero);
        return require(PyLong_FromSsize_t(PyObject_Length(cores.get())));
    }
    return require(PyLong_FromLong(
        whole(parser, given, s::dash_dash_processes, 1, max_processes, s::processes_expected)));
}

void read(PyObject* parser, PyObject* args, Invocation& run) {
    if (Ref given = attr(args, s::workers); given.get() != Py_None) {
        set_option(run, s::workers,
                   require(PyLong_FromLong(whole(parser, given.get(), s::dash_dash_workers, 1,
                                                 max_workers, s::workers_expected))));
    }
    if (Ref given = attr(args, s::retries); given.get() != Py_None) {
        set_option(run, s::retries,
                   require(PyLong_FromLong(whole(parser, given.get(), s::dash_dash_retries, 0,
                                                 max_retries, s::retries_expected))));
    }
    if (Ref given = attr(args, s::device_timeout); given.get() != Py_None) {
        set_option(
            run, s::device_timeout,
            require(PyFloat_FromDouble(seconds(parser, given.get(), s::dash_dash_device_timeout))));
    }
    if (Ref given = attr(args, s::command_timeout); given.get() != Py_None) {
        set_option(run, s::command_timeout,
                   require(PyFloat_FromDouble(
                       seconds(parser, given.get(), s::dash_dash_command_timeout))));
    }
    if (truthy(attr(args, s::paced))) {
        set_option(run, s::paced, Ref::borrow(Py_True));
    }
    if (Ref given = attr(args, s::slice); given.get() != Py_None) {
        k_of_n(parser, given.get(), run);
    }
    if (Ref given = attr(args, s::processes); given.get() != Py_None) {
        set_option(run, s::processes, processes(parser, given.get(), run));
    }
}

} // namespace

const OptionGroup scale_options = {add, read};

} // namespace command
