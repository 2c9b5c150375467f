// How a worker opens its device's session: netmiko's connection class for the device type, with
// the server's host key checked against the known_hosts read once (inventory/known_hosts.h).
#pragma once

#include "interp/ref.h"

namespace devices {

// Notes the ConnectHandler the module bound at setup (netmiko's own). Called once, at setup.
void prepare_connect();

// ConnectHandler(**device), the module's ConnectHandler as it is bound now. While that is
// netmiko's own, the session is made by the same connection class, whose SSH client takes the
// host keys from the index instead of reading the file again.
[[nodiscard]] interp::Ref connect(PyObject* device);

} // namespace devices
