// As Python:
//
//     def broker_url_argument(parser, given, option):
//         url = given
//         if given.startswith("@"):
//             try:
//                 with open(given[1:], encoding="utf-8") as f:
//                     url = (f.readline() or "").strip()
//             except (OSError, ValueError) as exc:
//                 parser.error(f"argument {option}: cannot read {given[1:]!r}: {reason(exc)}")
//         scheme = url.partition("://")[0] if "://" in url else ""
//         if scheme not in ("redis", "rediss"):
//             parser.error(f"argument {option}: not a Redis URL (redis://... or rediss://...)"
//                          + (f": its scheme is {scheme!r}" if scheme else ""))
//         return url
#include "remote/broker_url.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/os_error.h"
#include "interp/text.h"

namespace remote {

using namespace interp;

Ref broker_url_argument(PyObject* parser, PyObject* given, PyObject* option) {
    Ref url = Ref::borrow(given);
    if (PyUnicode_GET_LENGTH(given) > 0 && PyUnicode_READ_CHAR(given, 0) == '@') {
        Ref path = require(PyUnicode_Substring(given, 1, PY_SSIZE_T_MAX));
        url = method(option_file_text(parser, option, path.get(), s::readline), s::strip);
    }
    Ref parts = method(url, s::partition, s::scheme_separator);
    Ref scheme = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0));
    const bool has_scheme = PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.get(), 1)) > 0;
    const bool redis =
        has_scheme && (check(PyObject_RichCompareBool(scheme.get(), s::redis, Py_EQ)) ||
                       check(PyObject_RichCompareBool(scheme.get(), s::rediss, Py_EQ)));
    if (!redis) {
        Ref message = text(s::argument_, option, s::colon_not_a_redis_url);
        if (has_scheme) {
            message = text(message, s::colon_its_scheme_is_, require(PyObject_Repr(scheme.get())));
        }
        Ref ignored = method(parser, s::error, message);
        PyErr_SetString(PyExc_SystemError, "parser.error() returned");
        raise();
    }
    return url;
}

} // namespace remote
