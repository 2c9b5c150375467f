// The inventory's `queue` key: a host record's task queue when the run's sessions go to workers
// on other machines (`--broker`); the queue of the site whose collector reaches the device. A
// host without it goes to Celery's default queue, "celery". A local run does not read it.
#pragma once

#include "interp/ref.h"

namespace inventory {

// The problems of the `queue` keys of `hosts` (the inventory's host list), as texts in the words
// below; empty when there are none. Reads nothing of the module (`netsweep check` reports them).
[[nodiscard]] interp::Ref queue_problems(PyObject* hosts);

// Checks every host record's `queue` (a text, neither empty nor blank-padded) before any device
// is contacted. Each error is logged at ERROR as "Error in config.yaml: host N (HOSTNAME): key
// queue must be a text, not KIND" (or "... must not be empty"), then the load ends through
// `exit(1)`.
void check_queue_keys();

// The queue of `host`: its `queue`, or "celery".
[[nodiscard]] interp::Ref queue_of(PyObject* host);

} // namespace inventory
