// As Python, what a fitted panel's drawing does (`draw` gives what rich's Panel.__rich_console__
// yields, through its Padding and the body's render_lines, for a panel as Panel.fit made it):
//
//     class FittedPanel(Panel):       # named "Panel" too: it is one, printed in one piece
//         def __rich_console__(self, console, options):
//             return draw(self, console, options) or Panel.__rich_console__(self, console, options)
//
//     def fitted_panel(body, title, border_style):
//         maker = FittedPanel if Panel is RichPanel else Panel
//         return maker.fit(body, title=title, border_style=border_style)
//
//     def draw(panel, console, options):
//         if not (panel.padding == (0, 1) and panel.expand is False and panel.width is None
//                 and panel.height is None and not panel.subtitle
//                 and panel.title_align == "center" and panel.highlight is False
//                 and options.height is None):
//             return None
//         style = console.get_style(panel.style)
//         text = parsed_for_panel(panel.renderable, console, options.markup)
//         if style or text is None or options.max_width < 5:
//             return None
//         if <a line break of str.splitlines() but "\n" in text.plain>:
//             return None  # measured other than drawn
//         widest = max(cell_len(line) for line in text.plain.split("\n"))
//         border_style = style + console.get_style(panel.border_style)
//         box = panel.box.substitute(
//             options, safe=console.safe_box if panel.safe_box is None else panel.safe_box)
//         title_text = panel._title
//         # console.measure(Padding(body, (0, 1)), options.update_width(max_width - 2)).maximum
//         child_width = min(widest + 2, options.max_width - 2)
//         if title_text is not None:
//             title_text.stylize_before(border_style)
//             child_width = min(options.max_width - 2, max(child_width, title_text.cell_len + 2))
//         width = child_width + 2
//         child_options = options.update(width=child_width, height=None, highlight=False)
//         if title_text is None or width <= 4:
//             out = [Segment(box.get_top([width - 2]), border_style)]
//         else:
//             title_text = <Panel's align_text(title_text, width - 4, "center", box.top,
//                                               border_style)>
//             out = [Segment(box.top_left + box.top, border_style),
//                    *console.render(title_text, child_options.update_width(width - 4)),
//                    Segment(box.top + box.top_right, border_style)]
//         out.append(Segment.line())
//         if widest <= child_width - 2 and "\t" not in text.plain and (
//                 text.justify or options.justify or "default") == "default":
//             rendered = text.render(console, end=text.end)  # what the body renders then
//         else:
//             rendered = panel.renderable.__rich_console__(
//                 console, child_options.update_width(child_width - 2))
//         pad_style = console.get_style("none")  # the Padding's
//         for line in <rendered split at each "\n", pieces kept>:
//             cells = sum(cell_len(piece.text) for piece in line)
//             if cells > child_width - 2:
//                 return None
//             out += [Segment(box.mid_left, border_style), Segment(" ", pad_style), *line]
//             if cells < child_width - 2:
//                 out.append(Segment(" " * (child_width - 2 - cells), pad_style))
//             out += [Segment(" ", pad_style), Segment(box.mid_right, border_style),
//                     Segment.line()]
//         out += [Segment(box.get_bottom([width - 2]), border_style), Segment.line()]
//         return out
//
// Anything the drawing does not know (a panel changed after Panel.fit, a justified or tabbed
// body, a theme that styles "none") goes to rich's own Panel, which draws the same segments the
// slow way.
#include "console/fitted_panel.h"

#include "console/panel_body.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/object_type.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace console {

using namespace interp;

