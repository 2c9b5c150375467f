// As Python:
//
//     if isinstance(config, dict) and "nautobot" in config:
//         answer = nautobot_hosts(config["nautobot"], loader_state.get("inventory_cache"))
//         for problem in answer.problems:
//             logger.error(problem)
//         if answer.problems:
//             exit(1)
//         if answer.note:
//             logger.warning(answer.note)
//         hosts_config = [*(hosts_config or []), *answer.hosts]
#include "inventory/source_hosts.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/state.h"
#include "inventory/nautobot_source.h"

namespace inventory {

using namespace interp;

namespace {

// The importer's inventory_cache, or None.
Ref cache_path() {
    // The lookup returns null both for a missing key and for a failure, so only the pending
    // exception tells them apart.
    PyObject* spec = PyDict_GetItemWithError(state::globals, s::dunder_spec);
    if (spec == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return Ref::borrow(Py_None);
    }
    Ref loader_state = Ref::steal(PyObject_GetAttr(spec, s::loader_state));
    if (!loader_state) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            raise();
        }
        PyErr_Clear();
        return Ref::borrow(Py_None);
    }
    // loader_state can also be the text that setup.cpp compares with s::sessions_only; anything
    // but a dict means no cache path.
    if (!PyDict_Check(loader_state.get())) {
        return Ref::borrow(Py_None);
    }
    PyObject* path = PyDict_GetItemString(loader_state.get(), "inventory_cache");
    return Ref::borrow(path != nullptr ? path : Py_None);
}

} // namespace

// Reads the globals config, logger and hosts_config, so run_setup must have bound all three before
// this call.
void add_source_hosts() {
    Ref config = global(s::config);
    if (!PyDict_Check(config.get())) {
        return;
    }
    PyObject* source = PyDict_GetItemString(config.get(), "nautobot");
    if (source == nullptr) {
        return;
    }
    // The dict lookup only lends its result; this reference keeps the source alive while
    // nautobot_hosts runs.
    Ref held = Ref::borrow(source);
    SourceAnswer answer = nautobot_hosts(held.get(), cache_path().get());
    Ref logger = global(s::logger);
    const Py_ssize_t count = PyList_GET_SIZE(answer.problems.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref ignored = method(logger, s::error, PyList_GET_ITEM(answer.problems.get(), i));
    }
    // Checked after the loop, so every problem is logged before the setup ends.
    if (count > 0) {
        // sys.exit raises SystemExit, which require throws onward; the return below matters only
        // if the global exit has been rebound to something that returns.
        Ref ignored = require(PyObject_Call(global(s::exit).get(), k::one_args, nullptr));
        return;
    }
    if (answer.note) {
        Ref ignored = method(logger, s::warning, answer.note);
    }
    Ref hosts = global(s::hosts_config);
    // A new list leaves the one inside config unchanged: file hosts [a, b] and source hosts [c]
    // give [a, b, c].
    Ref joined = require(PyList_New(0));
    // A `hosts:` key without a value yields None here, which counts as no hosts.
    if (hosts.get() != Py_None) {
        Ref ignored = method(joined, s::extend, hosts);
    }
    Ref ignored = method(joined, s::extend, answer.hosts);
    bind(s::hosts_config, joined);
}

} // namespace inventory
