// As Python:
//
//     def compare_parsed(comparison, old_parsed, new_parsed):
//         old = {(l["hostname"], l["command"]): l for l in read_parsed(old_parsed)
//                if l["status"] == "parsed"}
//         new = <the same of new_parsed>
//         for pair in comparison.pairs:
//             if (key := (pair.hostname, pair.command)) not in old or key not in new:
//                 continue
//             lines = field_changes(pair.hostname, pair.command, old[key], new[key])
//             pair.state = CHANGED if lines else UNCHANGED
//             pair.field_changes = lines or None
//         comparison.changed_devices = sorted({p.hostname for p in comparison.pairs
//                                              if p.state in (CHANGED, ADDED, GONE)})
//
//     def field_changes(host, command, old, new):
//         keyed_old, keyed_new = by_key(old, new)        # {key: record}, in the records' order
//         for key in keyed_old | keyed_new:
//             at = f"{host}  {command}  " + (f"{key}  " if key is not None else "")
//             if key not in keyed_old: yield at + "new record"
//             elif key not in keyed_new: yield at + "record gone"
//             else:
//                 a, b = keyed_old[key], keyed_new[key]
//                 for field in a | b:
//                     if a.get(field, MISSING) != b.get(field, MISSING):
//                         yield at + f"{field}: {shown(a.get(field))} → {shown(b.get(field))}"
//
// where shown(value) is a text as it is, "(none)" for a field one side lacks, JSON otherwise.
#include "changes/parsed_changes.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "parse/texts.h"
#include "records/parsed_run.h"

#include <cstdint>

namespace changes {

using namespace interp;

namespace {

PyObject* get(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) {
        raise();
    }
    return found;
}

// {(hostname, command): line} of the parsed lines of `path`.
Ref parsed_lines(PyObject* path) {
    Ref lines = records::read_parsed(path);
    Ref by_pair = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        if (!check(PyObject_RichCompareBool(get(line, s::status), p::parsed, Py_EQ))) {
            continue;
        }
        Ref pair = require(PyTuple_Pack(2, get(line, s::hostname), get(line, s::command)));
        check(PyDict_SetItem(by_pair.get(), pair.get(), line));
    }
    return by_pair;
}

Ref shown(PyObject* value) {
    if (value == nullptr) {
        return Ref::borrow(p::none_shown);
    }
    if (PyUnicode_Check(value)) {
        return Ref::borrow(value);
    }
    return call(attr(import_module(s::json), s::dumps), value, kw(p::ensure_ascii, Py_False));
}

// The records that are dicts.
Ref dict_records(PyObject* line) {
    PyObject* records = get(line, p::records);
    Ref kept = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        if (PyDict_Check(PyList_GET_ITEM(records, i))) {
            check(PyList_Append(kept.get(), PyList_GET_ITEM(records, i)));
        }
    }
    return kept;
}

// Whether `field` is in every record and its values are distinct.
bool distinct(PyObject* records, PyObject* field) {
    Ref seen = require(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* value = get(PyList_GET_ITEM(records, i), field);
        if (value == nullptr || PyObject_Hash(value) == -1) {
            PyErr_Clear();
            return false;
        }
        if (check(PySet_Contains(seen.get(), value))) {
            return false;
        }
        check(PySet_Add(seen.get(), value));
    }
    return true;
}

enum class KeyBy : std::uint8_t { nothing, fields, first_field, position };

// The key text of `record` (at `index`).
Ref key_of(KeyBy by, PyObject* fields, PyObject* record, Py_ssize_t index) {
    switch (by) {
    case KeyBy::fields: {
        Ref parts = require(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
            PyObject* value = get(record, PyList_GET_ITEM(fields, i));
            check(PyList_Append(parts.get(), shown(value != nullptr ? value : k::empty_str).get()));
        }
        return require(PyUnicode_Join(p::blank, parts.get()));
    }
    case KeyBy::first_field:
        return shown(get(record, PyList_GET_ITEM(fields, 0)));
    case KeyBy::position:
        return require(PyUnicode_FromFormat("#%zd", index + 1));
    default:
        return Ref::borrow(k::empty_str);
    }
}

// {key: record}, in the records' order.
Ref keyed(KeyBy by, PyObject* fields, PyObject* records) {
    Ref by_key = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        check(PyDict_SetItem(by_key.get(), key_of(by, fields, record, i).get(), record));
    }
    return by_key;
}

