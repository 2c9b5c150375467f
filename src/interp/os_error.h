// Why an operation on a file failed, in words for a message.
#pragma once

#include "interp/ref.h"

namespace interp {

// The system's words for an OSError (its strerror, "No such file or directory"), the
// exception's text otherwise.
[[nodiscard]] Ref failure_words(PyObject* exc);

// The text of a file named on the command line by `option`, got by calling `how` (read, or
// readline for its first line) on it, opened as UTF-8. A file that cannot be read (missing,
// unreadable, not UTF-8) ends the parse with argparse's usage error: the option, the file and
// the system's words.
[[nodiscard]] Ref option_file_text(PyObject* parser, PyObject* option, PyObject* path,
                                   PyObject* how);

} // namespace interp
