#include "parse/parsed_file.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"
#include "parse/texts.h"
#include "records/file_names.h"

namespace parse {

using namespace interp;

namespace {

// Plain pointers to what the ParsedFile on the driving thread's stack owns.
PyObject* current_file = nullptr;
PyObject* current_lock = nullptr;

} // namespace

ParsedFile::ParsedFile()
    : file_(call(state::open, records::parsed_file_name(global(s::CSV_FILE).get()), s::x,
                 kw(s::encoding, s::utf_8))),
      lock_(call(attr(global(s::threading), s::Lock))), previous_file_(current_file),
      previous_lock_(current_lock) {
    current_file = file_.get();
    current_lock = lock_.get();
}

ParsedFile::~ParsedFile() {
    current_file = previous_file_;
    current_lock = previous_lock_;
    // A failure to close is the interpreter's to report: nothing may leave a destructor.
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* closed = PyObject_CallMethodNoArgs(file_.get(), s::close);
    if (closed == nullptr) {
        PyErr_WriteUnraisable(file_.get());
    }
    Py_XDECREF(closed);
    PyErr_SetRaisedException(raised);
}

Ref parsed_line(PyObject* device, PyObject* cmd, PyObject* outcome) {
    Ref line = require(PyDict_New());
    check(PyDict_SetItem(line.get(), s::hostname, item(device, s::host).get()));
    check(PyDict_SetItem(line.get(), s::device_type, item(device, s::device_type).get()));
    check(PyDict_SetItem(line.get(), s::command, cmd));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(outcome, &pos, &key, &value)) {
        check(PyDict_SetItem(line.get(), key, value));
    }
    return line;
}

void write_parsed(PyObject* device, PyObject* cmd, PyObject* outcome) {
    if (current_file == nullptr || outcome == nullptr || outcome == Py_None) {
        return;
    }
    Ref json = import_module(s::json);
    // JSON's own escapes for whatever is not ASCII: a lone surrogate of an output stays whole.
    Ref dumped = call(attr(json, s::dumps), parsed_line(device, cmd, outcome));
    Ref whole = text(dumped, p::newline);
    PyObject* file = current_file;
    with(current_lock, [&](PyObject*) {
        Ref ignored = method(file, s::write, whole);
        ignored = method(file, s::flush);
    });
}

} // namespace parse
