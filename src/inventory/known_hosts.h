// The operator's known_hosts file, read once per process where the inventory is read, and kept as
// an index from host name to its entries for every session of the run.
#pragma once

#include "interp/ref.h"

namespace inventory {

// Reads ~/.ssh/known_hosts as it is now, before any device is contacted. Idempotent.
void read_known_hosts();

// The index of ~/.ssh/known_hosts with HOME as it is now (the file paramiko's
// load_system_host_keys would read): a paramiko HostKeys whose lookup finds exactly the entries
// paramiko's own lookup would, as the file was when the process first read it. A file read
// once is never read again: what it held then holds for the whole run. When paramiko would fail
// to read the file (a line it cannot decode), every session fails the same way: this raises a
// copy of that error. Null before read_known_hosts.
[[nodiscard]] PyObject* known_hosts();

} // namespace inventory
