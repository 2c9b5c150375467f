// A run's results CSV file: its columns, the failure record, and reading it back. What writes a
// record and what reads it share these definitions.
#pragma once

#include "interp/ref.h"

namespace records {

// ["Hostname", "Device Type", "Command", "Output", "Timestamp"]: the header row, in order.
[[nodiscard]] interp::Ref csv_columns();

// The text recorded for a command that failed: "ERROR: " + the error.
[[nodiscard]] interp::Ref failure_record(PyObject* error);
// Whether a recorded output is a failure record (it begins with "ERROR: ").
bool is_failure_record(PyObject* output);

// The rows of a run's CSV file at `path`, as a list of (hostname, command, output) tuples, in
// the file's order. Raises OSError when it cannot be read, and ValueError (its message naming
// the file) when it is not a netsweep results file: a header row other than csv_columns(), a
// row without its five fields, text that is not CSV or not UTF-8.
[[nodiscard]] interp::Ref read_run(PyObject* path);

// The names of the run files (command_results_TIMESTAMP.csv, _2, _3, ... for runs begun in the
// same second; command_results_TIMESTAMP_sliceKofN.csv, ... for a run of slice K of N) in
// `directory`, oldest first: by the timestamp in the name, then the suffix. With `slice` (a
// run_slice result), only the runs of that slice.
[[nodiscard]] interp::Ref run_files(PyObject* directory, PyObject* slice = nullptr);

// The slice that the run recorded in the file at `path` took, from its name: (K, N) for a run of
// slice K of N, (1, 1) for a run of all the chosen devices; None when the name is not a run
// file's.
[[nodiscard]] interp::Ref run_slice(PyObject* path);

// The run's label in comparisons: TIMESTAMP (with its slice mark and suffix) of a run file's name;
// any other file's name without ".csv".
[[nodiscard]] interp::Ref run_label(PyObject* path);

} // namespace records
