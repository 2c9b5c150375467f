#pragma once

#include "interp/ref.h"

namespace reports {

// After the completion panel of a run with options (or once an interrupted one has stopped): the
// summary (devices chosen, succeeded, failed, and not started when an interrupt kept any from
// starting; commands succeeded, failed; the time the run took), then one line per failed device,
// and when any failed, the file failed_TIMESTAMP.txt (the run's timestamp, "_2", ... when taken)
// listing their hostnames in inventory order, and the command that runs them again; when an
// interrupt kept devices from starting, not_started_TIMESTAMP.txt lists theirs in the same way,
// and the command that runs them. Both files are written as `--limit @FILE` reads them back
// (records/names_file.h).
// `hosts` and `outcomes` pair by position (main.run_hosts). Returns the failures file's name, or
// None when it wrote none.
[[nodiscard]] interp::Ref print_summary(PyObject* main, PyObject* hosts, PyObject* outcomes,
                                        double seconds);

} // namespace reports
