#pragma once

#include "interp/ref.h"
#include "run/progress_display.h"
#include "run/run_options.h"

namespace run {

// Runs the sessions of `hosts` (a list) on the workers of the broker `options.broker` instead of
// the local pool, in tasks of up to `options.task_size` devices; a task that no worker finished
// within `options.task_timeout` seconds fails its devices. Each device's record is replayed here
// as it arrives (its log records, file, panels, CSV rows) and its outcome copied into `outcomes`
// (by position); `progress` counts each device's end. A broker lost on the way fails the
// devices still awaited. It waits in the run's one wait (run/sessions_wait.h): the first
// interrupt withdraws the tasks that no worker has begun (their devices stay not started) and
// waits for the records of those begun; a second one waits no more, and the devices still
// awaited fail; the interrupt then goes on.
void run_on_workers(DeviceProgress& progress, PyObject* hosts, PyObject* outcomes,
                    const RunOptions& options);

// The task timeout when none is given: every session of the run, ten at a time on one worker,
// each within `device_time_limit` seconds.
[[nodiscard]] interp::Ref default_task_timeout(Py_ssize_t devices, double device_time_limit);

} // namespace run
