// A huge text (a `show tech-support` runs to tens of megabytes) is shown as the same panel as any
// other, but printed in pieces: rich builds a panel's whole rendering at once, which for such a
// text takes many times its size in memory, and calls that work on the whole text at once
// (escaping, splitting) hold the interpreter lock so long that the other workers' sessions stall.
#pragma once

#include "interp/ref.h"

namespace console {

// Outside text as console markup that shows it verbatim: safe_markup(str(value)). Every
// transform of outside text on its way into a command's panel goes here: it is applied to the
// command, the device name and each slice of a huge text alike, so it must map each character on
// its own, with no state across calls.
[[nodiscard]] interp::Ref verbatim_markup(PyObject* value);

// console.print(Panel.fit(panel_body(f"Command: [yellow]{verbatim_markup(cmd)}[/yellow]\n\n"
//                                    f"{verbatim_markup(recorded)}"),
//                         title=title, border_style=colour))
// for a huge `recorded` (a str), printed in pieces, with every other thread's output kept out of
// the panel's lines while they are written.
void print_huge_panel(PyObject* console, PyObject* cmd, PyObject* recorded, PyObject* title,
                      PyObject* colour);

} // namespace console
