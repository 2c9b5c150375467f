#include "interp/traceback.h"

#include "interp/state.h"

#include <frameobject.h>

namespace interp {

void add_traceback(const char* function, std::source_location where) noexcept {
    if (state::globals == nullptr) {
        return;
    }
    // Building the entry must not disturb the exception it is for.
    PyObject* raised = PyErr_GetRaisedException();
    // An empty code object reports its first line as the line of a new frame.
    PyCodeObject* code =
        PyCode_NewEmpty(where.file_name(), function, static_cast<int>(where.line()));
    PyFrameObject* frame = nullptr;
    if (code != nullptr) {
        frame = PyFrame_New(PyThreadState_Get(), code, state::globals, nullptr);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (frame != nullptr) {
        PyTraceBack_Here(frame);
    }
    Py_XDECREF(frame);
    Py_XDECREF(code);
}

} // namespace interp
