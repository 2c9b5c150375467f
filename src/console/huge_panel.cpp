#include "console/huge_panel.h"

#include "console/output_locks.h"
#include "console/panel_body.h"
#include "console/safe_text.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace console {

using namespace interp;

Ref verbatim_markup(PyObject* value) { return safe_markup(str(value).get()); }

namespace {

// The panel's text is printed in pieces of about slice_chars each.
constexpr Py_ssize_t slice_chars = 65536;
// Rendered pieces handed to one console.print when they are written out.
constexpr Py_ssize_t pieces_per_write = 16;

// Where the slices of `text` begin and end: consecutive runs of whole lines, the line break
// between two slices in neither, each about slice_chars long (a longer line is a slice of its
// own). Every search is bounded by a slice's length, but for a line longer than a slice.
std::vector<std::pair<Py_ssize_t, Py_ssize_t>> slices_of(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> slices;
    Py_ssize_t start = 0;
    while (length - start > slice_chars) {
        Py_ssize_t line_break = PyUnicode_FindChar(text, '\n', start, start + slice_chars, -1);
        if (line_break == -1) {
            line_break = PyUnicode_FindChar(text, '\n', start + slice_chars, length, 1);
        }
        if (line_break == -2) {
            raise();
        }
        if (line_break == -1) {
            break;
        }
        slices.emplace_back(start, line_break);
        start = line_break + 1;
    }
    slices.emplace_back(start, length);
    return slices;
}

// The markup of one slice: verbatim_markup(text[start:stop]). A slice that a line break follows is
// escaped with that line break, which is then dropped again: escape() treats the end of its
// text specially (a final backslash is doubled), and that end is the end of the whole text only.
Ref slice_markup(PyObject* text, std::pair<Py_ssize_t, Py_ssize_t> slice, bool last) {
    const Py_ssize_t stop = last ? slice.second : slice.second + 1;
    Ref markup = verbatim_markup(require(PyUnicode_Substring(text, slice.first, stop)).get());
    if (last) {
        return markup;
    }
    return require(PyUnicode_Substring(markup.get(), 0, PyUnicode_GET_LENGTH(markup.get()) - 1));
}

// The cursor reset of the live display drawn on `console`, as a segment: what rich's render
// hook puts before everything printed while the display is live. Null when no display is drawn
// in place. As Python:
//
//     if not console.is_interactive or not console._live_stack:
//         return None
//     return console._live_stack[0]._live_render.position_cursor().segment
//
// A captured piece holds what the hook made of its print: that reset, the piece, and a drawing
// of the display. Written one after the other, each piece's reset erases the drawing before
// it; the last piece of each write needs this one, or its drawing stays on the screen glued to
// the drawing that ends the print of the write (the first live display of a console draws them
// all). A display wider than half the terminal wraps the two onto a second row, which the next
// reset, one row high, leaves there.
Ref live_reset(PyObject* console) {
    Ref lives = optional_attr(console, s::live_stack_attr);
    if (!lives || !PyList_Check(lives.get()) || PyList_GET_SIZE(lives.get()) == 0 ||
        !truthy(attr(console, s::is_interactive))) {
        return {};
    }
    Ref live = Ref::borrow(PyList_GET_ITEM(lives.get(), 0));
    Ref render = optional_attr(live.get(), s::_live_render);
    if (!render) {
        return {};
    }
    return attr(method(render, s::position_cursor), s::segment);
}

} // namespace

