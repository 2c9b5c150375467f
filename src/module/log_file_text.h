#pragma once

#include "interp/ref.h"

namespace module {

// The filter of the log file's handler. As Python:
//
//     def log_file_text(record):
//         message = record.getMessage()
//         if "\r" not in message:
//             return True
//         shown = logging.makeLogRecord(record.__dict__)
//         shown.msg, shown.args = message.replace("\r", "\\r"), None
//         return shown
//
// Messages carry outside text (device names, commands, the errors of SSH sessions, which quote
// what a device sent). A carriage return in it would let that text start a line of the log file
// of its own, one that netsweep never wrote, for every reader that splits the file at line ends;
// on a terminal that shows the file, it would overwrite the record's own start. The file gets the
// two characters "\r" instead. The record itself is left alone: the standard-error handler shows
// the same character as an escape (console/safe_text.h).
[[nodiscard]] interp::Ref log_file_text();

} // namespace module
