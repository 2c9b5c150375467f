// The names of the record files. A run's files carry the run's timestamp (to the second); a name
// that another run in the same second has taken gets "_2", "_3", ... before its extension
// (records/numbered_file.h).
#pragma once

#include "interp/ref.h"

namespace records {

// The hostname as a file-name part that stays inside the results directory: path separators
// and NUL become "_". A name longer than name_part_limit bytes of UTF-8 keeps its longest start
// within the limit that ends on a character boundary, followed by "_" and the first twelve hex
// digits of the SHA-256 of the whole name (its UTF-8): a file system takes 255 bytes in a file
// name, and a fully qualified name can be 253 before the timestamp, a number and ".txt" join it;
// the hash keeps two long names that start alike apart.
[[nodiscard]] interp::Ref device_file_name_part(PyObject* hostname);
inline constexpr Py_ssize_t name_part_limit = 200;

// The n-th name of a device's text file: os.path.join(results_dir, NAME_TIMESTAMP.txt), then
// NAME_TIMESTAMP_2.txt, ... for n = 2, ...; `name_part` is device_file_name_part(hostname).
[[nodiscard]] interp::Ref device_file_name(PyObject* name_part, long n);

// The mark of a run that took slice K of N of the chosen devices (`--slice K/N`, N > 1) in its
// CSV file's name: "_sliceKofN"; the empty text for a run of all of them (N = 1), whose file
// names stay as they are. It lets a sliced run find the previous run of its own slice.
[[nodiscard]] interp::Ref slice_mark(long index, long count);

// The n-th name of the run's CSV file: command_results_TIMESTAMP.csv, then
// command_results_TIMESTAMP_2.csv, ... for n = 2, ...; with the `mark` of a sliced run
// (slice_mark) after TIMESTAMP: command_results_TIMESTAMP_slice2of4.csv, ..._slice2of4_2.csv.
[[nodiscard]] interp::Ref csv_file_name(long n, PyObject* mark);

// The n-th name of the file that lists a run's failed devices: failed_TIMESTAMP.txt, then
// failed_TIMESTAMP_2.txt, ... for n = 2, ...; `timestamp` is the run's (main.timestamp).
[[nodiscard]] interp::Ref failed_file_name(PyObject* timestamp, long n);

// The name of the run's JSON Lines file of parsed records beside its CSV file `csv_name`:
// command_results_REST.csv gives parsed_REST.jsonl, so that the two carry the same timestamp,
// slice mark and "_2", "_3", ... suffix (any other name: its stem + ".jsonl").
[[nodiscard]] interp::Ref parsed_file_name(PyObject* csv_name);
// The n-th name of the file that lists the devices an interrupt kept from starting:
// not_started_TIMESTAMP.txt, then not_started_TIMESTAMP_2.txt, ...
[[nodiscard]] interp::Ref not_started_file_name(PyObject* timestamp, long n);

} // namespace records
