// "did you mean": the close name of a word that names nothing, for `netsweep check` (a key, a
// device type, a group) and for the patterns of a run that choose no device.
#pragma once

#include "interp/ref.h"

namespace inventory {

// The name among `candidates` (a list of texts) closest to `word`, as
// difflib.get_close_matches(word, candidates, n=1) finds it (its cutoff 0.6); null for none.
[[nodiscard]] interp::Ref close_name(PyObject* word, PyObject* candidates);

} // namespace inventory
