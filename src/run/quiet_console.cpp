/*
 * Switches the module console's `quiet` attribute on around a callback and puts the old value back
 * afterwards, also when the callback raises.
 */
#include "run/quiet_console.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/finally.h"
#include "interp/names.h"

namespace run {

using namespace interp;

void quiet_while(bool quiet, const std::function<void(PyObject*)>& body) {
    if (!quiet) {
        body(nullptr);
        return;
    }
    Ref console = global(s::console);
    Ref previous = attr(console, s::quiet);
    // Made before `quiet` is set, so a failure here leaves the module's console as it was.
    Ref own = call(global(s::Console));
    check(PyObject_SetAttr(console.get(), s::quiet, Py_True));
    finally([&] { body(own.get()); },
            [&] { check(PyObject_SetAttr(console.get(), s::quiet, previous.get())); });
}

} // namespace run
