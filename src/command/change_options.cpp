// As Python:
//
//     def add_ignore_option(parser):
//         parser.add_argument("--ignore", action="append", default=[], metavar="REGEX", help=...)
//
//     def ignore_option_patterns(parser, options):
//         compiled = []
//         for pattern in options.ignore:
//             try:
//                 compiled.append(re.compile(pattern))
//             except re.error as exc:
//                 parser.error(f"argument --ignore: {pattern!r} is not a valid regular "
//                              f"expression ({exc})")
//         return compiled
//
//     def add(parser):
//         group = parser.add_argument_group("what changed")
//         group.add_argument("--diff", action="store_true", help=...)
//         group.add_argument("--history", metavar="DIR", help=...)
//         add_ignore_option(group)
//
//     def read(parser, options, run):
//         ignore_option_patterns(parser, options)
//         if options.history == "":
//             parser.error("argument --history: expected the folder of the history, not an "
//                          "empty name")
//         if options.history is not None:
//             try:
//                 prepare_history(options.history)
//             except (RuntimeError, OSError) as exc:
//                 print(f"netsweep: --history: {safe_text(str(exc))}", file=sys.stderr)
//                 sys.exit(1)
//
//     def finish(options, main, status):
//         if options.diff:
//             this = os.path.basename(main.CSV_FILE)
//             runs = run_files(".", run_slice(this))       # the runs of this run's slice
//             earlier = runs[:runs.index(this)] if this in runs else []
//             if not earlier:
//                 main.console.print(Text("No earlier run in this directory to compare with."
//                                         if <not sliced> else
//                                         f"No earlier run of slice {K}/{N} in this directory "
//                                         "to compare with."))
//             else:
//                 filters = Filters(ignore_patterns(main.config), <the --ignore patterns>)
//                 try:
//                     show_comparison(main.console, compare_runs(earlier[-1], main.CSV_FILE,
//                                                                filters), False)
//                 except (OSError, ValueError) as exc:
//                     print(f"netsweep: --diff: {safe_text(str(exc))}", file=sys.stderr)
//         if options.history is not None:
//             try:
//                 committed = record_history(options.history, main.CSV_FILE, main.timestamp,
//                                            Filters(ignore_patterns(main.config), None))
//             except (RuntimeError, OSError, ValueError) as exc:
//                 print(f"netsweep: --history: {safe_text(str(exc))}", file=sys.stderr)
//                 return status or 3
//             main.console.print(Text(safe_text(f"History in {options.history}: " + (
//                 f"committed the run {run_label(main.CSV_FILE)}" if committed
//                 else "nothing changed, no commit"))))
//         return status
//
// A failed comparison does not change the run's exit status; a history that could not be
// written does (the run's records are all there, but what the operator asked to keep is not):
// 3, the run completed and something failed.
#include "command/change_options.h"

#include "changes/compare.h"

#include "changes/diff_report.h"
#include "changes/history.h"
#include "command/options.h"
#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "inventory/ignore_patterns.h"
#include "records/run_csv.h"

namespace command {

using namespace interp;

namespace {

// "netsweep: OPTION: " + the error in flight, on standard error.
void report(PyObject* option) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref message = text(s::netsweep_colon_, option, s::colon_blank,
                       console::safe_text(str(exc).get()), s::newline_char);
    PyObject* stderr_now = PySys_GetObject("stderr");
    if (stderr_now != nullptr && stderr_now != Py_None) {
        Ref ignored = method(stderr_now, s::write, message);
        ignored = method(stderr_now, s::flush);
    }
}

bool matches_any(std::initializer_list<PyObject*> types) {
    for (PyObject* type : types) {
        if (PyErr_ExceptionMatches(type)) {
            return true;
        }
    }
    return false;
}

void say(PyObject* console, const Ref& message) {
    Ref line = call(attr(import_module(s::rich_text), s::Text), console::safe_text(message.get()));
    Ref ignored = method(console, s::print, line);
}

// The previous run of the working directory: the run file of the same slice just before
// `this_run` in order.
Ref previous_run(PyObject* this_run) {
    Ref runs = records::run_files(s::dot, records::run_slice(this_run).get());
    Ref name = call(attr(attr(import_module(s::os), s::path), s::basename), this_run);
    Ref previous;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(runs.get()); ++i) {
        PyObject* run = PyList_GET_ITEM(runs.get(), i);
        if (check(PyObject_RichCompareBool(run, name.get(), Py_EQ))) {
            return previous;
        }
        previous = Ref::borrow(run);
    }
    return Ref{};
}

// "No earlier run in this directory to compare with."; for a slice "No earlier run of slice K/N
// in this directory to compare with."
Ref no_earlier_run(PyObject* this_run) {
    Ref slice = records::run_slice(this_run);
    if (slice.get() == Py_None ||
        check(PyObject_RichCompareBool(item(slice, k::one).get(), k::one, Py_EQ))) {
        return Ref::borrow(s::no_earlier_run);
    }
    return text(s::No_earlier_run_of_slice_, item(slice, k::zero), s::slash, item(slice, k::one),
                s::_in_this_directory_to_compare);
}

} // namespace

