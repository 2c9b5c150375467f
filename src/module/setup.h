#pragma once

namespace module {

// Runs the module-level statements, in order, on the importing thread. Throws interp::Error.
void run_setup();

} // namespace module
