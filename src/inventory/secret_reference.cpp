// As Python:
//
//     KINDS = ("env", "file", "credential")
//
//     def resolve_secret(value, key):
//         if not is_secret_reference(value):
//             return value
//         (kind, name), = value.items()
//         if not isinstance(name, str) or not name:
//             raise ValueError(f"{key}: {{{kind}: ...}} must name it with a text")
//         if kind == "env":
//             if (found := os.environ.get(name)) is None:
//                 raise ValueError(f"{key}: the environment variable {name} is not set")
//             return found
//         if kind == "credential":
//             directory = os.environ.get("CREDENTIALS_DIRECTORY")
//             if not directory:
//                 raise ValueError(f"{key}: credential {name}: $CREDENTIALS_DIRECTORY is not "
//                                  "set (systemd sets it for a unit with LoadCredential)")
//             if "/" in name or name in (".", ".."):
//                 raise ValueError(f"{key}: credential {name!r} is not a credential's name")
//             return file_text(os.path.join(directory, name), key, f"credential {name}")
//         path = os.path.expanduser(name)
//         mode = os.stat(path)                       # OSError: "cannot be read: <why>"
//         if mode.st_mode & 0o077 or mode.st_uid != os.geteuid():
//             raise ValueError(f"{key}: file {name} must be readable by its owner alone (you): "
//                              f"chmod 600 {name}")
//         return file_text(path, key, f"file {name}")
//
//     def file_text(path, key, what):
//         try:
//             with open(path, encoding="utf-8") as f:
//                 found = f.read()
//         except (OSError, UnicodeDecodeError) as exc:
//             raise ValueError(f"{key}: {what} cannot be read: {failure_words(exc)}") from None
//         return found.removesuffix("\n")  # one line end, as editors and `echo` leave it
//
// A credential's directory is systemd's own, private to the service, so its files are not asked
// to be the user's alone; an ordinary file is, as ssh asks of a private key.
#include "inventory/secret_reference.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/os_error.h"
#include "interp/text.h"

namespace inventory {

using namespace interp;

namespace {

constexpr const char* kinds[] = {"env", "file", "credential"};

Ref environ_get(const char* name) {
    Ref os = require(PyImport_ImportModule("os"));
    Ref key = require(PyUnicode_FromString(name));
    return method(attr(os, s::environ), s::get, key);
}

Ref environ_get(PyObject* name) {
    Ref os = require(PyImport_ImportModule("os"));
    return method(attr(os, s::environ), s::get, name);
}

[[noreturn]] void fail(PyObject* message) {
    PyErr_SetObject(PyExc_ValueError, message);
    raise();
}

// The text of the file at `path`, without its last line end.
Ref file_text(PyObject* path, PyObject* key, PyObject* what) {
    Ref found;
    try {
        Ref builtins = require(PyImport_ImportModule("builtins"));
        Ref encoding = require(PyUnicode_FromString("utf-8"));
        Ref file = call(attr(builtins, s::open), path, kw(s::encoding, encoding));
        try {
            found = method(file, s::read);
        } catch (const Error&) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            Ref closing = Ref::steal(PyObject_CallMethod(file.get(), "close", nullptr));
            PyErr_Clear();
            PyErr_SetRaisedException(raised.release());
            throw;
        }
        Ref closed = require(PyObject_CallMethod(file.get(), "close", nullptr));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError) &&
            !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        fail(require(PyUnicode_FromFormat("%U: %U cannot be read: %U", key, what,
                                          failure_words(exc.get()).get()))
                 .get());
    }
    if (PyUnicode_GET_LENGTH(found.get()) > 0 &&
        PyUnicode_READ_CHAR(found.get(), PyUnicode_GET_LENGTH(found.get()) - 1) == U'\n') {
        return require(PyUnicode_Substring(found.get(), 0, PyUnicode_GET_LENGTH(found.get()) - 1));
    }
    return found;
}

