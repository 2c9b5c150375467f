// As Python:
//
//     def print_summary(main, hosts, outcomes, seconds):
//         failed = [(h, o) for h, o in zip(hosts, outcomes) if o["status"] == "failed"]
//         not_started = sum(o["status"] == "not_started" for o in outcomes)  # interrupted
//         commands = [c for o in outcomes for c in o["commands"]]
//         ok = sum(c["status"] == "ok" for c in commands)
//         not_sent = sum(c["status"] == "not_sent" for c in commands)  # after a timeout
//         say(f"Devices: {len(outcomes)} chosen, "
//             f"{len(outcomes) - len(failed) - not_started} succeeded, {len(failed)} failed"
//             + (f", {not_started} not started" if not_started else ""))
//         say(f"Commands: {ok} succeeded, {len(commands) - ok - not_sent} failed"  # rejected too
//             + (f", {not_sent} not sent" if not_sent else ""))
//         if parsed := [c["parse"]["status"] for c in commands if "parse" in c]:
//             say(f"Parsed: {parsed.count('parsed')} parsed, {parsed.count('no_template')} no "
//                 f"template, {parsed.count('failed')} failed, {parsed.count('not_parsed')} not "
//                 f"parsed")
//         say(f"Elapsed: {seconds:.1f} s")
//         if failed:
//             say("Failed devices:")
//             for host, outcome in failed:
//                 say(f"  {outcome['hostname']}: {outcome['reason']}")
//             names = <hostnames of `failed`, inventory order, each once>
//             with <failed_{main.timestamp}.txt created exclusively, "_2", ... if taken> as f:
//                 f.writelines(f"{names_file_line(name)}\n" for name in names)
//             say(f"Re-run the failed devices: netsweep --limit @{shlex.quote(f.name)}")
//         if not_started:
//             with <not_started_{main.timestamp}.txt, as the failures file> as f:
//                 f.writelines(f"{names_file_line(name)}\n" for name in <their hostnames>)
//             say(f"Run the devices not started: netsweep --limit @{shlex.quote(f.name)}")
//
// where say(line) is main.console.print(safe_text(line), markup=False, highlight=False): device
// names and reasons are outside text, shown as they are but for the terminal's controls.
#include "reports/summary.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"
#include "parse/texts.h"
#include "records/file_names.h"
#include "records/names_file.h"
#include "records/numbered_file.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace reports {

using namespace interp;

namespace {

void say(PyObject* console, PyObject* line) {
    Ref ignored = method(console, s::print, console::safe_text(line), kw(s::markup, Py_False),
                         kw(s::highlight, Py_False));
}

bool has_status(PyObject* outcome, PyObject* status) {
    return check(PyObject_RichCompareBool(item(outcome, s::status).get(), status, Py_EQ)) != 0;
}

bool is_ok(PyObject* outcome) { return has_status(outcome, s::ok); }

// The position of `host` (by identity) in the inventory's hosts, or past its end.
Py_ssize_t inventory_position(PyObject* hosts_config, PyObject* host) {
    if (!PyList_Check(hosts_config)) {
        return PY_SSIZE_T_MAX;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts_config); ++i) {
        if (PyList_GET_ITEM(hosts_config, i) == host) {
            return i;
        }
    }
    return PY_SSIZE_T_MAX;
}

// Writes the hostnames, one a line, to the n-th of `name_for`'s names that is free (failed_...
// or not_started_...); returns the file's name.
Ref write_names_file(PyObject* main, PyObject* names, Ref (*name_for)(PyObject*, long)) {
    Ref timestamp = attr(main, s::timestamp);
    Ref chosen;
    Ref file = records::open_numbered(
        [&](long n) { return name_for(timestamp.get(), n); },
        [](PyObject* name) { return call(global(s::open), name, s::x, kw(s::encoding, s::utf_8)); },
        chosen);
    with(file, [&](PyObject* f) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i) {
            Ref line = records::names_file_line(PyList_GET_ITEM(names, i));
            Ref ignored = method(f, s::write, text(line, s::newline_char));
        }
    });
    return chosen;
}

// The hostnames of `outcomes` (those that are texts), each once, in their order.
Ref hostnames_of(const std::vector<PyObject*>& outcomes) {
    Ref names = require(PyList_New(0));
    Ref seen = require(PySet_New(nullptr));
    for (PyObject* outcome : outcomes) {
        Ref hostname = item(outcome, s::hostname);
        if (PyUnicode_Check(hostname.get()) && !check(PySet_Contains(seen.get(), hostname.get()))) {
            check(PySet_Add(seen.get(), hostname.get()));
            check(PyList_Append(names.get(), hostname.get()));
        }
    }
    return names;
}

// "PREFIX netsweep --limit @FILE", FILE quoted for the shell.
void say_command(PyObject* console, PyObject* prefix, PyObject* file_name) {
    Ref quoted =
        call(attr(require(PyImport_ImportModule("shlex")), s::quote), text(s::at, file_name));
    say(console, text(prefix, quoted).get());
}

} // namespace

