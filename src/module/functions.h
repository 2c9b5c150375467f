// The module functions: one table (module/functions.cpp) gives each its name, signature and
// implementation; its entry point and its method definition are built from that row.
#pragma once

#include "interp/ref.h"

namespace module {

// Creates the module function called `name` (a prepared text: s::load_config, ...) and binds it
// in the module namespace under that name.
void publish(PyObject* name);

} // namespace module
