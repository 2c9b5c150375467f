// Keys given twice in one mapping of the inventory. YAML keeps the last of them and PyYAML says
// nothing, so a second `hosts:` list or a second group of the same name silently replaces the
// first. `netsweep check` and every run of the `netsweep` command with an option read the
// inventory through this loader and report each one; a plain `netsweep` (and `import main`)
// reads it with yaml.safe_load as it always has.
#pragma once

#include "interp/ref.h"

namespace inventory {

// yaml.load(stream, Loader=L), where L is yaml.SafeLoader but for its construct_mapping, which
// first notes each key of the mapping that an earlier key of the same mapping equals, then
// builds the mapping as SafeLoader does: the same document, the same errors. Each duplicate is
// appended to `duplicates` as a tuple (key, (line, column) of the first, (line, column) of this
// one), counted from 1. The keys a merge (`<<: *base`) brings in are not the mapping's own and
// never count.
[[nodiscard]] interp::Ref load_noting_duplicates(PyObject* stream, PyObject* duplicates);

} // namespace inventory
