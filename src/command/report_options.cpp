// How a run reports: the progress display, --quiet, --json. As Python:
//
//     group = parser.add_argument_group("reporting", REPORTING_HELP)
//     group.add_argument("-q", "--quiet", action="store_true", help=...)
//     group.add_argument("--json", metavar="FILE", help=...)
//     group.add_argument("--progress-interval", type=float, metavar="SECONDS", default=30.0,
//                        help=...)
//
//     def read(parser, args, run):
//         if run.any_option:
//             run.run_options["progress"] = "counts"
//         if not 0 < args.progress_interval < 1e9:  # NaN and infinities too
//             parser.error(f"argument --progress-interval: expected a number of seconds above "
//                          f"0, not {args.progress_interval}")
//         run.run_options["progress_interval"] = args.progress_interval
//         if args.quiet:
//             run.run_options["quiet"] = True
//         if args.json is not None:
//             if reason := unusable_report_destination(args.json):
//                 parser.error(f"argument --json: cannot write {args.json!r}: {reason}")
//             run.json = args.json
//
// The destination is checked before anything runs: a typing error in it must not cost a long
// run its document.
#include "command/options.h"
#include "reports/json_report.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/text.h"

namespace command {

using namespace interp;

namespace {

void add(PyObject* parser) {
    Ref group = method(parser, s::add_argument_group, s::reporting_title,
                       kw(s::description, s::reporting_help));
    Ref ignored = method(group, s::add_argument, s::dash_q, s::dash_dash_quiet,
                         kw(s::action, s::store_true), kw(s::help, s::quiet_help));
    ignored = method(group, s::add_argument, s::dash_dash_json, kw(s::metavar, s::FILE),
                     kw(s::help, s::json_help));
    ignored = method(group, s::add_argument, s::dash_dash_progress_interval,
                     kw(s::type, global(s::float_)), kw(s::metavar, s::SECONDS),
                     kw(s::default_, k::thirty), kw(s::help, s::progress_interval_help));
}

void set(PyObject* options, PyObject* key, PyObject* value) {
    check(PyDict_SetItem(options, key, value));
}

void read(PyObject* parser, PyObject* args, Invocation& run) {
    PyObject* options = run.run_options.get();
    if (run.any_option) {
        set(options, s::progress, s::counts);
    }
    Ref interval = attr(args, s::progress_interval);
    const double seconds = PyFloat_AsDouble(interval.get());
    if (seconds == -1.0 && PyErr_Occurred()) {
        raise();
    }
    if (!(seconds > 0 && seconds < 1e9)) {
        Ref ignored = method(parser, s::error, text(s::bad_progress_interval_, interval));
    }
    set(options, s::progress_interval, interval.get());
    if (truthy(attr(args, s::quiet))) {
        set(options, s::quiet, Py_True);
    }
    Ref json = attr(args, s::json);
    if (json.get() == Py_None) {
        return;
    }
    if (Ref reason = reports::unusable_report_destination(json.get())) {
        Ref ignored = method(parser, s::error,
                             text(s::cannot_write_json_, require(PyObject_Repr(json.get())),
                                  s::colon_blank, reason));
    }
    run.json = std::move(json);
}

} // namespace

const OptionGroup report_options = {add, read};

} // namespace command
