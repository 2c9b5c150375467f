// As Python:
//
//     def add(subparsers):
//         parser = subparsers.add_parser("table", help=..., description=..., epilog=EXIT_STATUS,
//                                        formatter_class=argparse.RawDescriptionHelpFormatter)
//         parser.add_argument("command", metavar="COMMAND", help=...)
//         parser.add_argument("--fields", metavar="F,...", help=...)
//         parser.add_argument("--where", metavar="FIELD=GLOB", action="append", default=[])
//         parser.add_argument("--format", choices=["table", "csv", "json"], default="table")
//         parser.add_argument("--run", metavar="FILE", help=...)
//         parser.set_defaults(table_parser=parser)
//
//     def run(parser, options):
//         conditions = [<FIELD, GLOB of each --where; no "=": table_parser.error(...)>]
//         try:
//             path = parsed_file_of(options.run) if options.run else newest_parsed_run(".")
//             if path is None: raise ValueError("no run here has parsed records: ...")
//             lines = [l for l in read_parsed(path) if l["command"] == options.command]
//         except (OSError, ValueError) as exc:
//             print(f"netsweep table: {exc}", file=sys.stderr); return 2
//         rows, fields = [], ["hostname"]
//         for line in lines:
//             if line["status"] != "parsed":
//                 warn(f"{line['hostname']}: {line['status']}" + reason); continue
//             for record in line["records"]:    # a record's own "hostname" is parsed_hostname
//                 row = {"hostname": line["hostname"], **renamed(record)}
//                 if all(matches(row.get(f), glob) for f, glob in conditions):
//                     rows.append(row); fields += [k for k in row if k not in fields]
//         chosen = <--fields, hostname first (unknown ones: trouble, 2)> or fields
//         <rows as a rich table, CSV or JSON, on standard output>
//         return 0 if rows else 1
//
// where matches(value, glob) is fnmatchcase in any case, on the value or any item of a list.
#include "command/table.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/list.h"
#include "interp/text.h"
#include "parse/texts.h"
#include "records/parsed_run.h"

namespace command {

using namespace interp;

namespace {

// Writes one prefixed line to Python's own sys.stderr, so a stream put in its place is honoured.
// The stream is a borrowed reference; where it is null or None the message is dropped without an
// error. The flush puts the line out at once even when the stream is buffered.
void write_err(PyObject* line) {
    PyObject* err = PySys_GetObject("stderr");
    if (err != nullptr && err != Py_None) {
        Ref ignored = method(err, s::write,
                             text(p::netsweep_table_, console::safe_text(line), s::newline_char));
        ignored = method(err, s::flush);
    }
}

// The builtin returns a new list, which lets run() walk the result with the unchecked PyList
// macros. The sort is stable, so lines of one hostname keep the order they were read in.
Ref global_builtin_sorted() { return attr(import_module(p::builtins), p::sorted); }

// Ends the work with a message for the user. The ValueError is meant for the catch in run(), which
// prints it and returns 2, so call this only from code that runs inside that try.
[[noreturn]] void trouble(const Ref& message) {
    PyErr_SetObject(PyExc_ValueError, message.get());
    raise();
}

// A borrowed reference, good only as long as the dict holds the value, or null when the key is
// absent. A lookup that fails, for instance on an unhashable key, raises instead of passing for an
// absent key.
PyObject* get(PyObject* dict, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) {
        raise();
    }
    return found;
}

// A field the row lacks (null) matches no glob, not even "*", while a None value is matched as
// empty text and so does match "*". For a list one matching item is enough: ["Gi0/1", "Gi0/2"]
// matches "gi0/2" through its second item, and an empty list matches nothing.
bool matches(PyObject* value, PyObject* glob) {
    if (value == nullptr) {
        return false;
    }
    if (PyList_Check(value)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            if (matches(PyList_GET_ITEM(value, i), glob)) {
                return true;
            }
        }
        return false;
    }
    // fnmatchcase compares without the platform's own case and path rules, which fnmatch would
    // apply. Folding both sides first makes the match ignore case in the same way on every system.
    Ref fnmatchcase = attr(import_module(p::fnmatch), s::fnmatchcase);
    Ref shown = value == Py_None ? Ref::borrow(k::empty_str) : str(value);
    return truthy(call(fnmatchcase, method(shown, s::casefold), method(glob, s::casefold)));
}

// A cell's text: a list's items joined by ", ", None empty.
Ref cell(PyObject* value) {
    if (value == nullptr || value == Py_None) {
        return Ref::borrow(k::empty_str);
    }
    // Each item goes through str() first because join accepts strings only: the list [10, 20]
    // becomes "10, 20".
    if (PyList_Check(value)) {
        Ref items = require(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            check(PyList_Append(items.get(), str(PyList_GET_ITEM(value, i)).get()));
        }
        return method(p::comma_blank, p::join, items);
    }
    return str(value);
}

