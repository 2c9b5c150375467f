// As Python:
//
//     SHOWN_AS_ESCAPE = {c for c in range(0x20) if chr(c) not in "\t\n\r"} | set(range(0x7F, 0xA0))
//
//     def safe_text(text):
//         if not any(ord(c) in SHOWN_AS_ESCAPE for c in text):
//             return text
//         return "".join(f"\\x{ord(c):02x}" if ord(c) in SHOWN_AS_ESCAPE else c for c in text)
//
// A terminal acts on these characters instead of showing them: ESC and the C1 controls start
// escape sequences (window title, clipboard, cursor moves, screen clearing, status reports
// answered into standard input), the other C0 controls move the cursor or ring the bell. rich
// passes most of them through and counts them as printable width, so device text carrying them
// could drive the operator's terminal and would push panel borders out of line.
#include "console/safe_text.h"

#include "interp/error.h"

#include <array>

namespace console {

using namespace interp;

namespace {

constexpr bool shown_as_escape(Py_UCS4 c) {
    return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c < 0xA0);
}

// The characters of the Latin-1 range, for the one-byte strings that most texts are.
constexpr std::array<bool, 256> latin1_table = [] {
    std::array<bool, 256> table{};
    for (Py_UCS4 c = 0; c < 256; ++c) {
        table[c] = shown_as_escape(c);
    }
    return table;
}();

// Characters to replace, and whether a kept one lies above the ASCII range.
struct Scan {
    Py_ssize_t replaced = 0;
    bool kept_non_ascii = false;
};

template <class Char> Scan scan(const Char* chars, Py_ssize_t length) {
    Scan found;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = chars[i];
        if (c < 256 ? latin1_table[c] : false) {
            ++found.replaced;
        } else if (c >= 0x80) {
            found.kept_non_ascii = true;
        }
    }
    return found;
}

template <class In, class Out> void write_mapped(const In* in, Py_ssize_t length, Out* out) {
    static constexpr std::array<Py_UCS1, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                    '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = in[i];
        if (c < 256 && latin1_table[c]) {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = hex[c >> 4U];
            *out++ = hex[c & 0xFU];
        } else {
            *out++ = static_cast<Out>(c);
        }
    }
}

template <class Char> Ref mapped(PyObject* text, const Char* chars, Py_ssize_t length) {
    const Scan found = scan(chars, length);
    if (found.replaced == 0) {
        return Ref::borrow(text);
    }
    // Each replaced character becomes four. The result keeps the narrowest kind that holds it,
    // as every str must: a one-byte text whose only non-ASCII characters were C1 controls
    // becomes ASCII; a wider text keeps its wide characters and so its kind.
    const Py_ssize_t result_length = length + 3 * found.replaced;
    Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(text);
    if (max_char < 256) {
        max_char = found.kept_non_ascii ? 0xFF : 0x7F;
    }
    Ref result = require(PyUnicode_New(result_length, max_char));
    if (PyUnicode_KIND(result.get()) == PyUnicode_1BYTE_KIND) {
        write_mapped(chars, length, PyUnicode_1BYTE_DATA(result.get()));
    } else {
        write_mapped(chars, length, static_cast<Char*>(PyUnicode_DATA(result.get())));
    }
    return result;
}

} // namespace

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

} // namespace console
