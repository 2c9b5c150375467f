#include "devices/paced_session.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/import.h"
#include "interp/text.h"

namespace devices {

using namespace interp;

Ref prompt_at_login(PyObject* connection) {
    Ref prompt = method(connection, s::find_prompt);
    Ref escaped = call(attr(import_module(s::re), s::escape), prompt);
    return text(s::line_start_pad, escaped, s::prompt_end);
}

Ref paced_send(PyObject* connection, PyObject* cmd, PyObject* prompt_pattern) {
    return method(connection, s::send_command, cmd, kw(s::expect_string, prompt_pattern));
}

} // namespace devices
