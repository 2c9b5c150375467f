#pragma once

#include "interp/ref.h"

namespace devices {

// execute_commands(host): one device's whole SSH session (module function).
interp::Ref execute_commands(PyObject* host);

} // namespace devices
