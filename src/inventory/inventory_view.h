// The inventory as a run sees it, for the operator to read (`netsweep inventory`): every host of
// the file and of its sources, each with what its session would take from the host, its groups
// and the defaults, and the commands it would run. No secret is in it: each one given (text or
// reference) is shown as "**".
#pragma once

#include "interp/ref.h"

namespace inventory {

// The view of `document` (config.yaml as PyYAML read it, checked sound): {"hosts": [...]}. The
// hosts of the sources come from `source_hosts` (a list).
[[nodiscard]] interp::Ref inventory_view(PyObject* document, PyObject* source_hosts);

} // namespace inventory
