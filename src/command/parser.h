#pragma once

#include "interp/ref.h"

namespace command {

// The command line of `netsweep`: an argparse.ArgumentParser with --version, every option group
// (command/options.h) and every subcommand (command/subcommands.h).
[[nodiscard]] interp::Ref build_parser();

} // namespace command
