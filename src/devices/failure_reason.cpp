// What an error says happened, in one line: the reason of a failed device or command in the
// summary and the JSON document. As Python:
//
//     def error_text(exc):
//         if (mismatch := in_chain(exc, paramiko.BadHostKeyException)) is not None:
//             return host_key_reason(mismatch)
//         for link in [exc, *chain(exc)]:            # its causes and contexts, a few deep
//             if line := telling_line(str(link)):
//                 return line
//         if isinstance(exc, EOFError):
//             return "the device closed the connection (EOFError)"
//         return type(exc).__name__
//
//     def telling_line(text):  # the first line that is not blank and does not only announce
//         lines = [l.strip() for l in text.splitlines() if l.strip()]   # the next ones
//         return next((l for i, l in enumerate(lines)
//                      if not (l.endswith(":") and i + 1 < len(lines))), "")
//
//     def host_key_reason(e):
//         path = os.path.expanduser("~/.ssh/known_hosts")
//         where = f" in {path} line {n}" if (n := known_line(path, e)) else ""
//         return (f"the host key of {e.hostname} differs from the one known for it{where}: "
//                 f"got {e.key.get_name()} {e.key.fingerprint}, "
//                 f"known {e.expected_key.get_name()} {e.expected_key.fingerprint}")
//
// netmiko wraps what paramiko raised in a text of its own whose first line only announces it
// ("A paramiko SSHException occurred during connection creation:"), and paramiko's own text of a
// changed host key is two keys in base64. An operator reading a nightly summary needs what
// happened and, for a changed key, where the key it was checked against is written, as ssh
// itself says ("Offending key in ~/.ssh/known_hosts:3").
#include "devices/device_outcome.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"

namespace devices {

using namespace interp;

namespace {

// How far down the chain of causes and contexts a reason is looked for.
constexpr int chain_depth = 8;

Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

PyObject* next_link(PyObject* exc) {
    PyObject* cause = PyException_GetCause(exc);
    if (cause == nullptr) {
        cause = PyException_GetContext(exc);
    }
    // Both return new references; the exceptions outlive this walk (exc holds them).
    Py_XDECREF(cause);
    return cause;
}

// The first error in `exc`'s chain that is an instance of `type`, or null.
PyObject* in_chain(PyObject* exc, PyObject* type) {
    PyObject* link = exc;
    for (int depth = 0; link != nullptr && depth <= chain_depth; ++depth) {
        if (check(PyObject_IsInstance(link, type)) != 0) {
            return link;
        }
        link = next_link(link);
    }
    return nullptr;
}

Ref telling_line(PyObject* text) {
    Ref lines = method(text, s::splitlines);
    Ref kept = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref stripped = method(PyList_GET_ITEM(lines.get(), i), s::strip);
        if (PyUnicode_GET_LENGTH(stripped.get()) > 0) {
            check(PyList_Append(kept.get(), stripped.get()));
        }
    }
    const Py_ssize_t count = PyList_GET_SIZE(kept.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* line = PyList_GET_ITEM(kept.get(), i);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
        if (i + 1 < count && PyUnicode_READ_CHAR(line, length - 1) == ':') {
            continue;
        }
        return Ref::borrow(line);
    }
    return Ref::borrow(k::empty_str);
}

// Whether the known_hosts name `field` (a comma-separated list, plain or hashed) names `host`.
bool names_host(PyObject* host_keys, PyObject* field, PyObject* host) {
    Ref names = method(field, s::split, s::comma);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        if (PyUnicode_Compare(name, host) == 0) {
            return true;
        }
        if (PyUnicode_Tailmatch(name, s::hashed_name_prefix, 0, 3, -1) == 1) {
            Ref hashed = call(attr(host_keys, s::hash_host), host, name);
            if (PyUnicode_Compare(hashed.get(), name) == 0) {
                return true;
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
    }
    return false;
}

// The number of the line of `path` that holds the key `expected` for `host`; 0 when none does
// (or the file cannot be read: the reason then names no place).
long known_line(PyObject* path, PyObject* host, PyObject* expected) {
    Ref paramiko = import("paramiko");
    Ref host_keys = attr(paramiko, s::HostKeys);
    Ref from_line = attr(attr(import("paramiko.hostkeys"), s::HostKeyEntry), s::from_line);
    Ref content;
    try {
        Ref pathlib_path = call(attr(import("pathlib"), s::Path), path);
        content = method(pathlib_path, s::read_text, kw(s::encoding, s::utf_8),
                         kw(s::errors, s::replace));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            throw;
        }
        PyErr_Clear();
        return 0;
    }
    Ref lines = method(content, s::splitlines);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref entry;
        try {
            entry = call(from_line, PyList_GET_ITEM(lines.get(), i));
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
            PyErr_Clear();
            continue;
        }
        if (entry.get() == Py_None) {
            continue;
        }
        Ref key = attr(entry, s::key);
        if (check(PyObject_RichCompareBool(key.get(), expected, Py_EQ)) == 0) {
            continue;
        }
        Ref hostnames = attr(entry, s::hostnames);
        Ref joined = method(s::comma, s::join, hostnames);
        if (names_host(host_keys.get(), joined.get(), host)) {
            return static_cast<long>(i + 1);
        }
    }
    return 0;
}

Ref key_text(PyObject* key) {
    return text(method(key, s::get_name), s::blank, attr(key, s::fingerprint));
}

Ref host_key_reason(PyObject* mismatch) {
    Ref host = attr(mismatch, s::hostname);
    Ref got = attr(mismatch, s::key);
    Ref expected = attr(mismatch, s::expected_key);
    Ref path = call(attr(attr(import("os"), s::path), s::expanduser), s::home_known_hosts);
    const long line = known_line(path.get(), host.get(), expected.get());
    Ref where = line > 0 ? text(s::_in_, path, s::_line_, require(PyLong_FromLong(line)))
                         : Ref::borrow(k::empty_str);
    return text(s::the_host_key_of_, host, s::_differs_from_the_one_known, where, s::colon_got_,
                key_text(got.get()), s::comma_known_, key_text(expected.get()));
}

} // namespace

Ref error_text(PyObject* exc) {
    Ref mismatch_type = attr(import("paramiko"), s::BadHostKeyException);
    if (PyObject* mismatch = in_chain(exc, mismatch_type.get())) {
        try {
            return host_key_reason(mismatch);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
            // The keys cannot be described: paramiko's own line says what happened.
            PyErr_Clear();
        }
    }
    PyObject* link = exc;
    for (int depth = 0; link != nullptr && depth <= chain_depth; ++depth) {
        Ref line = telling_line(str(link).get());
        if (PyUnicode_GET_LENGTH(line.get()) > 0) {
            return line;
        }
        link = next_link(link);
    }
    if (PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(exc)), PyExc_EOFError)) {
        return Ref::borrow(s::device_closed_the_connection);
    }
    return attr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), s::dunder_name);
}

} // namespace devices