// (field, glob) pairs of the --where options.
Ref conditions_of(PyObject* parser, PyObject* options) {
    // Partition cuts at the first "=" alone, so "name=a=b" gives the field "name" and the glob
    // "a=b". The middle part is empty when there was no "=" at all. An empty field is refused too,
    // but an empty glob is allowed and selects empty values.
    Ref conditions = require(PyList_New(0));
    Ref wheres = attr(options, p::where);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wheres.get()); ++i) {
        PyObject* where = PyList_GET_ITEM(wheres.get(), i);
        Ref parts = method(where, s::partition, p::equals);
        if (PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.get(), 1)) == 0 ||
            PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.get(), 0)) == 0) {
            Ref ignored =
                method(parser, s::error, text(p::bad_where_, require(PyObject_Repr(where))));
        }
        check(PyList_Append(conditions.get(),
                            require(PyTuple_Pack(2, PyTuple_GET_ITEM(parts.get(), 0),
                                                 PyTuple_GET_ITEM(parts.get(), 2)))
                                .get()));
    }
    return conditions;
}

// What add_line() gathers over all lines. Each row is a dict of one kept record, and fields holds
// every key found in the rows once, in the order first seen, with hostname in front. A row may
// lack some of the fields, so the printers must expect null from get().
struct Table {
    Ref rows = require(PyList_New(0));
    Ref fields = list_with_hostname();
    static Ref list_with_hostname() {
        Ref fields = require(PyList_New(0));
        check(PyList_Append(fields.get(), s::hostname));
        return fields;
    }
};

// Turns one device's line into rows, or into a note when its output was not parsed. The note goes
// to standard error, which keeps CSV and JSON on standard output readable by other programs, and
// the remaining devices are still shown.
void add_line(Table& table, PyObject* line, PyObject* conditions) {
    if (!check(PyObject_RichCompareBool(get(line, s::status), p::parsed, Py_EQ))) {
        Ref note = text(get(line, s::hostname), p::colon_blank, get(line, s::status));
        PyObject* reason = get(line, p::reason);
        if (reason != nullptr && reason != Py_None) {
            note = text(note, p::colon_blank, reason);
        }
        write_err(note.get());
        return;
    }
    PyObject* records = get(line, p::records);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(records); ++i) {
        PyObject* record = PyList_GET_ITEM(records, i);
        if (!PyDict_Check(record)) {
            continue;
        }
        Ref row = require(PyDict_New());
        // Set before the record's keys: a dict keeps insertion order, so hostname stays the first
        // key.
        check(PyDict_SetItem(row.get(), s::hostname, get(line, s::hostname)));
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // PyDict_Next needs the dict it walks to keep its keys, so the renamed copy goes into row
        // and the record is left alone. From the device sw1, {"hostname": "core", "version": "15"}
        // becomes {"hostname": "sw1", "parsed_hostname": "core", "version": "15"}.
        while (PyDict_Next(record, &pos, &key, &value)) {
            // A record's own hostname (show version's) beside the device's.
            const bool clash = check(PyObject_RichCompareBool(key, s::hostname, Py_EQ)) != 0;
            check(PyDict_SetItem(row.get(), clash ? p::parsed_hostname : key, value));
        }
        // All conditions must hold, and the loop stops at the first that fails; with none given
        // every record is kept. They test the row after renaming, so --where hostname=... looks at
        // the device's name and never at the record's own.
        bool kept = true;
        for (Py_ssize_t c = 0; kept && c < PyList_GET_SIZE(conditions); ++c) {
            PyObject* condition = PyList_GET_ITEM(conditions, c);
            kept = matches(get(row.get(), PyTuple_GET_ITEM(condition, 0)),
                           PyTuple_GET_ITEM(condition, 1));
        }
        if (!kept) {
            continue;
        }
        // The same cursor is used again and must go back to 0. Only kept rows get this far, so a
        // field found solely in records that --where dropped does not become an empty column.
        pos = 0;
        while (PyDict_Next(row.get(), &pos, &key, &value)) {
            if (!check(PySequence_Contains(table.fields.get(), key))) {
                check(PyList_Append(table.fields.get(), key));
            }
        }
        check(PyList_Append(table.rows.get(), row.get()));
    }
}

