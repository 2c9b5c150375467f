// The one wait of a run: wherever its sessions take place (run/session_place.h), the driving
// thread waits for them here, counts each device's end on the progress display, reports a task
// that raised, and answers interrupts as the run option "interrupt" says (run/run_options.h):
//
// - main()'s ("wait"): an interrupt goes on at once; what happens to the sessions then is the
//   place's (the pool's own exit lets every session submitted run);
// - the first one: with "finish_running" the sessions not yet started never start (their
//   devices stay "not_started"), with "finish_all" every session submitted still runs, as
//   main() has them; either way those under way end as they would;
// - the second one stops the sessions still under way at once (devices/session_stop.h), and
//   none starts any more;
// - later ones change nothing: the sessions are being closed.
//
// Once every session has ended the first interrupt goes on, as main()'s does. While it waits,
// the interrupts of the command are counted rather than raised where they land
// (run/counted_interrupts.h).
#pragma once

#include "interp/ref.h"
#include "run/progress_display.h"
#include "run/run_options.h"
#include "run/session_place.h"

namespace run {

// Runs the sessions of `place` (for the devices `hosts`, a list, with their `outcomes`) to
// their end.
void wait_for_sessions(SessionPlace& place, DeviceProgress& progress, Interrupt mode,
                       PyObject* hosts, PyObject* outcomes);

} // namespace run
