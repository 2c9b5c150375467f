// As Python:
//
//     class PanelBody:
//         def __init__(self, markup):
//             self.markup = markup
//         def __rich_measure__(self, console, options):
//             return Measurement.get(console, options, self.markup)
//         def __rich_console__(self, console, options):
//             segments = []
//             for segment in console.render(self.markup, options):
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
#include "console/panel_body.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"

namespace console {

using namespace interp;

namespace {

struct PanelBody {
    PyObject_HEAD
    PyObject* markup;
};

// Heap type, made once at setup and kept for the life of the process.
PyTypeObject* panel_body_type = nullptr;
// Segment("\n")
PyObject* line_break = nullptr;

void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<PanelBody*>(self)->markup);
    type->tp_free(self);
    Py_DECREF(type);
}

template <class Body> PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

bool check_two_arguments(const char* name, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly 2 arguments (%zd given)", name, nargs);
        return false;
    }
    return true;
}

PyObject* rich_measure(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_two_arguments("__rich_measure__", nargs)) {
        return nullptr;
    }
    return guarded([&] {
        return method(global(s::Measurement), s::get, args[0], args[1],
                      reinterpret_cast<PanelBody*>(self)->markup);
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

PyObject* rich_console(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (!check_two_arguments("__rich_console__", nargs)) {
        return nullptr;
    }
    return guarded([&] {
        Ref segment_type = global(s::Segment);
        Ref rendered = method(args[0], s::render, reinterpret_cast<PanelBody*>(self)->markup,
                              args[1]);
        Ref rendered_iter = require(PyObject_GetIter(rendered.get()));
        Ref segments = require(PyList_New(0));
        while (Ref segment = Ref::steal(PyIter_Next(rendered_iter.get()))) {
            // Segment is a named tuple: (text, style, control).
            Ref text = require(PySequence_GetItem(segment.get(), 0));
            Ref control = require(PySequence_GetItem(segment.get(), 2));
            const bool multi_line = PyUnicode_Check(text.get()) &&
                                    check(PyUnicode_Contains(text.get(), s::newline_char)) &&
                                    !truthy(control);
            if (multi_line) {
                Ref style = require(PySequence_GetItem(segment.get(), 1));
                append_split(segments.get(), segment_type.get(), text.get(), style.get());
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
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "main.PanelBody", sizeof(PanelBody), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

} // namespace

void prepare_panel_body_type() {
    if (panel_body_type == nullptr) {
        panel_body_type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
    }
    Ref segment = call(global(s::Segment), s::newline_char);
    Py_XSETREF(line_break, segment.release());
}

Ref panel_body(PyObject* markup) {
    Ref body = require(reinterpret_cast<PyObject*>(PyObject_New(PanelBody, panel_body_type)));
    reinterpret_cast<PanelBody*>(body.get())->markup = Py_NewRef(markup);
    return body;
}

} // namespace console
