// Devices from Nautobot: the inventory's `nautobot` key names a Nautobot (its URL, an API token,
// by reference), filters of its devices, and what every device it gives gets (login, groups).
// Its devices are read once, where the inventory is read, before any device is contacted.
#pragma once

#include "interp/ref.h"

namespace inventory {

struct SourceAnswer {
    // The host records of the source's devices (a list; empty on a problem).
    interp::Ref hosts;
    // What stops the source from giving its devices, one text each, "nautobot: ..." (a list).
    interp::Ref problems;
    // A warning for the operator when the devices come from the cache (else null).
    interp::Ref note;
};

// Reads the devices of the source `source` (the value of the `nautobot` key). With a cache file
// (`cache_path` not null or None), a successful answer is kept there, and a source that cannot
// be read is replaced by the cache's last answer, with a note saying so.
[[nodiscard]] SourceAnswer nautobot_hosts(PyObject* source, PyObject* cache_path);

// The problems of the source's own keys (their types), without contacting it (a list).
[[nodiscard]] interp::Ref nautobot_key_problems(PyObject* source);

} // namespace inventory
