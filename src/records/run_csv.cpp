// As Python:
//
//     COLUMNS = ["Hostname", "Device Type", "Command", "Output", "Timestamp"]
//     RUN_FILE = re.compile(r"command_results_(?P<timestamp>[0-9]{8}_[0-9]{6})"
//                           r"(?:_slice(?P<index>[1-9][0-9]*)of(?P<count>[1-9][0-9]*))?"
//                           r"(?:_(?P<suffix>[1-9][0-9]*))?\.csv")
//
//     def read_run(path):
//         csv.field_size_limit(sys.maxsize)      # one output may run to tens of megabytes
//         try:
//             with open(path, newline="", encoding="utf-8") as csvfile:
//                 reader = csv.reader(csvfile)
//                 if next(reader, None) != COLUMNS:
//                     raise ValueError(f"{path}: not a netsweep results file (its header row "
//                                      "is not Hostname,Device Type,Command,Output,Timestamp)")
//                 rows = []
//                 for row in reader:
//                     if len(row) != 5:
//                         raise ValueError(f"{path}: line {reader.line_num}: {len(row)} fields, "
//                                          "not 5")
//                     rows.append((row[0], row[2], row[3]))
//                 return rows
//         except (csv.Error, UnicodeDecodeError) as exc:
//             raise ValueError(f"{path}: {exc}") from exc
//
//     def run_slice(path):
//         if m := RUN_FILE.fullmatch(os.path.basename(path)):
//             return (int(m["index"]), int(m["count"])) if m["index"] else (1, 1)
//         return None
//
//     def run_files(directory, slice=None):
//         found = sorted(((m["timestamp"], int(m["suffix"] or 1)), name)
//                        for name in os.listdir(directory)
//                        if (m := RUN_FILE.fullmatch(name))
//                        and (slice is None or run_slice(name) == slice)
//                        and os.path.isfile(os.path.join(directory, name)))
//         return [name for _, name in found]
//
//     def run_label(path):
//         name = os.path.basename(path)
//         if RUN_FILE.fullmatch(name):
//             return name.removeprefix("command_results_").removesuffix(".csv")
//         return name.removesuffix(".csv")
#include "records/run_csv.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "interp/with.h"

namespace records {

using namespace interp;

namespace {

Ref run_file_pattern() { return call(attr(import_module(s::re), s::compile), s::run_file_regex); }

// (K, N) of a run file's name matched by run_file_pattern(); (1, 1) when it has no slice mark.
Ref slice_of(const Ref& match) {
    Ref index = method(match, s::group, s::index);
    if (index.get() == Py_None) {
        return require(PyTuple_Pack(2, k::one, k::one));
    }
    auto number = [](const Ref& digits) {
        return call(reinterpret_cast<PyObject*>(&PyLong_Type), digits);
    };
    return require(
        PyTuple_Pack(2, number(index).get(), number(method(match, s::group, s::count)).get()));
}

// Replaces the error in flight by ValueError(f"{path}: {error}"), chained to it.
[[noreturn]] void reraise_naming(PyObject* path) {
    Ref cause = Ref::steal(PyErr_GetRaisedException());
    Ref message = text(path, s::colon_blank, cause);
    PyErr_SetObject(PyExc_ValueError, message.get());
    Ref error = Ref::steal(PyErr_GetRaisedException());
    PyException_SetCause(error.get(), Py_NewRef(cause.get()));
    PyException_SetContext(error.get(), cause.release());
    PyErr_SetRaisedException(error.release());
    raise();
}

[[noreturn]] void not_a_results_file(PyObject* path, Ref message) {
    PyErr_SetObject(PyExc_ValueError, text(path, s::colon_blank, message).get());
    raise();
}

} // namespace

Ref csv_columns() {
    Ref columns = require(PyList_New(0));
    for (PyObject* column : {s::Hostname, s::Device_Type, s::Command, s::Output, s::Timestamp}) {
        check(PyList_Append(columns.get(), column));
    }
    return columns;
}

Ref failure_record(PyObject* error) { return text(s::ERROR_, error); }

bool is_failure_record(PyObject* output) {
    return check(static_cast<int>(PyUnicode_Tailmatch(output, s::ERROR_, 0, PY_SSIZE_T_MAX, -1))) !=
           0;
}

Ref read_run(PyObject* path) {
    Ref csv = import_module(s::csv);
    Ref ignored = call(attr(csv, s::field_size_limit), require(PyLong_FromSsize_t(PY_SSIZE_T_MAX)));
    Ref file = call(attr(import_module(s::io), s::open), path, kw(s::newline, k::empty_str),
                    kw(s::encoding, s::utf_8));
    Ref rows = require(PyList_New(0));
    Ref csv_error = attr(csv, s::Error);
    try {
        with(file, [&](PyObject* csvfile) {
            Ref reader = call(attr(csv, s::reader), csvfile);
            Ref header = Ref::steal(PyIter_Next(reader.get()));
            if (!header && PyErr_Occurred()) {
                raise();
            }
            if (!header ||
                !check(PyObject_RichCompareBool(header.get(), csv_columns().get(), Py_EQ))) {
                not_a_results_file(path, Ref::borrow(s::not_a_results_file));
            }
            while (Ref row = Ref::steal(PyIter_Next(reader.get()))) {
                const Py_ssize_t fields = PyObject_Length(row.get());
                if (fields < 0) {
                    raise();
                }
                if (fields != 5) {
                    not_a_results_file(path,
                                       text(s::line_, attr(reader, s::line_num), s::colon_blank,
                                            require(PyLong_FromSsize_t(fields)), s::_fields_not_5));
                }
                Ref record =
                    require(PyTuple_Pack(3, item(row, k::zero).get(), item(row, k::two).get(),
                                         item(row, k::three).get()));
                check(PyList_Append(rows.get(), record.get()));
            }
            if (PyErr_Occurred()) {
                raise();
            }
        });
    } catch (const Error&) {
        if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError) ||
            PyErr_ExceptionMatches(csv_error.get())) {
            reraise_naming(path);
        }
        throw;
    }
    return rows;
}

