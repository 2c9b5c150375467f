#pragma once

#include "interp/ref.h"

namespace command {

// netsweep_command.main(argv=None): the `netsweep` command, on `argv` (sys.argv[1:] when None).
// Returns the exit status; a usage error, --help and --version end in SystemExit from argparse,
// an unreadable inventory in the SystemExit of `import main`.
[[nodiscard]] int run(PyObject* argv);

} // namespace command
