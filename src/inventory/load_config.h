#pragma once

#include "interp/ref.h"

namespace inventory {

// load_config(file_path): the inventory document (module function).
interp::Ref load_config(PyObject* file_path);

} // namespace inventory
