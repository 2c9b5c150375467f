// As Python:
//
//     FAMILIES = [(("cisco_ios", "cisco_xe", "cisco_xr", "cisco_nxos", "arista_eos"),
//                  r"(?m)^[ \t]*% (?:Invalid input|Incomplete command|Ambiguous command"
//                  r"|Unknown command)"), ...]                # devices/rejection_markers.h
//
//     def rejection_line(device_type, patterns, output):
//         found = [m for m in [re.search(family_pattern(device_type), output)] if m]
//         found += [m for p in patterns or [] if (m := re.search(p, output, re.MULTILINE))]
//         if not found:
//             return None
//         start = min(m.start() for m in found)
//         return output[output.rfind("\n", 0, start) + 1:].split("\n", 1)[0].strip()
//
// The patterns are compiled by re's own cache, once per process in practice.
#include "devices/rejection_markers.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/names.h"

#include <array>
#include <string_view>

namespace devices {

using namespace interp;

namespace {

struct Family {
    // Device types that are one of these, or one of these followed by "_" and more
    // ("cisco_ios_telnet").
    std::array<std::string_view, 5> types;
    const char* pattern;
};

constexpr std::array<Family, 4> families = {{
    {{"cisco_ios", "cisco_xe", "cisco_xr", "cisco_nxos", "arista_eos"},
     R"((?m)^[ \t]*% (?:Invalid input|Incomplete command|Ambiguous command|Unknown command))"},
    {{"juniper", "juniper_junos"}, R"((?m)^[ \t]*(?:syntax error|unknown command))"},
    {{"huawei"},
     R"((?m)^[ \t]*(?:Error: Unrecognized command|% Unknown command, the error locates at))"},
    {{"hp_comware"}, R"((?m)^[ \t]*% Unrecognized command found at)"},
}};

bool of_type(std::string_view device_type, std::string_view name) {
    if (name.empty() || !device_type.starts_with(name)) {
        return false;
    }
    if (device_type.size() == name.size()) {
        return true;
    }
    // "juniper" itself, but not "juniper_screenos": only the family's own names go on.
    return device_type[name.size()] == '_' && name != "juniper";
}

// The family's pattern for `device_type`, or null when the family prints nothing known.
const char* family_pattern(PyObject* device_type) {
    if (!PyUnicode_Check(device_type)) {
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(device_type, &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return nullptr;
    }
    const std::string_view type(utf8, static_cast<std::size_t>(size));
    for (const Family& family : families) {
        for (std::string_view name : family.types) {
            if (of_type(type, name)) {
                return family.pattern;
            }
        }
    }
    return nullptr;
}

// Keeps in `earliest` the start of `match` when it is a match that starts before it.
void keep_earliest(PyObject* match, Py_ssize_t& earliest) {
    if (match == Py_None) {
        return;
    }
    Ref start = method(match, s::start);
    const Py_ssize_t at = PyLong_AsSsize_t(start.get());
    if (at == -1 && PyErr_Occurred()) {
        raise();
    }
    if (earliest < 0 || at < earliest) {
        earliest = at;
    }
}

// The line of `output` that holds the position `at`, stripped.
Ref line_at(PyObject* output, Py_ssize_t at) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(output);
    Py_ssize_t begin = at > 0 ? PyUnicode_FindChar(output, '\n', 0, at, -1) : -1;
    if (begin == -2) {
        raise();
    }
    begin = begin < 0 ? 0 : begin + 1;
    Py_ssize_t end = PyUnicode_FindChar(output, '\n', at, length, 1);
    if (end == -2) {
        raise();
    }
    if (end < 0) {
        end = length;
    }
    Ref line = require(PyUnicode_Substring(output, begin, end));
    return method(line, s::strip);
}

} // namespace

Ref rejection_line(PyObject* device_type, PyObject* patterns, PyObject* output) {
    if (!PyUnicode_Check(output)) {
        return {};
    }
    Ref re = import_module(s::re);
    Ref search = attr(re, s::search);
    Py_ssize_t earliest = -1;
    if (const char* pattern = family_pattern(device_type)) {
        Ref compiled = require(PyUnicode_FromString(pattern));
        keep_earliest(call(search, compiled, output).get(), earliest);
    }
    if (patterns != nullptr && PyList_Check(patterns)) {
        Ref multiline = attr(re, s::MULTILINE);
        Ref listed = require(PyList_GetSlice(patterns, 0, PyList_GET_SIZE(patterns)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
            keep_earliest(call(search, PyList_GET_ITEM(listed.get(), i), output, multiline).get(),
                          earliest);
        }
    }
    if (earliest < 0) {
        return {};
    }
    return line_at(output, earliest);
}

Ref rejected_when_of(PyObject* host) {
    Ref found = require(PyDict_New());
    Ref groups_config = global(s::groups_config);
    if (!PyDict_Check(groups_config.get())) {
        return found;
    }
    Ref groups = method(host, s::get, s::groups, require(PyList_New(0)));
    if (!PyList_Check(groups.get())) {
        return found;
    }
    for (Py_ssize_t g = 0; g < PyList_GET_SIZE(groups.get()); ++g) {
        PyObject* group =
            PyDict_GetItemWithError(groups_config.get(), PyList_GET_ITEM(groups.get(), g));
        if (group == nullptr) {
            if (PyErr_Occurred()) {
                raise();
            }
            continue;
        }
        if (!PyDict_Check(group)) {
            continue;
        }
        Ref patterns = method(group, s::get, s::rejected_when);
        Ref commands = method(group, s::get, s::commands);
        if (!PyList_Check(patterns.get()) || PyList_GET_SIZE(patterns.get()) == 0 ||
            !PyList_Check(commands.get())) {
            continue;
        }
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(commands.get()); ++c) {
            PyObject* command = PyList_GET_ITEM(commands.get(), c);
            if (PyObject_Hash(command) == -1) {
                PyErr_Clear();
                continue;
            }
            PyObject* list = PyDict_GetItemWithError(found.get(), command);
            if (list == nullptr) {
                if (PyErr_Occurred()) {
                    raise();
                }
                Ref fresh = require(PyList_New(0));
                check(PyDict_SetItem(found.get(), command, fresh.get()));
                list = fresh.get();
            }
            Ref ignored = method(list, s::extend, patterns);
        }
    }
    return found;
}

} // namespace devices