Ref run_files(PyObject* directory, PyObject* slice) {
    Ref os = import_module(s::os);
    Ref pattern = run_file_pattern();
    Ref found = require(PyList_New(0));
    Ref names = call(attr(os, s::listdir), directory);
    Ref names_iter = require(PyObject_GetIter(names.get()));
    while (Ref name = Ref::steal(PyIter_Next(names_iter.get()))) {
        Ref match = method(pattern, s::fullmatch, name);
        if (match.get() == Py_None ||
            (slice != nullptr &&
             !check(PyObject_RichCompareBool(slice_of(match).get(), slice, Py_EQ))) ||
            !truthy(call(attr(attr(os, s::path), s::isfile),
                         call(attr(attr(os, s::path), s::join), directory, name)))) {
            continue;
        }
        Ref suffix = method(match, s::group, s::suffix);
        Ref number = suffix.get() == Py_None
                         ? Ref::borrow(k::one)
                         : call(reinterpret_cast<PyObject*>(&PyLong_Type), suffix);
        Ref key =
            require(PyTuple_Pack(2, method(match, s::group, s::timestamp).get(), number.get()));
        Ref entry = require(PyTuple_Pack(2, key.get(), name.get()));
        check(PyList_Append(found.get(), entry.get()));
    }
    if (PyErr_Occurred()) {
        raise();
    }
    check(PyList_Sort(found.get()));
    Ref sorted = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(found.get()); ++i) {
        check(PyList_Append(sorted.get(), PyTuple_GET_ITEM(PyList_GET_ITEM(found.get(), i), 1)));
    }
    return sorted;
}

Ref run_slice(PyObject* path) {
    Ref name = call(attr(attr(import_module(s::os), s::path), s::basename), path);
    Ref match = method(run_file_pattern(), s::fullmatch, name);
    if (match.get() == Py_None) {
        return match;
    }
    return slice_of(match);
}

Ref run_label(PyObject* path) {
    Ref os = import_module(s::os);
    Ref name = call(attr(attr(os, s::path), s::basename), path);
    Ref match = method(run_file_pattern(), s::fullmatch, name);
    if (match.get() != Py_None) {
        // What lies between "command_results_" and ".csv".
        return require(PyUnicode_Substring(name.get(), PyUnicode_GET_LENGTH(s::command_results_),
                                           PyUnicode_GET_LENGTH(name.get()) - 4));
    }
    if (check(
            static_cast<int>(PyUnicode_Tailmatch(name.get(), s::dot_csv, 0, PY_SSIZE_T_MAX, 1)))) {
        return require(PyUnicode_Substring(name.get(), 0, PyUnicode_GET_LENGTH(name.get()) - 4));
    }
    return name;
}

} // namespace records
