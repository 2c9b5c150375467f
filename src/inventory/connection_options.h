// The inventory's connection keys: `port` and `connection_options` in a host record, and
// `connection_options` at the top level (defaults for every host).
#pragma once

#include "interp/ref.h"

namespace inventory {

// The problems of the connection keys of an inventory whose top-level `connection_options` is
// `defaults` (None when it has none) and whose host list is `hosts`: a list of texts, each naming
// its place ("host 2 (r2): port must be an integer from 1 to 65535, not str"), in the order
// found; empty when there are none. Reads nothing of the module, so that `netsweep check` reports
// what the load refuses in the same words.
[[nodiscard]] interp::Ref connection_problems(PyObject* defaults, PyObject* hosts);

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
