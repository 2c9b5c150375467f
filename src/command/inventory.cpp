// `netsweep inventory`: the inventory as a run sees it, secrets as "**". As Python:
//
//     parser = subparsers.add_parser("inventory", help=..., description=..., epilog=EXIT_STATUSES,
//                                    formatter_class=argparse.RawDescriptionHelpFormatter)
//     parser.add_argument("--format", choices=["yaml", "json"], default="yaml", help=...)
//     parser.add_argument("--inventory-cache", metavar="FILE", help=...)
//
//     def run(parser, args):
//         checked = check_inventory_file("config.yaml", resolve_secrets=False)
//         if checked.problems:
//             for problem in checked.problems: print(safe_text(problem), file=sys.stderr)
//             print(NOT_SHOWN, file=sys.stderr)
//             return 1
//         document = yaml.safe_load(open("config.yaml", encoding="utf-8"))
//         answer = nautobot_hosts(document["nautobot"], args.inventory_cache)  # when it has one
//         for problem in answer.problems: print(safe_text(problem), file=sys.stderr)
//         if answer.problems: return 1
//         if answer.note: print(safe_text(answer.note), file=sys.stderr)
//         view = inventory_view(document, answer.hosts)
//         if args.format == "json":
//             sys.stdout.write(json.dumps(view, indent=2, ensure_ascii=False) + "\n")
//         else:
//             sys.stdout.write(yaml.safe_dump(view, sort_keys=False, allow_unicode=True))
//         return 0
//
// Like `netsweep check` it never imports `main` (no log, no results/, no CSV file) and resolves
// no secret: a reference is shown as "**" whether or not it resolves here.
#include "command/subcommands.h"
#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"
#include "interp/with.h"
#include "inventory/check_inventory.h"
#include "inventory/inventory_view.h"
#include "inventory/nautobot_source.h"

namespace command {

using namespace interp;

namespace {

Ref t(const char* text) { return require(PyUnicode_FromString(text)); }

PyObject* stream(const char* name) {
    PyObject* found = PySys_GetObject(name);
    if (found == nullptr || found == Py_None) {
        PyErr_Format(PyExc_RuntimeError, "netsweep inventory: no standard %s", name + 3);
        raise();
    }
    return found;
}

void say(PyObject* line) {
    Ref ignored =
        method(stream("stderr"), s::write, text(console::safe_text(line), s::newline_char));
}

void say_all(PyObject* lines) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
        say(PyList_GET_ITEM(lines, i));
    }
}

void add(PyObject* subparsers) {
    Ref argparse = require(PyImport_ImportModule("argparse"));
    Ref parser = method(
        subparsers, s::add_parser, t("inventory"),
        kw(s::help, t("show the inventory as a run sees it (sources read, secrets as **)")),
        kw(s::description,
           t("Shows every host of config.yaml and of its sources (the nautobot key) as a run "
             "would take it: its login, its groups, the commands it would run. Every password "
             "and secret given (in the text or by reference) is shown as **.")),
        kw(s::epilog, t("exit status:\n  0  the inventory is shown\n  1  config.yaml has a "
                        "problem, or a source cannot be read")),
        kw(s::formatter_class, attr(argparse, s::RawDescriptionHelpFormatter)));
    Ref choices = require(Py_BuildValue("[ss]", "yaml", "json"));
    Ref ignored = method(parser, s::add_argument, t("--format"), kw(t("choices").get(), choices),
                         kw(s::default_, t("yaml")), kw(s::help, t("yaml (the default) or json")));
    ignored = method(parser, s::add_argument, t("--inventory-cache"), kw(s::metavar, s::FILE),
                     kw(s::help, t("the sources' cache, as for a run: kept up to date, and read "
                                   "when a source cannot be")));
}

int run(PyObject*, PyObject* args) {
    inventory::InventoryCheck checked =
        inventory::check_inventory_file(s::config_yaml, false, false);
    if (PyList_GET_SIZE(checked.problems.get()) > 0) {
        say_all(checked.problems.get());
        say(t("netsweep inventory: correct config.yaml (netsweep check lists its problems)").get());
        return 1;
    }
    Ref yaml = require(PyImport_ImportModule("yaml"));
    Ref document;
    with(call(attr(require(PyImport_ImportModule("builtins")), s::open), s::config_yaml,
              kw(s::encoding, s::utf_8)),
         [&](PyObject* file) { document = call(attr(yaml, s::safe_load), file); });
    Ref hosts = require(PyList_New(0));
    if (PyObject* source = PyDict_GetItemWithError(document.get(), s::nautobot)) {
        Ref held = Ref::borrow(source);
        inventory::SourceAnswer answer =
            inventory::nautobot_hosts(held.get(), attr(args, t("inventory_cache").get()).get());
        if (PyList_GET_SIZE(answer.problems.get()) > 0) {
            say_all(answer.problems.get());
            return 1;
        }
        if (answer.note) {
            say(answer.note.get());
        }
        hosts = std::move(answer.hosts);
    } else if (PyErr_Occurred()) {
        raise();
    }
    Ref view = inventory::inventory_view(document.get(), hosts.get());
    Ref shown;
    if (PyUnicode_CompareWithASCIIString(attr(args, t("format").get()).get(), "json") == 0) {
        Ref json = require(PyImport_ImportModule("json"));
        Ref two = require(PyLong_FromLong(2));
        shown = text(call(attr(json, s::dumps), view, kw(s::indent, two),
                          kw(t("ensure_ascii").get(), Py_False)),
                     s::newline_char);
    } else {
        shown = call(attr(yaml, t("safe_dump").get()), view, kw(s::sort_keys, Py_False),
                     kw(t("allow_unicode").get(), Py_True));
    }
    PyObject* out = stream("stdout");
    Ref ignored = method(out, s::write, shown);
    ignored = method(out, s::flush);
    return 0;
}

} // namespace

const Subcommand inventory_subcommand = {add, &s::inventory, run};

} // namespace command
