/*
 * Writes a command's entry to an open Python file object, in one call or as a heading, slices and
 * closing rule that add up to the same text.
 */
#include "records/file_entry.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"
#include "records/huge_text.h"

#include <algorithm>

namespace records {

using namespace interp;

void write_entry(PyObject* f, PyObject* cmd, PyObject* recorded) {
    Ref ignored = method(f, s::write, text(s::Command_, cmd, s::Output_nl, recorded, s::entry_end));
}

void write_entry_in_slices(PyObject* f, PyObject* cmd, PyObject* text) {
    // The parameter `text` hides the function of that name, hence the full qualification.
    Ref ignored = method(f, s::write, ::interp::text(s::Command_, cmd, s::Output_nl));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    // 150000 characters go out as 65536, 65536 and 18928; an empty text skips the loop.
    for (Py_ssize_t start = 0; start < length; start += slice_chars) {
        ignored = method(
            f, s::write,
            require(PyUnicode_Substring(text, start, std::min(length, start + slice_chars))));
    }
    ignored = method(f, s::write, s::entry_end);
}

} // namespace records
