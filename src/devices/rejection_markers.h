// How a device says that it refused a command. A device that rejects a command still answers
// it, with a line of its own in place of the output, and netmiko returns that line as the
// command's output; a run of the command with options reads it as the command's rejection.
//
// Each device type family prints its rejections its own way, always at the start of a line
// (after the echo and the caret that points at the fault):
//
//     family                         device types             a rejection begins with
//     IOS, IOS-XE, IOS-XR, NX-OS,    cisco_ios*, cisco_xe*,   "% Invalid input", "% Incomplete
//     EOS                            cisco_xr*, cisco_nxos*,  command", "% Ambiguous command",
//                                    arista_eos*              "% Unknown command"
//     Junos                          juniper, juniper_junos*  "syntax error", "unknown command"
//     Huawei VRP                     huawei*                  "Error: Unrecognized command",
//                                                             "% Unknown command, the error
//                                                             locates at"
//     HPE Comware                    hp_comware*              "% Unrecognized command found at"
//
// (for the families beyond IOS's, the texts netmiko's own autodetection takes for a refused
// command; a family with no known text, linux for one, has no markers). Only the start of a line,
// after spaces or tabs, counts: an interface description or a log message that quotes such a
// text is output like any other. A group of the inventory adds markers of its own for its
// commands with `rejected_when`, a list of regular expressions searched in the output with
// re.MULTILINE (so that ^ and $ match at each line).
#pragma once

#include "interp/ref.h"

namespace devices {

// The line of `output` (a str) that says the device rejected the command: the first that
// carries a marker of `device_type`'s family or matches one of `patterns` (a list of regular
// expressions, or null), stripped; null when none does.
[[nodiscard]] interp::Ref rejection_line(PyObject* device_type, PyObject* patterns,
                                         PyObject* output);

// {command: [pattern, ...]}: the `rejected_when` patterns of each command of the host's groups
// (those of every group of the host that lists the command).
[[nodiscard]] interp::Ref rejected_when_of(PyObject* host);

} // namespace devices
