// As Python:
//
//     def add(subparsers):
//         parser = subparsers.add_parser("diff", help=..., description=..., epilog=EXIT_STATUS,
//                                        formatter_class=argparse.RawDescriptionHelpFormatter)
//         parser.add_argument("old", nargs="?", metavar="OLD.csv", help=...)
//         parser.add_argument("new", nargs="?", metavar="NEW.csv", help=...)
//         parser.add_argument("--all", action="store_true", help=...)
//         parser.add_argument("--patch", metavar="FILE", help=...)
//         parser.add_argument("--parsed", action="store_true", help=...)
//         add_ignore_option(parser)
//         parser.set_defaults(diff_parser=parser)   # its own usage errors
//
//     def run(parser, options):
//         everywhere = ignore_option_patterns(options.diff_parser, options)
//         try:
//             old, new = chosen_runs(options.old, options.new)
//             filters = Filters(inventory_patterns(), everywhere)
//             comparison = compare_runs(old, new, filters)
//             if options.parsed:       # the parsed records beside both CSV files, as fields
//                 compare_parsed(comparison, parsed_file_name(old), parsed_file_name(new))
//         except (OSError, ValueError) as exc:
//             print(f"netsweep diff: {safe_text(str(exc))}", file=sys.stderr)
//             return 2
//         with <sys.stdout guarded> as guard:        # console/standard_output_guard.h
//             show_comparison(Console(), comparison, options.all)
//             if options.patch is not None:
//                 write_patch(options.patch, comparison)     # OSError: the message, 2
//             sys.stdout.flush()
//             if guard.failed:                           # its one line said
//                 return 2
//         return 1 if comparison.differs() else 0
//
//     def chosen_runs(old, new):
//         if old is None:         # the newest run, and the one before it of the same slice
//             runs = run_files(".")
//             if runs:
//                 runs = run_files(".", run_slice(runs[-1]))
//             if len(runs) < 2: raise ValueError("fewer than two runs ...")
//             return runs[-2], runs[-1]
//         if new is None:         # a run file against the newest other run of its slice
//             runs = run_files(".", run_slice(old))   # any run for a file of another name
//             others = [run for run in runs if realpath(run) != realpath(old)]
//             if not others: raise ValueError("no other run ...")
//             return old, others[-1]
//         return old, new
//
//     def inventory_patterns():      # config.yaml of the working directory, when there is one
//         if not os.path.exists("config.yaml"): return {}
//         with open("config.yaml") as f: config = yaml.safe_load(f)    # YAMLError: trouble
//         if errors := ignore_errors(config): raise ValueError(...)
//         return ignore_patterns(config)
#include "command/diff.h"
#include "command/exit_statuses.h"

#include "changes/compare.h"
#include "changes/diff_report.h"
#include "changes/parsed_changes.h"
#include "command/change_options.h"
#include "console/safe_text.h"
#include "console/standard_output_guard.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "interp/with.h"
#include "inventory/ignore_patterns.h"
#include "parse/texts.h"
#include "records/file_names.h"
#include "records/run_csv.h"

