#pragma once

#include "interp/ref.h"

namespace devices {

// execute_commands(host): one device's whole SSH session (module function).
interp::Ref execute_commands(PyObject* host);

// collect_session(host): execute_commands(host) on this thread with its traces collected instead
// of recorded (devices/session_events.h); returns the events (module function).
interp::Ref collect_session(PyObject* host);

// The red panel of a failure, titled with the device name `name`; a session that collects its
// events (devices/session_events.h) collects ["failure", error_message] instead.
void print_device_failure(PyObject* name, PyObject* error_message);

} // namespace devices
