// The one C++ exception type of the module: "the interpreter's error indicator is set".
//
// Every C API call that can fail goes through `require` or `check`, which throw `Error` on failure.
// Only the C entry points catch it; they turn it back into a null or -1 return. The error records
// where in our sources it was noticed, which is the line its traceback entry names.
#pragma once

#include "interp/ref.h"

#include <cassert>
#include <exception>
#include <source_location>

namespace interp {

// Derived from std::exception only so that no handler of C++ exceptions can miss it; its text
// says nothing, the error indicator holds the error.
struct Error : std::exception {
    explicit Error(std::source_location at) noexcept : where(at) {}
    [[nodiscard]] const char* what() const noexcept override {
        return "netsweep: the interpreter's error indicator is set";
    }
    std::source_location where;
};

// Throws Error with the indicator set (the caller has set it). Builds with asserts (the
// sanitizer build) check that it is.
[[noreturn]] inline void raise(std::source_location where = std::source_location::current()) {
    assert(PyErr_Occurred() != nullptr && "Error thrown without the error indicator set");
    throw Error{where};
}

// A new reference from the C API: null means failure.
[[nodiscard]] inline Ref require(PyObject* new_ref,
                                 std::source_location where = std::source_location::current()) {
    if (new_ref == nullptr) {
        raise(where);
    }
    return Ref::steal(new_ref);
}

// An int status from the C API: -1 means failure; other values are passed back.
inline int check(int status, std::source_location where = std::source_location::current()) {
    if (status < 0) {
        raise(where);
    }
    return status;
}

// Sets the error indicator from the C++ exception in flight (inside a catch block) and returns
// where it came from: Error keeps its own indicator, std::bad_alloc becomes MemoryError, anything
// else SystemError. Nothing else may cross into the interpreter.
std::source_location error_from_current_exception() noexcept;

// While alive, `exception` is the exception being handled (what sys.exception() returns), as
// inside an `except` clause: an exception raised meanwhile gets it as its __context__.
class Handling {
  public:
    explicit Handling(PyObject* exception) noexcept : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exception);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }

  private:
    PyObject* previous_;
};

} // namespace interp
