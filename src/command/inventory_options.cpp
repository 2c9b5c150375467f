// Where the inventory's sources are kept between runs. As Python:
//
//     group = parser.add_argument_group("inventory sources", INVENTORY_SOURCES_HELP)
//     group.add_argument("--inventory-cache", metavar="FILE", help=...)
//
//     def read(parser, args, run):
//         run.inventory_cache = args.inventory_cache   # named to main's setup (command.cpp)
#include "command/options.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

namespace command {

using namespace interp;

namespace {

Ref t(const char* text) { return require(PyUnicode_FromString(text)); }

void add(PyObject* parser) {
    Ref group = method(parser, s::add_argument_group, t("inventory sources"),
                       kw(s::description, t("Devices read from a source of truth (the inventory's "
                                            "nautobot key).")));
    Ref ignored = method(
        group, s::add_argument, t("--inventory-cache"), kw(s::metavar, s::FILE),
        kw(s::help, t("keep the source's last answer in FILE; when the source cannot be read, "
                      "the run goes on with the devices of that answer, and says so")));
}

void read(PyObject*, PyObject* args, Invocation& run) {
    Ref cache = attr(args, t("inventory_cache").get());
    if (cache.get() != Py_None) {
        run.inventory_cache = std::move(cache);
    }
}

} // namespace

const OptionGroup inventory_options = {add, read};

} // namespace command
