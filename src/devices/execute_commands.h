#pragma once

#include "devices/session_rules.h"
#include "interp/ref.h"

namespace devices {

// How one device's session ended.
struct DeviceRun {
    // False when the session failed as a whole (the ERROR line and red panel were shown).
    bool ok = true;
    // The failure, when not ok.
    interp::Ref reason;
    // Connection attempts made (0 when the session never got that far).
    long attempts = 0;
};

// One device's whole SSH session under `rules`.
DeviceRun run_device(PyObject* host, const SessionRules& rules);

// execute_commands(host): one device's whole SSH session (module function), under the rules in
// force on this thread.
interp::Ref execute_commands(PyObject* host);

} // namespace devices
