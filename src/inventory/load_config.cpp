// load_config(file_path): the inventory document, parsed with PyYAML's safe loader. As Python:
//
//     def load_config(file_path):
//         try:
//             with open(file_path, "r") as file:
//                 return yaml.safe_load(file)
//         except FileNotFoundError:
//             logger.error(f"Configuration file {file_path} not found.")
//             exit(1)
//         except yaml.YAMLError as exc:
//             logger.error(f"Error parsing {file_path}: {exc}")
//             exit(1)
#include "inventory/load_config.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"

namespace inventory {

using namespace interp;

namespace {

// logger.error(message); exit(1). Returns whatever exit returns, when it returns at all.
Ref log_and_exit(const Ref& message) {
    Ref ignored = method(global(s::logger), s::error, message);
    return require(PyObject_Call(global(s::exit).get(), k::one_args, nullptr));
}

} // namespace

Ref load_config(PyObject* file_path) {
    try {
        Ref document;
        with(call(state::open, file_path, s::r),
             [&](PyObject* file) { document = call(attr(global(s::yaml), s::safe_load), file); });
        return document ? std::move(document) : Ref::borrow(Py_None);
    } catch (const Error&) {
        if (PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            Ref not_found = Ref::steal(PyErr_GetRaisedException());
            Handling handling(not_found.get());
            Ref ignored = log_and_exit(text(s::Configuration_file_, file_path, s::_not_found));
            return Ref::borrow(Py_None);
        }
        // The exception is matched against yaml.YAMLError with the lookup itself running
        // outside the handler's exception.
        PyObject* raised = PyErr_GetRaisedException();
        Ref yaml_error;
        try {
            yaml_error = attr(global(s::yaml), s::YAMLError);
        } catch (const Error&) {
            PyObject* lookup_error = PyErr_GetRaisedException();
            PyException_SetContext(lookup_error, raised);
            PyErr_SetRaisedException(lookup_error);
            throw;
        }
        const int matches = PyErr_GivenExceptionMatches(raised, yaml_error.get());
        if (!matches) {
            PyErr_SetRaisedException(raised);
            throw;
        }
        Ref exc = Ref::steal(raised);
        Handling handling(exc.get());
        Ref ignored = log_and_exit(text(s::Error_parsing_, file_path, s::colon_blank, exc));
        return Ref::borrow(Py_None);
    }
}

} // namespace inventory
