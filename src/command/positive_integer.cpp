#include "command/positive_integer.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"

namespace command {

using namespace interp;

namespace {

// positive_integer(text): int(text) when that is at least 1; argparse.ArgumentTypeError else.
PyObject* positive_integer(PyObject*, PyObject* value) noexcept {
    try {
        Ref number = Ref::steal(PyNumber_Long(value));
        if (number) {
            const long n = PyLong_AsLong(number.get());
            if (n >= 1) {
                return number.release();
            }
        }
        PyErr_Clear();
        Ref argparse = require(PyImport_ImportModule("argparse"));
        Ref message = text(s::not_a_positive_integer_, require(PyObject_Repr(value)));
        PyErr_SetObject(attr(argparse, s::ArgumentTypeError).get(), message.get());
        return nullptr;
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

// Not const: the interpreter takes the definition by non-const pointer. Its name is what
// argparse shows for a value it cannot convert.
PyMethodDef positive_integer_definition = {"positive integer", positive_integer, METH_O, nullptr};

} // namespace

Ref positive_integer_type() {
    return require(PyCFunction_NewEx(&positive_integer_definition, nullptr, nullptr));
}

} // namespace command
