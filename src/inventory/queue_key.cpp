// As Python:
//
//     def queue_problems(hosts):
//         errors = []
//         for n, host in enumerate(hosts if isinstance(hosts, list) else [], 1):
//             if not isinstance(host, dict) or "queue" not in host:
//                 continue
//             where = f"host {n}" + (f" ({host['hostname']})" if "hostname" in host else "")
//             queue = host["queue"]
//             if not isinstance(queue, str):
//                 errors.append(f"{where}: key queue must be a text, not {kind(queue)}")
//             elif not queue or queue != queue.strip():
//                 errors.append(f"{where}: key queue must be a queue name, not {queue!r}")
//         return errors
//
//     def check_queue_keys():
//         errors = queue_problems(hosts_config)
//         for message in errors:
//             logger.error("Error in config.yaml: " + message)
//         if errors:
//             exit(1)
#include "inventory/queue_key.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/text.h"

namespace inventory {

using namespace interp;

namespace {

Ref kind_of(PyObject* value) {
    if (value == Py_None) {
        return Ref::borrow(s::None_word);
    }
    return require(PyType_GetName(Py_TYPE(value)));
}

Ref where_of(PyObject* host, Py_ssize_t n) {
    Ref where = text(s::host_, require(PyLong_FromSsize_t(n)));
    PyObject* hostname = PyDict_GetItemWithError(host, s::hostname);
    if (hostname != nullptr) {
        return text(where, s::blank_paren, hostname, s::close_paren);
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return where;
}

} // namespace

Ref queue_problems(PyObject* hosts) {
    Ref errors = require(PyList_New(0));
    if (!PyList_Check(hosts)) {
        return errors;
    }
    Ref snapshot = require(PySequence_List(hosts));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
        PyObject* host = PyList_GET_ITEM(snapshot.get(), i);
        if (!PyDict_Check(host)) {
            continue; // its failure is the device table's or the worker's, as before
        }
        PyObject* queue = PyDict_GetItemWithError(host, s::queue);
        if (queue == nullptr) {
            if (PyErr_Occurred()) {
                raise();
            }
            continue;
        }
        Ref held = Ref::borrow(queue);
        if (!PyUnicode_Check(queue)) {
            check(PyList_Append(errors.get(), text(where_of(host, i + 1), s::colon_key_queue_,
                                                   s::_must_be_a_text_not_, kind_of(queue))
                                                  .get()));
            continue;
        }
        Ref stripped = method(queue, s::strip);
        if (PyUnicode_GET_LENGTH(queue) == 0 ||
            !check(PyObject_RichCompareBool(stripped.get(), queue, Py_EQ))) {
            check(PyList_Append(errors.get(),
                                text(where_of(host, i + 1), s::colon_key_queue_,
                                     s::_must_be_a_queue_name_not_, require(PyObject_Repr(queue)))
                                    .get()));
        }
    }
    return errors;
}

void check_queue_keys() {
    Ref errors = queue_problems(global(s::hosts_config).get());
    if (PyList_GET_SIZE(errors.get()) == 0) {
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(errors.get()); ++i) {
        Ref ignored = method(global(s::logger), s::error,
                             text(s::Error_in_config_, PyList_GET_ITEM(errors.get(), i)));
    }
    Ref ignored = require(PyObject_Call(global(s::exit).get(), k::one_args, nullptr));
}

Ref queue_of(PyObject* host) {
    Ref queue = method(host, s::get, s::queue);
    if (queue.get() == Py_None) {
        return Ref::borrow(s::celery);
    }
    return queue;
}

} // namespace inventory
