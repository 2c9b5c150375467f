// The file names of the history of outputs (a git repository): DIR/HOSTNAME/COMMAND.txt, with an
// index in each device folder that maps its files back to the hostname and the commands.
//
// A text keeps its own name where it is already safe: letters, digits, ".", "_", "-" and single
// blanks (each blank becomes "_"), beginning and ending with a letter or a digit, at most 100
// characters, and not itself shaped like a hashed name (below). `core-r1`, `127.0.0.2`,
// `show version` -> `show_version.txt`, `show running-config` -> `show_running-config.txt`.
//
// Any other text, and a text whose own name would meet another's in the same folder (also when
// they differ only by case, for case-insensitive file systems), gets a hashed name: its safe
// part (every other run of characters one "_"; none of ".", "_", "-" at either end; at most 48
// characters; "_" if nothing is left), then "-" and the first 12 hex digits of the SHA-256 of
// the whole text in UTF-8 (`show run | include /` -> `show_run_include-86d775dbd0a2.txt`). So
// no name is empty, ".", "..", hidden or holds a "/", and two different texts never share one.
// A name once given is kept: the folder's index says which text each file holds. Beside a text
// file, the command's parsed records take its name with ".json" (a run that parses), so
// `index.txt` is never given: its twin would be the folder's index.
#pragma once

#include "interp/ref.h"

namespace records {

// The hashed name of `text` (a str), without a suffix. (Every name of the first histories.)
[[nodiscard]] interp::Ref hashed_history_name(PyObject* text);

// The own name of `text` (a str), without a suffix; null when the text is not already safe.
[[nodiscard]] interp::Ref plain_history_name(PyObject* text);

// Names for `texts` (a list of str, none named yet) in a folder where the names of `taken` (a
// set of lowercased names) are taken: {text: name + suffix}. A text gets its own name when that
// is safe and meets neither a taken name nor the own name of another of `texts`; the hashed one
// otherwise.
[[nodiscard]] interp::Ref new_history_names(PyObject* texts, PyObject* taken, PyObject* suffix);

// Whether `name` (a str) can be a name of the history's own: one component, as the rules above
// make them (so an index that names "../x" names no file of ours).
bool is_history_name(PyObject* name);

// The file of the parsed records beside the text file `file` (a name of ours ending ".txt"): the
// same name with ".json" in place of ".txt" (`show_version.txt` -> `show_version.json`), so that
// it is as unique as the text file's.
[[nodiscard]] interp::Ref history_parsed_file(PyObject* file);

// "index.txt", which no text file is newly named: its parsed records' file would be the index.
[[nodiscard]] interp::Ref index_twin();

// "index.json": in each device folder, {"hostname": ..., "files": {file name: command}}.
[[nodiscard]] interp::Ref history_index();

} // namespace records
