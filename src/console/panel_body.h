#pragma once

#include "interp/ref.h"

namespace console {

// The body of a panel: a renderable that shows `markup` exactly as a panel shows a markup
// string (markup, emoji, highlighting, wrapping), for any size of text.
//
// Given one markup string, a panel renders it through one huge segment that rich then splits
// line by line, copying the rest of the text each time: quadratic in the text's size. This
// renderable yields the same segments already split at every line break, so the output is the
// same, byte for byte, in time linear in the size.
interp::Ref panel_body(PyObject* markup);

// Creates the renderable's type; part of the module-level setup.
void prepare_panel_body_type();

} // namespace console
