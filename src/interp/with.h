// The with-statement:
//
//     with manager as value:
//         body(value)
//
// `__enter__` and `__exit__` are looked up on the type, as the interpreter does. When the body
// fails, `__exit__` receives the exception in flight (type, value, traceback) and runs with it as
// the exception being handled, as in an `except` clause: `sys.exception()` is it there, and an
// exception raised there (or by the truth test of the result) has it as `__context__` and
// replaces it. A true result suppresses it, otherwise it is raised again.
// Returns false when an exception was suppressed (the body did not complete), true otherwise.
#pragma once

#include "interp/error.h"
#include "interp/ref.h"

#include <source_location>
#include <utility>

namespace interp {

namespace detail {

struct Entered {
    Ref exit;
    Ref value;
};

Entered enter(PyObject* manager, std::source_location where);
// Leaves after the body completed: __exit__(None, None, None).
void leave_normally(PyObject* exit, std::source_location where);
// Leaves with the exception in the error indicator; returns true when __exit__ suppressed it
// (indicator cleared), otherwise throws with the exception to propagate set.
bool leave_with_error(PyObject* exit, std::source_location where);

} // namespace detail

template <class Body>
bool with(PyObject* manager, Body&& body,
          std::source_location where = std::source_location::current()) {
    detail::Entered entered = detail::enter(manager, where);
    std::source_location failed_at = where;
    try {
        std::forward<Body>(body)(entered.value.get());
    } catch (...) {
        failed_at = error_from_current_exception();
        if (detail::leave_with_error(entered.exit.get(), failed_at)) {
            return false;
        }
    }
    detail::leave_normally(entered.exit.get(), where);
    return true;
}

template <class Body>
bool with(const Ref& manager, Body&& body,
          std::source_location where = std::source_location::current()) {
    return with(manager.get(), std::forward<Body>(body), where);
}

} // namespace interp
