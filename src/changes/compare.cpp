// As Python:
//
//     def compare_runs(old_path, new_path, filters):
//         old = {(h, c): o for h, c, o in read_run(old_path)}     # a pair recorded twice: the
//         new = {(h, c): o for h, c, o in read_run(new_path)}     # last record
//         old_label, new_label = run_label(old_path), run_label(new_path)
//         for hostname, command in sorted(old.keys() | new.keys()):
//             before, after = old.get((hostname, command)), new.get((hostname, command))
//             if failure in (before, after):   # is_failure_record of either
//                 FAILED in the old run, the new one or both
//             elif after is None: GONE
//             elif before is None: NEW
//             else:
//                 patterns = filters.by_command.get(command, []) + filters.everywhere
//                 a, b = kept_lines(before, patterns), kept_lines(after, patterns)
//                 if a == b: UNCHANGED
//                 else: CHANGED, unified_diff_lines(              # changes/line_diff.h
//                     a, b, f"{old_label}/{hostname}/{command}",
//                     f"{new_label}/{hostname}/{command}")
//
//     def kept_lines(text, patterns):
//         lines = text.replace("\r\n", "\n").split("\n")
//         if lines[-1] == "": lines.pop()
//         return [line for line in lines if not any(p.search(line) for p in patterns)]
#include "changes/compare.h"

#include "changes/line_diff.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "records/run_csv.h"
#include "records/run_manifest.h"

#include <algorithm>
#include <string>

namespace changes {

using namespace interp;

namespace {

// The text of one side of a pair: its output, a failure, or nothing.
enum class Side : std::uint8_t { output, failed, none };

Side side_of(const records::RunRecords& run, PyObject* key, PyObject*& output) {
    output = PyDict_GetItemWithError(run.outputs.get(), key);
    if (output != nullptr) {
        return Side::output;
    }
    if (PyErr_Occurred()) {
        raise();
    }
    // A device that failed (or never started) did not succeed in what it has no record of: its
    // pairs are failed, not gone.
    if (check(PySet_Contains(run.failed.get(), key)) ||
        check(PySet_Contains(run.failed_hosts.get(), PyTuple_GET_ITEM(key, 0)))) {
        return Side::failed;
    }
    return Side::none;
}

Ref kept_lines_of(PyObject* output, PyObject* patterns) {
    Ref unified = method(output, s::replace, s::crlf, s::newline_char);
    Ref lines = method(unified, s::split, s::newline_char);
    const Py_ssize_t count = PyList_GET_SIZE(lines.get());
    if (PyUnicode_GET_LENGTH(PyList_GET_ITEM(lines.get(), count - 1)) == 0) {
        check(PyList_SetSlice(lines.get(), count - 1, count, nullptr));
    }
    if (PyList_GET_SIZE(patterns) == 0) {
        return lines;
    }
    Ref kept = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        bool noise = false;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(patterns) && !noise; ++j) {
            noise = method(PyList_GET_ITEM(patterns, j), s::search, line).get() != Py_None;
        }
        if (!noise) {
            check(PyList_Append(kept.get(), line));
        }
    }
    return kept;
}

Ref patterns_of(const Filters& filters, PyObject* command) {
    Ref patterns = require(PyList_New(0));
    if (filters.by_command) {
        PyObject* own = PyDict_GetItemWithError(filters.by_command.get(), command);
        if (own != nullptr) {
            Ref ignored = method(patterns, s::extend, own);
        } else if (PyErr_Occurred()) {
            raise();
        }
    }
    if (filters.everywhere) {
        Ref ignored = method(patterns, s::extend, filters.everywhere);
    }
    return patterns;
}

