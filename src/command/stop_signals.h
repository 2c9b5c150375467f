// SIGTERM and SIGHUP end a run of the `netsweep` command as Ctrl-C does.
#pragma once

#include "interp/ref.h"

namespace command {

// While alive, SIGTERM and SIGHUP raise KeyboardInterrupt in the main thread, as SIGINT does:
// the run then ends the way Ctrl-C ends it (the sessions already begun finish and close, the
// live display is stopped and the cursor shown again) instead of the process dying on the spot
// with the terminal's cursor still hidden. The handlers that were there before are put back at
// the end. As Python:
//
//     def stop(signum, frame):
//         global received
//         received = signum
//         raise KeyboardInterrupt
//
//     previous = {n: signal.signal(n, stop) for n in (signal.SIGTERM, signal.SIGHUP)}
//     try: ...
//     finally:
//         for n, handler in previous.items(): signal.signal(n, handler)
//
// Only the command installs them; the module `main` installs no signal handler (a host program
// keeps its own).
class StopSignals {
  public:
    StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    ~StopSignals();

    // The exit status of a run that a KeyboardInterrupt ended: 128 + the signal's number
    // (SIGINT's, 130, when none of these two came).
    [[nodiscard]] static int interrupted_status();

  private:
    interp::Ref previous_term_;
    interp::Ref previous_hup_;
};

} // namespace command
