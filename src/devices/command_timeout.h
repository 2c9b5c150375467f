// How long a command may take. netmiko reads each command's echo and then its output for at
// most its read timeout (10 s by default; the connection's read_timeout_override, when set,
// replaces it in every read), and raises ReadTimeout past it. After such a timeout the session
// is in a state nobody knows: the device may still answer the old command into the next one's
// output, and netmiko looks for the prompt before the next command for over a minute
// (find_prompt's growing sleeps) before it waits its read timeout again. A run of the command
// with options therefore sends no further command on that session (devices/execute_commands.h).
#pragma once

#include "interp/ref.h"

namespace devices {

// Every read of the session's commands takes at most `seconds`.
void set_command_timeout(PyObject* connection, double seconds);

// The read timeout of the session's commands now, in seconds: a whole number when it is one.
[[nodiscard]] interp::Ref read_timeout_of(PyObject* connection);

// Closes the session's SSH channel and connection without the polite exit (which reads the
// device's answer for a read timeout more): for a session whose command timed out. The
// disconnection that follows then only does netmiko's bookkeeping.
void close_at_once(PyObject* connection);

// Whether `exc` is netmiko's ReadTimeout (the command's output did not end in time).
[[nodiscard]] bool is_read_timeout(PyObject* exc);

} // namespace devices
