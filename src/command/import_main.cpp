// As Python:
//
//     def import_main(loader_state):
//         if "main" in sys.modules:
//             return sys.modules["main"]
//         spec = importlib.util.find_spec("main")
//         if spec is None:
//             raise ModuleNotFoundError("No module named 'main'")
//         spec.loader_state = loader_state
//         module = importlib.util.module_from_spec(spec)
//         sys.modules["main"] = module
//         try:
//             spec.loader.exec_module(module)
//         except BaseException:
//             del sys.modules["main"]
//             raise
//         return module
#include "command/import_main.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

namespace command {

using namespace interp;

Ref import_main(PyObject* loader_state) {
    Ref modules = Ref::borrow(PyImport_GetModuleDict());
    if (PyObject* loaded = PyDict_GetItemWithError(modules.get(), s::main)) {
        return Ref::borrow(loaded);
    }
    if (PyErr_Occurred()) {
        raise();
    }
    Ref util = require(PyImport_ImportModule("importlib.util"));
    Ref spec = call(attr(util, s::find_spec), s::main);
    if (spec.get() == Py_None) {
        PyErr_SetString(PyExc_ModuleNotFoundError, "No module named 'main'");
        raise();
    }
    check(PyObject_SetAttr(spec.get(), s::loader_state, loader_state));
    Ref module = call(attr(util, s::module_from_spec), spec);
    check(PyDict_SetItem(modules.get(), s::main, module.get()));
    try {
        Ref ignored = method(attr(spec, s::loader), s::exec_module, module);
    } catch (const Error&) {
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        if (PyDict_DelItem(modules.get(), s::main) < 0) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(raised.release());
        throw;
    }
    return module;
}

} // namespace command