// The --fields, hostname first; an unknown one is trouble (when there are rows to know them by).
Ref chosen_fields(PyObject* options, const Table& table, PyObject* command) {
    // Without --fields the columns are all those gathered in the table. Otherwise the text is
    // split at commas and stripped: "version, ,hostname,version" gives hostname and version.
    Ref given = attr(options, p::fields);
    if (given.get() == Py_None) {
        return Ref::borrow(table.fields.get());
    }
    Ref chosen = Table::list_with_hostname();
    Ref parts = method(given, s::split, p::comma);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parts.get()); ++i) {
        Ref field = method(PyList_GET_ITEM(parts.get(), i), s::strip);
        // Empty pieces and repeats are skipped. As hostname is in the list from the start, naming
        // it again neither doubles nor moves it.
        if (PyUnicode_GET_LENGTH(field.get()) == 0 ||
            check(PySequence_Contains(chosen.get(), field.get()))) {
            continue;
        }
        // With no rows the table knows hostname alone and every other name would look unknown.
        // Leaving out the check then lets run() answer 1 for no records instead of 2 for trouble.
        if (PyList_GET_SIZE(table.rows.get()) > 0 &&
            !check(PySequence_Contains(table.fields.get(), field.get()))) {
            trouble(text(p::no_field_, require(PyObject_Repr(field.get())), p::_in_the_records_of_,
                         require(PyObject_Repr(command)), p::_fields_,
                         method(p::comma_blank, p::join, table.fields), s::close_paren));
        }
        check(PyList_Append(chosen.get(), field.get()));
    }
    return chosen;
}

// Outside text as a rich Text: shown as it is (no markup), but for the terminal's controls.
Ref plain(PyObject* value) {
    // A bare string given to add_column or add_row would be read as console markup, and a piece
    // such as "[bold]" would vanish from the cell as a style tag.
    return call(attr(import_module(s::rich_text), s::Text), console::safe_text(value));
}

// Headers, cells and title all pass through plain(), since each can hold text from a device or
// from the command line. Columns are added before the rows, both in the order of fields, so that
// cells land under their headers.
void print_rich(PyObject* command, PyObject* path, const Table& table, PyObject* fields) {
    Ref console = call(attr(import_module(s::rich_console), s::Console));
    Ref rich_table =
        call(attr(import_module(s::rich_table), s::Table),
             kw(s::title, plain(text(command, p::blank_paren_, path, s::close_paren).get())));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
        Ref ignored =
            method(rich_table, s::add_column, plain(str(PyList_GET_ITEM(fields, i)).get()));
    }
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(table.rows.get()); ++r) {
        PyObject* row = PyList_GET_ITEM(table.rows.get(), r);
        // add_row takes each cell as an argument of its own, so the row is built as the argument
        // tuple of the call. PyTuple_SET_ITEM takes over the reference, hence release(): without
        // it the cell would be freed twice.
        Ref cells = require(PyTuple_New(PyList_GET_SIZE(fields)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
            Ref shown = plain(cell(get(row, PyList_GET_ITEM(fields, i))).get());
            PyTuple_SET_ITEM(cells.get(), i, shown.release());
        }
        Ref ignored =
            require(PyObject_Call(attr(rich_table, s::add_row).get(), cells.get(), nullptr));
    }
    Ref ignored = method(console, s::print, rich_table);
}

// The header and each row have one entry per field, a missing value giving an empty cell, so
// columns stay aligned. Quoting is left to Python's csv writer, which also ends each row with a
// carriage return and a line feed by default.
void print_csv(const Table& table, PyObject* fields) {
    PyObject* out = PySys_GetObject("stdout");
    Ref writer = call(attr(import_module(s::csv), p::writer_), out);
    Ref ignored = method(writer, p::writerow, fields);
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(table.rows.get()); ++r) {
        PyObject* row = PyList_GET_ITEM(table.rows.get(), r);
        Ref cells = require(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
            check(PyList_Append(cells.get(), cell(get(row, PyList_GET_ITEM(fields, i))).get()));
        }
        ignored = method(writer, p::writerow, cells);
    }
}

// Unlike the other two formats, values keep their types here: lists stay lists and numbers stay
// numbers. A field that a row lacks is written as null, so every object has the same keys in the
// same order.
void print_json(const Table& table, PyObject* fields) {
    Ref chosen = require(PyList_New(0));
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(table.rows.get()); ++r) {
        PyObject* row = PyList_GET_ITEM(table.rows.get(), r);
        Ref kept = require(PyDict_New());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields); ++i) {
            PyObject* field = PyList_GET_ITEM(fields, i);
            PyObject* value = get(row, field);
            check(PyDict_SetItem(kept.get(), field, value != nullptr ? value : Py_None));
        }
        check(PyList_Append(chosen.get(), kept.get()));
    }
    PyObject* out = PySys_GetObject("stdout");
    // The whole text is made before the first write, so a value that cannot be serialised leaves
    // no half-written JSON behind. By default dumps escapes non-ASCII characters, so the output
    // does not depend on the encoding of standard output.
    Ref dumped = call(attr(import_module(s::json), s::dumps), chosen, kw(s::indent, k::two));
    Ref ignored = method(out, s::write, text(dumped, s::newline_char));
}

