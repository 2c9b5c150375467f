#pragma once

#include "devices/session_rules.h"
#include "interp/ref.h"

namespace run {

// collect_session(hostname, rules=None): the session of the inventory's host `hostname` run on
// this thread for a driver elsewhere (module function), under the session rules of its run
// (`rules`: None, or the run options "retries" and "device_timeout"). Returns its record:
//
//     {"outcome": {...}, "events": [...]}
//
// with the traces it would have recorded collected instead (devices/session_events.h). A
// hostname the inventory lacks fails the device: "not in the inventory of the worker on NODE".
[[nodiscard]] interp::Ref collect_session(PyObject* hostname, PyObject* rules);

// The same for the host record `host` (null: the inventory lacks `hostname`), under `rules`.
[[nodiscard]] interp::Ref collect_host_session(PyObject* host, PyObject* hostname,
                                               const devices::SessionRules& rules);

} // namespace run