Ref resolve_file(PyObject* name, PyObject* key) {
    Ref os = require(PyImport_ImportModule("os"));
    Ref path =
        call(attr(attr(os, require(PyUnicode_FromString("path")).get()), s::expanduser), name);
    Ref what = require(PyUnicode_FromFormat("file %U", name));
    Ref status;
    try {
        status = call(attr(os, require(PyUnicode_FromString("stat")).get()), path);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        fail(require(PyUnicode_FromFormat("%U: %U cannot be read: %U", key, what.get(),
                                          failure_words(exc.get()).get()))
                 .get());
    }
    const unsigned long mode =
        PyLong_AsUnsignedLong(attr(status, require(PyUnicode_FromString("st_mode")).get()).get());
    if (PyErr_Occurred()) {
        raise();
    }
    Ref owner = attr(status, require(PyUnicode_FromString("st_uid")).get());
    Ref user = call(attr(os, require(PyUnicode_FromString("geteuid")).get()));
    if ((mode & 0077UL) != 0 ||
        check(PyObject_RichCompareBool(owner.get(), user.get(), Py_EQ)) != 1) {
        fail(require(PyUnicode_FromFormat("%U: %U must be readable by its owner alone (you): "
                                          "chmod 600 %U",
                                          key, what.get(), name))
                 .get());
    }
    return file_text(path.get(), key, what.get());
}

Ref resolve_credential(PyObject* name, PyObject* key) {
    Ref directory = environ_get("CREDENTIALS_DIRECTORY");
    if (!truthy(directory)) {
        fail(require(PyUnicode_FromFormat("%U: credential %U: $CREDENTIALS_DIRECTORY is not set "
                                          "(systemd sets it for a unit with LoadCredential)",
                                          key, name))
                 .get());
    }
    if (PyUnicode_FindChar(name, U'/', 0, PyUnicode_GET_LENGTH(name), 1) >= 0 ||
        PyUnicode_CompareWithASCIIString(name, ".") == 0 ||
        PyUnicode_CompareWithASCIIString(name, "..") == 0) {
        fail(
            require(PyUnicode_FromFormat("%U: credential %R is not a credential's name", key, name))
                .get());
    }
    Ref os_path = require(PyImport_ImportModule("os.path"));
    Ref path = call(attr(os_path, s::join), directory, name);
    Ref what = require(PyUnicode_FromFormat("credential %U", name));
    return file_text(path.get(), key, what.get());
}

int kind_of(PyObject* key) {
    if (!PyUnicode_Check(key)) {
        return -1;
    }
    for (int i = 0; i < 3; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, kinds[i]) == 0) {
            return i;
        }
    }
    return -1;
}

} // namespace

bool is_secret_reference(PyObject* value) {
    if (!PyDict_Check(value) || PyDict_GET_SIZE(value) != 1) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* name = nullptr;
    PyDict_Next(value, &pos, &key, &name);
    return kind_of(key) >= 0;
}

Ref resolve_secret(PyObject* value, PyObject* key) {
    if (!is_secret_reference(value)) {
        return Ref::borrow(value);
    }
    Py_ssize_t pos = 0;
    PyObject* kind_key = nullptr;
    PyObject* name = nullptr;
    PyDict_Next(value, &pos, &kind_key, &name);
    const int kind = kind_of(kind_key);
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0) {
        fail(require(PyUnicode_FromFormat("%U: {%s: ...} must name the %s with a text", key,
                                          kinds[kind],
                                          kind == 0   ? "environment variable"
                                          : kind == 1 ? "file"
                                                      : "credential"))
                 .get());
    }
    if (kind == 0) {
        Ref found = environ_get(name);
        if (found.get() == Py_None) {
            fail(require(
                     PyUnicode_FromFormat("%U: the environment variable %U is not set", key, name))
                     .get());
        }
        return found;
    }
    return kind == 1 ? resolve_file(name, key) : resolve_credential(name, key);
}

Ref secret_problem(PyObject* value, PyObject* key) {
    if (!is_secret_reference(value)) {
        return {};
    }
    try {
        Ref resolved = resolve_secret(value, key);
        return {};
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        return str(exc.get());
    }
}

Ref malformed_reference(PyObject* value) {
    if (!PyDict_Check(value) || is_secret_reference(value)) {
        return {};
    }
    return require(PyUnicode_FromString(
        "must be text or one reference: {env: NAME}, {file: PATH} or {credential: NAME}"));
}

} // namespace inventory
