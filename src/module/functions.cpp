// The module functions, one row each: name, signature and implementation. Each row gives its
// entry point (argument checks, then the implementation; an exception that leaves gains the
// traceback entry "main." + the function's name) and its method definition. A new module function
// is one more row.
#include "module/functions.h"

#include "console/display_hosts.h"
#include "console/get_user_selection.h"
#include "devices/execute_commands.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/traceback.h"
#include "inventory/load_config.h"
#include "module/arguments.h"
#include "run/choose_hosts.h"
#include "run/collect_session.h"
#include "run/main.h"
#include "run/run_hosts.h"
#include "run/run_options.h"
#include "run/serve_sessions.h"

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace module {

namespace {

using interp::Ref;
namespace s = interp::s;
namespace k = interp::k;

constexpr std::string_view entry_prefix = "main.";

struct Function {
    // The traceback entry of a failure: "main." + the function's name.
    const char* entry_name;
    // Its parameters; none for a function that takes no arguments. The signature's name is the
    // function's name.
    Signature signature;
    // The implementation, given the checked arguments in the order of the parameters.
    Ref (*implementation)(PyObject* const* arguments);
};

constexpr Function function(const char* entry_name, PyObject* const* const* params,
                            Py_ssize_t count, Py_ssize_t required, PyObject* const* const* defaults,
                            Ref (*implementation)(PyObject* const*)) {
    return Function{entry_name,
                    {entry_name + entry_prefix.size(), params, count, required, defaults},
                    implementation};
}

constexpr PyObject* const* const load_config_params[] = {&s::file_path};
constexpr PyObject* const* const hosts_params[] = {&s::hosts};
constexpr PyObject* const* const selection_params[] = {&s::hosts, &s::max_retries};
constexpr PyObject* const* const selection_defaults[] = {&k::three};
constexpr PyObject* const* const host_params[] = {&s::host};
constexpr PyObject* const* const collect_params[] = {&s::hostname, &s::rules};
constexpr PyObject* const* const collect_defaults[] = {&k::none};
constexpr PyObject* const* const choose_params[] = {&s::hosts, &s::limit, &s::exclude};
constexpr PyObject* const* const choose_defaults[] = {&k::none, &k::none};
constexpr PyObject* const* const run_params[] = {&s::hosts, &s::options};
constexpr PyObject* const* const run_defaults[] = {&k::none};

// `main` takes no arguments. It checks them itself, rather than leaving it to METH_NOARGS, so
// that its messages name it as "main()" and the failure carries its own traceback entry.
constexpr Function functions[] = {
    function("main.load_config", load_config_params, 1, 1, nullptr,
             [](PyObject* const* a) { return inventory::load_config(a[0]); }),
    function("main.display_hosts", hosts_params, 1, 1, nullptr,
             [](PyObject* const* a) { return console::display_hosts(a[0]); }),
    function("main.get_user_selection", selection_params, 2, 1, selection_defaults,
             [](PyObject* const* a) { return console::get_user_selection(a[0], a[1]); }),
    function("main.execute_commands", host_params, 1, 1, nullptr,
             [](PyObject* const* a) { return devices::execute_commands(a[0]); }),
    function("main.collect_session", collect_params, 2, 1, collect_defaults,
             [](PyObject* const* a) { return run::collect_session(a[0], a[1]); }),
    function("main.main", nullptr, 0, 0, nullptr, [](PyObject* const*) { return run::main(); }),
    // The run path that main() uses, for the `netsweep` command (run/run_hosts.h).
    function("main.choose_hosts", choose_params, 3, 1, choose_defaults,
             [](PyObject* const* a) { return run::choose_hosts(a[0], a[1], a[2]); }),
    function("main.run_hosts", run_params, 2, 1, run_defaults,
             [](PyObject* const* a) { return run::run_hosts(a[0], run::read_run_options(a[1])); }),
    // A worker process of a run on local processes (run/serve_sessions.h).
    function("main.serve_sessions", nullptr, 0, 0, nullptr,
             [](PyObject* const*) { return run::serve_sessions(); }),
};

// The most parameters a module function has.
constexpr std::size_t max_params = 3;

consteval bool rows_are_consistent() {
    for (const Function& f : functions) {
        const std::string_view entry_name = f.entry_name;
        if (!entry_name.starts_with(entry_prefix) || f.signature.count < 0 ||
            static_cast<std::size_t>(f.signature.count) > max_params ||
            f.signature.required > f.signature.count ||
            (f.signature.count > 0 && f.signature.params == nullptr) ||
            ((f.signature.required < f.signature.count) != (f.signature.defaults != nullptr))) {
            return false;
        }
    }
    return true;
}
static_assert(rows_are_consistent(), "a row of the function table is inconsistent");

template <std::size_t I>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    constexpr const Function& f = functions[I];
    try {
        PyObject* arguments[max_params] = {};
        if constexpr (f.signature.count == 0) {
            parse_no_arguments(f.signature.name, nargs, kwnames);
        } else {
            parse_arguments(f.signature, args, nargs, kwnames, arguments);
        }
        return f.implementation(arguments).release();
    } catch (...) {
        interp::add_traceback(f.entry_name, interp::error_from_current_exception());
        return nullptr;
    }
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I)> method_definitions(std::index_sequence<I...>) noexcept {
    return {{{functions[I].signature.name,
              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&entry<I>)),
              METH_FASTCALL | METH_KEYWORDS, nullptr}...}};
}

// Not const: the interpreter takes the definitions by non-const pointer.
std::array<PyMethodDef, std::size(functions)> definitions =
    method_definitions(std::make_index_sequence<std::size(functions)>{});

} // namespace

void publish(PyObject* name) {
    for (PyMethodDef& definition : definitions) {
        if (PyUnicode_CompareWithASCIIString(name, definition.ml_name) == 0) {
            Ref object = interp::require(
                PyCFunction_NewEx(&definition, interp::state::module, interp::s::main));
            interp::bind(name, object);
            return;
        }
    }
    PyErr_Format(PyExc_SystemError, "netsweep: no module function %R", name);
    interp::raise();
}

} // namespace module
