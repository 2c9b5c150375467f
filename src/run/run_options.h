// The options of a run: what the run path takes beyond the chosen hosts. On the Python side a
// mapping (or None for every default), so that the command, a test or a host program passes
// only what it sets:
//
//     main.run_hosts(hosts, {"workers": 4})
//
// A new option is a field here with its default, and one line in read_run_options
// (run/run_options.cpp). main() runs with every default.
#pragma once

#include "devices/session_rules.h"
#include "interp/ref.h"

namespace run {

struct RunOptions {
    // Sessions at once: the size of the pool.
    interp::Ref workers;
    // How each session runs: "retries" (further connection attempts after a transient failure)
    // and "device_timeout" (seconds for a device's whole session; None for no limit).
    devices::SessionRules session;
};

// Today's run: ten sessions at once.
[[nodiscard]] RunOptions default_run_options();

// `options` (None or a mapping of option names to values) over the defaults. A name that is no
// run option raises TypeError; the values are the caller's to check (the command checks its
// own on its command line).
[[nodiscard]] RunOptions read_run_options(PyObject* options);

} // namespace run
