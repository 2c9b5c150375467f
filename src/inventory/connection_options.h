// The inventory's connection keys: `port` and `connection_options` in a host record, and
// `connection_options` at the top level (defaults for every host).
#pragma once

#include "interp/ref.h"

namespace inventory {

// Checks the connection keys of the loaded inventory (`config`, `hosts_config`) before any device
// is contacted and binds `connection_options`, the checked top-level defaults (an empty dict when
// the inventory has none). Each error is logged at ERROR, then the load ends through `exit(1)`.
void check_connection_options();

// The extra connection parameters of `host`: the top-level defaults, then the host's own
// `connection_options`, then its `port`, key by key, with `~` expanded in paths. Empty for a host
// and an inventory without these keys. Raises ValueError for a value that does not pass the
// checks (only a host record that did not come through the load can hold one).
[[nodiscard]] interp::Ref connection_extras(PyObject* host);

} // namespace inventory
