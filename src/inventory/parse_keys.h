// The groups' `parse` key: which of a group's commands are parsed, and with which templates.
//
//     groups:
//       core:
//         commands: [show version, show ip interface brief, show ntp associations]
//         parse: true                     # ntc-templates for every command of the group
//       ntp:
//         commands: [show ntp associations]
//         parse:                          # the group's own templates, per command; its other
//           ttp:                          # commands with ntc-templates
//             show ntp associations: templates/ntp.ttp
//           textfsm:
//             show clock: templates/clock.textfsm
//
// `parse: false` (or no value) parses nothing of the group's own accord (--parse still does). A
// relative file name is taken in the working directory. Each template is read and checked at
// load, before any device is contacted: a file that cannot be read or a template that its
// library refuses is an error of the inventory, and so is a command that the group lacks.
#pragma once

#include "interp/ref.h"

namespace inventory {

// Appends to the list `errors` those of one group's `parse` (`name` is the group's key); with
// `plans` (a dict), sets plans[name] = {"templates": {command: plan}} for a group that parses
// (parse/parse_output.h), its templates read.
void add_group_parse_errors(PyObject* name, PyObject* group, PyObject* errors,
                            PyObject* plans = nullptr);

// At load: binds `parse_groups`, the groups' plans, or logs each error at ERROR ("Error in
// config.yaml: " + the error) and ends the load through `exit(1)`.
void check_parse_keys();

} // namespace inventory