namespace {

// rich's Panel, as bound at setup, and the subclass of it that draws in one pass.
PyObject* rich_panel = nullptr;
PyObject* fitted_panel_type = nullptr;
// (0, 1): Panel.fit's padding.
PyObject* fit_padding = nullptr;
// Segment.line()
PyObject* new_line = nullptr;

bool is_none(const Ref& value) { return value.get() == Py_None; }

bool equal(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

Py_ssize_t as_size(const Ref& number) {
    const Py_ssize_t value = PyLong_AsSsize_t(number.get());
    if (value == -1 && PyErr_Occurred() != nullptr) {
        raise();
    }
    return value;
}

Ref size_object(Py_ssize_t value) { return require(PyLong_FromSsize_t(value)); }

// Whether `text` holds a line boundary of str.splitlines() other than "\n": rich measures a
// text's lines as splitlines() cuts them, and draws them as "\n" cuts them.
bool other_line_breaks(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        switch (PyUnicode_READ(kind, data, i)) {
        case '\r':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            break;
        }
    }
    return false;
}

// cell_len(text): its length when it is printable ASCII (one cell each, as rich counts them),
// else what rich's cell_len says.
Py_ssize_t cells(PyObject* text, PyObject* cell_len) {
    if (PyUnicode_IS_ASCII(text)) {
        const Py_UCS1* chars = PyUnicode_1BYTE_DATA(text);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
        if (std::all_of(chars, chars + length, [](Py_UCS1 c) { return c >= 0x20 && c < 0x7F; })) {
            return length;
        }
    }
    return as_size(call(cell_len, text));
}

// The segments of one panel, gathered in order.
class Drawing {
  public:
    Drawing() : segments_(require(PyList_New(0))), segment_type_(global(s::Segment)) {}

    Ref segment(PyObject* text, PyObject* style) const { return call(segment_type_, text, style); }

    void add(PyObject* segment) const { check(PyList_Append(segments_.get(), segment)); }
    void add(const Ref& segment) const { add(segment.get()); }

    void add_all(PyObject* iterable) const { Ref ignored = method(segments_, s::extend, iterable); }

    Ref result() { return std::move(segments_); }

  private:
    Ref segments_;
    Ref segment_type_;
};

// The border's top line with the title centred in it, as the panel draws it.
void draw_top(const Drawing& drawing, PyObject* console, PyObject* box, PyObject* title_text,
              PyObject* border_style, PyObject* child_options, Py_ssize_t width,
              PyObject* cell_len) {
    if (title_text == Py_None || width <= 4) {
        drawing.add(drawing.segment(method(box, s::get_top, list_of(size_object(width - 2))).get(),
                                    border_style));
        return;
    }
    // align_text(title_text, width - 4, "center", box.top, border_style)
    Ref aligned = method(title_text, s::copy);
    Ref ignored = method(aligned, s::truncate, size_object(width - 4));
    const Py_ssize_t excess = width - 4 - cells(attr(aligned, s::plain).get(), cell_len);
    Ref text_style = attr(aligned, s::style);
    if (truthy(text_style)) {
        ignored = method(aligned, s::stylize, method(console, s::get_style, text_style));
    }
    Ref top = attr(box, s::top);
    if (excess != 0) {
        // excess // 2, as Python floors it
        const Py_ssize_t left = excess >= 0 ? excess / 2 : -((-excess + 1) / 2);
        Ref left_part = require(PySequence_Repeat(top.get(), std::max<Py_ssize_t>(left, 0)));
        Ref right_part =
            require(PySequence_Repeat(top.get(), std::max<Py_ssize_t>(excess - left, 0)));
        aligned = call(attr(global(s::Text), s::assemble),
                       require(PyTuple_Pack(2, left_part.get(), border_style)), aligned,
                       require(PyTuple_Pack(2, right_part.get(), border_style)),
                       kw(s::no_wrap, Py_True), kw(s::end, k::empty_str));
    }
    drawing.add(drawing.segment(
        require(PyUnicode_Concat(attr(box, s::top_left).get(), top.get())).get(), border_style));
    Ref title_options = method(child_options, s::update_width, size_object(width - 4));
    drawing.add_all(method(console, s::render, aligned, title_options).get());
    drawing.add(drawing.segment(
        require(PyUnicode_Concat(top.get(), attr(box, s::top_right).get())).get(), border_style));
}

// The pieces of one body line, each kept with its width; the line drawn between the side borders.
class BodyLines {
  public:
    BodyLines(const Drawing& drawing, PyObject* console, PyObject* box, PyObject* border_style,
              Py_ssize_t body_width, PyObject* cell_len)
        : drawing_(drawing), body_width_(body_width), cell_len_(cell_len),
          pad_style_(method(console, s::get_style, s::none_word)),
          line_start_(drawing.segment(attr(box, s::mid_left).get(), border_style)),
          line_end_(drawing.segment(attr(box, s::mid_right).get(), border_style)),
          merge_(!truthy(pad_style_)), pieces_(require(PyList_New(0))),
          run_(require(PyList_New(0))) {}

