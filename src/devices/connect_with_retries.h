// Opening a device's session: netmiko's ConnectHandler with the device parameters, repeated
// after a transient failure.
#pragma once

#include "devices/device_time_limit.h"
#include "interp/ref.h"

namespace devices {

// ConnectHandler(**device); after a transient failure (TCP connect timeout, connection refused
// or reset, an SSH banner or key exchange broken off) up to `retries` more times, pausing 1, 2,
// 4, ... seconds (at most 30) and logging one INFO line per repeat. Never again after a refused
// login or a wrong host key: repeating those can lock an account or talk to a man in the middle.
// Under a time limit or a run's stop the connection is made in two steps (created, then opened),
// so that it can be closed while it connects; the pauses end early when the limit passes or the
// run is stopped.
// Each attempt is noted on the device's outcome. The last failure is raised.
[[nodiscard]] interp::Ref connect_with_retries(PyObject* device, PyObject* name, long retries,
                                               const DeviceTimeLimit& limit);

// True for a connection failure worth another attempt (see above), judged by the exception
// types along `exc`'s chain of causes.
[[nodiscard]] bool transient_failure(PyObject* exc);

} // namespace devices
