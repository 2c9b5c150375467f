/*
 * Puts file failures into words, and reads an option's file so that a failure ends in the parser's
 * error().
 */
#include "interp/os_error.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"

namespace interp {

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
    try {
        Ref file = call(global(s::open), path, kw(s::encoding, s::utf_8));
        Ref content;
        with(file, [&](PyObject* f) { content = method(f, how); });
        return content;
    } catch (const Error&) {
        // UnicodeDecodeError is a ValueError, so text that is not UTF-8 is reported too.
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        // Taking the exception out clears the indicator before more API calls run.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref message = text(s::argument_, option, s::colon_cannot_read_,
                           require(PyObject_Repr(path)), s::colon_blank, failure_words(exc.get()));
        Ref ignored = method(parser, s::error, message);
        PyErr_SetString(PyExc_SystemError, "parser.error() returned");
        raise();
    }
}

} // namespace interp
