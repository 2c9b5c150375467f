// As Python:
//
//     MARK = "netsweep_run_manifest"
//
//     def manifest_path(csv_path):
//         return (csv_path[:-4] if csv_path.endswith(".csv") else csv_path) + ".json"
//
//     def write_run_manifest(csv_path, outcomes, groups_config):
//         document = {MARK: 1, "csv_file": os.path.basename(csv_path),
//                     "devices": [{"hostname": o["hostname"], "status": o["status"],
//                                  "commands": [{"command": c["command"], "status": c["status"]}
//                                               for c in o["commands"]] + (
//                                      [] if o["status"] == "ok" else
//                                      [{"command": c, "status": "not_sent"}
//                                       for c in <the device's commands, from groups_config and
//                                                 o["groups"]> if <no entry above has c>])}
//                     for o in outcomes]}
//         path = manifest_path(csv_path)
//         folder, base = os.path.split(os.path.abspath(path))
//         temporary = os.path.join(folder, f".{base}.{os.getpid()}.tmp")
//         fd = os.open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0o666)
//         try:
//             with open(fd, "w", encoding="utf-8") as f:
//                 f.write(json.dumps(document, indent=1) + "\n")
//             os.replace(temporary, path)
//         except BaseException:
//             os.unlink(temporary)
//             raise
//
//     def read_run_records(csv_path):
//         rows = read_run(csv_path)
//         manifest = read_manifest(csv_path)      # None: none, or not this file's
//         status = {}                             # {(hostname, command): status}
//         records = RunRecords(outputs={}, failed=set(), failed_hosts=set(), hosts=set())
//         if manifest is not None:
//             for device in manifest["devices"]:
//                 records.hosts.add(device["hostname"])
//                 if device["status"] != "ok": records.failed_hosts.add(device["hostname"])
//                 for command in device["commands"]:
//                     status[device["hostname"], command["command"]] = command["status"]
//         for hostname, command, output in rows:
//             if manifest is None: records.hosts.add(hostname)
//             succeeded = (status[hostname, command] == "ok" if (hostname, command) in status
//                          else not is_failure_record(output))
//             if succeeded:
//                 records.outputs[hostname, command] = output; records.failed.discard(...)
//             else:
//                 records.failed.add((hostname, command)); records.outputs.pop(..., None)
//         for pair, state in status.items():     # a command not sent has no row
//             if state != "ok" and pair not in records.outputs: records.failed.add(pair)
//         return records
//
// A manifest is this file's when it is a JSON object whose MARK is 1 and whose "csv_file" is the
// CSV file's own name: a file copied or renamed alone is read as before, by its text.
#include "records/run_manifest.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "interp/with.h"
#include "records/run_csv.h"

#include <fcntl.h>

namespace records {

using namespace interp;

namespace {

Ref text_of(const char* value) { return require(PyUnicode_FromString(value)); }

bool is_ok(PyObject* status) {
    return PyUnicode_Check(status) && PyUnicode_CompareWithASCIIString(status, "ok") == 0;
}

Ref os_path() { return attr(import_module(s::os), s::path); }

Ref basename(PyObject* path) { return call(attr(os_path(), s::basename), path); }

Ref new_dict() { return require(PyDict_New()); }

void set(PyObject* dict, const char* key, PyObject* value) {
    check(PyDict_SetItemString(dict, key, value));
}

PyObject* get(PyObject* dict, const char* key) {
    PyObject* found = PyDict_GetItemString(dict, key);
    return found;
}

[[noreturn]] void not_whole(PyObject* path, const char* what) {
    PyErr_SetObject(PyExc_ValueError,
                    text(path, s::colon_blank, text_of("not a whole netsweep run manifest ("),
                         text_of(what), s::close_paren)
                        .get());
    raise();
}

// The entries of `list_value`, each a dict whose `keys` are texts; ValueError otherwise.
void require_entries(PyObject* path, PyObject* list_value, std::initializer_list<const char*> keys,
                     const char* what) {
    if (list_value == nullptr || !PyList_Check(list_value)) {
        not_whole(path, what);
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list_value); ++i) {
        PyObject* entry = PyList_GET_ITEM(list_value, i);
        if (!PyDict_Check(entry)) {
            not_whole(path, what);
        }
        for (const char* key : keys) {
            PyObject* value = get(entry, key);
            if (value == nullptr || !PyUnicode_Check(value)) {
                not_whole(path, what);
            }
        }
    }
}

// The manifest of the CSV file at `csv_path`, checked; null when there is none that names it.
Ref read_manifest(PyObject* csv_path) {
    Ref path = manifest_path(csv_path);
    if (!truthy(call(attr(os_path(), s::isfile), path))) {
        return {};
    }
    Ref json = import_module(s::json);
    Ref document;
    try {
        Ref file = call(attr(import_module(s::io), s::open), path, kw(s::encoding, s::utf_8));
        with(file, [&](PyObject* f) { document = call(attr(json, s::load), f); });
    } catch (const Error&) {
        // Not JSON (nor UTF-8): not a manifest of ours.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        PyErr_Clear();
        return {};
    }
    if (!PyDict_Check(document.get())) {
        return {};
    }
    PyObject* mark = get(document.get(), "netsweep_run_manifest");
    PyObject* named = get(document.get(), "csv_file");
    if (mark == nullptr || !PyLong_Check(mark) ||
        !check(PyObject_RichCompareBool(mark, k::one, Py_EQ)) || named == nullptr ||
        !PyUnicode_Check(named) ||
        !check(PyObject_RichCompareBool(named, basename(csv_path).get(), Py_EQ))) {
        return {};
    }
    PyObject* devices = get(document.get(), "devices");
    require_entries(path.get(), devices, {"hostname", "status"}, "devices");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(devices); ++i) {
        require_entries(path.get(), get(PyList_GET_ITEM(devices, i), "commands"),
                        {"command", "status"}, "commands");
    }
    return Ref::borrow(devices);
}

