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
//         run.limit, run.limit_given = None, []
//         if args.limit is not None:
//             run.limit, run.limit_given = patterns(args.limit, "-l/--limit")
//         run.exclude, run.exclude_given = patterns(args.exclude or [], "-x/--exclude")
//
//     def patterns(texts, option):
//         read, given = [], []
//         for text in texts:
//             split = [text] if text.startswith("@") else pieces(text)  # a file's name is whole
//             if not split:
//                 parser.error(f"argument {option}: expected a pattern, not an empty text")
//             for piece in split:
//                 read.append(names_in(piece[1:], option) if piece.startswith("@") else piece)
//                 given.append(piece)
//         return read, given
//
//     def pieces(text):  # "a,b" is two patterns (Ansible's form); a comma in a [...] set is the
//         ...            # set's; each piece stripped, empty ones dropped
//
//     def names_in(path, option):  # "@FILE": the hostnames FILE lists (records/names_file.h)
//         if not path: parser.error(f"argument {option}: '@' names no file")
//         return read_names(option_file_text(parser, option, path, "read"))
#include "command/options.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/os_error.h"
#include "interp/text.h"
#include "records/names_file.h"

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

[[noreturn]] void usage_error(PyObject* parser, PyObject* message);

// The hostnames a file lists (records/names_file.h). A quoted line that is no name ends the parse
// as a file that cannot be read does.
Ref names_in(PyObject* parser, PyObject* path, PyObject* option) {
    Ref content = option_file_text(parser, option, path, s::read);
    try {
        return records::read_names(content.get());
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        usage_error(parser, text(s::argument_, option, s::colon_cannot_read_,
                                 require(PyObject_Repr(path)), s::colon_blank, str(exc.get()))
                                .get());
    }
}

[[noreturn]] void usage_error(PyObject* parser, PyObject* message) {
    Ref ignored = method(parser, s::error, message);
    PyErr_SetString(PyExc_SystemError, "parser.error() returned");
    raise();
}

// The end of the glob set "[...]" that opens at `open`, as fnmatch reads it (a "]" first in the
// set, or after its "!", is one of its characters); -1 when it does not close (the "[" is then a
// character of its own).
Py_ssize_t set_end(PyObject* text, Py_ssize_t open) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Py_ssize_t j = open + 1;
    if (j < length && PyUnicode_READ_CHAR(text, j) == '!') {
        ++j;
    }
    if (j < length && PyUnicode_READ_CHAR(text, j) == ']') {
        ++j;
    }
    while (j < length && PyUnicode_READ_CHAR(text, j) != ']') {
        ++j;
    }
    return j < length ? j : -1;
}

// The patterns of one text given: "a,b" is two (Ansible's form), a comma inside a glob's set
// ("sw[1,2]") is the set's; each piece stripped of white space, empty pieces dropped.
Ref pieces(PyObject* given) {
    Ref found = require(PyList_New(0));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(given);
    Py_ssize_t start = 0;
    const auto piece = [&](Py_ssize_t end) {
        Ref one = method(require(PyUnicode_Substring(given, start, end)), s::strip);
        if (PyUnicode_GET_LENGTH(one.get()) > 0) {
            check(PyList_Append(found.get(), one.get()));
        }
    };
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(given, i);
        if (c == '[') {
            if (const Py_ssize_t end = set_end(given, i); end >= 0) {
                i = end;
            }
        } else if (c == ',') {
            piece(i);
            start = i + 1;
        }
    }
    piece(length);
    return found;
}

// One pattern as main.choose_hosts takes it: the text, or for "@FILE" the names FILE lists.
Ref pattern(PyObject* parser, PyObject* piece, PyObject* option) {
    if (PyUnicode_READ_CHAR(piece, 0) != '@') {
        return Ref::borrow(piece);
    }
    Ref path = require(PyUnicode_Substring(piece, 1, PY_SSIZE_T_MAX));
    if (PyUnicode_GET_LENGTH(path.get()) == 0) {
        usage_error(parser, text(s::argument_, option, s::colon_no_file).get());
    }
    return names_in(parser, path.get(), option);
}

// The patterns of an option's texts, and beside them the text of each as typed.
Ref patterns(PyObject* parser, PyObject* given, PyObject* option, PyObject* words, PyObject* word,
             Ref& as_typed) {
    Ref read = require(PyList_New(0));
    as_typed = require(PyList_New(0));
    Ref given_iter = require(PyObject_GetIter(given));
    while (Ref one = Ref::steal(PyIter_Next(given_iter.get()))) {
        if (PyUnicode_GET_LENGTH(one.get()) == 0) {
            usage_error(parser, text(s::argument_, option, s::colon_empty_pattern).get());
        }
        // A file's name is the whole text: it may hold a comma.
        Ref split = PyUnicode_READ_CHAR(one.get(), 0) == '@'
                        ? require(PyTuple_Pack(1, one.get()))
                        : require(PySequence_Tuple(pieces(one.get()).get()));
        if (PyTuple_GET_SIZE(split.get()) == 0) {
            usage_error(parser, text(s::argument_, option, s::colon_empty_pattern).get());
        }
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(split.get()); ++i) {
            PyObject* piece = PyTuple_GET_ITEM(split.get(), i);
            check(PyList_Append(read.get(), pattern(parser, piece, option).get()));
            check(PyList_Append(as_typed.get(), piece));
        }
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
        run.limit = patterns(parser, limit.get(), s::limit_option, words.get(), s::dash_dash_limit,
                             run.limit_given);
    } else {
        run.limit = Ref::borrow(Py_None);
        run.limit_given = require(PyList_New(0));
    }
    if (truthy(every)) {
        check(PyList_Append(words.get(), s::dash_dash_all));
    }
    if (exclude.get() != Py_None) {
        run.exclude = patterns(parser, exclude.get(), s::exclude_option, words.get(),
                               s::dash_dash_exclude, run.exclude_given);
    } else {
        run.exclude = require(PyList_New(0));
        run.exclude_given = require(PyList_New(0));
    }
    run.choosing_words = std::move(words);
}

} // namespace

const OptionGroup choosing_options = {add, read};

} // namespace command
