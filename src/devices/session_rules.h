// How a device's session is run beyond what its host record says. The module's own main() and
// execute_commands() use the defaults; the netsweep command sets them from its options.
#pragma once

namespace devices {

struct SessionRules {
    // Further connection attempts after a transient failure (refused, reset, timed out, a
    // broken SSH banner or key exchange); never after a refused login or a wrong host key.
    long retries = 0;
    // Seconds for the whole session, from the first connection attempt to the disconnection;
    // 0 for no limit.
    double time_limit = 0.0;
};

} // namespace devices
