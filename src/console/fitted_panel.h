// The panel of a recorded command or a failed device: Panel.fit around a panel body, drawn in one
// pass.
//
// rich draws a panel through layers (the panel, its padding, the body), each of which splits
// every line into segments again, measures and pads it, and passes each segment up through a
// generator of its own: for a panel of a few hundred lines that is thousands of Python calls,
// most of the processor time a device's session spends outside netmiko, all of it under the
// interpreter lock that the other sessions wait for. For the panels the module makes, whose
// body lines all fit, those layers change nothing but the segments' grouping, so the panel is
// drawn straight from the body's parsed lines instead: the same segments, in the same order,
// and so the same bytes on every console.
#pragma once

#include "interp/ref.h"

namespace console {

// Panel.fit(body, title=title, border_style=border_style) of a subclass of rich's Panel that
// draws itself in one pass whenever its body is a panel body (console/panel_body.h) but not a
// piece, and the panel still has the form Panel.fit gave it; otherwise rich draws it as any
// panel. When the module's `Panel` is no longer rich's, that Panel's own fit makes the panel.
[[nodiscard]] interp::Ref fitted_panel(PyObject* body, PyObject* title, PyObject* border_style);

// Keeps what drawing needs from rich; part of the module-level setup, after `Panel` and
// `Segment` are bound.
void prepare_fitted_panel();

} // namespace console
