#pragma once

#include "interp/ref.h"

namespace console {

// The device table: `title`, the columns "No.", "Hostname", "Device Type" and "Groups", and one
// row per host record of `hosts`, numbered from 1. Used for "Available Devices" and
// "Selected Devices".
interp::Ref device_table(PyObject* title, PyObject* hosts);

} // namespace console
