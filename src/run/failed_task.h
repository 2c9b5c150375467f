// A device whose task failed: its session raised (a host record the worker cannot use), or it
// never ran on a worker (no worker finished its task, the worker refused it).
#pragma once

#include "interp/ref.h"

namespace run {

//     report_task_failure(host, f"{type(exc).__name__}: {exc}")
void report_failed_task(PyObject* host, PyObject* exc);

//     logger.error(f"Task for {name} failed: {reason}")
//     print_device_failure(name, f"Task failed: {reason}")     # the red panel
//
// where name is the host's hostname, or the record itself when it has none.
void report_task_failure(PyObject* host, PyObject* reason);

} // namespace run
