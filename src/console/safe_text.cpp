// As Python:
//
//     SHOWN_AS_X = {c for c in range(0x20) if chr(c) not in "\t\n"} | set(range(0x7F, 0xA0))
//     SHOWN_AS_U = {c for c in range(0x110000)
//                   if unicodedata.category(chr(c)) == "Cf"} - {0x200C, 0x200D} | {0x2028, 0x2029}
//
//     def safe_text(text):
//         out = []
//         for i, c in enumerate(text):
//             n = ord(c)
//             if c == "\r" and text[i + 1:i + 2] == "\n":
//                 out.append(c)
//             elif n in SHOWN_AS_X:
//                 out.append(f"\\x{n:02x}")
//             elif n in SHOWN_AS_U:
//                 out.append(f"\\u{n:04x}" if n <= 0xFFFF else f"\\U{n:08x}")
//             else:
//                 out.append(c)
//         return text if <nothing replaced> else "".join(out)
//
// A terminal acts on the controls instead of showing them: ESC and the C1 controls start
// escape sequences (window title, clipboard, cursor moves, screen clearing, status reports
// answered into standard input), the other C0 controls move the cursor or ring the bell. rich
// passes most of them through and counts them as printable width, so device text carrying them
// could drive the operator's terminal and would push panel borders out of line. The format
// characters draw nothing, or turn the text around them right to left.
//
// The format characters are those of the Unicode 15.0 database of the interpreter this is built
// for (the suite compares the table with unicodedata): the module cannot ask unicodedata per
// character without costing a call into Python for every one of a large output.
#include "console/safe_text.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"

#include <algorithm>
#include <array>
#include <utility>

namespace console {

using namespace interp;

namespace {

constexpr bool shown_as_x(Py_UCS4 c) {
    return (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c < 0xA0);
}

// Category Cf (Unicode 15.0), as inclusive ranges.
constexpr std::array<std::pair<Py_UCS4, Py_UCS4>, 21> format_ranges = {{
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

constexpr bool shown_as_u(Py_UCS4 c) {
    if (c == 0x200C || c == 0x200D) {
        return false;
    }
    if (c == 0x2028 || c == 0x2029) {
        return true;
    }
    const auto* range = std::lower_bound(
        format_ranges.begin(), format_ranges.end(), c,
        [](const std::pair<Py_UCS4, Py_UCS4>& r, Py_UCS4 value) { return r.second < value; });
    return range != format_ranges.end() && range->first <= c;
}

// The Latin-1 range in one table, for the one-byte strings that most texts are: the length of
// each character's escape (the carriage return's when no line feed follows it).
constexpr std::array<unsigned char, 256> latin1_table = [] {
    std::array<unsigned char, 256> table{};
    for (Py_UCS4 c = 0; c < 256; ++c) {
        table[c] = shown_as_x(c) ? 4 : shown_as_u(c) ? 6 : 0;
    }
    return table;
}();

int length_of(Py_UCS4 c, Py_UCS4 next) {
    if (c < 256) {
        return c == '\r' && next == '\n' ? 0 : latin1_table[c];
    }
    if (!shown_as_u(c)) {
        return 0;
    }
    return c <= 0xFFFF ? 6 : 10;
}

// The length of the result, and the largest character kept as it is.
struct Scan {
    Py_ssize_t result_length = 0;
    bool replaced = false;
    Py_UCS4 max_kept = 0;
};

template <class Char> Scan scan(const Char* chars, Py_ssize_t length) {
    Scan found;
    found.result_length = length;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = chars[i];
        const int escape = length_of(c, i + 1 < length ? chars[i + 1] : 0);
        if (escape != 0) {
            found.replaced = true;
            found.result_length += escape - 1;
        } else {
            found.max_kept = std::max(found.max_kept, c);
        }
    }
    return found;
}

template <class In, class Out> void write_mapped(const In* in, Py_ssize_t length, Out* out) {
    static constexpr std::array<Py_UCS1, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = in[i];
        const int escape = length_of(c, i + 1 < length ? in[i + 1] : 0);
        if (escape == 0) {
            *out++ = static_cast<Out>(c);
            continue;
        }
        *out++ = '\\';
        const Py_UCS1 letter = escape == 4 ? 'x' : escape == 6 ? 'u' : 'U';
        *out++ = letter;
        for (int shift = 4 * (escape - 3); shift >= 0; shift -= 4) {
            *out++ = hex[(c >> static_cast<unsigned>(shift)) & 0xFU];
        }
    }
}

template <class Char> Ref mapped(PyObject* text, const Char* chars, Py_ssize_t length) {
    const Scan found = scan(chars, length);
    if (!found.replaced) {
        return Ref::borrow(text);
    }
    // The result takes the narrowest kind that holds what it keeps, as every str must (escapes
    // are ASCII): a text whose only wide characters were replaced becomes narrower.
    const Py_UCS4 max_char = found.max_kept < 0x80      ? 0x7F
                             : found.max_kept < 0x100   ? 0xFF
                             : found.max_kept < 0x10000 ? 0xFFFF
                                                        : 0x10FFFF;
    Ref result = require(PyUnicode_New(found.result_length, max_char));
    switch (PyUnicode_KIND(result.get())) {
    case PyUnicode_1BYTE_KIND:
        write_mapped(chars, length, PyUnicode_1BYTE_DATA(result.get()));
        break;
    case PyUnicode_2BYTE_KIND:
        write_mapped(chars, length, PyUnicode_2BYTE_DATA(result.get()));
        break;
    default:
        write_mapped(chars, length, PyUnicode_4BYTE_DATA(result.get()));
        break;
    }
    return result;
}

} // namespace

int escape_length(Py_UCS4 c, Py_UCS4 next) { return length_of(c, next); }

Ref safe_text(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        return mapped(text, PyUnicode_1BYTE_DATA(text), length);
    case PyUnicode_2BYTE_KIND:
        return mapped(text, PyUnicode_2BYTE_DATA(text), length);
    default:
        return mapped(text, PyUnicode_4BYTE_DATA(text), length);
    }
}

