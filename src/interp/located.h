// An object together with the place in our sources where the layer uses it: the callee of
// `call`, the object of `method`, the first piece of `text`. The default argument is evaluated
// where the conversion happens, at the call site, so a failure there names that line.
#pragma once

#include "interp/ref.h"

#include <source_location>

namespace interp {

struct Located {
    PyObject* obj;
    std::source_location where;
    Located(PyObject* object, std::source_location at = std::source_location::current())
        : obj(object), where(at) {}
    Located(const Ref& object, std::source_location at = std::source_location::current())
        : obj(object.get()), where(at) {}
};

} // namespace interp
