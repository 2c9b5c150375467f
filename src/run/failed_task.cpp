#include "run/failed_task.h"

#include "devices/execute_commands.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/text.h"

namespace run {

using namespace interp;

namespace {

// The name of a host in messages: its hostname, or the record itself when it has none.
Ref host_name(PyObject* host) {
    try {
        return item(host, s::hostname);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        PyErr_Clear();
        return Ref::borrow(host);
    }
}

} // namespace

void report_failed_task(PyObject* host, PyObject* exc) {
    Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), s::dunder_name);
    report_task_failure(host, text(type_name, s::colon_blank, exc).get());
}

void report_task_failure(PyObject* host, PyObject* reason) {
    Ref name = host_name(host);
    Ref ignored =
        method(global(s::logger), s::error, text(s::Task_for_, name, s::_failed_, reason));
    devices::print_device_failure(name.get(), text(s::Task_failed_, reason).get());
}

} // namespace run
