// As Python:
//
//     def inventory_view(document, source_hosts):
//         groups = document.get("groups") or {}
//         default_password = (document.get("credentials") or {}).get("default_password")
//         def given(host, key, default=None):        # the host's, its groups', the default
//             if key in host: return host[key]
//             for name in host.get("groups", []):
//                 if key in groups.get(name, {}): return groups[name][key]
//             return default
//         def shown(host):
//             view = {"hostname": host["hostname"], "device_type": host["device_type"],
//                     "username": given(host, "username"),
//                     "password": masked(given(host, "password", default_password)),
//                     "secret": masked(given(host, "secret", "")),
//                     "groups": list(host.get("groups", []))}
//             for key in ("port", "queue"): copied when the host has it
//             if "connection_options" in host: each option, a passphrase or password masked
//             view["commands"] = the distinct commands of its groups, in order
//             return view
//         return {"hosts": [shown(h) for h in [*(document.get("hosts") or []), *source_hosts]]}
//
//     masked = lambda value: None if value is None else "" if value == "" else "**"
#include "inventory/inventory_view.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

namespace inventory {

using namespace interp;

namespace {

PyObject* get(PyObject* mapping, PyObject* key) {
    if (mapping == nullptr || !PyDict_Check(mapping)) {
        return nullptr;
    }
    PyObject* found = PyDict_GetItemWithError(mapping, key);
    if (found == nullptr && PyErr_Occurred()) {
        raise();
    }
    return found;
}

PyObject* given(PyObject* host, PyObject* groups, PyObject* key, PyObject* fallback) {
    if (PyObject* own = get(host, key)) {
        return own;
    }
    PyObject* names = get(host, s::groups);
    if (names != nullptr && PyList_Check(names) && groups != nullptr) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
            if (PyObject* found = get(get(groups, PyList_GET_ITEM(names, i)), key)) {
                return found;
            }
        }
    }
    return fallback;
}

Ref masked(PyObject* value) {
    if (value == Py_None || (PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) == 0)) {
        return Ref::borrow(value);
    }
    return Ref::borrow(s::stars);
}

// Whether a connection option's name says it holds a secret.
bool secret_option(PyObject* key) {
    if (!PyUnicode_Check(key)) {
        return false;
    }
    for (const char* part : {"pass", "secret", "token"}) {
        Ref piece = require(PyUnicode_FromString(part));
        if (check(PySequence_Contains(key, piece.get())) == 1) {
            return true;
        }
    }
    return false;
}

Ref commands_of(PyObject* host, PyObject* groups) {
    Ref all = require(PyList_New(0));
    PyObject* names = get(host, s::groups);
    if (names != nullptr && PyList_Check(names)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
            PyObject* commands = get(get(groups, PyList_GET_ITEM(names, i)), s::commands);
            if (commands != nullptr && PyList_Check(commands)) {
                Ref ignored = method(all, s::extend, commands);
            }
        }
    }
    Ref distinct = method(reinterpret_cast<PyObject*>(&PyDict_Type), s::fromkeys, all);
    return require(PySequence_List(distinct.get()));
}

Ref shown(PyObject* host, PyObject* groups, PyObject* default_password) {
    Ref view = require(PyDict_New());
    for (PyObject* key : {s::hostname, s::device_type}) {
        PyObject* value = get(host, key);
        check(PyDict_SetItem(view.get(), key, value != nullptr ? value : Py_None));
    }
    check(PyDict_SetItem(view.get(), s::username, given(host, groups, s::username, Py_None)));
    check(PyDict_SetItem(view.get(), s::password,
                         masked(given(host, groups, s::password, default_password)).get()));
    check(PyDict_SetItem(view.get(), s::secret,
                         masked(given(host, groups, s::secret, k::empty_str)).get()));
    PyObject* names = get(host, s::groups);
    Ref listed = names != nullptr && PyList_Check(names) ? require(PySequence_List(names))
                                                         : require(PyList_New(0));
    check(PyDict_SetItem(view.get(), s::groups, listed.get()));
    for (PyObject* key : {s::port, s::queue}) {
        if (PyObject* value = get(host, key)) {
            check(PyDict_SetItem(view.get(), key, value));
        }
    }
    if (PyObject* options = get(host, s::connection_options); options != nullptr) {
        Ref copied = require(PyDict_New());
        if (PyDict_Check(options)) {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(options, &pos, &key, &value)) {
                check(PyDict_SetItem(copied.get(), key,
                                     secret_option(key) ? masked(value).get() : value));
            }
        }
        check(PyDict_SetItem(view.get(), s::connection_options, copied.get()));
    }
    check(PyDict_SetItem(view.get(), s::commands, commands_of(host, groups).get()));
    return view;
}

} // namespace

Ref inventory_view(PyObject* document, PyObject* source_hosts) {
    PyObject* groups = get(document, s::groups);
    PyObject* default_password = get(get(document, s::credentials), s::default_password);
    Ref hosts = require(PyList_New(0));
    Ref all = require(PyList_New(0));
    if (PyObject* own = get(document, s::hosts); own != nullptr && PyList_Check(own)) {
        Ref ignored = method(all, s::extend, own);
    }
    Ref ignored = method(all, s::extend, source_hosts);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        Ref view = shown(PyList_GET_ITEM(all.get(), i), groups,
                         default_password != nullptr ? default_password : Py_None);
        check(PyList_Append(hosts.get(), view.get()));
    }
    Ref result = require(PyDict_New());
    check(PyDict_SetItem(result.get(), s::hosts, hosts.get()));
    return result;
}

} // namespace inventory
