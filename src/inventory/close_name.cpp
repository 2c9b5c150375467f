#include "inventory/close_name.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

namespace inventory {

using namespace interp;

Ref close_name(PyObject* word, PyObject* candidates) {
    Ref difflib = require(PyImport_ImportModule("difflib"));
    Ref found = call(attr(difflib, s::get_close_matches), word, candidates, kw(s::n, k::one));
    if (PyList_GET_SIZE(found.get()) == 0) {
        return {};
    }
    return Ref::borrow(PyList_GET_ITEM(found.get(), 0));
}

} // namespace inventory