Ref pair(PyObject* hostname, PyObject* command) {
    return require(PyTuple_Pack(2, hostname, command));
}

} // namespace

Ref manifest_path(PyObject* csv_path) {
    if (check(static_cast<int>(PyUnicode_Tailmatch(csv_path, s::dot_csv, 0, PY_SSIZE_T_MAX, 1)))) {
        Ref stem = require(PyUnicode_Substring(csv_path, 0, PyUnicode_GET_LENGTH(csv_path) - 4));
        return text(stem, text_of(".json"));
    }
    return text(csv_path, text_of(".json"));
}

namespace {

// The commands of a device of `groups` (its outcome's), in the order the worker sends them:
// each group's commands, each command once.
Ref commands_of(PyObject* groups_config, PyObject* groups) {
    Ref commands = require(PyList_New(0));
    if (groups_config == nullptr || !PyDict_Check(groups_config) || !PyList_Check(groups)) {
        return commands;
    }
    Ref seen = require(PySet_New(nullptr));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups); ++i) {
        PyObject* group = PyDict_GetItemWithError(groups_config, PyList_GET_ITEM(groups, i));
        if (group == nullptr) {
            if (PyErr_Occurred()) {
                // An unhashable group name: the inventory check has said so.
                PyErr_Clear();
            }
            continue;
        }
        if (!PyDict_Check(group)) {
            continue;
        }
        PyObject* listed = get(group, "commands");
        if (listed == nullptr || !PyList_Check(listed)) {
            continue;
        }
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(listed); ++j) {
            PyObject* command = PyList_GET_ITEM(listed, j);
            if (PyUnicode_Check(command) && !check(PySet_Contains(seen.get(), command))) {
                check(PySet_Add(seen.get(), command));
                check(PyList_Append(commands.get(), command));
            }
        }
    }
    return commands;
}

} // namespace

