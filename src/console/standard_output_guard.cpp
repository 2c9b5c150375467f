// As Python:
//
//     class StandIn:
//         def __init__(self, stream, line, consequence):
//             self.stream, self.line, self.consequence = stream, line, consequence
//             self.failed = False
//
//         def write(self, text):
//             if not self.failed:
//                 try:
//                     return self.stream.write(text)
//                 except OSError as exc:
//                     self.gone(exc)
//             return len(text)
//
//         def writelines(self, lines):
//             for line in lines:
//                 self.write(line)
//
//         def flush(self):
//             if not self.failed:
//                 try:
//                     self.stream.flush()
//                 except OSError as exc:
//                     self.gone(exc)
//
//         def __getattr__(self, name):   # isatty, fileno, encoding, closed...
//             return getattr(self.stream, name)
//
//         def gone(self, exc):
//             if self.failed:
//                 return                 # another thread's write failed as well
//             self.failed = True
//             with suppress(Exception):
//                 null = os.open(os.devnull, os.O_WRONLY | os.O_CLOEXEC)
//                 os.dup2(null, self.stream.fileno()); os.close(null)
//                 self.stream.flush()        # what its buffer kept goes to /dev/null
//             with suppress(Exception):
//                 print(f"{self.line} ({exc.strerror}){self.consequence}", file=sys.stderr,
//                       flush=True)
//
// The descriptor goes to /dev/null as rich's own answer to a broken pipe has it: the stream's
// buffer would otherwise fail again when the interpreter flushes it at exit (a message and exit
// status 120), and a child process that inherited the descriptor would meet the same failure.
//
// `failed` is set before anything that may let another thread run, so that the line is said
// once however many threads were writing.
#include "console/standard_output_guard.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/object_type.h"
#include "interp/os_error.h"

#include <fcntl.h>
#include <unistd.h>

namespace console {

using namespace interp;

namespace {

struct StandIn {
    PyObject_HEAD
    PyObject* stream;
    PyObject* line;
    PyObject* consequence;
    bool failed;
};

StandIn* as_stand_in(PyObject* self) { return reinterpret_cast<StandIn*>(self); }

// Heap type, made on first use and kept for the life of the process.
PyTypeObject* stand_in_type = nullptr;

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_stand_in(self)->stream);
    Py_VISIT(as_stand_in(self)->line);
    Py_VISIT(as_stand_in(self)->consequence);
    return 0;
}

int clear(PyObject* self) {
    Py_CLEAR(as_stand_in(self)->stream);
    Py_CLEAR(as_stand_in(self)->line);
    Py_CLEAR(as_stand_in(self)->consequence);
    return 0;
}

// The stream; ValueError once the collector has cleared it.
PyObject* stream_of(PyObject* self) {
    PyObject* stream = as_stand_in(self)->stream;
    if (stream == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the stream has been cleared");
        raise();
    }
    return stream;
}

// Runs `step`, which may fail with the error indicator set; clears whatever it raised.
template <class Step> void ignoring_errors(Step step) noexcept {
    try {
        step();
    } catch (...) {
        error_from_current_exception();
        PyErr_Clear();
    }
}

