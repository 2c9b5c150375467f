// The options of what changed between runs: `--ignore REGEX` (a run's and `netsweep diff`'s),
// and a run's `--diff` and `--history DIR`.
#pragma once

#include "interp/ref.h"

namespace command {

// --ignore REGEX, repeatable: lines that match are left out of comparisons, for every command.
void add_ignore_option(PyObject* parser);
// The compiled --ignore patterns of `options`; a pattern that does not compile is a usage
// error (parser.error: exit status 2).
[[nodiscard]] interp::Ref ignore_option_patterns(PyObject* parser, PyObject* options);

// A run's option group (command/options.h: change_options): --diff, --history DIR, --ignore
// REGEX. Its read step checks --ignore (a usage error) and, before `main` is imported and so
// before any device is contacted, makes sure --history's repository can be kept: otherwise a
// message on standard error and SystemExit 1. Its finish step, after the run: --diff compares the
// run with the previous one of the working directory on main's console (the exit status stays
// the run's), --history records it (a history that could not be written: its message, and exit
// status 3 when the run's was 0).

} // namespace command
