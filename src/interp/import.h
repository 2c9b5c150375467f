// import name
#pragma once

#include "interp/error.h"
#include "interp/ref.h"

namespace interp {

// The module `name` (a str), through the interpreter's import machinery: the one in sys.modules,
// or a fresh import.
[[nodiscard]] inline Ref import_module(PyObject* name) { return require(PyImport_Import(name)); }

} // namespace interp
