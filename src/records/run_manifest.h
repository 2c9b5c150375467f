// What a run of the `netsweep` command with options leaves beside its CSV file, so that reading
// the run back knows each device's and each command's outcome rather than guessing it from the
// text (a device that could not be reached has no rows; a device's real answer may begin with
// "ERROR: "). The CSV file keeps its format; the manifest is its companion, named after it:
// command_results_LABEL.json beside command_results_LABEL.csv (NAME.csv.json for a file of any
// other name), written whole or not at all:
//
//     {"netsweep_run_manifest": 1, "csv_file": "command_results_LABEL.csv",
//      "devices": [{"hostname": ..., "status": "ok" | "failed" | "not_started" | ...,
//                   "commands": [{"command": ..., "status": "ok" | "failed" | ...}, ...]},
//                  ...]}
//
// Any status other than "ok" is no success (a device or a command may come to have others).
#pragma once

#include "interp/ref.h"

namespace records {

// The manifest's path for the CSV file at `csv_path`.
[[nodiscard]] interp::Ref manifest_path(PyObject* csv_path);

// Writes the manifest of the run recorded in `csv_path` from its device outcomes
// (devices/device_outcome.h): to a new file in the same folder, renamed over the manifest. A
// device that did not end "ok" also lists the commands of its groups (`groups_config`, the
// module's) that it never sent, as "not_sent".
void write_run_manifest(PyObject* csv_path, PyObject* outcomes, PyObject* groups_config);

// A run as reading it back gives it.
struct RunRecords {
    // {(hostname, command): output} of the commands that succeeded (a pair recorded twice: its
    // last record).
    interp::Ref outputs;
    // {(hostname, command)} of the commands that failed.
    interp::Ref failed;
    // The hostnames of the devices whose session did not end "ok" (empty without a manifest):
    // a pair of such a device that the run has no record of did not succeed either.
    interp::Ref failed_hosts;
    // The run's devices: the manifest's, or without one the hostnames of the CSV rows.
    interp::Ref hosts;
    bool has_manifest = false;
};

// The run recorded in the CSV file at `csv_path` (read as read_run reads it), with its manifest
// when there is one that names this file. Without one, a record beginning with "ERROR: " is a
// failure, as the file's text alone tells it. Raises ValueError naming the manifest when it is
// netsweep's but not whole.
[[nodiscard]] RunRecords read_run_records(PyObject* csv_path);

// Removes the CSV file at `csv_path` when it holds its header row alone: a run that contacted
// no device leaves nothing that a comparison would take for a run.
void remove_empty_run_file(PyObject* csv_path);

} // namespace records
