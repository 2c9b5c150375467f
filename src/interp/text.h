// Messages assembled from pieces, every piece through the interpreter's string conversion:
//
//     text(s::Connecting_to_, name, s::blank_paren, device_type, s::close_paren)
#pragma once

#include "interp/error.h"
#include "interp/ref.h"

#include <source_location>

namespace interp {

// One piece of a text; the first one also records where the text is built.
struct Piece {
    PyObject* obj;
    std::source_location where;
    Piece(PyObject* piece, std::source_location at = std::source_location::current())
        : obj(piece), where(at) {}
    Piece(const Ref& piece, std::source_location at = std::source_location::current())
        : obj(piece.get()), where(at) {}
};

namespace detail {
Ref join_converted(PyObject* const* pieces, Py_ssize_t count, std::source_location where);
}

// str(obj)
[[nodiscard]] Ref str(Piece obj);

// "".join(str(p) for p in pieces)
template <class... P> [[nodiscard]] Ref text(Piece first, const P&... rest) {
    PyObject* objs[] = {first.obj, Piece(rest).obj...};
    return detail::join_converted(objs, static_cast<Py_ssize_t>(1 + sizeof...(P)), first.where);
}

} // namespace interp
