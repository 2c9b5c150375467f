// Running the sessions on workers elsewhere. As Python:
//
//     group = parser.add_argument_group("sessions on workers", REMOTE_HELP)
//     group.add_argument("--broker", metavar="URL", help=...)
//     group.add_argument("--task-size", type=positive_integer, metavar="N", help=...)
//     group.add_argument("--task-timeout", type=positive_integer, metavar="SECONDS", help=...)
//     add_signing_arguments(group)                       # remote/message_signing.h
//
//     def read(parser, args, run):
//         if args.broker is None:
//             for option in ("--task-size", "--task-timeout", <the signing options>):
//                 if <given>: parser.error(f"argument {option}: only with --broker")
//             return
//         run.run_options["broker"] = broker_url_argument(parser, args.broker, "--broker")
//         run.run_options["task_size"] = args.task_size or 20
//         run.run_options["task_timeout"] = args.task_timeout   # None: derived by the run
//         run.run_options["signing"] = signing_argument(parser, args)
#include "command/options.h"
#include "command/positive_integer.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"
#include "remote/broker_url.h"
#include "remote/message_signing.h"

namespace command {

using namespace interp;

namespace {

// The help text of --task-size states this number too, so the two must change together.
constexpr long default_task_size = 20;

Ref text_of(const char* value) { return require(PyUnicode_FromString(value)); }

constexpr const char* remote_title = "sessions on workers";
constexpr const char* remote_help =
    "Runs the sessions on `netsweep worker`s elsewhere (see `netsweep worker --help`) instead "
    "of here; this run still writes every record.";
constexpr const char* broker_help = "the broker the workers serve: redis://[:PASSWORD@]HOST"
                                    "[:PORT][/DB], rediss://... for TLS, or @FILE to read it "
                                    "from FILE";
constexpr const char* task_size_help = "devices per task (default 20)";
constexpr const char* task_timeout_help =
    "fail the devices of a task that no worker finished within SECONDS (default: every device "
    "of the run, ten at a time, within the device time limit)";

void add(PyObject* parser) {
    Ref group = method(parser, s::add_argument_group, text_of(remote_title),
                       kw(s::description, text_of(remote_help)));
    Ref type = positive_integer_type();
    Ref ignored = method(group, s::add_argument, s::dash_dash_broker, kw(s::metavar, s::URL),
                         kw(s::help, text_of(broker_help)));
    ignored = method(group, s::add_argument, s::dash_dash_task_size, kw(s::type, type),
                     kw(s::metavar, s::N), kw(s::help, text_of(task_size_help)));
    ignored = method(group, s::add_argument, s::dash_dash_task_timeout, kw(s::type, type),
                     kw(s::metavar, s::SECONDS), kw(s::help, text_of(task_timeout_help)));
    remote::add_signing_arguments(group.get());
}

void read(PyObject* parser, PyObject* args, Invocation& run) {
    Ref broker = attr(args, s::broker);
    Ref task_size = attr(args, s::task_size);
    Ref task_timeout = attr(args, s::task_timeout);
    if (broker.get() == Py_None) {
        for (auto [value, option] : {std::pair{task_size.get(), s::dash_dash_task_size},
                                     std::pair{task_timeout.get(), s::dash_dash_task_timeout}}) {
            if (value != Py_None) {
                Ref ignored =
                    method(parser, s::error, text(s::argument_, option, s::colon_only_with_broker));
            }
        }
        if (Ref option = remote::first_signing_option(args)) {
            Ref ignored =
                method(parser, s::error, text(s::argument_, option, s::colon_only_with_broker));
        }
        return;
    }
    Ref url = remote::broker_url_argument(parser, broker.get(), s::dash_dash_broker);
    check(PyDict_SetItem(run.run_options.get(), s::broker, url.get()));
    if (task_size.get() == Py_None) {
        task_size = require(PyLong_FromLong(default_task_size));
    }
    check(PyDict_SetItem(run.run_options.get(), s::task_size, task_size.get()));
    check(PyDict_SetItem(run.run_options.get(), s::task_timeout, task_timeout.get()));
    check(PyDict_SetItem(run.run_options.get(), s::signing,
                         remote::signing_argument(parser, args).get()));
}

} // namespace

// Both functions are local to this file and are reached through this pair. add has to run before
// the arguments are parsed and read after, because read takes the attributes that parsing creates.
const OptionGroup remote_options = {add, read};

} // namespace command
