// The inventory checked as a whole, before anything else reads it: `netsweep check`, and every
// run of the `netsweep` command with an option, which does not start on a problem. Every problem
// is found at once, each with the file, its place (host number and name, group name) and what
// to do. A plain `netsweep` (and `import main`) does not check: it reads the inventory as it
// always has.
#pragma once

#include "interp/ref.h"

namespace inventory {

struct InventoryCheck {
    // The problems, one text each: "config.yaml: host 2 (r2): ...".
    interp::Ref problems;
    // What a sound inventory holds: hosts, groups, and commands of all groups.
    Py_ssize_t hosts = 0;
    Py_ssize_t groups = 0;
    Py_ssize_t commands = 0;
};

// Reads `file_name` (a str) with PyYAML and checks what it holds. Imports yaml and netmiko (for
// its device types) but nothing of the module `main`, and creates no file. With
// `contact_sources`, the inventory's sources (its `nautobot` key) are read and their devices
// checked too; otherwise only the sources' keys are. With `resolve_secrets`, every secret by
// reference must resolve here (not for a run whose sessions run on workers, which resolve their
// own); its value is dropped at once.
[[nodiscard]] InventoryCheck check_inventory_file(PyObject* file_name, bool contact_sources = false,
                                                  bool resolve_secrets = true);

} // namespace inventory
