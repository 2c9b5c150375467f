#pragma once

#include "interp/ref.h"

namespace console {

// get_user_selection(hosts, max_retries=3): the host records the operator chooses (module
// function).
interp::Ref get_user_selection(PyObject* hosts, PyObject* max_retries);

} // namespace console
