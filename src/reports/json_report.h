// The JSON document of a run (--json FILE or --json -): what a script, a monitoring check or a
// chat hook wants to know of a run, read without digging through the log.
#pragma once

#include "interp/ref.h"

namespace reports {

// What a run's document says, as Python values.
struct RunReport {
    // Start and end of the run (aware datetimes).
    PyObject* started = nullptr;
    PyObject* ended = nullptr;
    // The options that chose the devices, as typed (a list of texts; empty for the prompt).
    PyObject* choosing_options = nullptr;
    int exit_status = 0;
    // One outcome per chosen device, in inventory order (devices/device_outcome.h).
    PyObject* outcomes = nullptr;
    // The run's timestamp and its files: the results CSV, the failures file (None: none).
    PyObject* timestamp = nullptr;
    PyObject* csv_file = nullptr;
    PyObject* failures_file = nullptr;
    // Why the run could not start, when the command knew it before reading the inventory (its
    // broker unreachable); null otherwise, and the document then has no "error".
    PyObject* error = nullptr;
};

// The document:
//
//     {"netsweep": VERSION, "timestamp": ..., "started": ISO 8601, "ended": ISO 8601,
//      "choosing_options": [...], "exit_status": 3,
//      "summary": {"chosen": 12, "ok": 10, "failed": 1, "not_started": 1},
//      "devices": [{"hostname": ..., "device_type": ..., "groups": [...],
//                   "status": "ok" | "failed" | "not_started", "reason": None | text,
//                   "attempts": 1, "duration": 2.345,
//                   "commands": [{"command": ..., "status": "ok" | "failed",
//                                 "characters": 1234}, ...]}, ...],
//      "csv_file": ..., "failures_file": None | ...}
//
// A run that could not start for a reason known before the inventory is read also has
// "error": "cannot reach the broker redis://:**@host:6379/0: Error 111 connecting to ...".
//
// Only counts and names: never a command's output, never a password or secret.
[[nodiscard]] interp::Ref run_document(const RunReport& report);

// Where the document goes. Given "-", the process's standard output is kept for the document
// alone: from now on everything else written to file descriptor 1 goes to standard error.
// Any other name is written when the run ends (see write): a regular file (or where a symbolic
// link points), or a FIFO or a character device.
class ReportDestination {
  public:
    explicit ReportDestination(PyObject* name);
    ReportDestination(const ReportDestination&) = delete;
    ReportDestination& operator=(const ReportDestination&) = delete;
    ~ReportDestination();

    // Writes `document` (JSON-serialisable) as JSON text. A file is written atomically: the text
    // goes to a new file in the same folder, which then replaces the destination, so that a
    // reader sees the previous document or the whole new one, never a part. For a symbolic link
    // that file is the one it points to (the link stays). A FIFO or a character device is
    // written into, once a FIFO has a reader; a wait for it ends with an interrupt. An OSError
    // when it cannot be written (the destination has become something else meanwhile too).
    void write(PyObject* document);

  private:
    interp::Ref name_;
    // The original standard output, for "-"; -1 otherwise.
    int kept_stdout_ = -1;
};

// Whether `name` (the value of --json) can receive the document: "-" while standard output is
// open; a regular file, a FIFO or a character device (through symbolic links); or a name not
// taken yet (a link that points nowhere yet) whose folder exists. Otherwise returns the reason
// (null when it can).
[[nodiscard]] interp::Ref unusable_report_destination(PyObject* name);

} // namespace reports
