/*
 * Reads and writes module-level names straight in the state::globals dictionary, so a rebinding
 * shows at the next lookup.
 */
#include "interp/names.h"

#include "interp/error.h"
#include "interp/state.h"

namespace interp {

Ref global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(state::globals, name);
    if (found != nullptr) {
        return Ref::borrow(found);
    }
    // Null can also mean the lookup itself failed; only a plain miss may go on to the builtins.
    if (PyErr_Occurred()) {
        raise();
    }
    PyObject* builtins_dict = PyModule_GetDict(state::builtins);
    found = PyDict_GetItemWithError(builtins_dict, name);
    if (found != nullptr) {
        return Ref::borrow(found);
    }
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    raise();
}

void bind(PyObject* name, PyObject* value) { check(PyDict_SetItem(state::globals, name, value)); }

} // namespace interp
