// Parsing the outputs into records. As Python:
//
//     group = parser.add_argument_group("parsing", PARSING_HELP)
//     group.add_argument("--parse", action="store_true", help=...)
//
//     def read(parser, args, run):
//         if args.parse:
//             run.run_options["parse"] = True
#include "command/options.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "parse/texts.h"

namespace command {

using namespace interp;

namespace {

void add(PyObject* parser) {
    Ref group = method(parser, s::add_argument_group, p::parsing_title,
                       kw(s::description, p::parsing_help));
    Ref ignored = method(group, s::add_argument, p::dash_dash_parse, kw(s::action, s::store_true),
                         kw(s::help, p::parse_help));
}

void read(PyObject*, PyObject* args, Invocation& run) {
    if (truthy(attr(args, p::parse))) {
        check(PyDict_SetItem(run.run_options.get(), p::parse, Py_True));
    }
}

} // namespace

const OptionGroup parse_options = {add, read};

} // namespace command
