// Module-level names: looked up at the moment of use, as Python code reads its globals.
#pragma once

#include "interp/ref.h"

namespace interp {

// The module's namespace, then the builtins module; a miss raises NameError
// "name '%U' is not defined".
[[nodiscard]] Ref global(PyObject* name);
// Binds a module-level value.
void bind(PyObject* name, PyObject* value);
inline void bind(PyObject* name, const Ref& value) { bind(name, value.get()); }

} // namespace interp
