// As Python:
//
//     class PanelBody:
//         def __init__(self, markup):
//             self.markup = markup
//             self.parsed = (None, None, None)
//
//         def __rich_measure__(self, console, options):
//             # What Measurement.get(console, options, self.markup) does, keeping the parsed
//             # text: a panel measures its body and then renders it with highlighting off,
//             # which parses the same markup the same way.
//             text = console.render_str(self.markup, markup=options.markup, highlight=False)
//             self.parsed = (console, options.markup, text)
//             return Measurement.get(console, options, text)
//
//         def __rich_console__(self, console, options):
//             # What console.render(self.markup, options) yields, with two changes that leave
//             # the bytes as they are: a line that fits needs no word wrapping, and every
//             # multi-line segment is split at its line breaks.
//             if options.highlight is False and self.parsed[:2] == (console, options.markup):
//                 text = self.parsed[2]  # the same call's result: parsing does not repeat
//             else:
//                 text = console.render_str(self.markup, highlight=options.highlight,
//                                           markup=options.markup)
//             justify = text.justify or options.justify or "default"
//             overflow = text.overflow or options.overflow or "fold"
//             no_wrap = first_not_none(text.no_wrap, options.no_wrap, False)
//             tab_size = console.tab_size if text.tab_size is None else text.tab_size
//             width = options.max_width
//             if justify == "default" and "\t" not in text.plain and all(
//                     cell_len(line) <= width for line in text.plain.split("\n")):
//                 joined = text  # every line fits: the loop below would give the text back
//             else:
//                 lines = []
//                 for line in text.split("\n", allow_blank=True):
//                     fits = "\t" not in line.plain and cell_len(line.plain) <= width
//                     if justify == "default" and fits:
//                         lines.append(line)
//                     else:
//                         lines.extend(line.wrap(console, width, justify=justify,
//                                                overflow=overflow, tab_size=tab_size or 8,
//                                                no_wrap=no_wrap))
//                 joined = Text("\n").join(lines)
//             segments = []
//             for segment in joined.render(console, end=text.end):
//                 if "\n" in segment.text and not segment.control:
//                     first, *rest = segment.text.split("\n")
//                     if first:
//                         segments.append(Segment(first, segment.style))
//                     for part in rest:
//                         segments.append(Segment("\n"))
//                         if part:
//                             segments.append(Segment(part, segment.style))
//                 else:
//                     segments.append(segment)
//             return segments
//
// Word wrapping is most of rich's cost for a large text, and a line no wider than the console
// comes out of it unchanged when it holds no tab (tabs are expanded there) and the text is not
// justified (justifying pads lines). Splitting the text into a Text per line is the next cost:
// when no line needs wrapping, the lines joined again are the text itself (the same characters
// and styles; only the line breaks between them may lose a style, and a line break is printed
// unstyled either way).
//
// Parsing the markup is the next largest cost: without the kept text a panel parses its body
// twice, once to measure it and once to render it. Rendering never changes a Text, so the one
// parsed for the measurement serves the rendering whenever that asks for the same parse (the
// same console, the same markup setting, no highlighting: what a panel asks for).
#include "console/panel_body.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/object_type.h"