void add_ignore_option(PyObject* parser) {
    Ref ignored = method(parser, s::add_argument, s::dash_dash_ignore, kw(s::action, s::append),
                         kw(s::default_, require(PyList_New(0))), kw(s::metavar, s::REGEX),
                         kw(s::help, s::ignore_help));
}

Ref ignore_option_patterns(PyObject* parser, PyObject* options) {
    Ref re = import_module(s::re);
    Ref compile = attr(re, s::compile);
    Ref re_error = attr(re, s::error);
    Ref patterns = attr(options, s::ignore);
    Ref compiled = require(PyList_New(0));
    Ref patterns_iter = require(PyObject_GetIter(patterns.get()));
    while (Ref pattern = Ref::steal(PyIter_Next(patterns_iter.get()))) {
        try {
            check(PyList_Append(compiled.get(), call(compile, pattern).get()));
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(re_error.get())) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            Ref ignored = method(parser, s::error,
                                 text(s::argument_ignore_, require(PyObject_Repr(pattern.get())),
                                      s::_is_not_a_valid_regex_, exc, s::close_paren));
        }
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return compiled;
}

namespace {

void add(PyObject* parser) {
    Ref group = method(parser, s::add_argument_group, s::what_changed);
    Ref ignored = method(group, s::add_argument, s::dash_dash_diff, kw(s::action, s::store_true),
                         kw(s::help, s::run_diff_help));
    ignored = method(group, s::add_argument, s::dash_dash_history, kw(s::metavar, s::DIR),
                     kw(s::help, s::history_help));
    add_ignore_option(group.get());
}

void read(PyObject* parser, PyObject* options, Invocation& /*run*/) {
    Ref ignored = ignore_option_patterns(parser, options);
    Ref history = attr(options, s::history);
    if (history.get() == Py_None) {
        return;
    }
    if (PyUnicode_Check(history.get()) && PyUnicode_GET_LENGTH(history.get()) == 0) {
        Ref message = require(PyUnicode_FromString(
            "argument --history: expected the folder of the history, not an empty name"));
        ignored = method(parser, s::error, message);
    }
    try {
        changes::prepare_history(history.get());
    } catch (const Error&) {
        if (!matches_any({PyExc_RuntimeError, PyExc_OSError})) {
            throw;
        }
        report(s::dash_dash_history);
        PyErr_SetObject(PyExc_SystemExit, k::one);
        raise();
    }
}

int finish(PyObject* options, PyObject* main_module, int status) {
    Ref console = attr(main_module, s::console);
    Ref csv_file = attr(main_module, s::CSV_FILE);
    if (truthy(attr(options, s::diff))) {
        try {
            Ref previous = previous_run(csv_file.get());
            if (!previous) {
                say(console.get(), no_earlier_run(csv_file.get()));
            } else {
                changes::Filters filters{
                    inventory::ignore_patterns(attr(main_module, s::config).get()), Ref{}};
                Ref patterns = attr(options, s::ignore);
                Ref compile = attr(import_module(s::re), s::compile);
                filters.everywhere = require(PyList_New(0));
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns.get()); ++i) {
                    check(PyList_Append(filters.everywhere.get(),
                                        call(compile, PyList_GET_ITEM(patterns.get(), i)).get()));
                }
                changes::show_comparison(
                    console.get(), changes::compare_runs(previous.get(), csv_file.get(), filters),
                    false);
            }
        } catch (const Error&) {
            if (!matches_any({PyExc_OSError, PyExc_ValueError})) {
                throw;
            }
            report(s::dash_dash_diff);
        }
    }
    Ref history = attr(options, s::history);
    if (history.get() == Py_None) {
        return status;
    }
    bool committed = false;
    try {
        // The inventory's ignore patterns: what they leave out is noise to the history too.
        // (--ignore is the view of one comparison, not a standing definition of noise.)
        const changes::Filters filters{
            inventory::ignore_patterns(attr(main_module, s::config).get()), Ref{}};
        committed = changes::record_history(history.get(), csv_file.get(),
                                            attr(main_module, s::timestamp).get(), filters);
    } catch (const Error&) {
        if (!matches_any({PyExc_RuntimeError, PyExc_OSError, PyExc_ValueError})) {
            throw;
        }
        report(s::dash_dash_history);
        return status != 0 ? status : 3;
    }
    say(console.get(),
        committed ? text(s::History_in_, history, s::colon_blank, s::committed_the_run_,
                         records::run_label(csv_file.get()))
                  : text(s::History_in_, history, s::colon_blank, s::nothing_changed_no_commit));
    return status;
}

} // namespace

const OptionGroup change_options = {add, read, finish};

} // namespace command
