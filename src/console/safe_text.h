#pragma once

#include "interp/ref.h"

namespace console {

// Outside text (device output, error texts, inventory values) as the console may show it: every
// character that a terminal would act on, or that would hide or reorder what the operator reads,
// is replaced by a visible escape.
//
// - "\xNN" for the C0 controls but tab and line feed (ESC shows as "\x1b"), DEL and the C1
//   controls U+0080 to U+009F. A carriage return shows as "\x0d" too unless a line feed follows
//   it: a lone one would take the cursor back over the line, and text after it would overwrite
//   what stands there (an ERROR line, say); before a line feed it only ends the line.
// - "\uXXXX" ("\UXXXXXXXX" above U+FFFF) for the format characters (Unicode category Cf:
//   bidirectional overrides and isolates, zero-width space, the byte-order mark, ...) but the
//   zero-width non-joiner and joiner U+200C and U+200D, which scripts and emoji need, and for the
//   line and paragraph separators U+2028 and U+2029. They are invisible or reorder the text
//   around them: "core\u200b-r1" would look like "core-r1".
//
// Any other character stays as it is.
//
// `text` must be a str. A text with nothing to replace is returned itself, not a copy; anything
// else costs one pass to find the replacements and one to write the result. Each character is
// mapped on its own, but for a carriage return, which looks at the character after it: a slice
// of a text may be made safe independently of the rest as long as it ends at the text's end or
// takes the character after it along.
//
// The records (per-device files, CSV, log file) never pass through here: they keep what the
// device sent.
interp::Ref safe_text(PyObject* text);

// Outside text as console markup that shows it verbatim, as escape(safe_text(text)) does, but
// with every escape that safe_text writes drawn in a style of its own (reverse video), so that on
// a terminal "\x1b" written for an ESC cannot pass for the same four characters sent by the
// device. A console without colour draws no style, so it shows the same text as
// escape(safe_text(text)). As Python:
//
//     def safe_markup(text):
//         return "".join(f"[reverse]{safe_text(run)}[/reverse]" if <run is replaced>
//                        else escape(run) for run in <the runs of text, replaced or kept>)
//
// Each run of kept characters is escaped on its own, so that a backslash at its end cannot
// escape the style tag after it. Like safe_text, any slice may be done apart from the rest
// when it ends at the text's end or takes the character after it along.
interp::Ref safe_markup(PyObject* text);

// safe_text(text) for a terminal that is written to directly: each run of escapes between the
// terminal's own codes for reverse video and back (SGR 7 and 27).
interp::Ref safe_text_in_reverse(PyObject* text);

// How safe_text shows one character: 0 when it stays, else the length of its escape (4 for
// "\xNN", 6 for "\uXXXX", 10 for "\UXXXXXXXX"). `next` is the character after it (0 at the end).
int escape_length(Py_UCS4 c, Py_UCS4 next);

} // namespace console
