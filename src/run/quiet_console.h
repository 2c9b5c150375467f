#pragma once

#include "interp/ref.h"

#include <functional>

namespace run {

// Runs `body`; with `quiet`, the module's console prints nothing meanwhile (its rich `quiet`
// setting), and `body` gets a console of its own, on the same stream, to draw the progress
// display. Without `quiet`, `body` gets null: the module's console draws it. As Python:
//
//     if not quiet:
//         return body(None)
//     previous, console.quiet = console.quiet, True
//     try:
//         body(Console())
//     finally:
//         console.quiet = previous
//
// The records are made as before: only what the console would print goes nowhere (the table
// of the chosen devices, the panels, the completion panel), and what prints them asks first
// (console/console_shows.h), so that none of it is rendered to be thrown away. Log records
// still reach standard error through their own handler.
void quiet_while(bool quiet, const std::function<void(PyObject*)>& body);

} // namespace run
