// As Python:
//
//     class ErrorStream:
//         def __init__(self, target):
//             self.target = target
//             self.live = None
//
//         @property
//         def name(self):
//             return self.target.name
//
//         def write(self, text):
//             if isinstance(text, str):
//                 text = (safe_text_in_reverse(text) if <target is a terminal, TERM not dumb>
//                         else safe_text(text))
//             live = self.live
//             if (live is None or not live.is_started or not live.console.is_interactive
//                     or not self.target.isatty()):
//                 return self.target.write(text)
//             console = live.console
//             render = live._live_render
//             with live._lock, console._lock:
//                 console.control(render.position_cursor())
//                 written = self.target.write(text)
//                 self.target.write("\n" * (render.last_render_height - 1))
//                 self.target.flush()
//                 live.refresh()
//             return written
//
//         def flush(self):
//             return self.target.flush()
//
// Why: the handler writes wherever the cursor is, and while the spinner is live the cursor
// stands at the end of the spinner's line, so a record would start there and the glued spinner
// frame would stay on the screen. rich prints its own output above a live display the same way
// (position_cursor, the output, the display again: Live.process_renderables), but only for what
// goes through the console, which writes to standard output; the records belong on standard
// error.
//
// The two locks keep the display and the panels out of the way meanwhile: the display's lock
// is the one its refresh thread and every print's render hook take, the console's the one under
// which a print's text is written (several writes for a large panel, which a record must not
// split). Both are taken in the order rich itself takes them. Neither lock nor the display's
// LiveRender is public in rich; they have been in every rich release since Live was added.
//
// After position_cursor() the cursor stands on the first line of the cleared display. The
// display's next refresh moves up its height less one line before it draws, so as many line
// breaks follow the record: it stays, and the display is drawn below it.
#include "console/error_stream.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/object_type.h"
#include "interp/with.h"

namespace console {

using namespace interp;

namespace {

struct ErrorStream {
    PyObject_HEAD
    PyObject* target;
    // The linked live display, or null.
    PyObject* live;
};

ErrorStream* as_stream(PyObject* self) { return reinterpret_cast<ErrorStream*>(self); }

// Heap type, made once at setup and kept for the life of the process.
PyTypeObject* error_stream_type = nullptr;

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_stream(self)->target);
    Py_VISIT(as_stream(self)->live);
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(as_stream(self)->target);
    Py_CLEAR(as_stream(self)->live);
    return 0;
}

// The stream written to; ValueError once the collector has cleared it.
PyObject* target_of(PyObject* self) {
    PyObject* target = as_stream(self)->target;
    if (target == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the stream has been cleared");
        raise();
    }
    return target;
}

// Whether `target` is a terminal that draws styles: the escapes written for a record's control
// characters are drawn in reverse video there, so that they cannot pass for device text.
bool drawn_in_styles(PyObject* target) {
    if (!truthy(method(target, s::isatty))) {
        return false;
    }
    Ref term = method(attr(global(s::os), s::environ), s::get, s::TERM);
    return term.get() == Py_None || PyUnicode_Compare(term.get(), s::dumb) != 0;
}

// Whether a record has to go above the linked display `live`: it is drawn on a terminal by
// `console`, and the record goes to a terminal too.
bool drawn_on_terminal(PyObject* target, PyObject* live, Ref& console) {
    if (live == nullptr || !truthy(attr(live, s::is_started))) {
        return false;
    }
    console = attr(live, s::console);
    return truthy(attr(console, s::is_interactive)) && truthy(method(target, s::isatty));
}

Ref write_above(PyObject* target, PyObject* live, PyObject* console, PyObject* text) {
    Ref render = attr(live, s::_live_render);
    Ref written;
    with(attr(live, s::_lock), [&](PyObject*) {
        with(attr(console, s::_lock), [&](PyObject*) {
            Ref ignored = method(console, s::control, method(render, s::position_cursor));
            written = method(target, s::write, text);
            const long height = PyLong_AsLong(attr(render, s::last_render_height).get());
            if (height == -1 && PyErr_Occurred()) {
                raise();
            }
            if (height > 1) {
                ignored = method(target, s::write,
                                 require(PySequence_Repeat(s::newline_char, height - 1)));
            }
            ignored = method(target, s::flush);
            ignored = method(live, s::refresh);
        });
    });
    return written;
}

PyObject* write(PyObject* self, PyObject* text) {
    return guarded([&] {
        PyObject* target = target_of(self);
        Ref shown = PyUnicode_Check(text) ? safe_text(text) : Ref::borrow(text);
        if (shown.get() != text && drawn_in_styles(target)) {
            shown = safe_text_in_reverse(text);
        }
        // The display stays alive while it is used, even if it is unlinked meanwhile.
        Ref live = Ref::borrow(as_stream(self)->live);
        Ref keep_target = Ref::borrow(target);
        Ref console;
        if (!drawn_on_terminal(target, live.get(), console)) {
            return method(target, s::write, shown);
        }
        return write_above(target, live.get(), console.get(), shown.get());
    });
}

PyObject* flush(PyObject* self, PyObject*) {
    return guarded([&] { return method(target_of(self), s::flush); });
}

PyObject* get_name(PyObject* self, void*) {
    return guarded([&] { return attr(target_of(self), s::name); });
}

PyMethodDef methods[] = {
    {"write", write, METH_O, nullptr},
    {"flush", flush, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"name", get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {
    "main.ErrorStream",
    sizeof(ErrorStream),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

} // namespace

void prepare_error_stream_type() {
    if (error_stream_type == nullptr) {
        error_stream_type =
            reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
    }
}

Ref error_stream(PyObject* target) {
    Ref stream =
        require(reinterpret_cast<PyObject*>(PyObject_GC_New(ErrorStream, error_stream_type)));
    as_stream(stream.get())->target = Py_NewRef(target);
    as_stream(stream.get())->live = nullptr;
    PyObject_GC_Track(stream.get());
    return stream;
}

void link_live_display(PyObject* stream, PyObject* live) noexcept {
    if (stream == nullptr || error_stream_type == nullptr ||
        !PyObject_TypeCheck(stream, error_stream_type)) {
        return;
    }
    Py_XSETREF(as_stream(stream)->live, Py_XNewRef(live));
}

} // namespace console