void point_at_null(PyObject* stream) {
    const long fd = PyLong_AsLong(method(stream, s::fileno).get());
    if (fd == -1 && PyErr_Occurred()) {
        raise();
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    ::dup2(null, static_cast<int>(fd));
    ::close(null);
}

// The stream failed with `exc` (an OSError).
void gone(PyObject* self, PyObject* exc) {
    StandIn* stand_in = as_stand_in(self);
    if (stand_in->failed) {
        return;
    }
    stand_in->failed = true;
    Ref stream = Ref::borrow(stream_of(self));
    ignoring_errors([&] {
        point_at_null(stream.get());
        Ref ignored = method(stream, s::flush);
    });
    ignoring_errors([&] {
        PyObject* err = PySys_GetObject("stderr");
        if (err == nullptr || err == Py_None) {
            return;
        }
        Ref keep = Ref::borrow(err);
        Ref said = require(PyUnicode_FromFormat("%U (%U)%U\n", stand_in->line,
                                                safe_text(failure_words(exc).get()).get(),
                                                stand_in->consequence));
        Ref ignored = method(keep, s::write, said);
        ignored = method(keep, s::flush);
    });
}

// Calls `step` on the stream unless it has failed; an OSError from it is its failure.
template <class Step> void unless_gone(PyObject* self, Step step) {
    if (as_stand_in(self)->failed) {
        return;
    }
    try {
        step(stream_of(self));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        gone(self, exc.get());
    }
}

Ref write_text(PyObject* self, PyObject* text) {
    Ref written;
    unless_gone(self, [&](PyObject* stream) { written = method(stream, s::write, text); });
    if (written) {
        return written;
    }
    // As the stream would have it: the whole text taken.
    const Py_ssize_t size = PyObject_Length(text);
    if (size < 0) {
        raise();
    }
    return require(PyLong_FromSsize_t(size));
}

PyObject* write(PyObject* self, PyObject* text) {
    return guarded([&] { return write_text(self, text); });
}

PyObject* writelines(PyObject* self, PyObject* lines) {
    return guarded([&] {
        Ref iterator = require(PyObject_GetIter(lines));
        while (Ref line = Ref::steal(PyIter_Next(iterator.get()))) {
            Ref ignored = write_text(self, line.get());
        }
        if (PyErr_Occurred()) {
            raise();
        }
        return Ref::borrow(Py_None);
    });
}

PyObject* flush(PyObject* self, PyObject*) {
    return guarded([&] {
        unless_gone(self, [&](PyObject* stream) { Ref ignored = method(stream, s::flush); });
        return Ref::borrow(Py_None);
    });
}

// Its own attributes first, the stream's otherwise.
PyObject* getattro(PyObject* self, PyObject* name) {
    PyObject* found = PyObject_GenericGetAttr(self, name);
    if (found != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return found;
    }
    PyObject* stream = as_stand_in(self)->stream;
    if (stream == nullptr) {
        return nullptr;
    }
    PyErr_Clear();
    return PyObject_GetAttr(stream, name);
}

PyMethodDef methods[] = {
    {"write", write, METH_O, nullptr},
    {"writelines", writelines, METH_O, nullptr},
    {"flush", flush, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(gc_dealloc<clear>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_getattro, reinterpret_cast<void*>(getattro)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "netsweep_command.StandardOutput",
    sizeof(StandIn),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

Ref new_stand_in(PyObject* stream, const char* line, const char* consequence) {
    if (stand_in_type == nullptr) {
        stand_in_type = reinterpret_cast<PyTypeObject*>(require(PyType_FromSpec(&spec)).release());
    }
    Ref line_text = require(PyUnicode_FromString(line));
    Ref consequence_text = require(PyUnicode_FromString(consequence));
    Ref stand_in = require(reinterpret_cast<PyObject*>(PyObject_GC_New(StandIn, stand_in_type)));
    StandIn* made = as_stand_in(stand_in.get());
    made->stream = Py_NewRef(stream);
    made->line = line_text.release();
    made->consequence = consequence_text.release();
    made->failed = false;
    PyObject_GC_Track(stand_in.get());
    return stand_in;
}

} // namespace

StandardOutputGuard::StandardOutputGuard(const char* line, const char* consequence) {
    PyObject* out = PySys_GetObject("stdout");
    if (out == nullptr || out == Py_None) {
        return;
    }
    stream_ = Ref::borrow(out);
    stand_in_ = new_stand_in(out, line, consequence);
    check(PySys_SetObject("stdout", stand_in_.get()));
}

StandardOutputGuard::~StandardOutputGuard() {
    if (!stand_in_) {
        return;
    }
    PyObject* in_flight = PyErr_GetRaisedException();
    ignoring_errors([&] { Ref ignored = method(stand_in_, s::flush); });
    if (PySys_GetObject("stdout") == stand_in_.get() &&
        PySys_SetObject("stdout", stream_.get()) != 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(in_flight);
}

bool StandardOutputGuard::failed() const {
    return stand_in_ && as_stand_in(stand_in_.get())->failed;
}

bool StandardOutputGuard::failed_once_flushed() {
    if (stand_in_) {
        Ref ignored = method(stand_in_, s::flush);
    }
    return failed();
}

} // namespace console
