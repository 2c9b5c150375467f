// Why an operation on a file failed, in words for a message.
#pragma once

#include "interp/ref.h"

namespace interp {

// The system's words for an OSError (its strerror, "No such file or directory"), the
// exception's text otherwise.
[[nodiscard]] Ref failure_words(PyObject* exc);

} // namespace interp
