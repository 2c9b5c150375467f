#pragma once

#include "interp/ref.h"
#include "run/run_options.h"

namespace run {

// The run path that main() and the `netsweep` command share: from the table of the chosen
// devices to the completion message, with one session per host on a pool of
// `options.workers` threads under the spinner. Returns the list of the devices' outcomes
// (devices/device_outcome.h), in the order of `hosts`.
[[nodiscard]] interp::Ref run_hosts(PyObject* hosts, const RunOptions& options);

// One device's session (execute_commands(host)) under `rules`, with `outcome` filled and
// finished; what leaves the session also leaves here.
void run_device_task(PyObject* host, PyObject* outcome, const devices::SessionRules& rules);

} // namespace run
