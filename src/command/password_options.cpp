// The default password from outside the inventory. As Python:
//
//     group = parser.add_argument_group("passwords", PASSWORDS_HELP)
//     group.add_argument("--ask-pass", action="store_true", help=...)
//
//     def read(parser, args, run):
//         run.ask_pass = args.ask_pass
//         run.password = os.environ.get("NETSWEEP_PASSWORD") or None
//
//     def ask_password(run):  # once the inventory is known to be sound, before main loads
//         if run.ask_pass:
//             run.password = getpass.getpass("Password for the devices: ")
//
// The value replaces `default_password` for the run (command.cpp); it is never shown, logged
// or written: it goes to netmiko alone.
#include "command/options.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

namespace command {

using namespace interp;

namespace {

void add(PyObject* parser) {
    Ref group = method(parser, s::add_argument_group, s::passwords_title,
                       kw(s::description, s::passwords_help));
    Ref ignored = method(group, s::add_argument, s::dash_dash_ask_pass,
                         kw(s::action, s::store_true), kw(s::help, s::ask_pass_help));
}

void read(PyObject*, PyObject* args, Invocation& run) {
    run.ask_pass = truthy(attr(args, s::ask_pass));
    Ref environ = attr(require(PyImport_ImportModule("os")), s::environ);
    Ref password = method(environ, s::get, s::NETSWEEP_PASSWORD);
    if (truthy(password)) {
        run.password = std::move(password);
    }
}

} // namespace

const OptionGroup password_options = {add, read};

void ask_password(Invocation& run) {
    if (!run.ask_pass) {
        return;
    }
    Ref getpass = require(PyImport_ImportModule("getpass"));
    try {
        run.password = method(getpass, s::getpass, s::password_prompt);
    } catch (const Error&) {
        // Ctrl-C or the end of input at the prompt: the line the prompt began is ended.
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        if (PyObject* err = PySys_GetObject("stderr"); err != nullptr && err != Py_None) {
            PyObject* ignored = PyObject_CallMethodOneArg(err, s::write, s::newline_char);
            Py_XDECREF(ignored);
            PyErr_Clear();
        }
        PyErr_SetRaisedException(raised.release());
        throw;
    }
}

} // namespace command
