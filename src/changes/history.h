// The history of outputs: a git repository at DIR holding every command's last good output as
// DIR/HOSTNAME/COMMAND.txt (names in records/history_names.h), one commit per run that changed
// something. An ordinary repository: push it to a remote, read it with `git log -p`. Git runs
// with none of git's variables of the caller's environment and with hooks, the file system
// monitor, signing, filters and external diffs off, whatever the repository configures; no
// write of the history follows a symbolic link.
#pragma once

#include "changes/compare.h"
#include "interp/ref.h"

namespace changes {

// Before any device is contacted: finds Debian's `git` command and makes sure `dir` can take
// the history: the top folder of a git repository, or absent (then it is made and `git init`
// run in it). Raises RuntimeError with a message for the operator otherwise.
void prepare_history(PyObject* dir);

// After the run recorded in the CSV file `csv_path` (begun at `timestamp`, as "%Y%m%d_%H%M%S"),
// read with its manifest (records/run_manifest.h): writes each command's output that did not
// fail, the device folders' indexes, and commits them when anything changed, with the message
// "netsweep run TIMESTAMP: N devices, M changed" (the CSV file's TIMESTAMP, with its same-second
// suffix; N the run's devices, M the device folders that changed) and the run's time as its
// date. A command that failed leaves the last good output in place, and so does an output that
// differs from it only in lines that `filters` leave out. A history of the first names moves to
// today's in a commit of its own first. Returns whether the run's commit was made; raises
// RuntimeError when git fails or an entry to be written is a symbolic link.
bool record_history(PyObject* dir, PyObject* csv_path, PyObject* timestamp, const Filters& filters);

} // namespace changes
