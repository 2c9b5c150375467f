// `netsweep diff [OLD.csv [NEW.csv]]`: what changed between two runs, as their CSV files
// recorded them. It never imports `main`: it creates no run files.
#pragma once

#include "command/subcommands.h"

namespace command {

// The subcommand's row (command/subcommands.h). Its exit status is diff(1)'s: 0 nothing changed,
// 1 changes found, 2 trouble (with a message on standard error).
extern const Subcommand diff_subcommand;

} // namespace command
