#include "records/csv_row.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/object_type.h"
#include "interp/state.h"
#include "interp/with.h"
#include "records/huge_text.h"

#include <algorithm>

namespace records {

using namespace interp;

namespace {

// One CSV line of `fields` as a csv writer of `dialect` (and `quoting`, when given) writes it.
Ref csv_line(PyObject* dialect, PyObject* fields, PyObject* quoting = nullptr) {
    Ref io = require(PyImport_Import(s::io));
    Ref buffer = call(attr(io, s::StringIO));
    Ref csv = global(s::csv);
    Ref writer = quoting != nullptr
                     ? call(attr(csv, s::writer), buffer, dialect, kw(s::quoting, quoting))
                     : call(attr(csv, s::writer), buffer, dialect);
    Ref ignored = method(writer, s::writerow, fields);
    return method(buffer, s::getvalue);
}

Ref substring(PyObject* text, Py_ssize_t start, Py_ssize_t stop) {
    return require(PyUnicode_Substring(text, start, stop));
}

// same line, written a slice at a time. As Python:
//
//     fields = [row[name] for name in csv_headers]   # what DictWriter hands its csv writer
//     n = csv_headers.index("Output")
//     dialect = writer.writer.dialect
//     slices = [text[i:i + slice_chars] for i in range(0, len(text), slice_chars)]
//     quoted = any(len(line_of([s])) != len(s) + len(dialect.lineterminator) for s in slices)
//     if n > 0: csvfile.write(line_of(fields[:n] + [""])[:-len(dialect.lineterminator)])
//     if quoted: csvfile.write(dialect.quotechar)
//     for s in slices:
//         csvfile.write(line_of([s], quoting=csv.QUOTE_ALL)[1:-1 - len(dialect.lineterminator)]
//                       if quoted else s)
//     if quoted: csvfile.write(dialect.quotechar)
//     csvfile.write(line_of([""] + fields[n + 1:]) if n + 1 < len(fields)
//                   else dialect.lineterminator)
//
// csv itself formats every part: whether a field is quoted depends on the characters it holds
// (any slice that needs quoting makes the whole field need it), and quoting a field doubles its
// quote characters one by one, so that the quoted slices make the quoted field.
void write_row_in_slices(PyObject* csvfile, PyObject* writer, PyObject* row, PyObject* text) {
    Ref headers = require(PySequence_List(global(s::csv_headers).get()));
    const Py_ssize_t count = PyList_GET_SIZE(headers.get());
    Ref fields = require(PyList_New(0));
    Py_ssize_t output_at = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyList_GET_ITEM(headers.get(), i);
        if (output_at < 0 && check(PyObject_RichCompareBool(name, s::Output, Py_EQ))) {
            output_at = i;
        }
        check(PyList_Append(fields.get(), item(row, name).get()));
    }
    if (output_at < 0) {
        Ref ignored = method(writer, s::writerow, row);
        return;
    }
    Ref dialect = attr(attr(writer, s::writer), s::dialect);
    Ref terminator = attr(dialect, s::lineterminator);
    const Py_ssize_t terminator_length = PyUnicode_GET_LENGTH(terminator.get());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    auto write = [&](PyObject* part) { Ref ignored = method(csvfile, s::write, part); };

    bool quoted = false;
    for (Py_ssize_t start = 0; start < length && !quoted; start += slice_chars) {
        Ref slice = substring(text, start, std::min(length, start + slice_chars));
        Ref line = csv_line(dialect.get(), require(PyTuple_Pack(1, slice.get())).get());
        quoted = PyUnicode_GET_LENGTH(line.get()) !=
                 PyUnicode_GET_LENGTH(slice.get()) + terminator_length;
    }
    if (output_at > 0) {
        Ref before = require(PyList_GetSlice(fields.get(), 0, output_at));
        check(PyList_Append(before.get(), k::empty_str));
        Ref line = csv_line(dialect.get(), before.get());
        write(substring(line.get(), 0, PyUnicode_GET_LENGTH(line.get()) - terminator_length).get());
    }
    Ref quotechar = attr(dialect, s::quotechar);
    if (quoted) {
        write(quotechar.get());
    }
    Ref quote_all = attr(global(s::csv), s::QUOTE_ALL);
    for (Py_ssize_t start = 0; start < length; start += slice_chars) {
        Ref slice = substring(text, start, std::min(length, start + slice_chars));
        if (quoted) {
            Ref line = csv_line(dialect.get(), require(PyTuple_Pack(1, slice.get())).get(),
                                quote_all.get());
            write(substring(line.get(), 1, PyUnicode_GET_LENGTH(line.get()) - 1 - terminator_length)
                      .get());
        } else {
            write(slice.get());
        }
    }
    if (quoted) {
        write(quotechar.get());
    }
    if (output_at + 1 < count) {
        Ref after = require(PyList_GetSlice(fields.get(), output_at + 1, count));
        check(PyList_Insert(after.get(), 0, k::empty_str));
        write(csv_line(dialect.get(), after.get()).get());
    } else {
        write(terminator.get());
    }
}

// no_follow(path, flags): os.open(path, flags | os.O_NOFOLLOW, 0o666), the opener of the CSV
// file. 0o666 is the mode open() itself passes.
PyObject* no_follow(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "no_follow() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    return guarded([&] {
        Ref os = global(s::os);
        Ref flags = require(PyNumber_Or(args[1], attr(os, s::O_NOFOLLOW).get()));
        Ref mode = require(PyLong_FromLong(0666));
        return call(attr(os, s::open), args[0], flags, mode);
    });
}

