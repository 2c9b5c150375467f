#include "devices/paced_session.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"

namespace devices {

using namespace interp;

Ref prompt_at_login(PyObject* connection) {
    Ref prompt;
    try {
        prompt = method(connection, s::find_prompt);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        // No prompt to be seen ("Unable to find prompt"): as netmiko's own pacing does then,
        // each command looks for it again.
        PyErr_Clear();
        return {};
    }
    Ref escaped = call(attr(import_module(s::re), s::escape), prompt);
    return text(s::line_start_pad, escaped, s::prompt_end);
}

Ref paced_send(PyObject* connection, PyObject* cmd, PyObject* prompt_pattern) {
    return method(connection, s::send_command, cmd, kw(s::expect_string, prompt_pattern));
}

} // namespace devices