namespace console {

using namespace interp;

namespace {

struct PanelBody {
    PyObject_HEAD
    PyObject* markup;
    // The measurement to report instead of measuring the markup (a piece of a larger body reports
    // the whole body's); null to measure the markup.
    PyObject* measurement;
    // The text parsed for the last measurement, with the console and the markup setting it was
    // parsed for; all null until the first measurement.
    PyObject* parsed_console;
    PyObject* parsed_markup;
    PyObject* parsed_text;
};

PanelBody* as_body(PyObject* self) { return reinterpret_cast<PanelBody*>(self); }

// Heap type, made once at setup and kept for the life of the process.
PyTypeObject* panel_body_type = nullptr;
// Segment("\n")
PyObject* line_break = nullptr;

// The kept console can hold what it printed, and so this body: the type takes part in garbage
// collection as CPython's own heap types do.
int traverse(PyObject* self, visitproc visit, void* arg) {
    PanelBody* body = as_body(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(body->markup);
    Py_VISIT(body->measurement);
    Py_VISIT(body->parsed_console);
    Py_VISIT(body->parsed_markup);
    Py_VISIT(body->parsed_text);
    return 0;
}

int clear(PyObject* self) {
    PanelBody* body = as_body(self);
    Py_CLEAR(body->markup);
    Py_CLEAR(body->measurement);
    Py_CLEAR(body->parsed_console);
    Py_CLEAR(body->parsed_markup);
    Py_CLEAR(body->parsed_text);
    return 0;
}

bool check_two_arguments(const char* name, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly 2 arguments (%zd given)", name, nargs);
        return false;
    }
    return true;
}

// The markup parsed for a measurement on `console`, kept with what it was parsed for.
Ref parse_for_measurement(PanelBody* body, PyObject* console, PyObject* markup_setting) {
    Ref text = method(console, s::render_str, body->markup, kw(s::markup, markup_setting),
                      kw(s::highlight, Py_False));
    Py_XSETREF(body->parsed_console, Py_NewRef(console));
    Py_XSETREF(body->parsed_markup, Py_NewRef(markup_setting));
    Py_XSETREF(body->parsed_text, Py_NewRef(text.get()));
    return text;
}

PyObject* rich_measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_two_arguments("__rich_measure__", nargs)) {
        return nullptr;
    }
    return guarded([&] {
        PyObject* console = args[0];
        PanelBody* body = as_body(self);
        if (body->measurement != nullptr) {
            return Ref::borrow(body->measurement);
        }
        Ref text = parse_for_measurement(body, console, attr(args[1], s::markup).get());
        return method(global(s::Measurement), s::get, console, args[1], text);
    });
}

// Appends the pieces of one multi-line segment: its text's lines in the segment's style, with a
// line-break segment between them.
void append_split(PyObject* segments, PyObject* segment_type, PyObject* text, PyObject* style) {
    Ref parts = require(PyUnicode_Split(text, s::newline_char, -1));
    const Py_ssize_t count = PyList_GET_SIZE(parts.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i > 0) {
            check(PyList_Append(segments, line_break));
        }
        PyObject* part = PyList_GET_ITEM(parts.get(), i);
        if (PyUnicode_GET_LENGTH(part) > 0) {
            check(PyList_Append(segments, call(segment_type, part, style).get()));
        }
    }
}

// first_not_none(a, b, False)
PyObject* first_not_none(PyObject* a, PyObject* b) {
    if (a != Py_None) {
        return a;
    }
    return b != Py_None ? b : Py_False;
}

} // namespace

WrapSettings wrap_settings(PyObject* console, PyObject* options, PyObject* text) {
    WrapSettings settings;
    settings.justify = attr(text, s::justify);
    if (!truthy(settings.justify)) {
        settings.justify = attr(options, s::justify);
    }
    if (!truthy(settings.justify)) {
        settings.justify = Ref::borrow(s::default_);
    }
    settings.overflow = attr(text, s::overflow);
    if (!truthy(settings.overflow)) {
        settings.overflow = attr(options, s::overflow);
    }
    if (!truthy(settings.overflow)) {
        settings.overflow = Ref::borrow(s::fold);
    }
    Ref text_no_wrap = attr(text, s::no_wrap);
    Ref options_no_wrap = attr(options, s::no_wrap);
    settings.no_wrap = Ref::borrow(first_not_none(text_no_wrap.get(), options_no_wrap.get()));
    settings.tab_size = attr(text, s::tab_size);
    if (settings.tab_size.get() == Py_None) {
        settings.tab_size = attr(console, s::tab_size);
    }
    if (!truthy(settings.tab_size)) {
        settings.tab_size = Ref::borrow(k::eight);
    }
    return settings;
}

Ref wrap_line(const WrapSettings& settings, PyObject* console, PyObject* line, PyObject* width) {
    return method(line, s::wrap, console, width, kw(s::justify, settings.justify),
                  kw(s::overflow, settings.overflow), kw(s::tab_size, settings.tab_size),
                  kw(s::no_wrap, settings.no_wrap));
}

