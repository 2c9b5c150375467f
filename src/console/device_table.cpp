// As Python:
//
//     table = Table(title=title, show_header=True, header_style="bold cyan")
//     table.add_column("No.", style="dim", width=6)
//     table.add_column("Hostname", style="bold")
//     table.add_column("Device Type", style="green")
//     table.add_column("Groups", style="magenta")
//     for idx, host in enumerate(hosts, start=1):
//         groups = ", ".join(host.get("groups", []))
//         table.add_row(str(idx), shown(host["hostname"]), shown(host["device_type"]),
//                       shown(groups))
//
// where shown(value) is safe_markup(value) for a str (without the backslash that escape()
// adds after a lone trailing one) and value itself otherwise. Inventory text is shown literally:
// markup in it is not interpreted (a hostname "[/]" would otherwise make the table fail to
// print), and control characters show as escapes (console/safe_text.h). A value that is not a
// str reaches add_row as it is, which shows None as an empty cell and refuses the rest.
#include "console/device_table.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/state.h"

namespace console {

using namespace interp;

namespace {

// Whether `text` ends with exactly one backslash: escape() then adds one, so that the backslash
// cannot escape a tag that follows. A cell stands alone, so none follows and the added one would
// show.
bool ends_with_lone_backslash(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    return length > 0 && PyUnicode_READ_CHAR(text, length - 1) == '\\' &&
           (length < 2 || PyUnicode_READ_CHAR(text, length - 2) != '\\');
}

Ref shown(Ref value) {
    if (!PyUnicode_Check(value.get())) {
        return value;
    }
    Ref safe = safe_text(value.get());
    Ref escaped = safe_markup(value.get());
    if (ends_with_lone_backslash(safe.get())) {
        escaped =
            require(PyUnicode_Substring(escaped.get(), 0, PyUnicode_GET_LENGTH(escaped.get()) - 1));
    }
    return escaped;
}

} // namespace

Ref device_table(PyObject* title, PyObject* hosts) {
    Ref table = call(global(s::Table), kw(s::title, title), kw(s::show_header, Py_True),
                     kw(s::header_style, s::bold_cyan));
    Ref ignored = method(table, s::add_column, s::No, kw(s::style, s::dim), kw(s::width, k::six));
    ignored = method(table, s::add_column, s::Hostname, kw(s::style, s::bold));
    ignored = method(table, s::add_column, s::Device_Type, kw(s::style, s::green));
    ignored = method(table, s::add_column, s::Groups_header, kw(s::style, s::magenta));
    Ref numbered =
        require(PyObject_GetIter(call(state::enumerate, hosts, kw(s::start, k::one)).get()));
    while (Ref pair = Ref::steal(PyIter_Next(numbered.get()))) {
        Ref idx = require(PySequence_GetItem(pair.get(), 0));
        Ref host = require(PySequence_GetItem(pair.get(), 1));
        Ref groups = method(s::comma_blank, s::join,
                            method(host, s::get, s::groups, require(PyList_New(0))));
        Ref number = call(global(s::str), idx);
        Ref hostname = shown(item(host, s::hostname));
        Ref device_type = shown(item(host, s::device_type));
        ignored =
            method(table, s::add_row, number, hostname, device_type, shown(std::move(groups)));
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return table;
}

} // namespace console