// As Python:
//
//     head = f"Command: [yellow]{escape(str(cmd))}[/yellow]\n\n"
//     markups = [head + slice_markup(0), slice_markup(1), ...]
//     texts = (console.render_str(m, markup=None, highlight=False) for m in markups)
//     measured = [t.__rich_measure__(console, console.options) for t in texts]
//     #   (until one is as wide as console.options.max_width)
//     whole = Measurement(max(m.minimum for m in measured), max(m.maximum for m in measured))
//     rendered = []
//     for n, markup in enumerate(markups):
//         panel = Panel.fit(panel_body(markup, whole), title=title, border_style=colour)
//         with console.capture() as capture:
//             console.print(panel_piece(panel, n == 0, n == len(markups) - 1))
//         rendered.append(capture.get().encode("utf-8", "surrogatepass"))
//     with <output_locks(console)>:
//         for batch in <rendered, pieces_per_write at a time>:
//             segments = [Segment(b.decode("utf-8", "surrogatepass")) for b in batch]
//             if (reset := live_reset(console)) is not None:
//                 segments.append(reset)
//             console.print(Segments(segments), crop=False)
//
// The body of the whole panel is parsed as console.print parses it (markup setting None, no
// highlighting) and measured as rich measures a Text: the widest line and the longest word.
// Neither crosses a line break, so the widest over the slices is the whole text's, and each
// piece's panel takes the width of the whole panel. Each body line renders on its own, so the
// pieces' lines are the whole panel's lines. The markups are made again for the rendering, one
// at a time, so that no more than a slice's work is held at once; the rendered text, about the
// size of the text itself, is what is kept. The locks keep every other thread's output out of
// the panel while it is written.
void print_huge_panel(PyObject* console, PyObject* cmd, PyObject* recorded, PyObject* title,
                      PyObject* colour) {
    Ref head = text(s::Command_yellow_open, verbatim_markup(cmd), s::yellow_close_blank_line);
    const auto slices = slices_of(recorded);
    const std::size_t last = slices.size() - 1;
    auto markup_of = [&](std::size_t n) {
        Ref markup = slice_markup(recorded, slices[n], n == last);
        return n == 0 ? text(head, markup) : std::move(markup);
    };

    Ref options = attr(console, s::options);
    Ref max_width = attr(options, s::max_width);
    Ref minimum = Ref::borrow(k::zero);
    Ref maximum = Ref::borrow(k::zero);
    // A measurement is clamped to the width at hand, which is never more than the console's: once
    // a line is as wide as the console, the rest of the text cannot widen the panel. (The panel
    // reads only the maximum; the minimum is then that of the slices measured.)
    for (std::size_t n = 0;
         n <= last && check(PyObject_RichCompareBool(maximum.get(), max_width.get(), Py_LT)); ++n) {
        Ref parsed = method(console, s::render_str, markup_of(n), kw(s::markup, Py_None),
                            kw(s::highlight, Py_False));
        Ref measured = method(parsed, s::dunder_rich_measure, console, options);
        Ref slice_minimum = attr(measured, s::minimum);
        Ref slice_maximum = attr(measured, s::maximum);
        if (check(PyObject_RichCompareBool(slice_minimum.get(), minimum.get(), Py_GT))) {
            minimum = std::move(slice_minimum);
        }
        if (check(PyObject_RichCompareBool(slice_maximum.get(), maximum.get(), Py_GT))) {
            maximum = std::move(slice_maximum);
        }
    }
    Ref whole = call(global(s::Measurement), minimum, maximum);

    // Each piece is rendered on its own, into text, with no lock held: other threads print
    // meanwhile. Only writing the texts out holds the console's output locks.
    Ref fit = attr(global(s::Panel), s::fit);
    Ref segment_type = global(s::Segment);
    Ref rendered = require(PyList_New(0));
    for (std::size_t n = 0; n <= last; ++n) {
        Ref body = panel_body(markup_of(n).get(), whole.get());
        Ref panel = call(fit, body, kw(s::title, title), kw(s::border_style, colour));
        Ref piece = panel_piece(panel.get(), n == 0, n == last);
        Ref capture = method(console, s::capture);
        with(capture, [&](PyObject*) { Ref ignored = method(console, s::print, piece); });
        // Kept as UTF-8: the box-drawing characters of the borders would make the text two bytes
        // a character.
        Ref shown = method(capture, s::get);
        check(PyList_Append(
            rendered.get(),
            require(PyUnicode_AsEncodedString(shown.get(), "utf-8", "surrogatepass")).get()));
    }
    // The rendered text goes out as it is: no cropping (a rendered line is as wide as the
    // console already, and its style codes are no cells).
    Ref segments_type = attr(require(PyImport_Import(s::rich_segment)), s::Segments);
    const Py_ssize_t count = PyList_GET_SIZE(rendered.get());
    auto write_out = [&] {
        for (Py_ssize_t start = 0; start < count; start += pieces_per_write) {
            Ref batch = require(PyList_New(0));
            for (Py_ssize_t i = start; i < std::min(count, start + pieces_per_write); ++i) {
                PyObject* encoded = PyList_GET_ITEM(rendered.get(), i);
                Ref text = require(PyUnicode_DecodeUTF8(
                    PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded), "surrogatepass"));
                check(PyList_Append(batch.get(), call(segment_type, text).get()));
            }
            if (Ref reset = live_reset(console)) {
                check(PyList_Append(batch.get(), reset.get()));
            }
            Ref ignored =
                method(console, s::print, call(segments_type, batch), kw(s::crop, Py_False));
        }
    };
    with_output_locks(console, write_out);
}

} // namespace console
