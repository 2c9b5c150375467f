// As Python:
//
//     from fnmatch import fnmatchcase
//
//     def choose_hosts(hosts, limit=None, exclude=None):
//         chosen, seen = [], set()
//         for host in hosts:
//             if id(host) in seen:
//                 continue
//             if limit is not None and not any(matches(host, p) for p in limit):
//                 continue
//             if exclude is not None and any(matches(host, p) for p in exclude):
//                 continue
//             seen.add(id(host))
//             chosen.append(host)
//         return chosen
//
//     def matches(host, pattern):
//         if not isinstance(pattern, str):  # the names of a file
//             return folded(host.get("hostname")) in {folded(n) for n in pattern}
//         kind, _, glob = pattern.partition("=")
//         if kind == "group":
//             groups = host.get("groups") or []
//             values = [groups] if isinstance(groups, str) else groups
//         elif kind == "type":
//             values = [host.get("device_type")]
//         else:
//             values, glob = [host.get("hostname")], pattern
//         return any(v is not None and fnmatchcase(folded(v), folded(glob)) for v in values)
//
// where folded(value) is str(value).casefold().
#include "run/choose_hosts.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"

namespace run {

using namespace interp;

namespace {

Ref folded(PyObject* value) { return method(str(value), s::casefold); }

bool glob_matches(PyObject* fnmatchcase, PyObject* value, PyObject* glob) {
    if (value == Py_None) {
        return false;
    }
    return truthy(call(fnmatchcase, folded(value), folded(glob)));
}

bool starts_with(PyObject* pattern, PyObject* prefix) {
    return check(static_cast<int>(PyUnicode_Tailmatch(pattern, prefix, 0, PY_SSIZE_T_MAX, -1))) !=
           0;
}

} // namespace

bool host_matches(PyObject* fnmatchcase, PyObject* host, PyObject* pattern) {
    if (!PyUnicode_Check(pattern)) {
        Ref name = method(host, s::get, s::hostname);
        if (name.get() == Py_None) {
            return false;
        }
        Ref wanted = folded(name.get());
        Ref names_iter = require(PyObject_GetIter(pattern));
        while (Ref listed = Ref::steal(PyIter_Next(names_iter.get()))) {
            if (check(PyObject_RichCompareBool(folded(listed.get()).get(), wanted.get(), Py_EQ))) {
                return true;
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
        return false;
    }
    if (starts_with(pattern, s::group_equals)) {
        Ref glob = require(
            PyUnicode_Substring(pattern, PyUnicode_GET_LENGTH(s::group_equals), PY_SSIZE_T_MAX));
        Ref groups = method(host, s::get, s::groups);
        if (!truthy(groups)) {
            return false;
        }
        if (PyUnicode_Check(groups.get())) {
            return glob_matches(fnmatchcase, groups.get(), glob.get());
        }
        Ref groups_iter = require(PyObject_GetIter(groups.get()));
        while (Ref group = Ref::steal(PyIter_Next(groups_iter.get()))) {
            if (glob_matches(fnmatchcase, group.get(), glob.get())) {
                return true;
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
        return false;
    }
    if (starts_with(pattern, s::type_equals)) {
        Ref glob = require(
            PyUnicode_Substring(pattern, PyUnicode_GET_LENGTH(s::type_equals), PY_SSIZE_T_MAX));
        return glob_matches(fnmatchcase, method(host, s::get, s::device_type).get(), glob.get());
    }
    return glob_matches(fnmatchcase, method(host, s::get, s::hostname).get(), pattern);
}

namespace {

bool matches_any(PyObject* fnmatchcase, PyObject* host, PyObject* patterns) {
    Ref patterns_iter = require(PyObject_GetIter(patterns));
    while (Ref pattern = Ref::steal(PyIter_Next(patterns_iter.get()))) {
        if (host_matches(fnmatchcase, host, pattern.get())) {
            return true;
        }
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return false;
}

} // namespace

Ref choose_hosts(PyObject* hosts, PyObject* limit, PyObject* exclude) {
    Ref fnmatch = require(PyImport_ImportModule("fnmatch"));
    Ref fnmatchcase = attr(fnmatch, s::fnmatchcase);
    Ref chosen = require(PyList_New(0));
    Ref seen = require(PySet_New(nullptr));
    Ref hosts_iter = require(PyObject_GetIter(hosts));
    while (Ref host = Ref::steal(PyIter_Next(hosts_iter.get()))) {
        Ref identity = require(PyLong_FromVoidPtr(host.get()));
        if (check(PySet_Contains(seen.get(), identity.get()))) {
            continue;
        }
        if (limit != Py_None && !matches_any(fnmatchcase.get(), host.get(), limit)) {
            continue;
        }
        if (exclude != Py_None && matches_any(fnmatchcase.get(), host.get(), exclude)) {
            continue;
        }
        check(PySet_Add(seen.get(), identity.get()));
        check(PyList_Append(chosen.get(), host.get()));
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return chosen;
}

} // namespace run
