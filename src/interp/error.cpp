/*
 * Rethrows the C++ exception in flight to sort it by type and leave a matching Python error set.
 */
#include "interp/error.h"

#include <exception>
#include <new>

namespace interp {

std::source_location error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const Error& error) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "netsweep: error raised without an exception set");
        }
        return error.where;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& exc) {
        PyErr_SetString(PyExc_SystemError, exc.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "netsweep: unknown C++ exception");
    }
    // Only Error carries its origin, so the other kinds report this line instead.
    return std::source_location::current();
}

} // namespace interp
