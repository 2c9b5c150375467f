// `netsweep diff [OLD.csv [NEW.csv]]`: what changed between two runs, as their CSV files
// recorded them. It never imports `main`: it creates no run files.
#pragma once

#include "interp/ref.h"

namespace command {

// Adds the subcommand "diff" (its parser, with its exit statuses in --help) to `subparsers`
// (what argparse's add_subparsers returned); returns its parser.
[[nodiscard]] interp::Ref add_diff_command(PyObject* subparsers);

// Runs it with the parsed `options` (its `parser` reports usage errors): the exit status, as
// diff(1) gives it: 0 nothing changed, 1 changes found, 2 trouble (with a message on standard
// error).
int run_diff(PyObject* parser, PyObject* options);

} // namespace command
