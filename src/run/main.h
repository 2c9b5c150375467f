#pragma once

#include "interp/ref.h"

namespace run {

// main(): one run, from the device table to the completion message (module function).
interp::Ref main();

} // namespace run