namespace {

// Calls kept(run) and replaced(run) for the runs of `text` whose characters stay, or are
// replaced by safe_text, in their order.
template <class Kept, class Replaced>
void for_each_run(PyObject* text, Kept&& kept, Replaced&& replaced) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    auto is_replaced = [&](Py_ssize_t i) {
        const Py_UCS4 next = i + 1 < length ? PyUnicode_READ(kind, data, i + 1) : 0;
        return escape_length(PyUnicode_READ(kind, data, i), next) != 0;
    };
    Py_ssize_t start = 0;
    while (start < length) {
        const bool escapes = is_replaced(start);
        Py_ssize_t stop = start + 1;
        while (stop < length && is_replaced(stop) == escapes) {
            ++stop;
        }
        Ref run = require(PyUnicode_Substring(text, start, stop));
        if (escapes) {
            replaced(run.get());
        } else {
            kept(run.get());
        }
        start = stop;
    }
}

// safe_text(text) with `open` and `close` around each run of escapes, the kept runs passed
// through `kept`.
template <class Kept> Ref marked(PyObject* text, PyObject* open, PyObject* close, Kept&& kept) {
    Ref pieces = require(PyList_New(0));
    for_each_run(
        text, [&](PyObject* run) { check(PyList_Append(pieces.get(), kept(run).get())); },
        [&](PyObject* run) {
            Ref escaped = safe_text(run);
            check(PyList_Append(pieces.get(), open));
            check(PyList_Append(pieces.get(), escaped.get()));
            check(PyList_Append(pieces.get(), close));
        });
    return require(PyUnicode_Join(k::empty_str, pieces.get()));
}

} // namespace

Ref safe_markup(PyObject* text) {
    Ref escape = global(s::escape);
    Ref shown = safe_text(text);
    if (shown.get() == text) {
        return call(escape, text);
    }
    return marked(text, s::reverse_open, s::reverse_close,
                  [&](PyObject* run) { return call(escape, run); });
}

Ref safe_text_in_reverse(PyObject* text) {
    Ref shown = safe_text(text);
    if (shown.get() == text) {
        return shown;
    }
    return marked(text, s::sgr_reverse, s::sgr_reverse_off,
                  [](PyObject* run) { return Ref::borrow(run); });
}

} // namespace console
