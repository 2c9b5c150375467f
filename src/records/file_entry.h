// The entry of one command in the device's text file. As Python:
//
//     f.write(f"Command: {cmd}\nOutput:\n{recorded}\n{'-' * 80}\n")
//
// The file keeps what the device sent, control characters and all.
#pragma once

#include "interp/ref.h"

namespace records {

void write_entry(PyObject* f, PyObject* cmd, PyObject* recorded);

// The same entry for a huge `text` (a str), written a slice at a time (records/huge_text.h).
void write_entry_in_slices(PyObject* f, PyObject* cmd, PyObject* text);

} // namespace records
