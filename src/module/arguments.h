// Argument checks of the module functions, with the interpreter's own messages for Python
// functions of the same signature. Every parameter is positional-or-keyword.
#pragma once

#include "interp/ref.h"

namespace module {

struct Signature {
    const char* name;
    // Parameter names, as slots of the prepared texts (filled at exec).
    PyObject* const* const* params;
    Py_ssize_t count;
    Py_ssize_t required;
    // Defaults of the parameters after the required ones, as slots of prepared constants.
    PyObject* const* const* defaults;
};

// Fills out[0..count) with borrowed references to the arguments of one call, or throws
// TypeError.
void parse_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);

// A function without parameters: no positional and no keyword argument.
void parse_no_arguments(const char* name, Py_ssize_t nargs, PyObject* kwnames);

} // namespace module
