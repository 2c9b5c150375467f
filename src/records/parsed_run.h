// Reading a run's JSON Lines file of parsed records back (parse/parsed_file.h writes it).
#pragma once

#include "interp/ref.h"

namespace records {

// The lines of the file at `path`, as a list of dicts, in the file's order. A last line without
// its line end (a run still writing it) is left out. Raises OSError when the file cannot be
// read, and ValueError (naming the file and the line) for a line that is not a parsed record: not
// JSON, or not an object with text "hostname", "command", "status" and a list of "records".
[[nodiscard]] interp::Ref read_parsed(PyObject* path);

// The parsed records' file of the run `path` names: itself unless it names a run's CSV file
// (".csv"), whose JSON Lines file beside it it then is (file_names.h).
[[nodiscard]] interp::Ref parsed_file_of(PyObject* path);

// The newest run in `directory` (run_csv.h's order) that has a file of parsed records, as that
// file's name; None when none has.
[[nodiscard]] interp::Ref newest_parsed_run(PyObject* directory);

// Removes the parsed records' file beside the CSV file at `csv_path` when it holds no line: a
// run that contacted no device leaves it no more than its CSV file (run_manifest.h).
void remove_empty_parsed_file(PyObject* csv_path);

} // namespace records