void add(PyObject* subparsers) {
    Ref parser = method(
        subparsers, s::add_parser, p::table_word, kw(s::help, p::table_help),
        kw(s::description, p::table_description), kw(s::epilog, p::table_epilog),
        kw(s::formatter_class, attr(import_module(s::argparse), s::RawDescriptionHelpFormatter)));
    Ref ignored = method(parser, s::add_argument, p::table_command, kw(s::metavar, p::COMMAND),
                         kw(s::help, p::table_command_help));
    ignored = method(parser, s::add_argument, p::dash_dash_fields, kw(s::metavar, p::F_list),
                     kw(s::help, p::fields_help));
    // The default is an empty list, so conditions_of() can walk the option without testing for
    // None. argparse copies the list before it appends, which keeps the default itself empty.
    ignored = method(parser, s::add_argument, p::dash_dash_where, kw(s::metavar, p::FIELD_GLOB),
                     kw(s::action, s::append), kw(s::default_, require(PyList_New(0))),
                     kw(s::help, p::where_help));
    // argparse refuses any other word, which is why run() can treat whatever is neither csv nor
    // json as the table format.
    ignored = method(parser, s::add_argument, p::dash_dash_format,
                     kw(p::choices, list_of(p::table_word, s::csv, s::json)),
                     kw(s::default_, p::table_word), kw(s::help, p::format_help));
    ignored = method(parser, s::add_argument, p::dash_dash_run, kw(s::metavar, s::FILE),
                     kw(s::help, p::run_help));
    // The subcommand's own parser travels with the parsed options, because run() needs it to
    // report a bad --where with this subcommand's usage.
    ignored = method(parser, s::set_defaults, kw(p::table_parser, parser));
}

// Works in a fixed order: conditions first, so a bad --where is reported before any file is read,
// then the file, the rows and the fields. Printing starts only after the try, so an exit with 2
// leaves standard output empty.
int run(PyObject* /*parser*/, PyObject* options) {
    Ref conditions = conditions_of(attr(options, p::table_parser).get(), options);
    Ref command = attr(options, p::table_command);
    Table table;
    Ref path;
    Ref fields;
    try {
        Ref given = attr(options, p::run_word);
        // A file given with --run is used; otherwise the newest parsed run is looked for from the
        // current directory.
        path = given.get() != Py_None ? records::parsed_file_of(given.get())
                                      : records::newest_parsed_run(s::dot);
        if (path.get() == Py_None) {
            trouble(Ref::borrow(p::no_parsed_run));
        }
        // The devices in the order of their names, whatever order their sessions ended in.
        Ref lines =
            call(global_builtin_sorted(), records::read_parsed(path.get()),
                 kw(p::key, call(attr(import_module(p::operator_), p::itemgetter), s::hostname)));
        // Tells a command that no device ran from one that ran but left no rows. Both end with 1,
        // but only the first gets a message of its own here. Commands are compared as exact text,
        // so "show ver" does not find "show version".
        bool any = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
            PyObject* line = PyList_GET_ITEM(lines.get(), i);
            if (check(PyObject_RichCompareBool(get(line, s::command), command.get(), Py_EQ))) {
                any = true;
                add_line(table, line, conditions.get());
            }
        }
        if (!any) {
            write_err(text(p::no_device_ran_, require(PyObject_Repr(command.get())), p::_in_, path)
                          .get());
            return 1;
        }
        fields = chosen_fields(options, table, command.get());
    } catch (const Error&) {
        // ValueError also covers its subclasses, among them the errors for broken JSON and for
        // bytes that do not decode. Anything else, such as a KeyboardInterrupt, goes on to the
        // caller with the Python error still set.
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        // Taking the exception out also clears the error indicator, which must be done before
        // str() and write_err() call into Python again.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        write_err(str(exc).get());
        return 2;
    }
    // Nothing is printed in this case, in any format: JSON gives no empty array and CSV no lone
    // header.
    if (PyList_GET_SIZE(table.rows.get()) == 0) {
        return 1;
    }
    Ref format = attr(options, p::format);
    // Only print_rich() imports rich, so the csv and json branches do not load it from here.
    if (check(PyObject_RichCompareBool(format.get(), s::csv, Py_EQ))) {
        print_csv(table, fields.get());
    } else if (check(PyObject_RichCompareBool(format.get(), s::json, Py_EQ))) {
        print_json(table, fields.get());
    } else {
        print_rich(command.get(), path.get(), table, fields.get());
    }
    // Buffered output is forced out now, so that a failed write is raised here and not after 0 has
    // been returned.
    Ref ignored = method(PySys_GetObject("stdout"), s::flush);
    return 0;
}

} // namespace

// The name is given as the address of the variable that holds the string, so this row can be set
// up before the string object exists.
const Subcommand table_subcommand = {add, &p::table_word, run};

} // namespace command