// A label that holds a line break or another control character is quoted as git quotes such a
// path in a diff's header ("..." with C escapes, other control characters and the Unicode line
// separators as octal bytes of their UTF-8), so that a header stays one line; any other label
// (one with blanks, say) is kept as it is.
Ref quoted_label(PyObject* label) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(label);
    auto special = [](Py_UCS4 c) {
        return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0x2028 || c == 0x2029;
    };
    bool quote = length > 0 && PyUnicode_READ_CHAR(label, 0) == '"';
    for (Py_ssize_t i = 0; i < length && !quote; ++i) {
        quote = special(PyUnicode_READ_CHAR(label, i));
    }
    if (!quote) {
        return Ref::borrow(label);
    }
    std::u32string out = U"\"";
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(label, i);
        const char* escape = nullptr;
        switch (c) {
        case '\a': escape = "\\a"; break;
        case '\b': escape = "\\b"; break;
        case '\t': escape = "\\t"; break;
        case '\n': escape = "\\n"; break;
        case '\v': escape = "\\v"; break;
        case '\f': escape = "\\f"; break;
        case '\r': escape = "\\r"; break;
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        default: break;
        }
        if (escape != nullptr) {
            for (const char* p = escape; *p != 0; ++p) {
                out.push_back(static_cast<char32_t>(*p));
            }
        } else if (special(c)) {
            // Octal of each UTF-8 byte, as git writes it.
            unsigned char bytes[4];
            int count = 0;
            if (c < 0x80) {
                bytes[count++] = static_cast<unsigned char>(c);
            } else if (c < 0x800) {
                bytes[count++] = static_cast<unsigned char>(0xc0 | (c >> 6));
                bytes[count++] = static_cast<unsigned char>(0x80 | (c & 0x3f));
            } else {
                bytes[count++] = static_cast<unsigned char>(0xe0 | (c >> 12));
                bytes[count++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
                bytes[count++] = static_cast<unsigned char>(0x80 | (c & 0x3f));
            }
            for (int j = 0; j < count; ++j) {
                out.push_back(U'\\');
                out.push_back(static_cast<char32_t>('0' + ((bytes[j] >> 6) & 7)));
                out.push_back(static_cast<char32_t>('0' + ((bytes[j] >> 3) & 7)));
                out.push_back(static_cast<char32_t>('0' + (bytes[j] & 7)));
            }
        } else {
            out.push_back(static_cast<char32_t>(c));
        }
    }
    out.push_back(U'"');
    return require(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                             static_cast<Py_ssize_t>(out.size())));
}

} // namespace

Ref patterns_for(const Filters& filters, PyObject* command) {
    return patterns_of(filters, command);
}

Ref kept_lines(PyObject* output, PyObject* patterns) { return kept_lines_of(output, patterns); }

std::size_t Comparison::count(PairState state) const {
    return static_cast<std::size_t>(std::count_if(
        pairs.begin(), pairs.end(), [state](const Pair& pair) { return pair.state == state; }));
}

bool Comparison::differs() const {
    return count(PairState::changed) + count(PairState::added) + count(PairState::gone) > 0;
}

Comparison compare_runs(PyObject* old_path, PyObject* new_path, const Filters& filters) {
    Comparison result;
    const records::RunRecords old_run = records::read_run_records(old_path);
    const records::RunRecords new_run = records::read_run_records(new_path);
    result.old_label = records::run_label(old_path);
    result.new_label = records::run_label(new_path);

    Ref all_keys = require(PySet_New(old_run.outputs.get()));
    for (PyObject* more : {old_run.failed.get(), new_run.outputs.get(), new_run.failed.get()}) {
        Ref ignored = method(all_keys, s::update, more);
    }
    Ref keys = require(PySequence_List(all_keys.get()));
    check(PyList_Sort(keys.get()));

    Ref changed_devices = require(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Pair pair{Ref::borrow(PyTuple_GET_ITEM(key, 0)), Ref::borrow(PyTuple_GET_ITEM(key, 1)),
                  PairState::unchanged, Ref{}, Ref{}};
        PyObject* before = nullptr;
        PyObject* after = nullptr;
        const Side old_side = side_of(old_run, key, before);
        const Side new_side = side_of(new_run, key, after);
        const bool failed_before = old_side == Side::failed;
        const bool failed_after = new_side == Side::failed;
        if (failed_before || failed_after) {
            pair.state = PairState::failed;
            pair.failed_in = Ref::borrow(failed_before && failed_after ? s::failed_in_both
                                         : failed_before               ? s::failed_in_old
                                                                       : s::failed_in_new);
        } else if (new_side == Side::none) {
            pair.state = PairState::gone;
        } else if (old_side == Side::none) {
            pair.state = PairState::added;
        } else {
            Ref patterns = patterns_of(filters, pair.command.get());
            Ref a = kept_lines_of(before, patterns.get());
            Ref b = kept_lines_of(after, patterns.get());
            if (!check(PyObject_RichCompareBool(a.get(), b.get(), Py_EQ))) {
                pair.state = PairState::changed;
                Ref from = quoted_label(
                    text(result.old_label, s::slash, pair.hostname, s::slash, pair.command).get());
                Ref to = quoted_label(
                    text(result.new_label, s::slash, pair.hostname, s::slash, pair.command).get());
                pair.diff_lines = unified_diff_lines(a.get(), b.get(), from.get(), to.get());
            }
        }
        if (pair.state == PairState::changed || pair.state == PairState::added ||
            pair.state == PairState::gone) {
            check(PySet_Add(changed_devices.get(), pair.hostname.get()));
        }
        result.pairs.push_back(std::move(pair));
    }
    result.changed_devices = require(PySequence_List(changed_devices.get()));
    check(PyList_Sort(result.changed_devices.get()));
    return result;
}

} // namespace changes
