// execute_commands(host): one device's whole SSH session. As Python:
//
//     def run_device(host, rules):       # execute_commands(host): the default rules
//         device = {"device_type": host["device_type"], "host": host["hostname"],
//                   "username": host.get("username", <its groups'>) or KeyError,
//                   "password": host.get("password", <its groups'>, default_password),
//                   "secret": host.get("secret", <its groups'>, ""), "fast_cli": False,
//                   "system_host_keys": True,
//                   **connection_extras(host)}  # port, connection_options (inventory/)
//         output_file = os.path.join(results_dir, f"{safe(host['hostname'])}_{timestamp}.txt")
//         connection = None
//         try:
//             logger.info(f"Connecting to {device['host']} ({device['device_type']})")
//             # ConnectHandler(**device) with the host keys from the index (connect.h),
//             # repeated after a transient failure under the rules' retries
//             # (devices/connect_with_retries.h)
//             resolve {env:}/{file:}/{credential:} in password and secret (secret_reference.h)
//             connection = connect_with_retries(device, name, rules.retries, limit)
//             decode_across_reads(connection)   # devices/decoding_channel.h
//             if device["secret"]:
//                 connection.enable()
//                 logger.info(f"Entered enable mode on {device['host']}")
//             all_commands = []
//             for group in host.get("groups", []):
//                 group_commands = groups_config.get(group, {}).get("commands", [])
//                 all_commands.extend(group_commands)
//             all_commands = list(dict.fromkeys(all_commands))  # first appearance, each once
//             with <output_file created exclusively, "_2", "_3"... when taken> as f:
//                 for cmd in all_commands:
//                     try:
//                         logger.info(f"Executing '{cmd}' on {device['host']}")
//                         output = connection.send_command(cmd)
//                         parsed = parse_command(rules.parsing, device, cmd, output)  # parse/
//                         record_command_result(f, device, cmd, output, success)
//                     except Exception as cmd_exc:
//                         logger.error(f"Error executing '{cmd}' on {device['host']}': {cmd_exc}")
//                         error_output = f"ERROR: {cmd_exc}"
//                         record_command_result(f, device, cmd, error_output, failure)
//             connection.disconnect()
//             logger.info(f"Disconnected from {device['host']}")
//         except Exception as e:
//             try:
//                 logger.error(f"Failed to connect or execute commands on {device['host']}: {e}")
//                 error_message = f"Failed to connect or execute commands: {e}"
//                 console.print(Panel.fit(panel_body(safe_markup(error_message)),
//                                         title=f"[red]{shown(device['host'])}[/red]",
//                                         border_style="red"))
//             finally:
//                 if connection is not None:
//                     try:
//                         connection.disconnect()
//                     except Exception:
//                         pass
//
// Under a device time limit (devices/device_time_limit.h) a session that runs past it is closed
// from outside; the worker then stops at its next step and fails the device with the limit as
// its reason: the interrupted command is not recorded, the ones before it are kept. A run's stop
// (devices/session_stop.h) ends a session the same way, with its own reason.
//
// Panels are printed with the console's output locks held (console/output_locks.h).
//
// The worker notes what happens (connection attempts, each command's result, the session's
// failure) on the outcome the run path collects for the device, when there is one
// (devices/device_outcome.h).
//
// Three things protect operators and their data: the operator's known_hosts is loaded, so a
// device whose host key changed is refused; a session that fails after connecting is still
// closed (devices have few VTY lines); and no session truncates a file that another one wrote.
#include "devices/execute_commands.h"
#include "console/console_shows.h"
#include "console/fitted_panel.h"
#include "console/output_locks.h"
#include "console/panel_body.h"
#include "console/safe_text.h"
#include "devices/command_timeout.h"
#include "devices/connect_with_retries.h"
#include "devices/decoding_channel.h"
#include "devices/device_file.h"
#include "devices/device_outcome.h"
#include "devices/device_time_limit.h"
#include "devices/paced_session.h"
#include "devices/record_command_result.h"
#include "devices/rejection_markers.h"
#include "devices/session_events.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/text.h"
#include "inventory/connection_options.h"
#include "inventory/secret_reference.h"
#include "parse/run_parsing.h"
#include "records/run_csv.h"

#include <cstdint>

