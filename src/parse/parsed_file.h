// The run's JSON Lines file of parsed records (parsed_TIMESTAMP.jsonl beside the CSV file,
// records/file_names.h): one object a line per device and command, written as each command's
// result is recorded, each line whole (written and flushed under one lock):
//
//     {"hostname": ..., "device_type": ..., "command": ..., "parser": "textfsm" | "ttp" | null,
//      "template": ... | null, "status": "parsed" | "no_template" | "failed" | "not_parsed",
//      "records": [...], "keys": [...], "reason": null | ..., "line": null | N}
#pragma once

#include "interp/ref.h"

namespace parse {

// While alive, the run's file is open (created exclusively, named after CSV_FILE) and the
// commands' outcomes recorded in this process go to it.
class ParsedFile {
  public:
    ParsedFile();
    ParsedFile(const ParsedFile&) = delete;
    ParsedFile& operator=(const ParsedFile&) = delete;
    ~ParsedFile();

  private:
    interp::Ref file_;
    interp::Ref lock_;
    PyObject* previous_file_;
    PyObject* previous_lock_;
};

// Appends the line of `outcome` (parse/parse_output.h) of `cmd` on `device` ({"host": ...,
// "device_type": ...}); nothing when no file is open.
void write_parsed(PyObject* device, PyObject* cmd, PyObject* outcome);

// The line's object, as written.
[[nodiscard]] interp::Ref parsed_line(PyObject* device, PyObject* cmd, PyObject* outcome);

} // namespace parse
