// As Python:
//
//     def show_comparison(console, comparison, show_unchanged):
//         def show(text):
//             console.print(text, highlight=False, soft_wrap=True)
//         for pair in comparison.pairs:
//             label = safe_text(f"{pair.hostname}: {pair.command}")
//             if pair.state is CHANGED and pair.field_changes:     # diff --parsed
//                 for line in pair.field_changes: show(Text(safe_text(line)))
//             elif pair.state is CHANGED:
//                 show(Text(label, style="bold yellow"))
//                 diff = Text()
//                 for number, line in enumerate(pair.diff_lines):
//                     if number: diff.append("\n")
//                     diff.append(safe_text(line), style=STYLE(number, line))
//                 show(diff)
//             elif pair.state is not UNCHANGED or show_unchanged:
//                 word, style = WORDS[pair.state]              # "new      " green, ...
//                 show(Text.assemble((word, style), label, pair.failed_in or ""))
//         table = Table(title=Text(safe_text(f"Changes from {old_label} to {new_label}")),
//                       caption=Text(safe_text("Devices with changes: " +
//                                              (", ".join(changed_devices) or "none"))))
//         for column in ("Compared", "Changed", "Unchanged", "New", "Gone", "Failed"):
//             table.add_column(column, justify="right")
//         table.add_row(*(str(n) for n in counts))
//         console.print(table)
//
// STYLE is git's: the "---" and "+++" lines (the first two) bold, hunk headers cyan, removed
// lines red, added lines green, context plain.
#include "changes/diff_report.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "interp/with.h"

#include <cstdio>
#include <string>

namespace changes {

using namespace interp;

namespace {

struct Rich {
    Ref Text = attr(import_module(s::rich_text), s::Text);
    Ref Table = attr(import_module(s::rich_table), s::Table);
};

void show(PyObject* console, PyObject* renderable) {
    Ref ignored = method(console, s::print, renderable, kw(s::highlight, Py_False),
                         kw(s::soft_wrap, Py_True));
}

PyObject* diff_style(Py_ssize_t number, PyObject* line) {
    if (number < 2) {
        return s::bold;
    }
    if (PyUnicode_GET_LENGTH(line) == 0) {
        return k::empty_str;
    }
    switch (PyUnicode_READ_CHAR(line, 0)) {
    case '@':
        return s::cyan;
    case '-':
        return s::red;
    case '+':
        return s::green;
    default:
        return k::empty_str;
    }
}

struct Word {
    PyObject* text;
    PyObject* style;
};

Word word_of(PairState state) {
    switch (state) {
    case PairState::added:
        return {s::new_pair, s::green};
    case PairState::gone:
        return {s::gone_pair, s::red};
    case PairState::failed:
        return {s::failed_pair, s::yellow};
    default:
        return {s::unchanged_pair, s::dim};
    }
}

// A label of the patch's "---" or "+++" line that holds a line break (any that str.splitlines
// breaks at) is quoted as git quotes such a path in a diff's header: "..." with C escapes, other
// control characters and the Unicode separators as octal bytes of their UTF-8. So a header stays
// one line; any other label (one with blanks, say) is kept as it is.
Ref quoted_label(PyObject* label) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(label);
    auto special = [](Py_UCS4 c) {
        return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029;
    };
    auto breaks = [](Py_UCS4 c) {
        return (c >= 0x0a && c <= 0x0d) || (c >= 0x1c && c <= 0x1e) || c == 0x85 || c == 0x2028 ||
               c == 0x2029;
    };
    bool quote = false;
    for (Py_ssize_t i = 0; i < length && !quote; ++i) {
        quote = breaks(PyUnicode_READ_CHAR(label, i));
    }
    if (!quote) {
        return Ref::borrow(label);
    }
    std::u32string out = U"\"";
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(label, i);
        const char* escape = nullptr;
        switch (c) {
        case '\a':
            escape = "\\a";
            break;
        case '\b':
            escape = "\\b";
            break;
        case '\t':
            escape = "\\t";
            break;
        case '\n':
            escape = "\\n";
            break;
        case '\v':
            escape = "\\v";
            break;
        case '\f':
            escape = "\\f";
            break;
        case '\r':
            escape = "\\r";
            break;
        case '"':
            escape = "\\\"";
            break;
        case '\\':
            escape = "\\\\";
            break;
        default:
            break;
        }
        if (escape != nullptr) {
            for (const char* p = escape; *p != 0; ++p) {
                out.push_back(static_cast<char32_t>(*p));
            }
        } else if (special(c)) {
            // Octal of each UTF-8 byte, as git writes it.
            Ref one = require(PyUnicode_FromOrdinal(static_cast<int>(c)));
            Ref bytes = require(PyUnicode_AsUTF8String(one.get()));
            const char* data = PyBytes_AS_STRING(bytes.get());
            for (Py_ssize_t j = 0; j < PyBytes_GET_SIZE(bytes.get()); ++j) {
                char octal[8];
                std::snprintf(octal, sizeof octal, "\\%03o",
                              static_cast<unsigned>(static_cast<unsigned char>(data[j])));
                for (const char* p = octal; *p != 0; ++p) {
                    out.push_back(static_cast<char32_t>(*p));
                }
            }
        } else {
            out.push_back(static_cast<char32_t>(c));
        }
    }
    out.push_back(U'"');
    return require(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                             static_cast<Py_ssize_t>(out.size())));
}

