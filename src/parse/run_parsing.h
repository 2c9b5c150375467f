// What a run parses: for every chosen device, the plan of each of its commands that is parsed
// (parse/parse_output.h). Made once per run, before the first session starts: the ntc-templates
// index is read once (netmiko's own template folder, NET_TEXTFSM included) and each template
// the run needs once; the sessions only look their plans up. A plain dict:
//
//     {"hosts": {hostname: {command: plan, ...}, ...}}
//
// A command is parsed when the run parses everywhere (--parse) or one of the device's groups
// that lists it has a `parse` key (inventory/parse_keys.h): with that group's own template for
// the command when it names one, else with the template the ntc-templates index gives for the
// device type and the command (its abbreviations included), as netmiko chooses it.
#pragma once

#include "interp/ref.h"

namespace parse {

// The plans of `hosts` (a list of host records); null when the run parses nothing (no
// `everywhere` and no group of theirs with a `parse` key).
[[nodiscard]] interp::Ref run_plans(PyObject* hosts, bool everywhere);

// The outcome of `cmd` on `device` ({"host": hostname, "device_type": ...}) under the run's
// `parsing` (run_plans, or null): its output parsed when `ok`, "not_parsed" when the command did
// not succeed; null when the command is not parsed at all.
[[nodiscard]] interp::Ref parse_command(PyObject* parsing, PyObject* device, PyObject* cmd,
                                        PyObject* output, bool ok);

} // namespace parse
