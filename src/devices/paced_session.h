// How the commands of a session are paced. netmiko's send_command looks for the device's prompt
// again before every command (find_prompt: a newline sent, then a quarter second's sleep and
// more while it waits), and then reads until that prompt comes back. A paced session finds the
// prompt once, when the session is ready for its commands (after login, after enable, the one
// change of prompt the session makes itself), and reads each command's output until that prompt
// comes back at the start of a line at the end of what the device sent:
//
//     prompt = connection.find_prompt()
//     pattern = r"(?:^|[\r\n])" + re.escape(prompt) + r"\s*\Z"
//     output = connection.send_command(cmd, expect_string=pattern)
//
// Everything else is netmiko's own: the command's echo, the stripping of the echo and the
// prompt, the read timeout. Anchored so, a line of the output that holds the prompt, or the
// hostname alone (netmiko's base prompt, which send_command(auto_find_prompt=False) would read
// until), does not end the read early.
//
// The time a command may take, and what a timeout looks like, are in devices/command_timeout.h.
#pragma once

#include "interp/ref.h"

namespace devices {

// The pattern of the prompt the session is at now (the one a paced session reads until); null
// when netmiko finds no prompt (its ValueError), and the commands are then paced as netmiko
// paces them.
[[nodiscard]] interp::Ref prompt_at_login(PyObject* connection);

// connection.send_command(cmd, expect_string=prompt_pattern): the command's output.
[[nodiscard]] interp::Ref paced_send(PyObject* connection, PyObject* cmd, PyObject* prompt_pattern);

} // namespace devices
