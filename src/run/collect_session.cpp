// As Python:
//
//     def collect_session(hostname, rules=None):  # rules: {"retries": N, "device_timeout": S}
//         hosts = hosts_config if isinstance(hosts_config, list) else []
//         host = next((h for h in hosts
//                      if isinstance(h, dict) and h.get("hostname") == hostname), None)
//         with collecting() as events:
//             if host is None:
//                 outcome = new_outcome({"hostname": hostname})
//                 reason = f"not in the inventory of the worker on {socket.gethostname()}"
//                 logger.error(f"Failed to connect or execute commands on {hostname}: {reason}")
//                 print_device_failure(hostname, f"Failed to connect or execute commands: "
//                                                f"{reason}")
//                 fail_device_outcome(outcome, reason, 0.0)
//             else:
//                 outcome = new_outcome(host)
//                 plans = run_plans([host], read_run_options(rules).parse)   # parse/
//                 try:
//                     run_device_task(host, outcome, read_run_options(rules).session)
//                 except Exception as exc:
//                     report_failed_task(host, exc)
//         return {"outcome": outcome, "events": events}
//
// Whatever a session raises beyond the Exception family (the worker being stopped) still leaves.
#include "run/collect_session.h"

#include "devices/device_outcome.h"
#include "devices/execute_commands.h"
#include "devices/session_events.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/text.h"
#include "parse/run_parsing.h"
#include "run/failed_task.h"
#include "run/run_hosts.h"
#include "run/run_options.h"

namespace run {

using namespace interp;

namespace {

// The first host record of the inventory whose hostname is `hostname`; null when none is.
PyObject* find_host(PyObject* hosts, PyObject* hostname) {
    if (!PyList_Check(hosts)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts); ++i) {
        PyObject* host = PyList_GET_ITEM(hosts, i);
        if (!PyDict_Check(host)) {
            continue;
        }
        PyObject* name = PyDict_GetItemWithError(host, s::hostname);
        if (name == nullptr) {
            if (PyErr_Occurred()) {
                raise();
            }
            continue;
        }
        if (check(PyObject_RichCompareBool(name, hostname, Py_EQ))) {
            return host;
        }
    }
    return nullptr;
}

void fail_unknown_host(PyObject* hostname, PyObject* outcome) {
    Ref node = call(attr(require(PyImport_ImportModule("socket")), s::gethostname));
    Ref reason = text(s::not_in_the_inventory_, node);
    Ref ignored =
        method(global(s::logger), s::error, text(s::Failed_on_, hostname, s::colon_blank, reason));
    devices::print_device_failure(hostname, text(s::Failed_, reason).get());
    devices::fail_device_outcome(outcome, reason.get(), 0.0);
}

} // namespace

Ref collect_session(PyObject* hostname, PyObject* rules) {
    RunOptions options = read_run_options(rules);
    Ref hosts = global(s::hosts_config);
    PyObject* host = find_host(hosts.get(), hostname);
    // Parsed here, with the plans of this worker's inventory; the records travel with the
    // device's record.
    Ref plans;
    if (host != nullptr) {
        plans = parse::run_plans(list_of(host).get(), options.parse);
        options.session.parsing = plans.get();
    }
    return collect_host_session(host, hostname, options.session);
}

Ref collect_host_session(PyObject* host, PyObject* hostname, const devices::SessionRules& rules) {
    Ref outcome;
    Ref events;
    {
        devices::CollectingEvents collecting;
        events = Ref::borrow(collecting.events());
        if (host == nullptr) {
            Ref stand_in = require(PyDict_New());
            check(PyDict_SetItem(stand_in.get(), s::hostname, hostname));
            outcome = devices::new_device_outcome(stand_in.get());
            fail_unknown_host(hostname, outcome.get());
        } else {
            outcome = devices::new_device_outcome(host);
            try {
                run_device_task(host, outcome.get(), rules);
            } catch (const Error&) {
                if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                    throw;
                }
                Ref exc = Ref::steal(PyErr_GetRaisedException());
                Handling handling(exc.get());
                report_failed_task(host, exc.get());
            }
        }
    }
    Ref record = require(PyDict_New());
    check(PyDict_SetItem(record.get(), s::outcome, outcome.get()));
    check(PyDict_SetItem(record.get(), s::events, events.get()));
    return record;
}

} // namespace run