PyMethodDef no_follow_def = {"no_follow",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_follow)),
                             METH_FASTCALL, nullptr};

// Writes the row to `opened` and closes it.
void write_row(PyObject* opened, PyObject* device, PyObject* cmd, PyObject* recorded,
               PyObject* huge_text, PyObject* row_time) {
    with(opened, [&](PyObject* csvfile) {
        Ref writer = call(attr(global(s::csv), s::DictWriter), csvfile,
                          kw(s::fieldnames, global(s::csv_headers)));
        Ref row = require(PyDict_New());
        check(PyDict_SetItem(row.get(), s::Hostname, item(device, s::host).get()));
        check(PyDict_SetItem(row.get(), s::Device_Type, item(device, s::device_type).get()));
        check(PyDict_SetItem(row.get(), s::Command, cmd));
        check(PyDict_SetItem(row.get(), s::Output, recorded));
        Ref time = row_time != nullptr ? Ref::borrow(row_time)
                                       : method(call(attr(global(s::datetime), s::now)),
                                                s::strftime, s::row_time_format);
        check(PyDict_SetItem(row.get(), s::Timestamp, time.get()));
        if (huge_text != nullptr) {
            write_row_in_slices(csvfile, writer.get(), row.get(), huge_text);
        } else {
            Ref ignored = method(writer, s::writerow, row);
        }
    });
}

// Runs `body` with the error indicator's exception, if any, put back afterwards: a clean-up
// whose own failure must not replace the error that is on its way out.
template <class Body> void keeping_error(Body&& body) {
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    try {
        Handling handling(raised.get());
        body();
    } catch (const Error&) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised.release());
}

// Runs `append` (which writes to and closes `opened`, the CSV file just opened for appending)
// so that a failure leaves the file as it was: a row cut short by a full disk would otherwise
// stay, unterminated, and the next row would be glued to it. As Python:
//
//     keep = os.dup(opened.fileno())
//     try:
//         size = os.fstat(keep).st_size
//         try:
//             append()
//         except BaseException:
//             os.ftruncate(keep, size)
//             raise
//     finally:
//         os.close(keep)
//
// The file is cut back only once `append` has closed it: closing flushes what the text layer
// still buffers, which a full disk may take in part. The duplicate descriptor keeps the file
// that was appended to, whatever its name meanwhile stands for. When cutting back fails too,
// the append's own error is the one that goes on.
template <class Append> void cut_back_on_failure(PyObject* opened, Append&& append) {
    Ref os = global(s::os);
    Ref keep;
    try {
        keep = call(attr(os, s::dup), method(opened, s::fileno));
    } catch (const Error&) {
        keeping_error([&] { Ref ignored = method(opened, s::close); });
        throw;
    }
    try {
        Ref size = attr(call(attr(os, s::fstat), keep), s::st_size);
        try {
            append();
        } catch (const Error&) {
            keeping_error([&] { Ref ignored = call(attr(os, s::ftruncate), keep, size); });
            throw;
        }
    } catch (const Error&) {
        keeping_error([&] { Ref ignored = call(attr(os, s::close), keep); });
        throw;
    }
    Ref ignored = call(attr(os, s::close), keep);
}

} // namespace

void append_row(PyObject* device, PyObject* cmd, PyObject* recorded, PyObject* huge_text,
                PyObject* row_time) {
    Ref opener = require(PyCFunction_New(&no_follow_def, nullptr));
    with(global(s::csv_lock), [&](PyObject*) {
        Ref opened =
            call(state::open, global(s::CSV_FILE), kw(s::mode, s::a), kw(s::newline, k::empty_str),
                 kw(s::encoding, s::utf_8), kw(s::opener, opener));
        cut_back_on_failure(opened.get(), [&] {
            write_row(opened.get(), device, cmd, recorded, huge_text, row_time);
        });
    });
}

} // namespace records
