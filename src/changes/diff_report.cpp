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
                Ref line = text(PyList_GET_ITEM(pair.diff_lines.get(), i), s::newline_char);
                Ref ignored = method(patch, s::write, line);
            }
        }
    });
}

} // namespace changes
