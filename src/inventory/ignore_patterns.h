// The inventory's noise filters: a group may carry `ignore`, a list of regular expressions.
// Lines of that group's commands' outputs that match one (re.search) are left out when two runs
// are compared; the records keep them.
#pragma once

#include "interp/ref.h"

namespace inventory {

// The errors of the groups' `ignore` keys in the parsed inventory `config`, as a list of texts
// ("group 'core': ignore: 'up(' is not a valid regular expression (...)"); empty when there are
// none. A group without `ignore`, or with `ignore:` and no value, has none.
[[nodiscard]] interp::Ref ignore_errors(PyObject* config);

// Appends to the list `errors` those of one group's `ignore` (`name` is the group's key).
void add_group_ignore_errors(PyObject* name, PyObject* group, PyObject* errors);

// The same for the group's `rejected_when` (devices/rejection_markers.h), which is a list of
// regular expressions too: "group 'core': rejected_when: item 2 is not text".
void add_group_rejected_when_errors(PyObject* name, PyObject* group, PyObject* errors);

// {command: [compiled pattern, ...]}: the patterns of every group that lists the command, for
// an inventory without errors.
[[nodiscard]] interp::Ref ignore_patterns(PyObject* config);

// At load: logs each error of `config` (its groups' `ignore` and `rejected_when`) at ERROR ("Error
// in config.yaml: " + the error) and ends the load through `exit(1)`, before any device is
// contacted.
void check_ignore_patterns();

} // namespace inventory
