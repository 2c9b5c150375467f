// As Python:
//
//     parser = argparse.ArgumentParser(prog="netsweep", description=DESCRIPTION,
//                                      epilog=EXIT_STATUSES,
//                                      formatter_class=argparse.RawDescriptionHelpFormatter)
//     parser.add_argument("--version", action="version", version="netsweep " + VERSION, ...)
//     parser.set_defaults(command=None)
//     for group in option_groups: group.add(parser)
//     if subcommands:
//         subparsers = parser.add_subparsers(dest="command", title="subcommands",
//                                            metavar="COMMAND")
//         for subcommand in subcommands: subcommand.add(subparsers)
#include "command/parser.h"

#include "command/options.h"
#include "command/subcommands.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

#ifndef NETSWEEP_VERSION
#define NETSWEEP_VERSION "0+unknown"
#endif

namespace command {

using namespace interp;

Ref build_parser() {
    Ref argparse = require(PyImport_ImportModule("argparse"));
    Ref parser =
        call(attr(argparse, s::ArgumentParser), kw(s::prog, s::netsweep),
             kw(s::description, s::command_description), kw(s::epilog, s::command_exit_statuses),
             kw(s::formatter_class, attr(argparse, s::RawDescriptionHelpFormatter)));
    Ref version = require(PyUnicode_FromString("netsweep " NETSWEEP_VERSION));
    Ref ignored = method(parser, s::add_argument, s::dash_dash_version, kw(s::action, s::version),
                         kw(s::version, version), kw(s::help, s::version_help));
    // args.command: the subcommand given, or None for a run.
    ignored = method(parser, s::set_defaults, kw(s::command, Py_None));
    for (const OptionGroup* group : option_groups()) {
        group->add(parser.get());
    }
    if (!subcommands().empty()) {
        Ref subparsers = method(parser, s::add_subparsers, kw(s::dest, s::command),
                                kw(s::title, s::subcommands_title), kw(s::metavar, s::COMMAND));
        for (const Subcommand* subcommand : subcommands()) {
            subcommand->add(subparsers.get());
        }
    }
    return parser;
}

} // namespace command
