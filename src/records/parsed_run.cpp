// As Python:
//
//     def read_parsed(path):
//         with open(path, encoding="utf-8") as f:
//             lines = f.read().split("\n")
//         lines.pop()                    # after the last line end: empty, or a line not ended
//         read = []
//         for number, line in enumerate(lines, 1):
//             try:
//                 record = json.loads(line)
//             except ValueError:
//                 record = None
//             if not <record is a dict with str hostname, command, status and a list records>:
//                 raise ValueError(f"{path}: line {number} is not a parsed record")
//             read.append(record)
//         return read
#include "records/parsed_run.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "interp/with.h"
#include "parse/texts.h"
#include "records/file_names.h"
#include "records/run_csv.h"

namespace records {

using namespace interp;

namespace {

bool has_text(PyObject* record, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(record, key);
    if (value == nullptr && PyErr_Occurred()) {
        raise();
    }
    return value != nullptr && PyUnicode_Check(value);
}

bool is_parsed_record(PyObject* record) {
    if (!PyDict_Check(record)) {
        return false;
    }
    for (PyObject* key : {s::hostname, s::command, s::status}) {
        if (!has_text(record, key)) {
            return false;
        }
    }
    PyObject* records = PyDict_GetItemWithError(record, p::records);
    if (records == nullptr && PyErr_Occurred()) {
        raise();
    }
    return records != nullptr && PyList_Check(records);
}

} // namespace

Ref read_parsed(PyObject* path) {
    Ref content;
    with(call(attr(import_module(p::builtins), s::open), path, kw(s::encoding, s::utf_8)),
         [&](PyObject* f) { content = method(f, p::read); });
    Ref lines = method(content, s::split, p::newline);
    Ref loads = attr(import_module(s::json), p::loads);
    Ref read = require(PyList_New(0));
    const Py_ssize_t whole = PyList_GET_SIZE(lines.get()) - 1;
    for (Py_ssize_t i = 0; i < whole; ++i) {
        Ref record;
        try {
            record = call(loads, PyList_GET_ITEM(lines.get(), i));
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
                throw;
            }
            PyErr_Clear();
        }
        if (!record || !is_parsed_record(record.get())) {
            PyErr_Format(PyExc_ValueError, "%U: line %zd is not a parsed record", str(path).get(),
                         i + 1);
            raise();
        }
        check(PyList_Append(read.get(), record.get()));
    }
    return read;
}

Ref parsed_file_of(PyObject* path) {
    if (PyUnicode_Check(path) && ends_with(path, p::dot_csv)) {
        return parsed_file_name(path);
    }
    return Ref::borrow(path);
}

Ref newest_parsed_run(PyObject* directory) {
    Ref runs = run_files(directory);
    Ref path = attr(import_module(s::os), p::path);
    Ref exists = attr(path, p::isfile);
    for (Py_ssize_t i = PyList_GET_SIZE(runs.get()) - 1; i >= 0; --i) {
        Ref parsed =
            call(attr(path, p::join), directory, parsed_file_name(PyList_GET_ITEM(runs.get(), i)));
        if (truthy(call(exists, parsed))) {
            return parsed;
        }
    }
    return Ref::borrow(Py_None);
}

void remove_empty_parsed_file(PyObject* csv_path) {
    Ref path = parsed_file_name(csv_path);
    Ref os = import_module(s::os);
    Ref os_path = attr(os, p::path);
    // Not a link or anything else that is not the run's own file.
    if (truthy(require(PyObject_CallMethod(os_path.get(), "islink", "O", path.get()))) ||
        !truthy(call(attr(os_path, s::isfile), path))) {
        return;
    }
    Ref size = require(PyObject_CallMethod(os_path.get(), "getsize", "O", path.get()));
    if (check(PyObject_RichCompareBool(size.get(), k::zero, Py_EQ))) {
        Ref ignored = call(attr(os, p::remove), path);
    }
}

} // namespace records
