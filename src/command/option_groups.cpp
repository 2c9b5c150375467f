#include "command/options.h"

namespace command {

std::span<const OptionGroup* const> option_groups() {
    // One row per group, in the order --help shows them.
    static constexpr const OptionGroup* groups[] = {
        &choosing_options, &password_options, &remote_options, &scale_options,
        &report_options,   &change_options,   &parse_options,
    };
    return groups;
}

} // namespace command
