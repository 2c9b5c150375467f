#pragma once

#include "interp/ref.h"

#include <functional>

namespace records {

// Creates a file that did not exist before: opens name_for(1), or when that name is taken
// (FileExistsError) name_for(2), name_for(3), ... with `open_new`, which must create exclusively
// (mode "x"). Returns the open file object; `chosen` receives the name used.
interp::Ref open_numbered(const std::function<interp::Ref(long)>& name_for,
                          const std::function<interp::Ref(PyObject*)>& open_new,
                          interp::Ref& chosen);

// "_" + n for the n-th name (n > 1), the empty text for the first.
interp::Ref numbered_suffix(long n);

} // namespace records
