// The operator's known_hosts file, read once per process where the inventory is read, and kept as
// an index from host name to its entries for every session of the run.
#pragma once

#include "interp/ref.h"

namespace inventory {

// Reads ~/.ssh/known_hosts as it is now. The sessions check server keys against what it held
// then, for the whole life of the process. Idempotent: a second call keeps the first reading.
void read_known_hosts();

// The index (a paramiko HostKeys whose lookup finds exactly the entries paramiko's own lookup
// would), or null before read_known_hosts. When paramiko would fail to read the file (a line it
// cannot decode), every session fails the same way: this raises a copy of that error.
[[nodiscard]] PyObject* known_hosts();

} // namespace inventory
