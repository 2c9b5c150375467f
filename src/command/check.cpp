// `netsweep check`: every problem of config.yaml at once, without a run. As Python:
//
//     parser = subparsers.add_parser("check", help=..., description=..., epilog=EXIT_STATUSES,
//                                    formatter_class=argparse.RawDescriptionHelpFormatter)
//
//     def run(parser, args):
//         checked = check_inventory_file("config.yaml", contact_sources=True)  # Nautobot too
//         for problem in checked.problems:
//             print(safe_text(problem))
//         if checked.problems:
//             print(f"config.yaml: {len(checked.problems)} problem(s)")
//             return 1
//         print(f"config.yaml: no problems: {checked.hosts} hosts, {checked.groups} groups, "
//               f"{checked.commands} commands")
//         return 0
//
// It never imports `main`: it creates no log, no results/ and no CSV file.
#include "command/check.h"
#include "command/exit_statuses.h"

#include "command/subcommands.h"
#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"
#include "inventory/check_inventory.h"

namespace command {

using namespace interp;

namespace {

void write_line(PyObject* stream, PyObject* line) {
    Ref ignored = method(stream, s::write, text(console::safe_text(line), s::newline_char));
}

void add(PyObject* subparsers) {
    Ref argparse = require(PyImport_ImportModule("argparse"));
    Ref ignored =
        method(subparsers, s::add_parser, s::check, kw(s::help, s::check_help),
               kw(s::description, s::check_description), kw(s::epilog, s::check_exit_statuses),
               kw(s::formatter_class, attr(argparse, s::RawDescriptionHelpFormatter)));
}

int run(PyObject*, PyObject*) {
    inventory::InventoryCheck checked = inventory::check_inventory_file(s::config_yaml, true);
    PyObject* out = PySys_GetObject("stdout");
    if (out == nullptr || out == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "netsweep check: no standard output");
        raise();
    }
    const Py_ssize_t count = PyList_GET_SIZE(checked.problems.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        write_line(out, PyList_GET_ITEM(checked.problems.get(), i));
    }
    Ref summary = count > 0
                      ? require(PyUnicode_FromFormat("%U: %zd problem%s", s::config_yaml, count,
                                                     count == 1 ? "" : "s"))
                      : require(PyUnicode_FromFormat("%U: no problems: %zd hosts, %zd groups, %zd "
                                                     "commands",
                                                     s::config_yaml, checked.hosts, checked.groups,
                                                     checked.commands));
    write_line(out, summary.get());
    Ref ignored = method(out, s::flush);
    return count > 0 ? exit_statuses::problems : exit_statuses::ok;
}

} // namespace

const Subcommand check_subcommand = {add, &s::check, run};

bool inventory_is_sound(bool sessions_here) {
    inventory::InventoryCheck checked =
        inventory::check_inventory_file(s::config_yaml, false, sessions_here);
    const Py_ssize_t count = PyList_GET_SIZE(checked.problems.get());
    if (count == 0) {
        return true;
    }
    PyObject* err = PySys_GetObject("stderr");
    if (err != nullptr && err != Py_None) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            write_line(err, PyList_GET_ITEM(checked.problems.get(), i));
        }
        write_line(err, s::run_not_started);
        Ref ignored = method(err, s::flush);
    }
    return false;
}

} // namespace command