// A "---" or "+++" line of the patch, its label quoted where it would break the line.
Ref header_line(PyObject* line) {
    const Py_ssize_t prefix = 4;
    if (PyUnicode_GET_LENGTH(line) < prefix) {
        return Ref::borrow(line);
    }
    Ref label = require(PyUnicode_Substring(line, prefix, PyUnicode_GET_LENGTH(line)));
    Ref quoted = quoted_label(label.get());
    if (quoted.get() == label.get()) {
        return Ref::borrow(line);
    }
    Ref start = require(PyUnicode_Substring(line, 0, prefix));
    return text(start, quoted);
}

Ref count_text(const Comparison& comparison, PairState state) {
    return require(PyUnicode_FromFormat("%zu", comparison.count(state)));
}

} // namespace

void show_comparison(PyObject* console, const Comparison& comparison, bool show_unchanged) {
    Rich rich;
    for (const Pair& pair : comparison.pairs) {
        Ref label = console::safe_text(text(pair.hostname, s::colon_blank, pair.command).get());
        if (pair.state == PairState::changed && pair.field_changes) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pair.field_changes.get()); ++i) {
                show(console, call(rich.Text,
                                   console::safe_text(PyList_GET_ITEM(pair.field_changes.get(), i)))
                                  .get());
            }
            continue;
        }
        if (pair.state == PairState::changed) {
            show(console, call(rich.Text, label, kw(s::style, s::bold_yellow)).get());
            // One Text for the whole diff: the same bytes as a print per line, without the
            // console's work per print, which dominates for a diff of tens of thousands of lines.
            Ref diff = call(rich.Text);
            Ref append = attr(diff, s::append);
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pair.diff_lines.get()); ++i) {
                PyObject* line = PyList_GET_ITEM(pair.diff_lines.get(), i);
                Ref ignored;
                if (i > 0) {
                    ignored = call(append, s::newline_char);
                }
                ignored = call(append, console::safe_text(line), kw(s::style, diff_style(i, line)));
            }
            show(console, diff.get());
            continue;
        }
        if (pair.state == PairState::unchanged && !show_unchanged) {
            continue;
        }
        const Word word = word_of(pair.state);
        Ref styled = require(PyTuple_Pack(2, word.text, word.style));
        Ref line = pair.failed_in ? method(rich.Text, s::assemble, styled, label, pair.failed_in)
                                  : method(rich.Text, s::assemble, styled, label);
        show(console, line.get());
    }

    Ref devices = PyList_GET_SIZE(comparison.changed_devices.get()) == 0
                      ? Ref::borrow(s::none_word)
                      : require(PyUnicode_Join(s::comma_blank, comparison.changed_devices.get()));
    Ref title = call(
        rich.Text,
        console::safe_text(
            text(s::Changes_from_, comparison.old_label, s::_to_, comparison.new_label).get()));
    Ref caption =
        call(rich.Text, console::safe_text(text(s::Devices_with_changes_, devices).get()));
    Ref table = call(rich.Table, kw(s::title, title), kw(s::caption, caption));
    for (PyObject* column : {s::Compared, s::Changed, s::Unchanged, s::New, s::Gone, s::Failed}) {
        Ref ignored = method(table, s::add_column, column, kw(s::justify, s::right));
    }
    Ref compared = require(PyUnicode_FromFormat("%zu", comparison.pairs.size()));
    Ref ignored = method(
        table, s::add_row, compared, count_text(comparison, PairState::changed),
        count_text(comparison, PairState::unchanged), count_text(comparison, PairState::added),
        count_text(comparison, PairState::gone), count_text(comparison, PairState::failed));
    ignored = method(console, s::print, table);
}

void write_patch(PyObject* path, const Comparison& comparison) {
    Ref file = call(attr(import_module(s::io), s::open), path, s::w, kw(s::encoding, s::utf_8),
                    kw(s::newline, k::empty_str));
    with(file, [&](PyObject* patch) {
        for (const Pair& pair : comparison.pairs) {
            // A pair that changed only as fields (its text the same, after the filters) has no
            // diff of its text.
            if (pair.state != PairState::changed || !pair.diff_lines) {
                continue;
            }
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pair.diff_lines.get()); ++i) {
                PyObject* diff_line = PyList_GET_ITEM(pair.diff_lines.get(), i);
                Ref line =
                    text(i < 2 ? header_line(diff_line) : Ref::borrow(diff_line), s::newline_char);
                Ref ignored = method(patch, s::write, line);
            }
        }
    });
}

} // namespace changes