namespace {

// The markup as rich text whose lines are wrapped to the width of `options`.
Ref wrapped_text(PyObject* console, PyObject* options, PanelBody* body, Ref& text) {
    Ref highlight = attr(options, s::highlight);
    Ref markup_setting = attr(options, s::markup);
    if (highlight.get() == Py_False && body->parsed_text != nullptr &&
        body->parsed_console == console && body->parsed_markup == markup_setting.get()) {
        text = Ref::borrow(body->parsed_text);
    } else {
        text = method(console, s::render_str, body->markup, kw(s::highlight, highlight),
                      kw(s::markup, markup_setting));
    }
    const WrapSettings settings = wrap_settings(console, options, text.get());
    const Ref& justify = settings.justify;
    Ref width = attr(options, s::max_width);
    const bool unjustified =
        check(PyObject_RichCompareBool(justify.get(), s::default_, Py_EQ)) != 0;
    Ref cell_len = global(s::cell_len);

    if (unjustified) {
        // No line to wrap: the lines joined again are the text itself.
        Ref plain = attr(text, s::plain);
        if (!check(PyUnicode_Contains(plain.get(), s::tab_char))) {
            Ref parts = require(PyUnicode_Split(plain.get(), s::newline_char, -1));
            bool all_fit = true;
            for (Py_ssize_t i = 0; all_fit && i < PyList_GET_SIZE(parts.get()); ++i) {
                Ref cells = call(cell_len, PyList_GET_ITEM(parts.get(), i));
                all_fit = check(PyObject_RichCompareBool(cells.get(), width.get(), Py_LE)) != 0;
            }
            if (all_fit) {
                return Ref::borrow(text.get());
            }
        }
    }

    Ref lines = require(PyList_New(0));
    Ref split = method(text, s::split, s::newline_char, kw(s::allow_blank, Py_True));
    Ref split_iter = require(PyObject_GetIter(split.get()));
    while (Ref line = Ref::steal(PyIter_Next(split_iter.get()))) {
        bool fits = false;
        if (unjustified) {
            Ref plain = attr(line, s::plain);
            fits = !check(PyUnicode_Contains(plain.get(), s::tab_char)) &&
                   check(PyObject_RichCompareBool(call(cell_len, plain).get(), width.get(), Py_LE));
        }
        if (fits) {
            check(PyList_Append(lines.get(), line.get()));
        } else {
            Ref ignored =
                method(lines, s::extend, wrap_line(settings, console, line.get(), width.get()));
        }
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return method(call(global(s::Text), s::newline_char), s::join, lines);
}

PyObject* rich_console(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_two_arguments("__rich_console__", nargs)) {
        return nullptr;
    }
    return guarded([&] {
        PyObject* console = args[0];
        Ref text;
        Ref joined = wrapped_text(console, args[1], as_body(self), text);
        Ref rendered = method(joined, s::render, console, kw(s::end, attr(text, s::end)));
        Ref segment_type = global(s::Segment);
        Ref rendered_iter = require(PyObject_GetIter(rendered.get()));
        Ref segments = require(PyList_New(0));
        while (Ref segment = Ref::steal(PyIter_Next(rendered_iter.get()))) {
            // Segment is a named tuple: (text, style, control).
            Ref segment_text = require(PySequence_GetItem(segment.get(), 0));
            Ref control = require(PySequence_GetItem(segment.get(), 2));
            const bool multi_line =
                PyUnicode_Check(segment_text.get()) &&
                check(PyUnicode_Contains(segment_text.get(), s::newline_char)) && !truthy(control);
            if (multi_line) {
                Ref style = require(PySequence_GetItem(segment.get(), 1));
                append_split(segments.get(), segment_type.get(), segment_text.get(), style.get());
            } else {
                check(PyList_Append(segments.get(), segment.get()));
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
        return segments;
    });
}

PyMethodDef methods[] = {
    {"__rich_console__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rich_console)),
     METH_FASTCALL, nullptr},
    {"__rich_measure__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rich_measure)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "main.PanelBody",
    sizeof(PanelBody),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// -- PanelPiece ----------------------------------------------------------------------------------

struct PanelPiece {
    PyObject_HEAD
    PyObject* panel;
    bool keep_top;
    bool keep_bottom;
};

PanelPiece* as_piece(PyObject* self) { return reinterpret_cast<PanelPiece*>(self); }

PyTypeObject* panel_piece_type = nullptr;

int piece_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_piece(self)->panel);
    return 0;
}

int piece_clear(PyObject* self) {
    Py_CLEAR(as_piece(self)->panel);
    return 0;
}

bool ends_line(PyObject* segment) {
    Ref segment_text = require(PySequence_GetItem(segment, 0));
    return PyUnicode_Check(segment_text.get()) &&
           check(PyUnicode_Contains(segment_text.get(), s::newline_char));
}

//     def __rich_console__(self, console, options):
//         segments = list(console.render(self.panel, options))
//         ends = [i for i, segment in enumerate(segments) if "\n" in segment.text]
//         start = 0 if self.keep_top else ends[0] + 1
//         stop = len(segments) if self.keep_bottom else ends[-2] + 1
//         return segments[start:stop]
//
// A panel's first line is its top border (the title's line breaks are made blanks) and its last
// line the bottom border; every line between is one line of the body, and no segment but the
// line breaks holds one.
PyObject* piece_rich_console(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_two_arguments("__rich_console__", nargs)) {
        return nullptr;
    }
    return guarded([&] {
        PanelPiece* piece = as_piece(self);
        Ref rendered = method(args[0], s::render, piece->panel, args[1]);
        Ref segments = require(PySequence_List(rendered.get()));
        const Py_ssize_t count = PyList_GET_SIZE(segments.get());
        Py_ssize_t start = 0;
        Py_ssize_t stop = count;
        if (!piece->keep_top) {
            while (start < count && !ends_line(PyList_GET_ITEM(segments.get(), start))) {
                ++start;
            }
            start = start < count ? start + 1 : count;
        }
        if (!piece->keep_bottom) {
            // The line break that ends the bottom border, then the one before it.
            Py_ssize_t breaks = 0;
            while (stop > start && breaks < 2) {
                if (ends_line(PyList_GET_ITEM(segments.get(), stop - 1))) {
                    ++breaks;
                    if (breaks == 2) {
                        break;
                    }
                }
                --stop;
            }
        }
        return require(PyList_GetSlice(segments.get(), start, stop));
    });
}

PyMethodDef piece_methods[] = {
    {"__rich_console__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(piece_rich_console)), METH_FASTCALL,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot piece_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<piece_clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(piece_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(piece_clear)},
    {Py_tp_methods, piece_methods},
    {0, nullptr},
};

PyType_Spec piece_spec = {
    "main.PanelPiece",
    sizeof(PanelPiece),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    piece_slots,
};

} // namespace

void prepare_panel_body_type() {
    if (panel_body_type == nullptr) {
        panel_body_type =
            reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
    }
    if (panel_piece_type == nullptr) {
        panel_piece_type =
            reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&piece_spec)).release());
    }
    Ref segment = call(global(s::Segment), s::newline_char);
    Py_XSETREF(line_break, segment.release());
}

