// The `netsweep` command's subcommands (`netsweep check`, ...), one file each beside the parser,
// listed in subcommands.cpp. A subcommand adds its own parser, whose --help gives its exit
// statuses, and runs without the options of a run.
#pragma once

#include "interp/ref.h"

#include <span>

namespace command {

struct Subcommand {
    // Adds the subcommand's parser to `subparsers` (what add_subparsers() returned) under its
    // name.
    void (*add)(PyObject* subparsers);
    // The name given on the command line.
    PyObject* const* name;
    // Runs it with the parsed `args`; its exit status.
    int (*run)(PyObject* parser, PyObject* args);
};

// Every subcommand, in the order --help shows them (subcommands.cpp).
std::span<const Subcommand* const> subcommands();

// The subcommands themselves, each in its own file.
extern const Subcommand worker_command;
extern const Subcommand inventory_subcommand;

} // namespace command
