// What changed between two runs as fields: `netsweep diff --parsed` and a run's --diff with
// --parsed compare the parsed records of the pairs that have them in both runs' JSON Lines files
// (parse/parsed_file.h) instead of their text.
#pragma once

#include "changes/compare.h"

namespace changes {

// For each pair of `comparison` whose command was parsed in both runs (the records of
// records::read_parsed(old_parsed) and of new_parsed): its state from the records (changed when
// any record or field differs, unchanged otherwise) and, when changed, its field_changes:
//
//     "HOST  COMMAND  KEY  FIELD: OLD → NEW"      a field that changed (KEY left out for a
//     "HOST  COMMAND  KEY  new record"            command of one record)
//     "HOST  COMMAND  KEY  record gone"
//
// Records are matched by the template's key fields where it has them; else by the first of their
// fields whose values are distinct on each side (show ip interface brief's interface, show ip
// arp's address); else by their position ("#1", "#2", ...). The
// other pairs keep their text comparison. Updates changed_devices.
void compare_parsed(Comparison& comparison, PyObject* old_parsed, PyObject* new_parsed);

} // namespace changes
