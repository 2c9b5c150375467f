/*
 * Builds a device's outcome dict and fills it while the session runs. A thread-local pointer, set
 * by a scope object, names the outcome for the note functions, so the code that reports events
 * passes no outcome along. Those functions return at once when no outcome is set; otherwise they
 * append command entries, count attempts or mark a failure, and one shared helper decides which
 * reason stays. The functions that end an outcome take it as an argument instead and write its
 * duration last.
 */
#include "devices/device_outcome.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"
#include "parse/texts.h"

namespace devices {

using namespace interp;

namespace {

// The outcome the sessions of this thread fill (borrowed from the run path, which keeps it
// alive around the call). A plain pointer: a thread-local object must not touch the
// interpreter when the thread ends.
thread_local PyObject* current = nullptr;

// PyDict_SetItem takes its own reference to the value, so callers may pass a temporary Ref's
// pointer.
void set(PyObject* outcome, PyObject* key, PyObject* value) {
    check(PyDict_SetItem(outcome, key, value));
}

// outcome.get(key) (borrowed), or null.
PyObject* get(PyObject* outcome, PyObject* key) {
    PyObject* found = PyDict_GetItemWithError(outcome, key);
    // Null stands for a missing key as well as for a failed lookup; only the pending exception
    // tells them apart.
    if (found == nullptr && PyErr_Occurred()) {
        raise();
    }
    return found;
}

bool failed(PyObject* outcome) {
    PyObject* status = get(outcome, s::status);
    return status != nullptr && PyUnicode_Check(status) &&
           PyUnicode_Compare(status, s::failed) == 0;
}

// Marks the device failed; `reason` replaces an earlier one only when `replace` (a session's
// own failure tells more than a command's).
void fail(PyObject* outcome, PyObject* reason, bool replace) {
    // None, the value a new outcome starts with, counts as no reason. If command A fails and then
    // B, A's reason stays; a session failure after them overwrites it.
    PyObject* earlier = get(outcome, s::reason);
    if (replace || earlier == nullptr || earlier == Py_None) {
        set(outcome, s::reason, reason);
    }
    set(outcome, s::status, s::failed);
}

// The parse outcome as the device's outcome keeps it: the count of its records, not the records.
Ref parse_summary(PyObject* parsed) {
    // The copy is shallow, but only its top-level keys are changed, so the caller's parse outcome
    // keeps its records and keys.
    Ref summary = require(PyDict_Copy(parsed));
    PyObject* records = get(summary.get(), p::records);
    Ref count = require(PyLong_FromSsize_t(records != nullptr ? PyObject_Length(records) : 0));
    // PyObject_Length gives -1 on an error, so the pending exception is looked for before that
    // number can be stored as a count.
    if (PyErr_Occurred()) {
        raise();
    }
    set(summary.get(), p::records, count.get());
    // An outcome without this key is fine: the KeyError is cleared.
    if (PyDict_DelItem(summary.get(), p::keys) != 0) {
        PyErr_Clear();
    }
    return summary;
}

// Appends {"command": cmd, "status": status, "chars": len(str(recorded))} to the commands, with
// the "parse" of `parsed` when it is parsed.
void add_command(PyObject* cmd, PyObject* status, PyObject* recorded, PyObject* parsed) {
    // Callers must have checked that `current` is set. The length counts code points, not bytes,
    // and is 0 when nothing was recorded.
    Ref entry = require(PyDict_New());
    set(entry.get(), s::command, cmd);
    set(entry.get(), s::status, status);
    Ref chars = require(
        PyLong_FromSsize_t(recorded != nullptr ? PyUnicode_GET_LENGTH(str(recorded).get()) : 0));
    set(entry.get(), s::chars, chars.get());
    if (parsed != nullptr) {
        set(entry.get(), p::parse, parse_summary(parsed).get());
    }
    PyObject* commands = get(current, s::commands);
    if (commands != nullptr && PyList_Check(commands)) {
        check(PyList_Append(commands, entry.get()));
    }
}

} // namespace

// Each outcome gets a list of its own for its commands, since add_command appends to it in place.
Ref new_device_outcome(PyObject* host) {
    Ref outcome = require(PyDict_New());
    for (PyObject* key : {s::hostname, s::device_type}) {
        set(outcome.get(), key, method(host, s::get, key).get());
    }
    set(outcome.get(), s::groups, method(host, s::get, s::groups, require(PyList_New(0))).get());
    set(outcome.get(), s::status, s::not_started);
    set(outcome.get(), s::reason, Py_None);
    set(outcome.get(), s::attempts, k::zero);
    set(outcome.get(), s::duration, require(PyFloat_FromDouble(0.0)).get());
    set(outcome.get(), s::commands, require(PyList_New(0)).get());
    return outcome;
}

// Scopes can nest: each remembers the outcome it displaced and puts it back when it ends, so they
// must end in reverse order and on the thread that made them. No reference is taken.
OutcomeFilling::OutcomeFilling(PyObject* outcome) noexcept : previous_(current) {
    current = outcome;
}

OutcomeFilling::~OutcomeFilling() { current = previous_; }

void note_connection_attempt() {
    if (current == nullptr) {
        return;
    }
    PyObject* attempts = get(current, s::attempts);
    // The sum is a new object made before the entry is replaced, as `attempts` is only borrowed
    // from the dict.
    Ref next = require(PyNumber_Add(attempts != nullptr ? attempts : k::zero, k::one));
    set(current, s::attempts, next.get());
}

void note_command(PyObject* cmd, PyObject* recorded, Outcome result, PyObject* exc,
                  PyObject* parsed) {
    if (current == nullptr) {
        return;
    }
    const bool ok = result == Outcome::success;
    add_command(cmd, ok ? s::ok : s::failed, recorded, parsed);
    if (!ok) {
        Ref reason = exc != nullptr ? text(s::Command_quote, cmd, s::quote_failed_, error_text(exc))
                                    : text(s::Command_quote, cmd, s::quote_failed);
        // Not replacing keeps the first failed command's reason when several fail.
        fail(current, reason.get(), false);
    }
}

void note_rejected_command(PyObject* cmd, PyObject* recorded, PyObject* line, PyObject* parsed) {
    if (current == nullptr) {
        return;
    }
    add_command(cmd, s::rejected, recorded, parsed);
    fail(current, text(s::Command_quote, cmd, s::quote_rejected_, line).get(), false);
}

// Leaves the device's status alone; the failure comes from note_command_timed_out.
void note_command_not_sent(PyObject* cmd, PyObject* parsed) {
    if (current == nullptr) {
        return;
    }
    add_command(cmd, s::not_sent, nullptr, parsed);
}

void note_command_timed_out(PyObject* cmd, PyObject* seconds, Py_ssize_t not_sent) {
    if (current == nullptr) {
        return;
    }
    // Adds no entry to the commands, only the reason. With 0 commands left the text ends after the
    // seconds; with 1 the singular wording follows, with 2 or more the plural.
    Ref limit = text(s::Command_quote, cmd, s::quote_timed_out_after_, seconds, s::blank_s);
    Ref reason = not_sent == 0
                     ? std::move(limit)
                     : text(limit, s::semicolon_blank, require(PyLong_FromSsize_t(not_sent)),
                            not_sent == 1 ? s::_command_not_sent : s::_commands_not_sent);
    fail(current, reason.get(), true);
}

void note_session_failure(PyObject* exc) {
    if (current == nullptr) {
        return;
    }
    fail(current, error_text(exc).get(), true);
}

void finish_device_outcome(PyObject* outcome, PyObject* raised, double seconds) {
    if (raised != nullptr) {
        Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(raised)), s::dunder_name);
        Ref line = first_line(str(raised).get());
        // An exception whose text is empty or blank is reported by its type name alone.
        Ref reason = PyUnicode_GET_LENGTH(line.get()) > 0 ? text(type_name, s::colon_blank, line)
                                                          : std::move(type_name);
        fail(outcome, reason.get(), true);
    } else if (!failed(outcome)) {
        set(outcome, s::status, s::ok);
    }
    set(outcome, s::duration, require(PyFloat_FromDouble(seconds)).get());
}

void fail_device_outcome(PyObject* outcome, PyObject* reason, double seconds) {
    fail(outcome, reason, true);
    set(outcome, s::duration, require(PyFloat_FromDouble(seconds)).get());
}

// `text` must be a str, as the result of splitlines is read as a list unchecked. For example, "\n
// refused \nmore" gives "refused".
Ref first_line(PyObject* text) {
    Ref lines = method(text, s::splitlines);
    const Py_ssize_t count = PyList_GET_SIZE(lines.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref stripped = method(PyList_GET_ITEM(lines.get(), i), s::strip);
        if (PyUnicode_GET_LENGTH(stripped.get()) > 0) {
            return stripped;
        }
    }
    return Ref::borrow(k::empty_str);
}

} // namespace devices
