// Choosing devices on the command line, without the prompt. As Python:
//
//     group = parser.add_argument_group("choosing devices", CHOOSING_HELP)
//     one_of = group.add_mutually_exclusive_group()
//     one_of.add_argument("-l", "--limit", action="append", metavar="PATTERN", help=...)
//     one_of.add_argument("--all", action="store_true", help=...)
//     group.add_argument("-x", "--exclude", action="append", metavar="PATTERN", help=...)
//
//     def read(parser, args, run):
//         if args.limit is None and not args.all and args.exclude is None:
//             return  # the prompt chooses
//         run.chooses = True
//         run.limit = None if args.limit is None else [pattern(p, "-l/--limit") for p in ...]
//         run.exclude = [pattern(p, "-x/--exclude") for p in args.exclude or []]
//
//     def pattern(text, option):  # "@FILE": the hostnames FILE lists
//         if not text.startswith("@"):
//             return text
//         try:
//             with open(text[1:], encoding="utf-8") as f:
//                 lines = [line.strip() for line in f.read().splitlines()]
//         except (OSError, ValueError) as exc:
//             parser.error(f"argument {option}: cannot read {text[1:]!r}: {reason(exc)}")
//         return [line for line in lines if line and not line.startswith("#")]
#include "command/options.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/os_error.h"
#include "interp/text.h"

namespace command {

using namespace interp;

namespace {

void add(PyObject* parser) {
    Ref group = method(parser, s::add_argument_group, s::choosing_title,
                       kw(s::description, s::choosing_help));
    Ref one_of = method(group, s::add_mutually_exclusive_group);
    Ref ignored =
        method(one_of, s::add_argument, s::dash_l, s::dash_dash_limit, kw(s::action, s::append),
               kw(s::metavar, s::PATTERN), kw(s::help, s::limit_help));
    ignored = method(one_of, s::add_argument, s::dash_dash_all, kw(s::action, s::store_true),
                     kw(s::help, s::all_help));
    ignored =
        method(group, s::add_argument, s::dash_x, s::dash_dash_exclude, kw(s::action, s::append),
               kw(s::metavar, s::PATTERN), kw(s::help, s::exclude_help));
}

// The hostnames a file lists, one a line; blank lines and lines starting with "#" skipped.
Ref names_in(PyObject* parser, PyObject* path, PyObject* option) {
    Ref names = require(PyList_New(0));
    Ref lines = method(option_file_text(parser, option, path, s::read), s::splitlines);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref line = method(PyList_GET_ITEM(lines.get(), i), s::strip);
        if (PyUnicode_GET_LENGTH(line.get()) == 0 || PyUnicode_READ_CHAR(line.get(), 0) == '#') {
            continue;
        }
        check(PyList_Append(names.get(), line.get()));
    }
    return names;
}

// A pattern as main.choose_hosts takes it: the text, or for "@FILE" the names FILE lists.
Ref pattern(PyObject* parser, PyObject* given, PyObject* option) {
    if (PyUnicode_GET_LENGTH(given) == 0) {
        Ref ignored = method(parser, s::error, text(s::argument_, option, s::colon_empty_pattern));
    }
    if (PyUnicode_READ_CHAR(given, 0) != '@') {
        return Ref::borrow(given);
    }
    Ref path = require(PyUnicode_Substring(given, 1, PY_SSIZE_T_MAX));
    if (PyUnicode_GET_LENGTH(path.get()) == 0) {
        Ref ignored = method(parser, s::error, text(s::argument_, option, s::colon_no_file));
    }
    return names_in(parser, path.get(), option);
}

Ref patterns(PyObject* parser, PyObject* given, PyObject* option, PyObject* words, PyObject* word) {
    Ref read = require(PyList_New(0));
    Ref given_iter = require(PyObject_GetIter(given));
    while (Ref one = Ref::steal(PyIter_Next(given_iter.get()))) {
        check(PyList_Append(read.get(), pattern(parser, one.get(), option).get()));
        check(PyList_Append(words, word));
        check(PyList_Append(words, one.get()));
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return read;
}

void read(PyObject* parser, PyObject* args, Invocation& run) {
    Ref limit = attr(args, s::limit);
    Ref every = attr(args, s::all);
    Ref exclude = attr(args, s::exclude);
    if (limit.get() == Py_None && !truthy(every) && exclude.get() == Py_None) {
        return;
    }
    run.chooses = true;
    Ref words = require(PyList_New(0));
    if (limit.get() != Py_None) {
        run.limit = patterns(parser, limit.get(), s::limit_option, words.get(), s::dash_dash_limit);
    } else {
        run.limit = Ref::borrow(Py_None);
    }
    if (truthy(every)) {
        check(PyList_Append(words.get(), s::dash_dash_all));
    }
    if (exclude.get() != Py_None) {
        run.exclude =
            patterns(parser, exclude.get(), s::exclude_option, words.get(), s::dash_dash_exclude);
    } else {
        run.exclude = require(PyList_New(0));
    }
    run.choosing_words = std::move(words);
}

} // namespace

const OptionGroup choosing_options = {add, read};

} // namespace command
