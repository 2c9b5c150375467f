// A file of hostnames, one a line: what a run writes for the devices to run again (the failures
// file, the devices an interrupt kept from starting) and what `--limit @FILE` reads, which a
// person may also have written by hand. Writing and reading share this one definition, so that
// every name a run writes reads back as itself.
//
// A name is written as it is where it reads back so: printable, without white space at either
// end, not beginning with "#" (a comment) or '"'. Any other name is written as a JSON string,
// ASCII only ("#hashy" becomes "\"#hashy\"", a line separator "\u2028"), which the reading
// decodes; plain names stay as they always were.
#pragma once

#include "interp/ref.h"

namespace records {

// The line of `name` (a str), without its line end.
[[nodiscard]] interp::Ref names_file_line(PyObject* name);

// The names of a file's text: each line stripped of white space; blank lines and lines beginning
// with "#" skipped; a line beginning with '"' decoded as a JSON string. A quoted line that is not
// one whole JSON string raises ValueError "line N: ...".
[[nodiscard]] interp::Ref read_names(PyObject* text);

} // namespace records
