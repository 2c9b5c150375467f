// Importing `main` with what the command asks of its setup.
#pragma once

#include "interp/ref.h"

namespace command {

// import main, with `loader_state` as its module spec's loader_state, which the module's setup
// reads (module/setup.cpp): "sessions only" (a worker: config.yaml read and checked, no run
// files), or {"slice": (K, N)} (a run of slice K of N: its CSV file's name carries the slice).
// The module already imported, when it is.
[[nodiscard]] interp::Ref import_main(PyObject* loader_state);

} // namespace command
