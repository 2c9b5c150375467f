#pragma once

#include "devices/session_rules.h"
#include "interp/ref.h"

namespace devices {

// One device's whole SSH session under `rules`.
void run_device(PyObject* host, const SessionRules& rules);

// execute_commands(host): one device's whole SSH session (module function), under the rules in
// force on this thread.
interp::Ref execute_commands(PyObject* host);

// The red panel of a failure, titled with the device name `name`; a session that collects its
// events (devices/session_events.h) collects ["failure", error_message] instead.
void print_device_failure(PyObject* name, PyObject* error_message);

} // namespace devices
