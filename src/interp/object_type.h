// What the module's own object types share: their C functions (methods, slots) and their
// deallocation as heap types that take part in garbage collection.
#pragma once

#include "interp/error.h"
#include "interp/ref.h"

namespace interp {

// Runs `body` as a C function of an object type: its result as a new reference, or null with
// the error indicator set when an exception leaves it.
template <class Body> PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

// The tp_dealloc of a heap type whose tp_clear is `Clear`, as CPython's own heap types do it:
// untracked before its references are dropped, and the reference to the type released last.
template <inquiry Clear> void gc_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

} // namespace interp
