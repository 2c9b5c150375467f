// The unified diff of two outputs' lines, in a time that stays near-linear for huge outputs.
#pragma once

#include "interp/ref.h"

#include <cstddef>

namespace changes {

// Outputs of at most this many lines on both sides are compared by difflib itself.
inline constexpr Py_ssize_t whole_difflib_lines = 2000;
// A stretch between two anchors is matched by difflib when it is no larger than this
// (lines of the old side times lines of the new side); larger ones are anchored again.
inline constexpr Py_ssize_t difflib_stretch_limit = 4'000'000;

// list(difflib.unified_diff(a, b, fromfile, tofile, lineterm="")) for the lists of lines `a` and
// `b`, with three lines of context. Up to whole_difflib_lines on both sides that is what it
// returns. Beyond that difflib's matcher takes time quadratic in the lines (hours for a 20 MB
// configuration with 1 % of its lines changed), so the lines are first matched where they are
// unique on both sides (as patience diff does: the longest run of such lines in the same order),
// and difflib matches only the stretches between them; a large stretch without such a line
// counts as replaced. The result is a correct unified diff of the same format, perhaps with
// other hunks than difflib's own.
[[nodiscard]] interp::Ref unified_diff_lines(PyObject* a, PyObject* b, PyObject* fromfile,
                                             PyObject* tofile);

} // namespace changes
