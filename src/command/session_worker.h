#pragma once

#include "interp/ref.h"

namespace command {

// netsweep_command.serve_sessions(): the body of a worker process of a run on local processes
// (the driver's run/process_place.h starts it as `python -c`, in a process group of its own).
// Its signals are set here, not inherited: Ctrl-C and a closed terminal are the driver's to
// answer (SIGINT, SIGHUP ignored), SIGTERM ends it at once. It imports main for sessions only
// (config.yaml read and checked, no run files) and serves the driver's sessions until the
// driver closes its requests (run/serve_sessions.h). Returns the exit status.
[[nodiscard]] interp::Ref serve_sessions();

} // namespace command