void write_run_manifest(PyObject* csv_path, PyObject* outcomes, PyObject* groups_config) {
    Ref devices = require(PyList_New(0));
    Ref outcomes_iter = require(PyObject_GetIter(outcomes));
    while (Ref outcome = Ref::steal(PyIter_Next(outcomes_iter.get()))) {
        Ref device = new_dict();
        set(device.get(), "hostname", item(outcome, s::hostname).get());
        set(device.get(), "status", item(outcome, s::status).get());
        Ref commands = require(PyList_New(0));
        Ref sent = require(PySet_New(nullptr));
        Ref commands_iter = require(PyObject_GetIter(item(outcome, s::commands).get()));
        while (Ref command = Ref::steal(PyIter_Next(commands_iter.get()))) {
            Ref entry = new_dict();
            Ref command_text = item(command, s::command);
            set(entry.get(), "command", command_text.get());
            set(entry.get(), "status", item(command, s::status).get());
            check(PyList_Append(commands.get(), entry.get()));
            check(PySet_Add(sent.get(), command_text.get()));
        }
        if (PyErr_Occurred()) {
            raise();
        }
        // A device that did not end well: the commands it never sent, so that its pairs are
        // known to have failed even when no run recorded them.
        Ref device_status = item(outcome, s::status);
        if (!is_ok(device_status.get())) {
            Ref planned = commands_of(groups_config, item(outcome, s::groups).get());
            Ref not_sent = text_of("not_sent");
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(planned.get()); ++i) {
                PyObject* command_text = PyList_GET_ITEM(planned.get(), i);
                if (check(PySet_Contains(sent.get(), command_text))) {
                    continue;
                }
                Ref entry = new_dict();
                set(entry.get(), "command", command_text);
                set(entry.get(), "status", not_sent.get());
                check(PyList_Append(commands.get(), entry.get()));
            }
        }
        set(device.get(), "commands", commands.get());
        check(PyList_Append(devices.get(), device.get()));
    }
    if (PyErr_Occurred()) {
        raise();
    }
    Ref document = new_dict();
    set(document.get(), "netsweep_run_manifest", k::one);
    set(document.get(), "csv_file", basename(csv_path).get());
    set(document.get(), "devices", devices.get());
    Ref dumped = call(attr(import_module(s::json), s::dumps), document, kw(s::indent, k::one));

    Ref os = import_module(s::os);
    Ref path = manifest_path(csv_path);
    Ref split = call(attr(os_path(), s::split), call(attr(os_path(), s::abspath), path));
    Ref pid = call(attr(os, text_of("getpid").get()));
    Ref temporary = call(attr(os_path(), s::join), item(split, k::zero),
                         text(s::dot, item(split, k::one), s::dot, pid, text_of(".tmp")));
    Ref flags = require(PyLong_FromLong(O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    Ref mode = require(PyLong_FromLong(0666));
    Ref fd = call(attr(os, text_of("open").get()), temporary, flags, mode);
    try {
        Ref file = call(attr(import_module(s::io), s::open), fd, s::w, kw(s::encoding, s::utf_8),
                        kw(s::newline, k::empty_str));
        with(file, [&](PyObject* f) {
            Ref ignored = method(f, s::write, text(dumped, s::newline_char));
        });
        Ref ignored = call(attr(os, text_of("replace").get()), temporary, path);
    } catch (const Error&) {
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        PyObject* result = PyObject_CallMethod(os.get(), "unlink", "O", temporary.get());
        Py_XDECREF(result);
        PyErr_Clear();
        PyErr_SetRaisedException(raised.release());
        throw;
    }
}

RunRecords read_run_records(PyObject* csv_path) {
    Ref rows = read_run(csv_path);
    Ref manifest = read_manifest(csv_path);
    RunRecords records;
    records.outputs = new_dict();
    records.failed = require(PySet_New(nullptr));
    records.failed_hosts = require(PySet_New(nullptr));
    records.hosts = require(PySet_New(nullptr));
    records.has_manifest = static_cast<bool>(manifest);
    Ref status = new_dict();
    if (manifest) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(manifest.get()); ++i) {
            PyObject* device = PyList_GET_ITEM(manifest.get(), i);
            PyObject* hostname = get(device, "hostname");
            check(PySet_Add(records.hosts.get(), hostname));
            if (!is_ok(get(device, "status"))) {
                check(PySet_Add(records.failed_hosts.get(), hostname));
            }
            PyObject* commands = get(device, "commands");
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(commands); ++j) {
                PyObject* command = PyList_GET_ITEM(commands, j);
                check(PyDict_SetItem(status.get(), pair(hostname, get(command, "command")).get(),
                                     get(command, "status")));
            }
        }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
        PyObject* row = PyList_GET_ITEM(rows.get(), i);
        PyObject* hostname = PyTuple_GET_ITEM(row, 0);
        PyObject* output = PyTuple_GET_ITEM(row, 2);
        if (!manifest) {
            check(PySet_Add(records.hosts.get(), hostname));
        }
        Ref key = pair(hostname, PyTuple_GET_ITEM(row, 1));
        PyObject* known = PyDict_GetItemWithError(status.get(), key.get());
        if (known == nullptr && PyErr_Occurred()) {
            raise();
        }
        const bool succeeded = known != nullptr ? is_ok(known) : !is_failure_record(output);
        if (succeeded) {
            check(PyDict_SetItem(records.outputs.get(), key.get(), output));
            check(PySet_Discard(records.failed.get(), key.get()));
        } else {
            check(PySet_Add(records.failed.get(), key.get()));
            if (PyDict_DelItem(records.outputs.get(), key.get()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
                    raise();
                }
                PyErr_Clear();
            }
        }
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* state = nullptr;
    while (PyDict_Next(status.get(), &pos, &key, &state)) {
        if (!is_ok(state) && !check(PyDict_Contains(records.outputs.get(), key))) {
            check(PySet_Add(records.failed.get(), key));
        }
    }
    return records;
}

void remove_empty_run_file(PyObject* csv_path) {
    Ref rows;
    try {
        rows = read_run(csv_path);
    } catch (const Error&) {
        // Not ours to judge (gone already, or not a results file): left as it is.
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        PyErr_Clear();
        return;
    }
    if (PyList_GET_SIZE(rows.get()) == 0) {
        Ref ignored = call(attr(import_module(s::os), text_of("unlink").get()), csv_path);
    }
}

} // namespace records
