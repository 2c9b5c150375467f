// The history of outputs: a git repository at DIR holding every command's last good output as
// DIR/DEVICE/COMMAND.txt (names in records/history_names.h), one commit per run that changed
// something. An ordinary repository: push it to a remote, read it with `git log -p`.
#pragma once

#include "interp/ref.h"

namespace changes {

// Before any device is contacted: finds Debian's `git` command and makes sure `dir` can take
// the history: the top folder of a git repository, or absent (then it is made and `git init`
// run in it). Raises RuntimeError with a message for the operator otherwise.
void prepare_history(PyObject* dir);

// After the run recorded in the CSV file `csv_path` (begun at `timestamp`, as "%Y%m%d_%H%M%S"):
// writes each command's output that did not fail, the device folders' indexes, and commits them
// when anything changed, with the message "netsweep run TIMESTAMP: N devices, M changed" (the
// CSV file's TIMESTAMP, with its same-second suffix) and the run's time as its date. A command that
// failed leaves the last good output in place. Returns whether a commit was made; raises
// RuntimeError when git fails.
bool record_history(PyObject* dir, PyObject* csv_path, PyObject* timestamp);

} // namespace changes
