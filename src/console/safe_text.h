#pragma once

#include "interp/ref.h"

namespace console {

// Outside text (device output, error texts, inventory values) as the console may show it: every
// control character that a terminal would act on rather than show is replaced by a visible
// escape, "\x1b" for ESC. These are the C0 controls but tab, line feed and carriage return
// (rich handles those three itself), DEL and the C1 controls U+0080 to U+009F. Any other
// character stays as it is.
//
// `text` must be a str. A text with nothing to replace is returned itself, not a copy; anything
// else costs one pass to find the replacements and one to write the result. Each character is
// mapped on its own, so any slice of a text may be made safe independently of the rest.
//
// The records (per-device files, CSV, log file) never pass through here: they keep what the
// device sent.
interp::Ref safe_text(PyObject* text);

} // namespace console
