// The progress display of a run, while its device sessions run.
//
// A plain run shows the transient spinner line "Executing Commands..." and nothing more. A run
// of the netsweep command with options shows how far it is instead:
//
// - on a terminal, a rich progress display drawn in place of the spinner, updated as each device
//   ends, and removed like the spinner when the sessions have ended:
//
//       ━━━━━━━━━━━━━━━━━━━━ 120/400 3 failed 24.0/min 0:05:00 elapsed, 0:11:40 left
//
// - when the console is not a terminal (cron, a pipe, a file), no display but one INFO line in
//   the log every `log_period` seconds and one at the end, with the same counts:
//
//       Progress: 120/400 devices done, 3 failed, 24.0 devices/min, 0:05:00 elapsed, 0:11:40 left
//
// Either display is drawn by the console that the panels are printed through (or, when the
// panels are off the console, by a console of its own on the same stream), so that rich prints
// the panels above it; and it is linked to the standard-error handler's stream, so that ERROR
// lines go above it too (console/error_stream.h).
#pragma once

#include "interp/ref.h"

#include <cstdint>
#include <functional>

namespace run {

enum class ProgressForm : std::uint8_t {
    // The transient spinner line of a plain run.
    spinner,
    // Devices done of chosen, failed so far, rate, elapsed and remaining time.
    counts,
};

struct ProgressSettings {
    ProgressForm form = ProgressForm::spinner;
    // The console that draws the display; the module's `console` when null.
    PyObject* console = nullptr;
    // Seconds between two progress lines in the log when the console is not a terminal.
    double log_period = 30.0;
};

// Counts one device's end on the display; handed to the body of show_progress.
class DeviceProgress {
  public:
    virtual void device_ended(bool failed) = 0;

  protected:
    DeviceProgress() = default;
    ~DeviceProgress() = default;
};

// Shows the progress of `total` (an int) device sessions while `body` runs them; the display is
// stopped (the spinner removed, the final counts drawn or logged) however `body` ends.
void show_progress(const ProgressSettings& settings, PyObject* total,
                   const std::function<void(DeviceProgress&)>& body);

} // namespace run
