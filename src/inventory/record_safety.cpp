// As Python:
//
//     class SessionLogs:
//         def add(self, where, merged, fail):
//             log = merged.get("session_log")
//             if not isinstance(log, str) or merged.get("session_log_file_mode") == "append":
//                 return
//             path = os.path.realpath(log)
//             if path == os.path.realpath("network_automation.log"):
//                 fail(f"{where}: session_log is netsweep's log file, ...")
//             elif (os.path.dirname(path) == os.path.realpath(os.getcwd())
//                   and fnmatch(os.path.basename(path), "command_results_*.csv")):
//                 fail(f"{where}: session_log is a results CSV file of netsweep's, ...")
//             elif path.startswith(os.path.realpath("results") + os.sep):
//                 fail(f"{where}: session_log lies in the results directory, ...")
//             self.writers.setdefault(path, []).append(where)
//
//         def finish(self, fail):
//             for wheres in self.writers.values():
//                 if len(wheres) > 1:
//                     fail(f"{', '.join(wheres)}: session_log is the same file for these hosts,
//                     ...")
//
//     def check_ssh_config(host, merged, where, fail):
//         if merged.get("ssh_config_file") is None:
//             return
//         name = host.get("hostname")
//         if isinstance(name, str) and (name.startswith("-") or
//                                       any(c.isspace() or c in "'\";|&$<>`" for c in name)):
//             fail(f"{where}: a hostname with white space, ... cannot be used with ssh_config_file
//             ...")
//
//     def check_ssh_config_path(options, source, fail):
//         path = options.get("ssh_config_file") if isinstance(options, dict) else None
//         if isinstance(path, str):
//             full = os.path.abspath(os.path.expanduser(path))
//             if any(c.isspace() or c in "'\"\\" for c in full):
//                 fail(f"{source}: 'ssh_config_file': its full path holds white space, ...")
//
// No message shows the session log's or the config's path, as no message shows an option's value.
#include "inventory/record_safety.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/text.h"

namespace inventory {

using namespace interp;

namespace {

Ref os_path() { return attr(require(PyImport_Import(s::os)), s::path); }

// merged.get(key), borrowed; null when absent.
PyObject* option(PyObject* merged, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(merged, key);
    if (value == nullptr && PyErr_Occurred()) {
        raise();
    }
    return value;
}

bool starts_with(PyObject* text, PyObject* prefix) {
    return check(static_cast<int>(PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1))) != 0;
}

bool ends_with(PyObject* text, PyObject* suffix) {
    return check(static_cast<int>(PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1))) != 0;
}

// Whether `text` holds white space or one of `specials`.
bool holds(PyObject* text, const char* specials) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (Py_UNICODE_ISSPACE(c)) {
            return true;
        }
        for (const char* special = specials; *special != '\0'; ++special) {
            if (c == static_cast<Py_UCS4>(static_cast<unsigned char>(*special))) {
                return true;
            }
        }
    }
    return false;
}

bool same(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

} // namespace

void SessionLogs::add(PyObject* where, PyObject* merged, const Fail& fail) {
    PyObject* log = option(merged, s::session_log);
    if (log == nullptr || !PyUnicode_Check(log)) {
        return;
    }
    PyObject* mode = option(merged, s::session_log_file_mode);
    if (mode != nullptr && same(mode, s::append)) {
        return;
    }
    Ref path_module = os_path();
    Ref realpath = attr(path_module, s::realpath);
    Ref path = call(realpath, log);
    Ref directory = call(attr(path_module, s::dirname), path);
    Ref name = call(attr(path_module, s::basename), path);
    Ref results = call(realpath, s::results);
    Ref cwd = call(realpath, call(attr(require(PyImport_Import(s::os)), s::getcwd)));
    if (same(path.get(), call(realpath, s::network_automation_log).get())) {
        fail(text(where, s::_session_log_is_the_log, s::_to_append));
    } else if (same(directory.get(), cwd.get()) &&
               starts_with(name.get(), s::command_results_prefix) &&
               ends_with(name.get(), s::dot_csv_suffix)) {
        fail(text(where, s::_session_log_is_a_csv, s::_to_append));
    } else if (same(path.get(), results.get()) ||
               starts_with(path.get(),
                           text(results, attr(require(PyImport_Import(s::os)), s::sep)).get())) {
        fail(text(where, s::_session_log_in_results, s::_to_append));
    }
    PyObject* wheres = PyDict_GetItemWithError(writers_.get(), path.get());
    if (wheres == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        check(PyDict_SetItem(writers_.get(), path.get(), require(PyList_New(0)).get()));
        wheres = PyDict_GetItemWithError(writers_.get(), path.get());
    }
    check(PyList_Append(wheres, where));
}

void SessionLogs::finish(const Fail& fail) const {
    Ref all = require(PyDict_Values(writers_.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        PyObject* wheres = PyList_GET_ITEM(all.get(), i);
        if (PyList_GET_SIZE(wheres) > 1) {
            fail(text(require(PyUnicode_Join(s::comma_blank_sep, wheres)), s::_session_log_shared,
                      s::_each_or_append));
        }
    }
}

void check_ssh_config(PyObject* host, PyObject* merged, PyObject* where, const Fail& fail) {
    PyObject* config = option(merged, s::ssh_config_file);
    if (config == nullptr || config == Py_None) {
        return;
    }
    Ref name = method(host, s::get, s::hostname);
    if (!PyUnicode_Check(name.get())) {
        return;
    }
    if ((PyUnicode_GET_LENGTH(name.get()) > 0 && PyUnicode_READ_CHAR(name.get(), 0) == '-') ||
        holds(name.get(), "'\";|&$<>`")) {
        fail(text(where, s::_hostname_for_ssh));
    }
}

void check_ssh_config_path(PyObject* options, const Ref& source, const Fail& fail) {
    if (!PyDict_Check(options)) {
        return;
    }
    PyObject* config = option(options, s::ssh_config_file);
    if (config == nullptr || !PyUnicode_Check(config)) {
        return;
    }
    Ref path_module = os_path();
    Ref full = call(attr(path_module, s::abspath), call(attr(path_module, s::expanduser), config));
    if (holds(full.get(), "'\"\\")) {
        fail(text(source, s::_ssh_config_path));
    }
}

} // namespace inventory
