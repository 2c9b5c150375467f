#include "command/subcommands.h"

#include <array>

namespace command {

std::span<const Subcommand* const> subcommands() {
    // One row per subcommand, in the order --help shows them.
    static constexpr std::array<const Subcommand*, 1> table{&worker_command};
    return table;
}

} // namespace command
