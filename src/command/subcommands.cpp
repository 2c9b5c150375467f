#include "command/subcommands.h"

#include <array>

namespace command {

std::span<const Subcommand* const> subcommands() {
    // One row per subcommand, in the order --help shows them.
    static constexpr std::array<const Subcommand*, 0> table{};
    return table;
}

} // namespace command
