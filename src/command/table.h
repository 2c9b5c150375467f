// `netsweep table COMMAND`: the parsed records of one command across the devices of a run, as
// one table with the hostname first. It never imports `main`: it creates no run files.
#pragma once

#include "command/subcommands.h"

namespace command {

// The subcommand's row (command/subcommands.h). Exit status: 0 records shown, 1 no record (no
// device's records matched), 2 trouble (with a message on standard error).
extern const Subcommand table_subcommand;

} // namespace command
