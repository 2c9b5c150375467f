// As Python:
//
//     def ignore_errors(config):
//         errors = []
//         groups = config.get("groups") if isinstance(config, dict) else None
//         for name, group in (groups.items() if isinstance(groups, dict) else ()):
//             if not isinstance(group, dict) or group.get("ignore") is None:
//                 continue
//             where = f"group {name!r}: ignore"
//             patterns = group["ignore"]
//             if not isinstance(patterns, list):
//                 errors.append(f"{where} must be a list of regular expressions, not "
//                               f"{type(patterns).__name__}")
//                 continue
//             for number, pattern in enumerate(patterns, 1):
//                 if not isinstance(pattern, str):
//                     errors.append(f"{where}: item {number} is not text")
//                     continue
//                 try:
//                     re.compile(pattern)
//                 except re.error as exc:
//                     errors.append(f"{where}: {pattern!r} is not a valid regular expression "
//                                   f"({exc})")
//         return errors
//
// A group's `rejected_when` (devices/rejection_markers.h) is a list of regular expressions too,
// checked the same way ("group 'core': rejected_when: ...") where the inventory is read.
//
//     def ignore_patterns(config):
//         found = {}
//         for group in <the groups with a non-empty ignore list>:
//             compiled = [re.compile(pattern) for pattern in group["ignore"]]
//             for command in (group.get("commands") if it is a list else []):
//                 found.setdefault(str(command), []).extend(compiled)
//         return found
#include "inventory/ignore_patterns.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/names.h"
#include "interp/text.h"

namespace inventory {

using namespace interp;

namespace {

// The groups mapping of `config`, or null when there is none to look at.
Ref groups_of(PyObject* config) {
    if (!PyDict_Check(config)) {
        return Ref{};
    }
    Ref groups = method(config, s::get, s::groups);
    if (!PyDict_Check(groups.get())) {
        return Ref{};
    }
    return groups;
}

// The group's value of `key` (a list of patterns), or null when the group has none.
Ref patterns_of(PyObject* group, PyObject* key) {
    if (!PyDict_Check(group)) {
        return Ref{};
    }
    Ref patterns = method(group, s::get, key);
    if (patterns.get() == Py_None) {
        return Ref{};
    }
    return patterns;
}

// The group's `ignore` value, or null when the group has none.
Ref ignore_of(PyObject* group) { return patterns_of(group, s::ignore); }

// The errors of the group's list of patterns under `key`; `colon_key` is ": " + key.
void add_group_pattern_errors(PyObject* name, PyObject* group, PyObject* key, PyObject* colon_key,
                              PyObject* errors) {
    Ref patterns = patterns_of(group, key);
    if (!patterns) {
        return;
    }
    Ref re = import_module(s::re);
    Ref compile = attr(re, s::compile);
    Ref re_error = attr(re, s::error);
    Ref where = text(s::group_, require(PyObject_Repr(name)), colon_key);
    if (!PyList_Check(patterns.get())) {
        Ref type_name = require(PyType_GetName(Py_TYPE(patterns.get())));
        check(PyList_Append(errors,
                            text(where, s::_must_be_a_list_of_regexes_not_, type_name).get()));
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns.get()); ++i) {
        PyObject* pattern = PyList_GET_ITEM(patterns.get(), i);
        if (!PyUnicode_Check(pattern)) {
            Ref number = require(PyLong_FromSsize_t(i + 1));
            check(
                PyList_Append(errors, text(where, s::colon_item_, number, s::_is_not_text).get()));
            continue;
        }
        try {
            Ref compiled = call(compile, pattern);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(re_error.get())) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            check(PyList_Append(errors, text(where, s::colon_blank, require(PyObject_Repr(pattern)),
                                             s::_is_not_a_valid_regex_, exc, s::close_paren)
                                            .get()));
        }
    }
}

} // namespace

void add_group_ignore_errors(PyObject* name, PyObject* group, PyObject* errors) {
    add_group_pattern_errors(name, group, s::ignore, s::colon_ignore, errors);
}

void add_group_rejected_when_errors(PyObject* name, PyObject* group, PyObject* errors) {
    add_group_pattern_errors(name, group, s::rejected_when, s::colon_rejected_when, errors);
}

Ref ignore_errors(PyObject* config) {
    Ref errors = require(PyList_New(0));
    Ref groups = groups_of(config);
    if (!groups) {
        return errors;
    }
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* group = nullptr;
    while (PyDict_Next(groups.get(), &pos, &name, &group)) {
        add_group_ignore_errors(name, group, errors.get());
    }
    return errors;
}

Ref ignore_patterns(PyObject* config) {
    Ref found = require(PyDict_New());
    Ref groups = groups_of(config);
    if (!groups) {
        return found;
    }
    Ref compile = attr(import_module(s::re), s::compile);
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* group = nullptr;
    while (PyDict_Next(groups.get(), &pos, &name, &group)) {
        Ref patterns = ignore_of(group);
        if (!patterns || !PyList_Check(patterns.get()) || PyList_GET_SIZE(patterns.get()) == 0) {
            continue;
        }
        Ref compiled = require(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(patterns.get()); ++i) {
            check(PyList_Append(compiled.get(),
                                call(compile, PyList_GET_ITEM(patterns.get(), i)).get()));
        }
        Ref commands = method(group, s::get, s::commands);
        if (!PyList_Check(commands.get())) {
            continue;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(commands.get()); ++i) {
            Ref command = str(PyList_GET_ITEM(commands.get(), i));
            Ref list = Ref::borrow(PyDict_GetItemWithError(found.get(), command.get()));
            if (!list) {
                if (PyErr_Occurred()) {
                    raise();
                }
                list = require(PyList_New(0));
                check(PyDict_SetItem(found.get(), command.get(), list.get()));
            }
            Ref ignored = method(list, s::extend, compiled);
        }
    }
    return found;
}

void check_ignore_patterns() {
    Ref errors = ignore_errors(global(s::config).get());
    // The groups' rejection markers (devices/rejection_markers.h) are checked with them.
    Ref groups = groups_of(global(s::config).get());
    if (groups) {
        Py_ssize_t pos = 0;
        PyObject* name = nullptr;
        PyObject* group = nullptr;
        while (PyDict_Next(groups.get(), &pos, &name, &group)) {
            add_group_rejected_when_errors(name, group, errors.get());
        }
    }
    if (PyList_GET_SIZE(errors.get()) == 0) {
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(errors.get()); ++i) {
        Ref ignored = method(global(s::logger), s::error,
                             text(s::Error_in_config_, PyList_GET_ITEM(errors.get(), i)));
    }
    Ref ignored = require(PyObject_Call(global(s::exit).get(), k::one_args, nullptr));
}

} // namespace inventory
