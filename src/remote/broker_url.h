// The broker URL of `--broker` (the run's option and `netsweep worker`'s).
#pragma once

#include "interp/ref.h"

namespace remote {

// The URL `given` for `option` stands for, checked: "@FILE" is the first line of FILE (so that
// a password stays off the command line, where `ps` shows it); the URL must be redis:// or
// rediss://. A bad one ends the command through parser.error (exit status 2); no message
// quotes the URL, only its scheme.
[[nodiscard]] interp::Ref broker_url_argument(PyObject* parser, PyObject* given, PyObject* option);

} // namespace remote
