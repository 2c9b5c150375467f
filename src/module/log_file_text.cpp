/*
 * Builds the callable that lets a log record through as it is, or hands the handler an altered
 * copy when its message holds a carriage return.
 */
#include "module/log_file_text.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/object_type.h"

namespace module {

using namespace interp;

namespace {

PyObject* filter(PyObject*, PyObject* record) {
    return guarded([&] {
        Ref message = method(record, s::getMessage);
        // The type test comes first because PyUnicode_Contains needs a str; any other result
        // passes unfiltered.
        if (!PyUnicode_Check(message.get()) ||
            check(PyUnicode_Contains(message.get(), s::carriage_return)) == 0) {
            return Ref::borrow(Py_True);
        }
        Ref shown = call(attr(global(s::logging), s::makeLogRecord), attr(record, s::dunder_dict));
        check(PyObject_SetAttr(
            shown.get(), s::msg,
            require(PyUnicode_Replace(message.get(), s::carriage_return, s::backslash_r, -1))
                .get()));
        // The message already has its arguments merged in; with args kept, getMessage would apply
        // % again and trip over a literal "50%".
        check(PyObject_SetAttr(shown.get(), s::args, Py_None));
        return shown;
    });
}

// Static because the function object keeps a pointer to this definition.
PyMethodDef filter_def = {"log_file_text", filter, METH_O, nullptr};

} // namespace

Ref log_file_text() { return require(PyCFunction_New(&filter_def, nullptr)); }

} // namespace module