Ref print_summary(PyObject* main, PyObject* hosts, PyObject* outcomes, double seconds) {
    Ref console = attr(main, s::console);
    Ref hosts_config = attr(main, s::hosts_config);
    struct Failure {
        Py_ssize_t position;
        PyObject* outcome;
    };
    std::vector<Failure> failed;
    std::vector<Failure> never_started;
    Py_ssize_t not_started = 0;
    Py_ssize_t commands_ok = 0;
    Py_ssize_t commands_failed = 0;
    Py_ssize_t commands_not_sent = 0;
    // The parse statuses, when the run parsed: parsed, no_template, failed, not_parsed.
    Py_ssize_t parse_counts[4] = {0, 0, 0, 0};
    bool any_parsed = false;
    const Py_ssize_t count = PyList_GET_SIZE(outcomes);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* outcome = PyList_GET_ITEM(outcomes, i);
        if (has_status(outcome, s::not_started)) {
            ++not_started;
            never_started.push_back(
                {inventory_position(hosts_config.get(), PyList_GET_ITEM(hosts, i)), outcome});
        } else if (!has_status(outcome, s::ok)) {
            failed.push_back(
                {inventory_position(hosts_config.get(), PyList_GET_ITEM(hosts, i)), outcome});
        }
        Ref commands = item(outcome, s::commands);
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(commands.get()); ++c) {
            PyObject* command = PyList_GET_ITEM(commands.get(), c);
            if (is_ok(command)) {
                ++commands_ok;
            } else if (has_status(PyList_GET_ITEM(commands.get(), c), s::not_sent)) {
                ++commands_not_sent;
            } else {
                ++commands_failed;
            }
            PyObject* parsed = PyDict_GetItemWithError(command, p::parse);
            if (parsed == nullptr) {
                if (PyErr_Occurred()) {
                    raise();
                }
                continue;
            }
            any_parsed = true;
            PyObject* const statuses[] = {p::parsed, p::no_template, p::failed, p::not_parsed};
            for (std::size_t k = 0; k < std::size(statuses); ++k) {
                if (has_status(parsed, statuses[k])) {
                    ++parse_counts[k];
                }
            }
        }
    }
    const auto failed_count = static_cast<Py_ssize_t>(failed.size());
    Ref devices_line =
        require(PyUnicode_FromFormat("Devices: %zd chosen, %zd succeeded, %zd failed", count,
                                     count - failed_count - not_started, failed_count));
    if (not_started > 0) {
        devices_line =
            text(devices_line, require(PyUnicode_FromFormat(", %zd not started", not_started)));
    }
    say(console.get(), devices_line.get());
    Ref commands_line = require(
        PyUnicode_FromFormat("Commands: %zd succeeded, %zd failed", commands_ok, commands_failed));
    if (commands_not_sent > 0) {
        commands_line =
            text(commands_line, require(PyUnicode_FromFormat(", %zd not sent", commands_not_sent)));
    }
    say(console.get(), commands_line.get());
    if (any_parsed) {
        Ref counts[4];
        for (std::size_t k = 0; k < std::size(counts); ++k) {
            counts[k] = require(PyLong_FromSsize_t(parse_counts[k]));
        }
        say(console.get(), text(p::Parsed_, counts[0], p::_parsed_, counts[1], p::_no_template_,
                                counts[2], p::_failed_, counts[3], p::_not_parsed)
                               .get());
    }
    Ref seconds_text =
        require(PyObject_Format(require(PyFloat_FromDouble(seconds)).get(), s::one_decimal));
    say(console.get(), text(s::Elapsed_, seconds_text, s::_seconds).get());
    const auto in_inventory_order = [](std::vector<Failure>& list) {
        std::stable_sort(list.begin(), list.end(), [](const Failure& a, const Failure& b) {
            return a.position < b.position;
        });
        std::vector<PyObject*> ordered;
        ordered.reserve(list.size());
        for (const Failure& one : list) {
            ordered.push_back(one.outcome);
        }
        return ordered;
    };
    Ref failures_file = Ref::borrow(Py_None);
    if (!failed.empty()) {
        const std::vector<PyObject*> ordered = in_inventory_order(failed);
        say(console.get(), s::Failed_devices);
        for (PyObject* outcome : ordered) {
            Ref hostname = item(outcome, s::hostname);
            Ref reason = item(outcome, s::reason);
            say(console.get(), text(s::two_blanks, hostname, s::colon_blank, reason).get());
        }
        Ref names = hostnames_of(ordered);
        if (PyList_GET_SIZE(names.get()) > 0) {
            failures_file = write_names_file(main, names.get(), records::failed_file_name);
            say_command(console.get(), s::rerun_failed_, failures_file.get());
        }
    }
    // After an interrupt: the devices it kept from starting, so that the rest of the run can be
    // run on its own.
    if (!never_started.empty()) {
        Ref names = hostnames_of(in_inventory_order(never_started));
        if (PyList_GET_SIZE(names.get()) > 0) {
            Ref file_name = write_names_file(main, names.get(), records::not_started_file_name);
            say_command(console.get(), s::run_not_started_, file_name.get());
        }
    }
    return failures_file;
}

} // namespace reports
