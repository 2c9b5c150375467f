#pragma once

#include "command/subcommands.h"

namespace command {

// `netsweep check` (command/check.cpp).
extern const Subcommand check_subcommand;

// The check a run with options makes before it starts: true for a sound config.yaml; otherwise
// every problem is on standard error, with the line that the run does not start.
bool inventory_is_sound();

} // namespace command
