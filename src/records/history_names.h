// The file names of the history of outputs (a git repository): DIR/DEVICE/COMMAND.txt, with an
// index in each device folder.
//
// A name is the text's safe part (letters, digits, ".", "_", "-"; every other run of characters
// one "_"; none of ".", "_", "-" at either end; at most 48 characters; "_" if nothing is left),
// then "-" and the first 12 hex digits of the SHA-256 of the whole text in UTF-8. So no name is
// empty, ".", "..", hidden or holds a
// "/", and two different texts get different names (also texts that differ only by case or by
// characters the safe part drops), on case-insensitive file systems too.
#pragma once

#include "interp/ref.h"

namespace records {

// The device folder of `hostname` (a str).
[[nodiscard]] interp::Ref history_folder(PyObject* hostname);
// The file of `command` (a str) in its device's folder: the safe name + ".txt".
[[nodiscard]] interp::Ref history_file(PyObject* command);
// The file of `command`'s parsed records beside its text (parse/parsed_file.h): the same safe
// name + ".json".
[[nodiscard]] interp::Ref history_parsed_file(PyObject* command);
// "index.json": in each device folder, {"hostname": ..., "files": {file name: command}}.
[[nodiscard]] interp::Ref history_index();

} // namespace records
