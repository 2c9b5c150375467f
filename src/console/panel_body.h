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
//
// With a `measurement` (a rich Measurement), the body reports it when measured instead of
// measuring its markup: a piece of a larger body reports the whole body's measurement, so that
// a panel around the piece takes the width of the panel around the whole.
interp::Ref panel_body(PyObject* markup, PyObject* measurement = nullptr);

// The rich text that a panel draws for `body` on `console` with the markup setting
// `markup_setting`: the body's markup parsed as its measurement parses it (highlighting off),
// and kept for the body's own rendering. A null Ref when `body` is no panel body, or is a piece
// of a larger one (it measures as the whole).
[[nodiscard]] interp::Ref parsed_for_panel(PyObject* body, PyObject* console,
                                           PyObject* markup_setting);

// How a panel body wraps a line of its text `text` (rich's Text.__rich_console__ settings): the
// text's justification, overflow, no_wrap and tab size, else those of `options` and `console`.
struct WrapSettings {
    interp::Ref justify;
    interp::Ref overflow;
    interp::Ref no_wrap;
    interp::Ref tab_size;
};
[[nodiscard]] WrapSettings wrap_settings(PyObject* console, PyObject* options, PyObject* text);

// line.wrap(console, width, ...) with `settings`: the Lines that `line` (a Text) wraps into.
[[nodiscard]] interp::Ref wrap_line(const WrapSettings& settings, PyObject* console, PyObject* line,
                                    PyObject* width);

// A renderable that shows the lines of `panel` (a rich Panel) as the panel shows them, less its
// top border line unless `keep_top` and less its bottom border line unless `keep_bottom`: the
// panels of consecutive pieces of one body, printed one after the other with the top kept only
// on the first and the bottom only on the last, show the panel of the whole body.
interp::Ref panel_piece(PyObject* panel, bool keep_top, bool keep_bottom);

// Creates the renderables' types; part of the module-level setup.
void prepare_panel_body_type();

} // namespace console
