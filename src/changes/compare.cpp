// As Python:
//
//     def compare_runs(old_path, new_path, filters):
//         old = read_run_records(old_path)     # records/run_manifest.h: the CSV file and its
//         new = read_run_records(new_path)     # manifest (a pair recorded twice: its last record)
//         old_label, new_label = run_label(old_path), run_label(new_path)
//         for key in sorted(old.outputs.keys() | old.failed | new.outputs.keys() | new.failed):
//             before, after = side(old, key), side(new, key)
//             if FAILURE in (before, after):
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
//     def side(run, key):    # the output, FAILURE, or None
//         if key in run.outputs: return run.outputs[key]
//         if key in run.failed or key[0] in run.failed_hosts: return FAILURE
//         return None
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
                Ref from = text(result.old_label, s::slash, pair.hostname, s::slash, pair.command);
                Ref to = text(result.new_label, s::slash, pair.hostname, s::slash, pair.command);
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
