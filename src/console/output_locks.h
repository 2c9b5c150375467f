// What keeps one print whole on a console that a live display (the run's progress display) draws
// on. rich's print renders its text, the display's drawing included (Live.process_renderables
// appends it), and only then writes it, holding no lock in between: the display's refresh
// thread may render and write a newer drawing meanwhile, and the print's older one (fewer
// devices done, the cursor placed for a display of another height) then lands after it. Held
// around a whole print, the locks below make its render and its write one step, as they are for
// the refresh thread, which holds its display's lock for both.
#pragma once

#include "interp/ref.h"

#include <functional>
#include <vector>

namespace console {

// The locks that keep the console's output to this thread, in the order rich takes them: the
// lock of each live display on the console (its refresh holds it while it prints), then the
// console's own reentrant lock, under which the console writes whatever it prints.
[[nodiscard]] std::vector<interp::Ref> output_locks(PyObject* console);

// Runs `body` with every lock of output_locks(console) held.
void with_output_locks(PyObject* console, const std::function<void()>& body);

// console.print(renderable) with the output locks held: printed whole, its drawing of the live
// display the newest one written.
void print_whole(PyObject* console, PyObject* renderable);

} // namespace console
