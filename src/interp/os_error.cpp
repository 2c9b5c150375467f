// As Python, for option_file_text:
//
//     LIMIT = 4 * 1024 * 1024
//
//     def option_file_text(parser, option, path, how):
//         def refuse(words):
//             parser.error(f"argument {option}: cannot read {path!r}: {words}")
//         try:
//             kind = kind_of(os.stat(path).st_mode)  # None: a regular file or a FIFO
//             if kind is not None: refuse(kind)
//             with open(path, "rb") as f:
//                 if (kind := kind_of(os.fstat(f.fileno()).st_mode)) is not None: refuse(kind)
//                 if os.fstat(f.fileno()).st_size > LIMIT: refuse(TOO_BIG)
//                 data = f.read(LIMIT + 1) if how == "read" else f.readline(LIMIT + 1)
//             if len(data) > LIMIT: refuse(TOO_BIG)
//             return getattr(io.TextIOWrapper(io.BytesIO(data), encoding="utf-8"), how)()
//         except (OSError, ValueError) as exc:
//             refuse(failure_words(exc))
//
// The kind is looked at before the file is opened, so that a device node is never opened (a
// tape would rewind, a terminal would be taken); then again on what was opened, which may have
// been swapped meanwhile. A FIFO has no size: its bound is the read's. The text is decoded as a
// text-mode file decodes it (universal newlines, the same errors).
#include "interp/os_error.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace interp {

namespace {

constexpr long long mebibyte = 1024LL * 1024;
constexpr long long option_file_limit = 4 * mebibyte;

[[noreturn]] void refuse(PyObject* parser, PyObject* option, PyObject* path, PyObject* words) {
    Ref message = text(s::argument_, option, s::colon_cannot_read_, require(PyObject_Repr(path)),
                       s::colon_blank, words);
    Ref ignored = method(parser, s::error, message);
    PyErr_SetString(PyExc_SystemError, "parser.error() returned");
    raise();
}

Ref words(const char* text) { return require(PyUnicode_FromString(text)); }

// Why a file of `mode` is not read, or null for a regular file or a FIFO.
Ref refused_kind(PyObject* stat_result) {
    Ref mode_object = attr(stat_result, s::st_mode);
    const long mode = PyLong_AsLong(mode_object.get());
    if (mode == -1 && PyErr_Occurred()) {
        raise();
    }
    const auto m = static_cast<mode_t>(mode);
    if (S_ISREG(m) || S_ISFIFO(m)) {
        return {};
    }
    if (S_ISDIR(m)) {
        return words(std::strerror(EISDIR));
    }
    const char* kind = S_ISCHR(m)    ? "a character device"
                       : S_ISBLK(m)  ? "a block device"
                       : S_ISSOCK(m) ? "a socket"
                                     : "of an unknown kind";
    return require(PyUnicode_FromFormat("not a regular file or a FIFO but %s", kind));
}

Ref too_big() {
    return require(PyUnicode_FromFormat("larger than %lld MiB, the most an option's file holds",
                                        option_file_limit / mebibyte));
}

Py_ssize_t size_of(PyObject* stat_result) {
    const Py_ssize_t size = PyLong_AsSsize_t(attr(stat_result, s::st_size).get());
    if (size == -1 && PyErr_Occurred()) {
        raise();
    }
    return size;
}

} // namespace

Ref failure_words(PyObject* exc) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_OSError)) {
        Ref strerror = attr(exc, s::strerror);
        // An OSError built from a single argument, as in OSError("x"), has strerror None; its
        // str() then serves.
        if (strerror.get() != Py_None) {
            return strerror;
        }
    }
    return str(exc);
}

Ref option_file_text(PyObject* parser, PyObject* option, PyObject* path, PyObject* how) {
    Ref refusal;
    Ref content;
    try {
        Ref os = require(PyImport_ImportModule("os"));
        refusal = refused_kind(call(attr(os, s::stat), path).get());
        if (refusal) {
            refuse(parser, option, path, refusal.get());
        }
        Ref data;
        Ref file = call(global(s::open), path, s::rb);
        with(file, [&](PyObject* f) {
            Ref status = call(attr(os, s::fstat), method(f, s::fileno));
            refusal = refused_kind(status.get());
            if (refusal) {
                return;
            }
            if (size_of(status.get()) > option_file_limit) {
                refusal = too_big();
                return;
            }
            Ref bound = require(PyLong_FromLongLong(option_file_limit + 1));
            const bool whole = PyUnicode_Compare(how, s::read) == 0;
            data = method(f, whole ? s::read : s::readline, bound);
        });
        if (!refusal && PyBytes_GET_SIZE(data.get()) > option_file_limit) {
            refusal = too_big();
        }
        if (!refusal) {
            Ref io = require(PyImport_ImportModule("io"));
            Ref wrapper = call(attr(io, s::TextIOWrapper), call(attr(io, s::BytesIO), data),
                               kw(s::encoding, s::utf_8));
            content = method(wrapper, how);
        }
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        refuse(parser, option, path, failure_words(exc.get()).get());
    }
    if (refusal) {
        refuse(parser, option, path, refusal.get());
    }
    return content;
}

} // namespace interp
