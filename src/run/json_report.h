// The JSON document of a run (--json FILE or --json -): what a script, a monitoring check or a
// chat hook wants to know of a run, read without digging through the log.
#pragma once

#include "interp/ref.h"

namespace run {

// Where the document goes. Given "-", the process's standard output is kept for the document
// alone: from now on everything else written to file descriptor 1 goes to standard error.
// Any other name is a file, written whole when the run ends (see write).
class ReportDestination {
  public:
    explicit ReportDestination(PyObject* name);
    ReportDestination(const ReportDestination&) = delete;
    ReportDestination& operator=(const ReportDestination&) = delete;
    ~ReportDestination();

    // Writes `document` (JSON-serialisable) as JSON text. A file is written atomically: the text
    // goes to a new file in the same folder, which then replaces the destination, so that a
    // reader sees the previous document or the whole new one, never a part.
    void write(PyObject* document);

  private:
    interp::Ref name_;
    // The original standard output, for "-"; -1 otherwise.
    int kept_stdout_ = -1;
};

// Whether `name` (the value of --json) can receive the document: "-", or a path whose folder
// exists and that is not itself a folder. Otherwise sets nothing and returns the reason.
const char* unusable_report_destination(PyObject* name);

} // namespace run
