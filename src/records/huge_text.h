// A huge text (a `show tech-support` runs to tens of megabytes) is recorded a slice at a time:
// calls that work on a whole text at once hold the interpreter lock so long that the other
// workers' sessions stall.
#pragma once

#include <Python.h>

namespace records {

// The length (in characters) of the slices a huge text is written in.
constexpr Py_ssize_t slice_chars = 65536;
// Texts longer than this (in characters) are huge.
constexpr Py_ssize_t huge_above = 2 * slice_chars;

} // namespace records