namespace devices {

using namespace interp;

namespace {

// The host's own `key`, else that of the first of its groups that has one (credentials per
// group), else null.
PyObject* own_or_group_value(PyObject* host, PyObject* key) {
    if (PyObject* own = PyDict_GetItemWithError(host, key)) {
        return own;
    }
    if (PyErr_Occurred()) {
        raise();
    }
    PyObject* groups = PyDict_GetItemWithError(host, s::groups);
    Ref groups_config = global(s::groups_config);
    if (groups == nullptr || !PyList_Check(groups) || !PyDict_Check(groups_config.get())) {
        if (PyErr_Occurred()) {
            raise();
        }
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups); ++i) {
        PyObject* group = PyList_GET_ITEM(groups, i);
        if (PyObject_Hash(group) == -1) {
            PyErr_Clear();
            continue;
        }
        PyObject* record = PyDict_GetItemWithError(groups_config.get(), group);
        if (record != nullptr && PyDict_Check(record)) {
            if (PyObject* found = PyDict_GetItemWithError(record, key)) {
                return found;
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
    }
    return nullptr;
}

Ref build_device(PyObject* host) {
    Ref device = require(PyDict_New());
    check(PyDict_SetItem(device.get(), s::device_type, item(host, s::device_type).get()));
    check(PyDict_SetItem(device.get(), s::host, item(host, s::hostname).get()));
    if (!PyDict_Check(host)) {
        check(PyDict_SetItem(device.get(), s::username, item(host, s::username).get()));
        check(PyDict_SetItem(device.get(), s::password,
                             method(host, s::get, s::password, global(s::default_password)).get()));
        check(PyDict_SetItem(device.get(), s::secret,
                             method(host, s::get, s::secret, k::empty_str).get()));
    } else {
        PyObject* username = own_or_group_value(host, s::username);
        check(PyDict_SetItem(device.get(), s::username,
                             username != nullptr ? username : item(host, s::username).get()));
        PyObject* password = own_or_group_value(host, s::password);
        check(PyDict_SetItem(device.get(), s::password,
                             password != nullptr ? Ref::borrow(password).get()
                                                 : global(s::default_password).get()));
        PyObject* secret = own_or_group_value(host, s::secret);
        check(PyDict_SetItem(device.get(), s::secret, secret != nullptr ? secret : k::empty_str));
    }
    check(PyDict_SetItem(device.get(), s::fast_cli, Py_False));
    check(PyDict_SetItem(device.get(), s::system_host_keys, Py_True));
    // The inventory's port and connection_options, after those: none for a plain host.
    check(PyDict_Update(device.get(), inventory::connection_extras(host).get()));
    return device;
}

// The distinct commands of all the host's groups, in the order of their first appearance (the
// groups in the order the host lists them), so that every run of a device runs and records them
// in the same order.
Ref gather_commands(PyObject* host) {
    Ref all_commands = require(PyList_New(0));
    Ref groups_iter =
        require(PyObject_GetIter(method(host, s::get, s::groups, require(PyList_New(0))).get()));
    while (Ref group = Ref::steal(PyIter_Next(groups_iter.get()))) {
        Ref group_record = method(global(s::groups_config), s::get, group, require(PyDict_New()));
        Ref group_commands = method(group_record, s::get, s::commands, require(PyList_New(0)));
        Ref ignored = method(all_commands, s::extend, group_commands);
    }
    if (PyErr_Occurred()) {
        raise();
    }
    Ref distinct = method(reinterpret_cast<PyObject*>(&PyDict_Type), s::fromkeys, all_commands);
    return call(global(s::list), distinct);
}

// Ends the session at the device time limit, with that as the device's failure.
[[noreturn]] void raise_expiry(const DeviceTimeLimit& limit) {
    PyErr_SetRaisedException(limit.expiry().release());
    raise();
}

// How the commands of one session are sent and judged (a run of the command with options; a
// plain run sends each command alone and takes every answer as it comes).
struct CommandRules {
    bool verdicts = false;
    // {command: [pattern, ...]} of the groups' rejected_when (verdicts only).
    Ref rejected_when;
    // The prompt pattern of a paced session (devices/paced_session.h); null for netmiko's pacing.
    Ref paced_prompt;
    // The run's parsing (parse/run_parsing.h), borrowed; null when the run parses nothing.
    PyObject* parsing = nullptr;
};

// What a command left behind: nothing to say, or a timeout after which the session is in a state
// nobody knows.
enum class Sent : std::uint8_t { answered, timed_out };

// Runs one command and records its result; a failure of the Exception family is recorded as
// the command's failure, unless the device time limit ended the session under it. With verdicts,
// an output that carries a rejection marker is recorded as it came, as a rejected command.
Sent run_command(PyObject* connection, PyObject* f, PyObject* device, PyObject* name, PyObject* cmd,
                 const DeviceTimeLimit& limit, const CommandRules& rules) {
    Ref logger = global(s::logger);
    try {
        Ref ignored = method(logger, s::info, text(s::Executing_quote, cmd, s::quote_on_, name));
        Ref output = rules.paced_prompt ? paced_send(connection, cmd, rules.paced_prompt.get())
                                        : method(connection, s::send_command, cmd);
        Ref rejected;
        if (rules.verdicts) {
            PyObject* patterns = PyDict_GetItemWithError(rules.rejected_when.get(), cmd);
            if (patterns == nullptr && PyErr_Occurred()) {
                raise();
            }
            rejected =
                rejection_line(item(device, s::device_type).get(), patterns, str(output).get());
        }
        // Parsed here, on the session's thread, before its result is recorded; a rejected
        // command's output is no answer to parse.
        Ref parsed = parse::parse_command(rules.parsing, device, cmd, output.get(), !rejected);
        if (rejected) {
            ignored = method(
                logger, s::error,
                text(s::Command_quote, cmd, s::rejected_by_, name, s::colon_blank, rejected));
            record_command_result(f, device, cmd, output.get(), Outcome::failure, nullptr,
                                  parsed.get());
            note_rejected_command(cmd, output.get(), rejected.get(), parsed.get());
        } else {
            record_command_result(f, device, cmd, output.get(), Outcome::success, nullptr,
                                  parsed.get());
            note_command(cmd, output.get(), Outcome::success, nullptr, parsed.get());
        }
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception) || limit.expired()) {
            throw;
        }
        Ref cmd_exc = Ref::steal(PyErr_GetRaisedException());
        Handling handling(cmd_exc.get());
        Ref ignored = method(
            global(s::logger), s::error,
            text(s::Error_executing_quote, cmd, s::quote_on_, name, s::quote_colon_blank, cmd_exc));
        Ref error_output = records::failure_record(cmd_exc.get());
        Ref parsed = parse::parse_command(rules.parsing, device, cmd, nullptr, false);
        record_command_result(f, device, cmd, error_output.get(), Outcome::failure, nullptr,
                              parsed.get());
        note_command(cmd, error_output.get(), Outcome::failure, cmd_exc.get(), parsed.get());
        if (rules.verdicts && is_read_timeout(cmd_exc.get())) {
            return Sent::timed_out;
        }
    }
    return Sent::answered;
}

// After `cmd` timed out: the commands left in `commands_iter` are noted as not sent, and the
// device fails for the timeout.
void send_no_more(PyObject* connection, PyObject* commands_iter, PyObject* device, PyObject* name,
                  PyObject* cmd, const CommandRules& rules) {
    Py_ssize_t not_sent = 0;
    while (Ref rest = Ref::steal(PyIter_Next(commands_iter))) {
        Ref parsed = parse::parse_command(rules.parsing, device, rest.get(), nullptr, false);
        note_command_not_sent(rest.get(), parsed.get());
        ++not_sent;
    }
    if (PyErr_Occurred()) {
        raise();
    }
    Ref seconds = read_timeout_of(connection);
    note_command_timed_out(cmd, seconds.get(), not_sent);
    if (not_sent > 0) {
        Ref count = require(PyLong_FromSsize_t(not_sent));
        Ref ignored = method(
            global(s::logger), s::error,
            text(s::not_sending_, count, not_sent == 1 ? s::_command_after_ : s::_commands_after_,
                 cmd, s::quote_to_, name, s::colon_it_timed_out_after_, seconds, s::blank_s));
    }
}

// The session itself, from the first log line to the last.
void run_session(PyObject* host, PyObject* device, PyObject* name, const DeviceFile& file,
                 Ref& connection, const SessionRules& rules, const DeviceTimeLimit& limit) {
    // A session that began just as its run was stopped contacts nothing.
    if (limit.expired()) {
        raise_expiry(limit);
    }
    Ref logger = global(s::logger);
    Ref ignored = method(logger, s::info,
                         text(s::Connecting_to_, name, s::blank_paren, item(device, s::device_type),
                              s::close_paren));
    // Secrets by reference are resolved here, where the session runs: on a worker, from its
    // own environment and files.
    for (PyObject* key : {s::password, s::secret}) {
        check(PyDict_SetItem(device, key,
                             inventory::resolve_secret(item(device, key).get(), key).get()));
    }
    Ref passphrase_key = require(PyUnicode_FromString("passphrase"));
    if (PyObject* passphrase = PyDict_GetItemWithError(device, passphrase_key.get())) {
        Ref resolved = inventory::resolve_secret(passphrase, passphrase_key.get());
        check(PyDict_SetItem(device, passphrase_key.get(), resolved.get()));
    } else if (PyErr_Occurred()) {
        raise();
    }
    connection = connect_with_retries(device, name, rules.retries, limit);
    decode_across_reads(connection.get());
    if (truthy(item(device, s::secret))) {
        ignored = method(connection, s::enable);
        ignored = method(global(s::logger), s::info, text(s::Entered_enable_mode_on_, name));
    }
    Ref all_commands = gather_commands(host);
    CommandRules command_rules;
    command_rules.verdicts = rules.verdicts;
    command_rules.parsing = rules.parsing;
    if (rules.verdicts) {
        command_rules.rejected_when = rejected_when_of(host);
    }
    if (rules.command_timeout > 0) {
        set_command_timeout(connection.get(), rules.command_timeout);
    }
    if (rules.paced) {
        command_rules.paced_prompt = prompt_at_login(connection.get());
    }
    bool timed_out = false;
    with_device_file(file, [&](PyObject* f) {
        Ref commands_iter = require(PyObject_GetIter(all_commands.get()));
        while (Ref cmd = Ref::steal(PyIter_Next(commands_iter.get()))) {
            const Sent sent =
                run_command(connection.get(), f, device, name, cmd.get(), limit, command_rules);
            if (limit.expired()) {
                raise_expiry(limit);
            }
            if (sent == Sent::timed_out) {
                send_no_more(connection.get(), commands_iter.get(), device, name, cmd.get(),
                             command_rules);
                timed_out = true;
                break;
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
    });
    if (timed_out) {
        // Its polite exit would wait a read timeout more on a device that does not answer.
        close_at_once(connection.get());
    }
    ignored = method(connection, s::disconnect);
    ignored = method(global(s::logger), s::info, text(s::Disconnected_from_, name));
}

// Closes a session that failed after connecting. Its own failure must not replace or hide the
// one already reported, so an error of the Exception family is dropped.
void close_failed_session(PyObject* connection) {
    try {
        Ref ignored = method(connection, s::disconnect);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        PyErr_Clear();
    }
}

// The ERROR line and the red panel of a device failure `e`.
void report_device_failure(PyObject* name, PyObject* e) {
    Ref ignored = method(global(s::logger), s::error, text(s::Failed_on_, name, s::colon_blank, e));
    Ref error_message = text(s::Failed_, e);
    print_device_failure(name, error_message.get());
}

} // namespace

void print_device_failure(PyObject* name, PyObject* error_message) {
    if (collected_events() != nullptr) {
        collect(list_of(s::failure_event, error_message));
        return;
    }
    if (!console::console_shows()) {
        return;
    }
    Ref title = text(s::red_open, console::safe_markup(str(name).get()), s::red_close);
    Ref error_panel = console::fitted_panel(
        console::panel_body(console::safe_markup(error_message).get()).get(), title.get(), s::red);
    console::print_whole(global(s::console).get(), error_panel.get());
}

void run_device(PyObject* host, const SessionRules& rules) {
    Ref device = build_device(host);
    DeviceFile file = device_file(item(host, s::hostname).get());
    Ref name = item(device, s::host);
    // From the first connection attempt to the disconnection; the watch ends with this scope.
    DeviceTimeLimit limit(rules.time_limit, rules.stop);
    Ref connection;
    try {
        run_session(host, device.get(), name.get(), file, connection, rules, limit);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        Ref e = Ref::steal(PyErr_GetRaisedException());
        if (limit.expired()) {
            // Whatever the closed session raised, the device failed for its time limit.
            Ref expiry = limit.expiry();
            PyException_SetContext(expiry.get(), e.release());
            e = std::move(expiry);
        }
        Handling handling(e.get());
        note_session_failure(e.get());
        try {
            report_device_failure(name.get(), e.get());
        } catch (const Error&) {
            // The report itself failed (standard output closed, say): its error leaves the
            // worker, but the session is closed all the same.
            if (connection) {
                Ref raised = Ref::steal(PyErr_GetRaisedException());
                {
                    Handling closing(raised.get());
                    close_failed_session(connection.get());
                }
                PyErr_SetRaisedException(raised.release());
            }
            throw;
        }
        if (connection) {
            close_failed_session(connection.get());
        }
    }
}

Ref execute_commands(PyObject* host) {
    run_device(host, rules_in_force());
    return Ref::borrow(Py_None);
}

} // namespace devices