    // A segment of the line; `as_is` is the segment itself when it can be kept (no control codes:
    // splitting lines makes every segment anew, without them).
    void add(PyObject* text, PyObject* style, PyObject* as_is) {
        if (PyUnicode_GET_LENGTH(text) == 0) {
            return;
        }
        cells_ += cells(text, cell_len_);
        Ref piece = as_is != nullptr ? Ref::borrow(as_is) : drawing_.segment(text, style);
        check(PyList_Append(pieces_.get(), piece.get()));
    }

    // Ends the line: draws it, padded to the body's width; false when it is wider (rich would
    // crop it).
    bool end() {
        if (cells_ > body_width_) {
            return false;
        }
        drawing_.add(line_start_);
        put(s::one_blank, pad_style_.get());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces_.get()); ++i) {
            PyObject* piece = PyList_GET_ITEM(pieces_.get(), i);
            Ref style = require(PySequence_GetItem(piece, 1));
            if (merge_ && !truthy(style)) {
                check(PyList_Append(run_.get(), require(PySequence_GetItem(piece, 0)).get()));
            } else {
                flush();
                drawing_.add(piece);
            }
        }
        if (cells_ < body_width_) {
            put(require(PySequence_Repeat(s::one_blank, body_width_ - cells_)).get(),
                pad_style_.get());
        }
        put(s::one_blank, pad_style_.get());
        flush();
        drawing_.add(line_end_);
        drawing_.add(new_line);
        check(PyList_SetSlice(pieces_.get(), 0, PyList_GET_SIZE(pieces_.get()), nullptr));
        cells_ = 0;
        return true;
    }

    // Leaves out what the line holds so far.
    void drop() {
        check(PyList_SetSlice(pieces_.get(), 0, PyList_GET_SIZE(pieces_.get()), nullptr));
        cells_ = 0;
    }

    bool empty() const { return PyList_GET_SIZE(pieces_.get()) == 0; }

  private:
    // The padding's blanks. Neighbours without a style are written as one segment: a console
    // writes a segment without a style as its bare text, so the bytes are the same and the
    // console handles fewer segments.
    void put(PyObject* text, PyObject* style) {
        if (merge_) {
            check(PyList_Append(run_.get(), text));
        } else {
            drawing_.add(drawing_.segment(text, style));
        }
    }

    void flush() {
        const Py_ssize_t count = PyList_GET_SIZE(run_.get());
        if (count == 0) {
            return;
        }
        Ref joined = count == 1 ? Ref::borrow(PyList_GET_ITEM(run_.get(), 0))
                                : require(PyUnicode_Join(k::empty_str, run_.get()));
        drawing_.add(drawing_.segment(joined.get(), pad_style_.get()));
        check(PyList_SetSlice(run_.get(), 0, count, nullptr));
    }

    const Drawing& drawing_;
    Py_ssize_t body_width_;
    PyObject* cell_len_;
    Ref pad_style_;
    Ref line_start_;
    Ref line_end_;
    bool merge_;
    Ref pieces_;
    Ref run_;
    Py_ssize_t cells_ = 0;
};

// A body line that the body wraps: its number, and the Lines it wraps into.
struct WrappedLine {
    Py_ssize_t number;
    Ref lines;
};

// Adds the segments of `rendered` to `lines`, ending a line at each line break.
bool add_segments(BodyLines& lines, PyObject* rendered, const std::function<bool()>& end_line) {
    Ref rendered_iter = require(PyObject_GetIter(rendered));
    while (Ref segment = Ref::steal(PyIter_Next(rendered_iter.get()))) {
        // Segment is a named tuple: (text, style, control).
        Ref segment_text = require(PySequence_GetItem(segment.get(), 0));
        Ref style = require(PySequence_GetItem(segment.get(), 1));
        Ref control = require(PySequence_GetItem(segment.get(), 2));
        if (!PyUnicode_Check(segment_text.get())) {
            return false;
        }
        if (!check(PyUnicode_Contains(segment_text.get(), s::newline_char))) {
            lines.add(segment_text.get(), style.get(), is_none(control) ? segment.get() : nullptr);
            continue;
        }
        Ref parts = require(PyUnicode_Split(segment_text.get(), s::newline_char, -1));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
            if (i > 0 && !end_line()) {
                return false;
            }
            lines.add(PyList_GET_ITEM(parts.get(), i), style.get(), nullptr);
        }
    }
    if (PyErr_Occurred() != nullptr) {
        raise();
    }
    return true;
}

