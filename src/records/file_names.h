// The names of the record files. A run's files carry the run's timestamp (to the second); a name
// that another run in the same second has taken gets "_2", "_3", ... before its extension
// (records/numbered_file.h).
#pragma once

#include "interp/ref.h"

namespace records {

// The hostname as a file-name part that stays inside the results directory: path separators
// and NUL become "_".
[[nodiscard]] interp::Ref device_file_name_part(PyObject* hostname);

// The n-th name of a device's text file: os.path.join(results_dir, NAME_TIMESTAMP.txt), then
// NAME_TIMESTAMP_2.txt, ... for n = 2, ...; `name_part` is device_file_name_part(hostname).
[[nodiscard]] interp::Ref device_file_name(PyObject* name_part, long n);

// The n-th name of the run's CSV file: command_results_TIMESTAMP.csv, then
// command_results_TIMESTAMP_2.csv, ... for n = 2, ...
[[nodiscard]] interp::Ref csv_file_name(long n);

} // namespace records
