// load_config(file_path): the inventory document, parsed with PyYAML's safe loader. As Python:
//
//     def load_config(file_path):
//         try:
//             with open(file_path, "r") as file:
//                 return safe_document(file)
//         except FileNotFoundError:
//             logger.error(f"Configuration file {file_path} not found.")
//             exit(1)
//         except yaml.YAMLError as exc:
//             logger.error(f"Error parsing {file_path}: {exc}")
//             exit(1)
//
//     def safe_document(file):
//         fast = getattr(yaml, "CSafeLoader", None)
//         if fast is not None and file.seekable():
//             try:
//                 text = file.read()
//                 if not parsers_could_differ(text):
//                     return yaml.load(text, Loader=fast)
//             except Exception:
//                 pass
//             file.seek(0)
//         return yaml.safe_load(file)
//
// The C parser (libyaml, in PyYAML's wheels) reads a fleet-size inventory several times faster
// than safe_load's own pure-Python parser, and the same safe constructor and resolver turn what
// it reads into objects. The two parsers do not read every text alike, though: libyaml takes a
// tab where PyYAML wants a blank, a byte-order mark inside the text, "?" in flow collections,
// an empty node tagged "!", a block scalar header with a comment glued to it, and reports its
// errors in words of its own. So the C parser reads only a text without any of these
// (parsers_could_differ), and whatever goes wrong on its way (an error, a
// text that the default encoding cannot decode) has the file parsed again by safe_load from its
// start: what is returned, raised and logged is exactly what safe_load gives.
#include "inventory/load_config.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"

namespace inventory {

using namespace interp;

namespace {

// logger.error(message); exit(1). Returns whatever exit returns, when it returns at all.
Ref log_and_exit(const Ref& message) {
    Ref ignored = method(global(s::logger), s::error, message);
    return require(PyObject_Call(global(s::exit).get(), k::one_args, nullptr));
}

Py_ssize_t find(PyObject* text, Py_UCS4 c, Py_ssize_t from) {
    const Py_ssize_t at = PyUnicode_FindChar(text, c, from, PyUnicode_GET_LENGTH(text), 1);
    if (at == -2) {
        raise();
    }
    return at;
}

// Whether `text` holds anything that libyaml could read otherwise than PyYAML's own parser: a
// tab, U+0085, U+2028 or U+2029 (line breaks to PyYAML), "?", a U+FEFF after the first
// character, a "!" that starts a tag (first, or after a blank, a flow indicator or U+FEFF), or a
// block scalar header ("|" or ">", then indentation and chomping indicators) with "#" right after
// it.
bool parsers_could_differ(PyObject* text) {
    for (const Py_UCS4 c : {U'\t', U'\u0085', U'\u2028', U'\u2029', U'?'}) {
        if (find(text, c, 0) >= 0) {
            return true;
        }
    }
    if (find(text, U'\ufeff', 1) >= 0) {
        return true;
    }
    for (Py_ssize_t at = find(text, U'!', 0); at >= 0; at = find(text, U'!', at + 1)) {
        if (at == 0) {
            return true;
        }
        const Py_UCS4 before = PyUnicode_READ_CHAR(text, at - 1);
        if (Py_UNICODE_ISSPACE(before) || before == U'[' || before == U']' || before == U'{' ||
            before == U'}' || before == U',' || before == U'\ufeff') {
            return true;
        }
    }
    for (Py_ssize_t at = find(text, U'#', 0); at >= 0; at = find(text, U'#', at + 1)) {
        Py_ssize_t before = at - 1;
        while (before >= 0 && (Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(text, before)) ||
                               PyUnicode_READ_CHAR(text, before) == U'+' ||
                               PyUnicode_READ_CHAR(text, before) == U'-')) {
            --before;
        }
        if (before >= 0 && (PyUnicode_READ_CHAR(text, before) == U'|' ||
                            PyUnicode_READ_CHAR(text, before) == U'>')) {
            return true;
        }
    }
    return false;
}

Ref safe_document(PyObject* file) {
    Ref yaml = global(s::yaml);
    return fast_yaml_document(file, yaml.get(), optional_attr(yaml.get(), s::CSafeLoader).get(),
                              [&] { return call(attr(yaml, s::safe_load), file); });
}

} // namespace

Ref fast_yaml_document(PyObject* file, PyObject* yaml, PyObject* fast,
                       const std::function<Ref()>& slow) {
    if (fast != nullptr && fast != Py_None && truthy(method(file, s::seekable))) {
        try {
            Ref text = method(file, s::read);
            if (!PyUnicode_Check(text.get())) {
                PyErr_SetString(PyExc_TypeError, "read() did not return a str");
                raise();
            }
            if (!parsers_could_differ(text.get())) {
                return call(attr(yaml, s::load), text, kw(s::Loader, fast));
            }
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
            PyErr_Clear();
        }
        Ref ignored = method(file, s::seek, k::zero);
    }
    return slow();
}

Ref load_config(PyObject* file_path) {
    try {
        Ref document;
        with(call(state::open, file_path, s::r),
             [&](PyObject* file) { document = safe_document(file); });
        return document ? std::move(document) : Ref::borrow(Py_None);
    } catch (const Error&) {
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            Ref not_found = Ref::steal(PyErr_GetRaisedException());
            Handling handling(not_found.get());
            Ref ignored = log_and_exit(text(s::Configuration_file_, file_path, s::_not_found));
            return Ref::borrow(Py_None);
        }
        // The exception is matched against yaml.YAMLError with the lookup itself running
        // outside the handler's exception.
        PyObject* raised = PyErr_GetRaisedException();
        Ref yaml_error;
        try {
            yaml_error = attr(global(s::yaml), s::YAMLError);
        } catch (const Error&) {
            PyObject* lookup_error = PyErr_GetRaisedException();
            PyException_SetContext(lookup_error, raised);
            PyErr_SetRaisedException(lookup_error);
            throw;
        }
        const int matches = PyErr_GivenExceptionMatches(raised, yaml_error.get());
        if (!matches) {
            PyErr_SetRaisedException(raised);
            throw;
        }
        Ref exc = Ref::steal(raised);
        Handling handling(exc.get());
        Ref ignored = log_and_exit(text(s::Error_parsing_, file_path, s::colon_blank, exc));
        return Ref::borrow(Py_None);
    }
}

} // namespace inventory
