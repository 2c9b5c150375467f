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

#include <algorithm>

namespace changes {

using namespace interp;

namespace {

// {(hostname, command): output} of a run's file.
Ref outputs_of(PyObject* path) {
    Ref rows = records::read_run(path);
    Ref outputs = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
        PyObject* row = PyList_GET_ITEM(rows.get(), i);
        Ref key = require(PyTuple_GetSlice(row, 0, 2));
        check(PyDict_SetItem(outputs.get(), key.get(), PyTuple_GET_ITEM(row, 2)));
    }
    return outputs;
}

Ref kept_lines(PyObject* output, PyObject* patterns) {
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

// The patterns that apply to `command`: its own, then those for every command.
Ref patterns_for(const Filters& filters, PyObject* command) {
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

PyObject* get(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) {
        raise();
    }
    return found;
}

} // namespace

std::size_t Comparison::count(PairState state) const {
    return static_cast<std::size_t>(std::count_if(
        pairs.begin(), pairs.end(), [state](const Pair& pair) { return pair.state == state; }));
}

bool Comparison::differs() const {
    return count(PairState::changed) + count(PairState::added) + count(PairState::gone) > 0;
}

Comparison compare_runs(PyObject* old_path, PyObject* new_path, const Filters& filters) {
    Comparison result;
    Ref old_outputs = outputs_of(old_path);
    Ref new_outputs = outputs_of(new_path);
    result.old_label = records::run_label(old_path);
    result.new_label = records::run_label(new_path);

    Ref keys = require(PySequence_List(old_outputs.get()));
    Ref new_keys = require(PyDict_Keys(new_outputs.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(new_keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(new_keys.get(), i);
        if (get(old_outputs.get(), key) == nullptr) {
            check(PyList_Append(keys.get(), key));
        }
    }
    check(PyList_Sort(keys.get()));

    Ref changed_devices = require(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Pair pair{Ref::borrow(PyTuple_GET_ITEM(key, 0)), Ref::borrow(PyTuple_GET_ITEM(key, 1)),
                  PairState::unchanged, Ref{}, Ref{}};
        PyObject* before = get(old_outputs.get(), key);
        PyObject* after = get(new_outputs.get(), key);
        const bool failed_before = before != nullptr && records::is_failure_record(before);
        const bool failed_after = after != nullptr && records::is_failure_record(after);
        if (failed_before || failed_after) {
            pair.state = PairState::failed;
            pair.failed_in = Ref::borrow(failed_before && failed_after ? s::failed_in_both
                                         : failed_before               ? s::failed_in_old
                                                                       : s::failed_in_new);
        } else if (after == nullptr) {
            pair.state = PairState::gone;
        } else if (before == nullptr) {
            pair.state = PairState::added;
        } else {
            Ref patterns = patterns_for(filters, pair.command.get());
            Ref a = kept_lines(before, patterns.get());
            Ref b = kept_lines(after, patterns.get());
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
