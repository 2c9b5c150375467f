// The module's boundary with the interpreter: its one export, the definition with the create and
// exec steps (multi-phase initialisation) and their guards.
//
// All state is process-wide (interp/state.h), so the module admits one interpreter per process
// and one successful initialisation per process.
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/traceback.h"
#include "module/setup.h"

namespace {

namespace state = interp::state;

// The version the module is built for: the major.minor of the headers it is compiled with.
constexpr int built_major = PY_MAJOR_VERSION;
constexpr int built_minor = PY_MINOR_VERSION;

// Copies spec.<attribute> to module.<target>; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* module_dict, const char* attribute,
                        const char* target, bool skip_none) {
    PyObject* value = PyObject_GetAttrString(spec, attribute);
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    int status = 0;
    if (!(skip_none && value == Py_None)) {
        status = PyDict_SetItemString(module_dict, target, value);
    }
    Py_DECREF(value);
    return status;
}

PyObject* create(PyObject* spec, PyModuleDef*) {
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (state::interpreter_id == -1) {
        if (current == -1) {
            return nullptr;
        }
        state::interpreter_id = current;
    } else if (current != state::interpreter_id) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only "
                                           "be loaded into one interpreter per process.");
        return nullptr;
    }
    if (state::module != nullptr) {
        return Py_NewRef(state::module);
    }
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (name == nullptr) {
        return nullptr;
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == nullptr) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module);
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", false) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", false) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", false) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", true) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// A RuntimeWarning when the running interpreter's major.minor is not the one built for.
void check_version() {
    const unsigned long runtime = Py_Version & ~0xFFUL;
    const int major = static_cast<int>((runtime >> 24U) & 0xFFUL);
    const int minor = static_cast<int>((runtime >> 16U) & 0xFFUL);
    if (major == built_major && minor == built_minor) {
        return;
    }
    char message[200];
    PyOS_snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  built_major, built_minor, "main", "does not match", major, minor);
    interp::check(PyErr_WarnEx(nullptr, message, 1));
}

void cache_builtin(PyObject** slot, PyObject* name) {
    PyObject* found = PyObject_GetAttr(state::builtins, name);
    if (found == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        interp::raise();
    }
    Py_XSETREF(*slot, found);
}

void execute(PyObject* module) {
    // A module's namespace always exists.
    Py_XSETREF(state::globals, Py_NewRef(PyModule_GetDict(module)));
    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        interp::raise();
    }
    Py_XSETREF(state::builtins, Py_NewRef(builtins));
    interp::check(PyObject_SetAttrString(module, "__builtins__", state::builtins));
    check_version();
    interp::prepare_constants();
    state::constants_ready = true;
    PyObject* modules = PyImport_GetModuleDict();
    if (!interp::check(PyDict_Contains(modules, interp::s::main))) {
        interp::check(PyDict_SetItem(modules, interp::s::main, module));
    }
    cache_builtin(&state::open, interp::s::open);
    cache_builtin(&state::enumerate, interp::s::enumerate);
    cache_builtin(&state::ValueError, interp::s::ValueError);
    interp::prepare_argument_tuples();
    module::run_setup();
}

int exec(PyObject* module) {
    if (state::module != nullptr) {
        if (state::module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'main' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state::module = Py_NewRef(module);
    try {
        execute(module);
        return 0;
    } catch (...) {
        const std::source_location where = interp::error_from_current_exception();
        if (state::globals != nullptr && state::constants_ready) {
            interp::add_traceback("init main", where);
        }
        // The namespace stays: the functions published so far (reachable, say, through the
        // frame of the entry "init main") look their globals up in it. The next exec step
        // replaces it.
        Py_CLEAR(state::module);
        return -1;
    }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "main",  // m_name
    nullptr, // m_doc
    0,       // m_size
    nullptr, // m_methods: the functions are published by the module-level setup
    slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_main() { return PyModuleDef_Init(&definition); }
