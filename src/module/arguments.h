// Argument checks of the module functions. Every parameter is positional-or-keyword. The
// messages are the module's own, as its definition gives them ("load_config() takes exactly 1
// positional argument (0 given)"); they are not the ones CPython gives a Python function of the
// same signature ("load_config() missing 1 required positional argument: 'file_path'").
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
