// The module `netsweep_command`, the `netsweep` console script's host: its one function
// main(argv=None) parses the command line before it imports `main`, so that --help, --version
// and a usage error create no file.
//
// Its interpreter layer is a copy of its own (the static library linked into both modules), with
// its own process-wide state: `global()` here reads this module's namespace.
#include "command/command.h"
#include "command/session_worker.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/state.h"
#include "interp/traceback.h"
#include "module/arguments.h"

namespace {

namespace state = interp::state;
namespace s = interp::s;
namespace k = interp::k;

constexpr PyObject* const* const main_params[] = {&s::argv};
constexpr PyObject* const* const main_defaults[] = {&k::none};
constexpr module::Signature main_signature = {"main", main_params, 1, 0, main_defaults};

PyObject* command_main(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) noexcept {
    try {
        PyObject* argv = nullptr;
        module::parse_arguments(main_signature, args, nargs, kwnames, &argv);
        return PyLong_FromLong(command::run(argv));
    } catch (...) {
        interp::add_traceback("netsweep_command.main", interp::error_from_current_exception());
        return nullptr;
    }
}

PyObject* command_serve_sessions(PyObject*, PyObject*) noexcept {
    try {
        return command::serve_sessions().release();
    } catch (...) {
        interp::add_traceback("netsweep_command.serve_sessions",
                              interp::error_from_current_exception());
        return nullptr;
    }
}

int exec(PyObject* module) {
    if (state::globals != nullptr) {
        // Loaded once per process, like `main`.
        return 0;
    }
    try {
        state::globals = Py_NewRef(PyModule_GetDict(module));
        PyObject* builtins = PyImport_AddModule("builtins");
        if (builtins == nullptr) {
            interp::raise();
        }
        state::builtins = Py_NewRef(builtins);
        interp::prepare_constants();
        state::constants_ready = true;
        return 0;
    } catch (...) {
        interp::error_from_current_exception();
        return -1;
    }
}

// Not const: the interpreter takes the definitions by non-const pointer.
PyMethodDef methods[] = {
    {"main", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&command_main)),
     METH_FASTCALL | METH_KEYWORDS,
     "main(argv=None)\n--\n\nThe netsweep command on argv (sys.argv[1:] when None); returns its "
     "exit status."},
    {"serve_sessions", command_serve_sessions, METH_NOARGS,
     "serve_sessions()\n--\n\nA worker process of a run with --processes: serves its driver's "
     "sessions on standard input and output."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "netsweep_command",
    "The netsweep command line.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_netsweep_command() { return PyModuleDef_Init(&definition); }
