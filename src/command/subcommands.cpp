#include "command/subcommands.h"

#include "command/check.h"
#include "command/diff.h"
#include "command/table.h"

namespace command {

std::span<const Subcommand* const> subcommands() {
    // One row per subcommand, in the order --help shows them.
    static constexpr const Subcommand* table[] = {
        &check_subcommand,
        &diff_subcommand,
        &table_subcommand,
        &worker_command,
    };
    return table;
}

} // namespace command
