#pragma once

#include "devices/session_rules.h"
#include "interp/ref.h"

namespace devices {

// One device's whole SSH session under `rules`.
void run_device(PyObject* host, const SessionRules& rules);

// execute_commands(host): one device's whole SSH session (module function), under the rules in
// force on this thread.
interp::Ref execute_commands(PyObject* host);

} // namespace devices
