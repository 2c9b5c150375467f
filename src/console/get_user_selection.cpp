// get_user_selection(hosts, max_retries=3): the host records the operator chooses by number. As
// Python:
//
//     def get_user_selection(hosts, max_retries=3):
//         host_count = len(hosts)
//         selected_indices = []
//         retries = 0
//         while retries < max_retries:
//             selection = console.input(PROMPT)
//             if selection.strip() == "0":
//                 return hosts
//             try:
//                 indices = [int(i.strip()) for i in selection.split(",")]
//                 for idx in indices:
//                     if 1 <= idx <= host_count:
//                         selected_indices.append(idx - 1)
//                     else:
//                         raise ValueError(f"Number {idx} is out of range.")
//                 selected_hosts = [hosts[i] for i in selected_indices]
//                 return selected_hosts
//             except ValueError as ve:
//                 console.print(f"[bold red]Invalid input: {safe_markup(f'{ve}')}"
//                               "[/bold red]. "
//                               "Please try again.")
//                 retries += 1
//                 selected_indices = []
//         console.print("[bold red]Maximum retries exceeded. Exiting.[/bold red]")
//         exit(1)
//
// The exception text quotes what the operator typed: its control characters are shown as escapes
// (console/safe_text.h) and it is escaped for console markup.
#include "console/get_user_selection.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"

namespace console {

using namespace interp;

namespace {

bool less_or_equal(PyObject* a, PyObject* b) {
    return check(PyObject_RichCompareBool(a, b, Py_LE)) != 0;
}

// The answer's numbers, checked against the host count; throws with ValueError set for an
// answer that is not one.
Ref parse_selection(PyObject* hosts, PyObject* host_count, PyObject* selection,
                    Ref& selected_indices) {
    Ref pieces = method(selection, s::split, s::comma);
    Ref pieces_iter = require(PyObject_GetIter(pieces.get()));
    Ref indices = require(PyList_New(0));
    Ref int_type = global(s::int_);
    while (Ref piece = Ref::steal(PyIter_Next(pieces_iter.get()))) {
        check(PyList_Append(indices.get(), call(int_type, method(piece, s::strip)).get()));
    }
    if (PyErr_Occurred()) {
        raise();
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(indices.get()); ++i) {
        PyObject* idx = PyList_GET_ITEM(indices.get(), i);
        if (less_or_equal(k::one, idx) && less_or_equal(idx, host_count)) {
            check(PyList_Append(selected_indices.get(),
                                require(PyNumber_Subtract(idx, k::one)).get()));
        } else {
            Ref error = call(state::ValueError, text(s::Number_, idx, s::_is_out_of_range));
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
            raise();
        }
    }
    const Py_ssize_t count = PyList_GET_SIZE(selected_indices.get());
    Ref selected_hosts = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        check(PyList_Append(selected_hosts.get(),
                            item(hosts, PyList_GET_ITEM(selected_indices.get(), i)).get()));
    }
    return selected_hosts;
}

} // namespace

Ref get_user_selection(PyObject* hosts, PyObject* max_retries) {
    Ref host_count = call(global(s::len), hosts);
    Ref selected_indices = require(PyList_New(0));
    Ref retries = Ref::borrow(k::zero);
    while (truthy(require(PyObject_RichCompare(retries.get(), max_retries, Py_LT)))) {
        Ref selection = method(global(s::console), s::input, s::selection_prompt);
        if (check(
                PyObject_RichCompareBool(method(selection, s::strip).get(), s::zero_text, Py_EQ))) {
            return Ref::borrow(hosts);
        }
        try {
            return parse_selection(hosts, host_count.get(), selection.get(), selected_indices);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(state::ValueError)) {
                throw;
            }
            Ref ve = Ref::steal(PyErr_GetRaisedException());
            Handling handling(ve.get());
            Ref reason =
                console::safe_markup(require(PyObject_Format(ve.get(), k::empty_str)).get());
            Ref ignored = method(global(s::console), s::print,
                                 text(s::invalid_input_open, reason, s::invalid_input_close));
            retries = require(PyNumber_InPlaceAdd(retries.get(), k::one));
            selected_indices = require(PyList_New(0));
        }
    }
    Ref ignored = method(global(s::console), s::print, s::retries_exceeded);
    ignored = require(PyObject_Call(global(s::exit).get(), k::one_args, nullptr));
    return Ref::borrow(Py_None);
}

} // namespace console
