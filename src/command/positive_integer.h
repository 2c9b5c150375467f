#pragma once

#include "interp/ref.h"

namespace command {

// An argparse `type` for options that count: an integer of at least 1, else the usage error
// "argument --OPTION: not a positive integer: 'TEXT'".
[[nodiscard]] interp::Ref positive_integer_type();

} // namespace command