// The body's lines between the side borders, from the body's segments `rendered` split at their
// line breaks; each line of `wrapped` drawn as the lines it wraps into instead. False when a line
// is wider than the body (rich would crop it).
bool draw_body(BodyLines& lines, PyObject* console, PyObject* rendered,
               const std::vector<WrappedLine>& wrapped) {
    Py_ssize_t number = 0;
    auto next_wrapped = wrapped.begin();
    std::function<bool()> end_line = [&] {
        const bool wraps = next_wrapped != wrapped.end() && next_wrapped->number == number;
        ++number;
        if (!wraps) {
            return lines.end();
        }
        lines.drop();
        Ref wrapped_iter = require(PyObject_GetIter(next_wrapped->lines.get()));
        ++next_wrapped;
        while (Ref line = Ref::steal(PyIter_Next(wrapped_iter.get()))) {
            if (!add_segments(lines, method(line, s::render, console).get(),
                              [] { return false; }) ||
                !lines.end()) {
                return false;
            }
        }
        if (PyErr_Occurred() != nullptr) {
            raise();
        }
        return true;
    };
    if (!add_segments(lines, rendered, end_line)) {
        return false;
    }
    // A last line that no line break ends is drawn when it holds anything.
    return lines.empty() || end_line();
}

// The segments rich's Panel.__rich_console__ yields for `panel`, or a null Ref when the panel is
// not of the form this draws.
Ref draw(PyObject* panel, PyObject* console, PyObject* options) {
    if (!equal(attr(panel, s::padding).get(), fit_padding) ||
        attr(panel, s::expand).get() != Py_False || !is_none(attr(panel, s::width)) ||
        !is_none(attr(panel, s::height)) || truthy(attr(panel, s::subtitle)) ||
        !equal(attr(panel, s::title_align).get(), s::center) ||
        attr(panel, s::highlight).get() != Py_False || !is_none(attr(options, s::height))) {
        return {};
    }
    Ref style = method(console, s::get_style, attr(panel, s::style));
    if (truthy(style)) {
        return {};
    }
    Ref text =
        parsed_for_panel(attr(panel, s::renderable).get(), console, attr(options, s::markup).get());
    if (!text) {
        return {};
    }
    Ref justify = attr(text, s::justify);
    if (!truthy(justify)) {
        justify = attr(options, s::justify);
    }
    const bool unjustified = !truthy(justify) || equal(justify.get(), s::default_);
    Ref plain = attr(text, s::plain);
    if (other_line_breaks(plain.get())) {
        return {};
    }
    const Py_ssize_t max_width = as_size(attr(options, s::max_width));
    if (max_width < 5) {
        return {};
    }
    Ref cell_len = global(s::cell_len);
    Ref lines = require(PyUnicode_Split(plain.get(), s::newline_char, -1));
    Py_ssize_t widest = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        widest = std::max(widest, cells(PyList_GET_ITEM(lines.get(), i), cell_len.get()));
    }

    Ref border_style = require(PyNumber_Add(
        style.get(), method(console, s::get_style, attr(panel, s::border_style)).get()));
    Ref safe_box = attr(panel, s::safe_box);
    if (is_none(safe_box)) {
        safe_box = attr(console, s::safe_box);
    }
    Ref box = method(attr(panel, s::box), s::substitute, options, kw(s::safe, safe_box));
    Ref title_text = attr(panel, s::title_text);
    // What console.measure(Padding(body, (0, 1))) gives within the borders.
    Py_ssize_t child_width = std::min(widest + 2, max_width - 2);
    if (!is_none(title_text)) {
        Ref ignored = method(title_text, s::stylize_before, border_style);
        child_width = std::min(max_width - 2,
                               std::max(child_width, as_size(attr(title_text, s::cell_len)) + 2));
    }
    const Py_ssize_t width = child_width + 2;
    Ref child_options = method(options, s::update, kw(s::width, size_object(child_width)),
                               kw(s::height, Py_None), kw(s::highlight, Py_False));

    Drawing drawing;
    draw_top(drawing, console, box.get(), title_text.get(), border_style.get(), child_options.get(),
             width, cell_len.get());
    drawing.add(new_line);
    const Py_ssize_t body_width = child_width - 2;
    BodyLines body_lines(drawing, console, box.get(), border_style.get(), body_width,
                         cell_len.get());
    Ref rendered;
    std::vector<WrappedLine> wrapped;
    // A line wrapped apart from the rest keeps the styles it has within the whole text when the
    // text has no style of its own (a joined line's style would come after its spans).
    if (unjustified && check(PyUnicode_Contains(plain.get(), s::tab_char)) == 0 &&
        (widest <= body_width || !truthy(attr(text, s::style)))) {
        // What the body draws then (console/panel_body.h): its text as it is, but for each line
        // wider than the body, which it wraps.
        rendered = method(text, s::render, console, kw(s::end, attr(text, s::end)));
        if (widest > body_width) {
            // The wide lines as Text.split makes them, their styles kept: the text divided at
            // the start and the end of each, once for all of them.
            Ref offsets = require(PyList_New(0));
            Py_ssize_t start = 0;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
                PyObject* line = PyList_GET_ITEM(lines.get(), i);
                const Py_ssize_t stop = start + PyUnicode_GET_LENGTH(line);
                if (cells(line, cell_len.get()) > body_width) {
                    wrapped.push_back({i, Ref()});
                    check(PyList_Append(offsets.get(), size_object(start).get()));
                    check(PyList_Append(offsets.get(), size_object(stop).get()));
                }
                start = stop + 1;
            }
            Ref divided = require(PySequence_List(method(text, s::divide, offsets).get()));
            const WrapSettings settings = wrap_settings(console, options, text.get());
            Ref width_object = size_object(body_width);
            for (std::size_t k = 0; k < wrapped.size(); ++k) {
                PyObject* line_text =
                    PyList_GET_ITEM(divided.get(), 2 * static_cast<Py_ssize_t>(k) + 1);
                wrapped[k].lines = wrap_line(settings, console, line_text, width_object.get());
            }
        }
    } else {
        Ref render_options = method(child_options, s::update_width, size_object(body_width));
        rendered =
            method(attr(panel, s::renderable), s::dunder_rich_console, console, render_options);
    }
    if (!draw_body(body_lines, console, rendered.get(), wrapped)) {
        return {};
    }
    drawing.add(drawing.segment(method(box, s::get_bottom, list_of(size_object(width - 2))).get(),
                                border_style.get()));
    drawing.add(new_line);
    return drawing.result();
}

