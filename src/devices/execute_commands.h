#pragma once

#include "interp/ref.h"

namespace devices {

// execute_commands(host): one device's whole SSH session (module function).
interp::Ref execute_commands(PyObject* host);

// The red panel of a failure, titled with the device name `name`; a session that collects its
// events (devices/session_events.h) collects ["failure", error_message] instead.
void print_device_failure(PyObject* name, PyObject* error_message);

} // namespace devices
