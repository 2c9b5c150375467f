#pragma once

#include "interp/ref.h"

namespace console {

// display_hosts(hosts): prints the "Available Devices" table (module function).
interp::Ref display_hosts(PyObject* hosts);

} // namespace console
