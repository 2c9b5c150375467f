#pragma once

#include "command/subcommands.h"

namespace command {

// `netsweep check` (command/check.cpp).
extern const Subcommand check_subcommand;

// The check a run with options makes before it starts: true for a sound config.yaml; otherwise
// every problem is on standard error, with the line that the run does not start. Secrets by
// reference are resolved only when `sessions_here` (not for a run on workers).
bool inventory_is_sound(bool sessions_here);

} // namespace command
