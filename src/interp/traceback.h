// Traceback entries for exceptions that leave the module.
#pragma once

#include "interp/ref.h"

#include <source_location>

namespace interp {

// Adds an entry named `function` at `where` (file and line of our sources) to the traceback of
// the exception in flight, which stays unchanged. Does nothing when the module namespace is not
// there yet.
void add_traceback(const char* function, std::source_location where) noexcept;

} // namespace interp
