// Entry points of the module functions: argument checks, then the implementation; an exception
// that leaves gains the traceback entry "main." + the function's name.
#include "module/functions.h"

#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/traceback.h"
#include "module/arguments.h"

namespace module {

namespace {

using interp::Ref;

template <class Body> PyObject* guarded(const char* traceback_name, Body&& body) noexcept {
    try {
        return body().release();
    } catch (...) {
        interp::add_traceback(traceback_name, interp::error_from_current_exception());
        return nullptr;
    }
}

PyObject* const* const load_config_params[] = {&interp::s::file_path};
PyObject* const* const hosts_params[] = {&interp::s::hosts};
PyObject* const* const selection_params[] = {&interp::s::hosts, &interp::s::max_retries};
PyObject* const* const selection_defaults[] = {&interp::k::three};
PyObject* const* const host_params[] = {&interp::s::host};

const Signature load_config_signature{"load_config", load_config_params, 1, 1, nullptr};
const Signature display_hosts_signature{"display_hosts", hosts_params, 1, 1, nullptr};
const Signature selection_signature{"get_user_selection", selection_params, 2, 1,
                                    selection_defaults};
const Signature execute_commands_signature{"execute_commands", host_params, 1, 1, nullptr};

PyObject* load_config_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded("main.load_config", [&] {
        PyObject* a[1];
        parse_arguments(load_config_signature, args, nargs, kwnames, a);
        return inventory::load_config(a[0]);
    });
}

PyObject* display_hosts_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guarded("main.display_hosts", [&] {
        PyObject* a[1];
        parse_arguments(display_hosts_signature, args, nargs, kwnames, a);
        return console::display_hosts(a[0]);
    });
}

PyObject* get_user_selection_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return guarded("main.get_user_selection", [&] {
        PyObject* a[2];
        parse_arguments(selection_signature, args, nargs, kwnames, a);
        return console::get_user_selection(a[0], a[1]);
    });
}

PyObject* execute_commands_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return guarded("main.execute_commands", [&] {
        PyObject* a[1];
        parse_arguments(execute_commands_signature, args, nargs, kwnames, a);
        return devices::execute_commands(a[0]);
    });
}

// `main` takes no arguments. It checks them itself, rather than leaving it to METH_NOARGS, so
// that its messages name it as "main()" and the failure carries its own traceback entry.
PyObject* main_entry(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded("main.main", [&] {
        parse_no_arguments("main", nargs, kwnames);
        return run::main();
    });
}

template <class F> PyCFunction fastcall(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef definitions[] = {
    {"load_config", fastcall(load_config_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"display_hosts", fastcall(display_hosts_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"get_user_selection", fastcall(get_user_selection_entry), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"execute_commands", fastcall(execute_commands_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"main", fastcall(main_entry), METH_FASTCALL | METH_KEYWORDS, nullptr},
};

PyObject* const* const names[] = {&interp::s::load_config, &interp::s::display_hosts,
                                  &interp::s::get_user_selection, &interp::s::execute_commands,
                                  &interp::s::main};

} // namespace

void publish(Function function) {
    const auto index = static_cast<std::size_t>(function);
    Ref object = interp::require(
        PyCFunction_NewEx(&definitions[index], interp::state::module, interp::s::main));
    interp::bind(*names[index], object);
}

} // namespace module
