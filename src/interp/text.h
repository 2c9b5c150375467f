// Messages assembled from pieces, every piece through the interpreter's string conversion:
//
//     text(s::Connecting_to_, name, s::blank_paren, device_type, s::close_paren)
#pragma once

#include "interp/error.h"
#include "interp/located.h"
#include "interp/ref.h"

#include <source_location>

namespace interp {

namespace detail {
Ref join_converted(PyObject* const* pieces, Py_ssize_t count, std::source_location where);
}

// str(obj)
[[nodiscard]] Ref str(Located obj);

// text.startswith(part), text.endswith(part) (both str).
bool starts_with(PyObject* text, PyObject* part);
bool ends_with(PyObject* text, PyObject* part);

// "".join(str(p) for p in pieces); the first piece records where the text is built.
template <class... P> [[nodiscard]] Ref text(Located first, const P&... rest) {
    PyObject* objs[] = {first.obj, ptr(rest)...};
    return detail::join_converted(objs, static_cast<Py_ssize_t>(1 + sizeof...(P)), first.where);
}

} // namespace interp
