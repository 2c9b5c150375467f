// The options of what changed between runs: `--ignore REGEX` (a run's and `netsweep diff`'s),
// and a run's `--diff` and `--history DIR`.
#pragma once

#include "command/compare.h"
#include "interp/ref.h"

namespace command {

// --ignore REGEX, repeatable: lines that match are left out of comparisons, for every command.
void add_ignore_option(PyObject* parser);
// The compiled --ignore patterns of `options`; a pattern that does not compile is a usage
// error (parser.error: exit status 2).
[[nodiscard]] interp::Ref ignore_option_patterns(PyObject* parser, PyObject* options);

// A run's option group: --diff, --history DIR, --ignore REGEX.
void add_change_options(PyObject* parser);
// Before any device is contacted: checks --ignore (usage error) and prepares --history's
// repository. Returns false after a message on standard error when the history cannot be kept
// (no git, DIR not a repository): the run must end with exit status 1.
bool prepare_change_options(PyObject* parser, PyObject* options);
// After the run's summary, in the process that ran it (`main` is its module): --diff compares
// the run with the previous one of the working directory on main's console, --history records
// it. Returns false after a message on standard error when the history could not be written.
bool after_run(PyObject* options, PyObject* main_module);

} // namespace command
