#include "interp/os_error.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/text.h"

namespace interp {

Ref failure_words(PyObject* exc) {
    if (PyErr_GivenExceptionMatches(exc, PyExc_OSError)) {
        Ref strerror = attr(exc, s::strerror);
        if (strerror.get() != Py_None) {
            return strerror;
        }
    }
    return str(exc);
}

} // namespace interp
