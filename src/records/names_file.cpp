// As Python:
//
//     def names_file_line(name):
//         plain = (name.isprintable() and name == name.strip() and name
//                  and name[0] not in '#"')
//         return name if plain else json.dumps(name)
//
//     def read_names(text):
//         names = []
//         for number, line in enumerate(text.splitlines(), 1):
//             line = line.strip()
//             if not line or line.startswith("#"):
//                 continue
//             if line.startswith('"'):
//                 try:
//                     name = json.loads(line)
//                 except ValueError as exc:
//                     raise ValueError(f"line {number}: not one quoted name: {exc}") from None
//                 if not isinstance(name, str):
//                     raise ValueError(f"line {number}: not one quoted name")
//                 line = name
//             names.append(line)
//         return names
#include "records/names_file.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"

namespace records {

using namespace interp;

namespace {

Ref json_module() { return require(PyImport_ImportModule("json")); }

bool reads_back_plain(PyObject* name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length == 0) {
        return false;
    }
    const Py_UCS4 first = PyUnicode_READ_CHAR(name, 0);
    if (first == '#' || first == '"') {
        return false;
    }
    if (!truthy(method(name, s::isprintable))) {
        return false;
    }
    return PyUnicode_GET_LENGTH(method(name, s::strip).get()) == length;
}

[[noreturn]] void not_a_name(Py_ssize_t number, PyObject* why) {
    if (why != nullptr) {
        PyErr_Format(PyExc_ValueError, "line %zd: not one quoted name: %S", number, why);
    } else {
        PyErr_Format(PyExc_ValueError, "line %zd: not one quoted name", number);
    }
    raise();
}

} // namespace

Ref names_file_line(PyObject* name) {
    if (reads_back_plain(name)) {
        return Ref::borrow(name);
    }
    return call(attr(json_module(), s::dumps), name);
}

Ref read_names(PyObject* text) {
    Ref names = require(PyList_New(0));
    Ref lines = method(text, s::splitlines);
    Ref loads;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref line = method(PyList_GET_ITEM(lines.get(), i), s::strip);
        if (PyUnicode_GET_LENGTH(line.get()) == 0 || PyUnicode_READ_CHAR(line.get(), 0) == '#') {
            continue;
        }
        if (PyUnicode_READ_CHAR(line.get(), 0) == '"') {
            if (!loads) {
                loads = attr(json_module(), s::loads);
            }
            Ref name;
            try {
                name = call(loads, line);
            } catch (const Error&) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
                    throw;
                }
                Ref exc = Ref::steal(PyErr_GetRaisedException());
                not_a_name(i + 1, exc.get());
            }
            if (!PyUnicode_Check(name.get())) {
                not_a_name(i + 1, nullptr);
            }
            line = std::move(name);
        }
        check(PyList_Append(names.get(), line.get()));
    }
    return names;
}

} // namespace records
