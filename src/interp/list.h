// [a, b, c] from borrowed pointers or `Ref`s.
#pragma once

#include "interp/error.h"
#include "interp/ref.h"

namespace interp {

template <class... A> [[nodiscard]] Ref list_of(const A&... items) {
    Ref list = require(PyList_New(static_cast<Py_ssize_t>(sizeof...(A))));
    [[maybe_unused]] Py_ssize_t i = 0;
    ((PyList_SET_ITEM(list.get(), i++, Py_NewRef(ptr(items)))), ...);
    return list;
}

} // namespace interp
