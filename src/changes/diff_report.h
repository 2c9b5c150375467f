// What a comparison of two runs shows: on the console, coloured as git colours a diff, and as a
// plain unified diff in a file.
#pragma once

#include "changes/compare.h"

namespace changes {

// Prints every changed pair (a heading naming the device and the command, then its unified
// diff), every new, gone and failed pair as one line, every unchanged one too when
// `show_unchanged`, then the summary table. Device text goes through safe_text.
void show_comparison(PyObject* console, const Comparison& comparison, bool show_unchanged);

// Writes the changed pairs' unified diffs to `path` (UTF-8, "\n" line ends, no colour): the
// console's diff lines without the headings. A comparison without changes leaves it empty.
void write_patch(PyObject* path, const Comparison& comparison);

} // namespace changes