// __rich_console__(self, console, options) of a fitted panel.
PyObject* fitted_console(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "__rich_console__() takes exactly 2 arguments (%zd given)",
                     nargs);
        return nullptr;
    }
    return guarded([&] {
        if (Ref drawn = draw(self, args[0], args[1])) {
            return drawn;
        }
        return call(attr(rich_panel, s::dunder_rich_console), self, args[0], args[1]);
    });
}

PyMethodDef fitted_methods[] = {
    {"__rich_console__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fitted_console)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot fitted_slots[] = {
    {Py_tp_methods, fitted_methods},
    {0, nullptr},
};

// A subclass of rich's Panel, of its size: instances keep their dict, take part in garbage
// collection and are copied as any panel is.
PyType_Spec fitted_spec = {
    "main.Panel", 0, 0, Py_TPFLAGS_DEFAULT, fitted_slots,
};

} // namespace

Ref fitted_panel(PyObject* body, PyObject* title, PyObject* border_style) {
    // A Panel bound in the module's place of rich's makes panels of its own.
    Ref panel_class = global(s::Panel);
    PyObject* maker = panel_class.get() == rich_panel ? fitted_panel_type : panel_class.get();
    return call(attr(maker, s::fit), body, kw(s::title, title), kw(s::border_style, border_style));
}

void prepare_fitted_panel() {
    Py_XSETREF(rich_panel, global(s::Panel).release());
    Ref bases = require(PyTuple_Pack(1, rich_panel));
    Py_XSETREF(fitted_panel_type,
               require(PyType_FromSpecWithBases(&fitted_spec, bases.get())).release());
    Py_XSETREF(fit_padding, require(PyTuple_Pack(2, k::zero, k::one)).release());
    Py_XSETREF(new_line, call(attr(global(s::Segment), s::line)).release());
}

} // namespace console