Ref panel_body(PyObject* markup, PyObject* measurement) {
    Ref body = require(reinterpret_cast<PyObject*>(PyObject_GC_New(PanelBody, panel_body_type)));
    PanelBody* fields = as_body(body.get());
    fields->markup = Py_NewRef(markup);
    fields->measurement = Py_XNewRef(measurement);
    fields->parsed_console = nullptr;
    fields->parsed_markup = nullptr;
    fields->parsed_text = nullptr;
    PyObject_GC_Track(body.get());
    return body;
}

Ref parsed_for_panel(PyObject* body, PyObject* console, PyObject* markup_setting) {
    if (Py_TYPE(body) != panel_body_type || as_body(body)->measurement != nullptr) {
        return {};
    }
    PanelBody* fields = as_body(body);
    if (fields->parsed_text != nullptr && fields->parsed_console == console &&
        fields->parsed_markup == markup_setting) {
        return Ref::borrow(fields->parsed_text);
    }
    return parse_for_measurement(fields, console, markup_setting);
}

Ref panel_piece(PyObject* panel, bool keep_top, bool keep_bottom) {
    Ref piece = require(reinterpret_cast<PyObject*>(PyObject_GC_New(PanelPiece, panel_piece_type)));
    PanelPiece* fields = as_piece(piece.get());
    fields->panel = Py_NewRef(panel);
    fields->keep_top = keep_top;
    fields->keep_bottom = keep_bottom;
    PyObject_GC_Track(piece.get());
    return piece;
}

} // namespace console