namespace command {

using namespace interp;

namespace {

[[noreturn]] void trouble(const Ref& message) {
    PyErr_SetObject(PyExc_ValueError, message.get());
    raise();
}

Ref realpath(PyObject* path) {
    return call(attr(attr(import_module(s::os), s::path), s::realpath), path);
}

bool sliced(PyObject* slice) {
    return slice != Py_None &&
           !check(PyObject_RichCompareBool(PyTuple_GET_ITEM(slice, 1), k::one, Py_EQ));
}

// The newest run and the one before it of the same slice.
std::pair<Ref, Ref> newest_runs() {
    Ref runs = records::run_files(s::dot);
    Py_ssize_t count = PyList_GET_SIZE(runs.get());
    if (count > 0) {
        Ref slice = records::run_slice(PyList_GET_ITEM(runs.get(), count - 1));
        runs = records::run_files(s::dot, slice.get());
        count = PyList_GET_SIZE(runs.get());
        if (count < 2 && sliced(slice.get())) {
            Ref k = item(slice, k::zero);
            Ref n = item(slice, k::one);
            trouble(text(s::fewer_than_two_runs_of_slice_, k, s::slash, n, s::_to_compare_,
                         require(PyLong_FromSsize_t(count)), s::_command_results_slice_, k,
                         s::of_word, n, s::_csv_files_here));
        }
    }
    if (count < 2) {
        trouble(
            text(s::fewer_than_two_runs_, require(PyLong_FromSsize_t(count)), s::_run_files_here));
    }
    return {Ref::borrow(PyList_GET_ITEM(runs.get(), count - 2)),
            Ref::borrow(PyList_GET_ITEM(runs.get(), count - 1))};
}

std::pair<Ref, Ref> chosen_runs(PyObject* old_file, PyObject* new_file) {
    if (old_file != Py_None && new_file != Py_None) {
        return {Ref::borrow(old_file), Ref::borrow(new_file)};
    }
    if (old_file == Py_None) {
        return newest_runs();
    }
    // A run file is compared with a run of its own slice; any other file with any run.
    Ref slice = records::run_slice(old_file);
    Ref runs = records::run_files(s::dot, slice.get() == Py_None ? nullptr : slice.get());
    const Py_ssize_t count = PyList_GET_SIZE(runs.get());
    Ref old_real = realpath(old_file);
    for (Py_ssize_t i = count - 1; i >= 0; --i) {
        PyObject* run = PyList_GET_ITEM(runs.get(), i);
        if (!check(PyObject_RichCompareBool(realpath(run).get(), old_real.get(), Py_EQ))) {
            return {Ref::borrow(old_file), Ref::borrow(run)};
        }
    }
    trouble(Ref::borrow(s::no_other_run));
}

// The inventory's ignore patterns, from config.yaml of the working directory when there is one.
Ref inventory_patterns() {
    if (!truthy(call(attr(attr(import_module(s::os), s::path), s::exists), s::config_yaml))) {
        return require(PyDict_New());
    }
    Ref yaml = import_module(s::yaml);
    Ref yaml_error = attr(yaml, s::YAMLError);
    Ref config;
    try {
        Ref file = call(attr(import_module(s::io), s::open), s::config_yaml, s::r);
        with(file, [&](PyObject* f) { config = call(attr(yaml, s::safe_load), f); });
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(yaml_error.get())) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        trouble(text(s::Error_parsing_, s::config_yaml, s::colon_blank, exc));
    }
    Ref errors = inventory::ignore_errors(config.get());
    if (PyList_GET_SIZE(errors.get()) > 0) {
        Ref joined = require(PyUnicode_Join(s::newline_Error_in_config_, errors.get()));
        trouble(text(s::Error_in_config_, joined));
    }
    return inventory::ignore_patterns(config.get());
}

// diff --parsed: the pairs that both runs parsed compared as fields (changes/parsed_changes.h),
// when both runs have their parsed records beside their CSV files; else a note, and the text.
void compare_as_fields(changes::Comparison& comparison, PyObject* old_file, PyObject* new_file) {
    Ref isfile = attr(attr(import_module(s::os), s::path), p::isfile);
    Ref old_parsed = records::parsed_file_name(old_file);
    Ref new_parsed = records::parsed_file_name(new_file);
    for (PyObject* parsed : {old_parsed.get(), new_parsed.get()}) {
        if (!truthy(call(isfile, parsed))) {
            PyObject* err = PySys_GetObject("stderr");
            if (err != nullptr && err != Py_None) {
                Ref ignored =
                    method(err, s::write,
                           text(p::no_parsed_records_,
                                console::safe_text(
                                    str(parsed == old_parsed.get() ? old_file : new_file).get()),
                                p::_comparing_text, s::newline_char));
            }
            return;
        }
    }
    changes::compare_parsed(comparison, old_parsed.get(), new_parsed.get());
}

int report_trouble() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref message = text(s::netsweep_diff_, console::safe_text(str(exc).get()), s::newline_char);
    PyObject* stderr_now = PySys_GetObject("stderr");
    if (stderr_now != nullptr && stderr_now != Py_None) {
        Ref ignored = method(stderr_now, s::write, message);
        ignored = method(stderr_now, s::flush);
    }
    return exit_statuses::usage;
}

bool is_trouble() {
    return PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_ValueError);
}

void add(PyObject* subparsers) {
    Ref parser = method(
        subparsers, s::add_parser, s::diff, kw(s::help, s::diff_help),
        kw(s::description, s::diff_description), kw(s::epilog, s::diff_epilog),
        kw(s::formatter_class, attr(import_module(s::argparse), s::RawDescriptionHelpFormatter)));
    Ref ignored = method(parser, s::add_argument, s::old_word, kw(s::nargs, s::question_mark),
                         kw(s::metavar, s::OLD_csv), kw(s::help, s::old_help));
    ignored = method(parser, s::add_argument, s::new_word, kw(s::nargs, s::question_mark),
                     kw(s::metavar, s::NEW_csv), kw(s::help, s::new_help));
    ignored = method(parser, s::add_argument, s::dash_dash_all, kw(s::action, s::store_true),
                     kw(s::help, s::diff_all_help));
    ignored = method(parser, s::add_argument, s::dash_dash_patch, kw(s::metavar, s::FILE),
                     kw(s::help, s::patch_help));
    ignored = method(parser, s::add_argument, p::dash_dash_parsed, kw(s::action, s::store_true),
                     kw(s::help, p::parsed_help));
    add_ignore_option(parser.get());
    ignored = method(parser, s::set_defaults, kw(s::diff_parser, parser));
}

int run(PyObject* /*parser*/, PyObject* options) {
    changes::Filters filters;
    filters.everywhere = ignore_option_patterns(attr(options, s::diff_parser).get(), options);
    changes::Comparison comparison;
    try {
        auto [old_file, new_file] =
            chosen_runs(attr(options, s::old_word).get(), attr(options, s::new_word).get());
        filters.by_command = inventory_patterns();
        comparison = changes::compare_runs(old_file.get(), new_file.get(), filters);
        if (truthy(attr(options, p::parsed_option))) {
            compare_as_fields(comparison, old_file.get(), new_file.get());
        }
    } catch (const Error&) {
        if (!is_trouble()) {
            throw;
        }
        return report_trouble();
    }
    // What was shown is the answer: when standard output cannot take it, one line says so,
    // and the status is 2, not the 0 or 1 of an answer given.
    console::StandardOutputGuard console_guard("netsweep diff: cannot write to standard output",
                                               "");
    Ref console = call(attr(import_module(s::rich_console), s::Console));
    changes::show_comparison(console.get(), comparison, truthy(attr(options, s::all)));
    Ref patch = attr(options, s::patch);
    if (patch.get() != Py_None) {
        try {
            changes::write_patch(patch.get(), comparison);
        } catch (const Error&) {
            if (!is_trouble()) {
                throw;
            }
            return report_trouble();
        }
    }
    if (console_guard.failed_once_flushed()) {
        return exit_statuses::usage;
    }
    return comparison.differs() ? exit_statuses::differ : exit_statuses::ok;
}

} // namespace

const Subcommand diff_subcommand = {add, &s::diff, run};

} // namespace command