// The keys of both, those of `a` first.
Ref union_keys(PyObject* a, PyObject* b) {
    Ref keys = require(PySequence_List(a));
    Ref more = require(PySequence_List(b));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(more.get()); ++i) {
        if (!check(PyDict_Contains(a, PyList_GET_ITEM(more.get(), i)))) {
            check(PyList_Append(keys.get(), PyList_GET_ITEM(more.get(), i)));
        }
    }
    return keys;
}

Ref field_changes(PyObject* host, PyObject* command, PyObject* old_line, PyObject* new_line) {
    Ref old_records = dict_records(old_line);
    Ref new_records = dict_records(new_line);
    PyObject* key_fields = get(new_line, p::keys);
    if (key_fields == nullptr || !PyList_Check(key_fields) || PyList_GET_SIZE(key_fields) == 0) {
        key_fields = get(old_line, p::keys);
    }
    KeyBy by = KeyBy::position;
    Ref fields;
    if (key_fields != nullptr && PyList_Check(key_fields) && PyList_GET_SIZE(key_fields) > 0) {
        by = KeyBy::fields;
        fields = Ref::borrow(key_fields);
    } else if (PyList_GET_SIZE(old_records.get()) <= 1 && PyList_GET_SIZE(new_records.get()) <= 1) {
        by = KeyBy::nothing;
    } else {
        PyObject* sample = PyList_GET_SIZE(new_records.get()) > 0
                               ? PyList_GET_ITEM(new_records.get(), 0)
                               : PyList_GET_ITEM(old_records.get(), 0);
        Ref names = require(PyDict_Keys(sample));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
            PyObject* name = PyList_GET_ITEM(names.get(), i);
            if (distinct(old_records.get(), name) && distinct(new_records.get(), name)) {
                by = KeyBy::first_field;
                fields = require(PyList_GetSlice(names.get(), i, i + 1));
                break;
            }
        }
    }
    Ref old_keyed = keyed(by, fields.get(), old_records.get());
    Ref new_keyed = keyed(by, fields.get(), new_records.get());
    Ref lines = require(PyList_New(0));
    Ref keys = union_keys(old_keyed.get(), new_keyed.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref at = by == KeyBy::nothing
                     ? text(host, p::two_blanks, command, p::two_blanks)
                     : text(host, p::two_blanks, command, p::two_blanks, key, p::two_blanks);
        PyObject* a = get(old_keyed.get(), key);
        PyObject* b = get(new_keyed.get(), key);
        if (a == nullptr) {
            check(PyList_Append(lines.get(), text(at, p::new_record).get()));
            continue;
        }
        if (b == nullptr) {
            check(PyList_Append(lines.get(), text(at, p::record_gone).get()));
            continue;
        }
        Ref names = union_keys(a, b);
        for (Py_ssize_t f = 0; f < PyList_GET_SIZE(names.get()); ++f) {
            PyObject* field = PyList_GET_ITEM(names.get(), f);
            PyObject* was = get(a, field);
            PyObject* now = get(b, field);
            if (was != nullptr && now != nullptr &&
                check(PyObject_RichCompareBool(was, now, Py_EQ))) {
                continue;
            }
            check(PyList_Append(
                lines.get(),
                text(at, field, p::colon_blank, shown(was), p::arrow, shown(now)).get()));
        }
    }
    return lines;
}

} // namespace

void compare_parsed(Comparison& comparison, PyObject* old_parsed, PyObject* new_parsed) {
    Ref old_lines = parsed_lines(old_parsed);
    Ref new_lines = parsed_lines(new_parsed);
    for (Pair& pair : comparison.pairs) {
        Ref key = require(PyTuple_Pack(2, pair.hostname.get(), pair.command.get()));
        PyObject* was = get(old_lines.get(), key.get());
        PyObject* now = get(new_lines.get(), key.get());
        if (was == nullptr || now == nullptr) {
            continue;
        }
        Ref lines = field_changes(pair.hostname.get(), pair.command.get(), was, now);
        if (PyList_GET_SIZE(lines.get()) > 0) {
            pair.state = PairState::changed;
            pair.field_changes = std::move(lines);
        } else {
            pair.state = PairState::unchanged;
        }
    }
    Ref devices = require(PySet_New(nullptr));
    for (const Pair& pair : comparison.pairs) {
        if (pair.state == PairState::changed || pair.state == PairState::added ||
            pair.state == PairState::gone) {
            check(PySet_Add(devices.get(), pair.hostname.get()));
        }
    }
    comparison.changed_devices = require(PySequence_List(devices.get()));
    check(PyList_Sort(comparison.changed_devices.get()));
}

} // namespace changes
