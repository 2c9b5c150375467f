#include "devices/replay_session.h"

#include "devices/device_file.h"
#include "devices/execute_commands.h"
#include "devices/record_command_result.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"

namespace devices {

using namespace interp;

namespace {

// event[i] of an event that must have `size` items.
PyObject* field(PyObject* event, Py_ssize_t i) { return PyList_GET_ITEM(event, i); }

// Tells whether `event` is a list of exactly `size` items whose first item equals `kind`. The
// tests run left to right, so item 0 is read only once the list type and the size are known;
// `size` must therefore be at least 1. A true result is what makes the unchecked field(event, i)
// valid for every i below `size`. It says nothing of the types of the other items, which the
// replay functions check where they depend on them.
bool is_event(PyObject* event, PyObject* kind, Py_ssize_t size) {
    // PyList_GET_SIZE and PyList_GET_ITEM check nothing themselves, so PyList_Check has to come
    // first. The comparison can run Python code and fail; check() turns that failure into an
    // exception instead of letting -1 count as true.
    return PyList_Check(event) && PyList_GET_SIZE(event) == size &&
           check(PyObject_RichCompareBool(PyList_GET_ITEM(event, 0), kind, Py_EQ));
}

// Raises ValueError with the repr of the offending object and does not return, so callers need no
// return or else after it. It also serves for an `events` argument that is not a list.
[[noreturn]] void bad_event(PyObject* event) {
    // The precision in %.200R cuts the repr at 200 characters, so an event that carries a long
    // command output does not fill the error message with it.
    PyErr_Format(PyExc_ValueError, "a session event of unknown shape: %.200R", event);
    raise();
}

// Rebuilds a log record from a six-item log event and passes it to this process's logger. The dict
// becomes the record's attributes through logging.makeLogRecord, so the level, text and times are
// those of the session, not of the replay. The caller must have matched the event with size 6,
// since fields 1 to 5 are read unchecked.
void replay_log(PyObject* event) {
    Ref logger = global(s::logger);
    Ref fields = require(PyDict_New());
    // The name comes from the logger of this process, as the event carries none. PyDict_SetItem
    // takes its own reference, so the temporary from attr() may go at the end of the statement.
    check(PyDict_SetItem(fields.get(), s::name, attr(logger, s::name).get()));
    check(PyDict_SetItem(fields.get(), s::levelno, field(event, 1)));
    check(PyDict_SetItem(fields.get(), s::levelname, field(event, 2)));
    check(PyDict_SetItem(fields.get(), s::msg, field(event, 3)));
    // The message was already merged with its arguments when it was collected. With args as None,
    // logging's getMessage() returns msg as it is, so a percent sign in the text, as in "CPU at
    // 5%", is not taken for a format directive.
    check(PyDict_SetItem(fields.get(), s::args, Py_None));
    // The record's creation time is what a formatter turns into asctime, so the log line shows
    // when the session logged it. msecs is set next to it because the formatter appends the
    // milliseconds from that separate attribute.
    check(PyDict_SetItem(fields.get(), s::created, field(event, 4)));
    check(PyDict_SetItem(fields.get(), s::msecs, field(event, 5)));
    // Nothing has been recorded yet at this point, so a wrong type leaves no trace of this event.
    // The level must be an integer because logging compares it with each handler's level, the
    // message must be text and the creation time a float. The level name and msecs are passed on
    // without a type check.
    if (!PyLong_Check(field(event, 1)) || !PyUnicode_Check(field(event, 3)) ||
        !PyFloat_Check(field(event, 4))) {
        bad_event(event);
    }
    Ref record = call(attr(global(s::logging), s::makeLogRecord), fields);
    // Logger.handle() applies the logger's filters and then its handlers, but not the logger's own
    // level test, which belongs to the calls that create records. If the logger carries the filter
    // of session_events.cpp and this thread is itself collecting, the record is collected again
    // instead of reaching the handlers.
    Ref ignored = method(logger, s::handle, record);
}

void replay_command(PyObject* f, PyObject* device, PyObject* event) {
    PyObject* ok = field(event, 3);
    if (!PyBool_Check(ok)) {
        bad_event(event);
    }
    Ref when = call(attr(global(s::datetime), s::fromtimestamp), field(event, 4));
    Ref row_time = method(when, s::strftime, s::row_time_format);
    PyObject* parsed = PyList_GET_SIZE(event) == 6 ? field(event, 5) : nullptr;
    if (parsed != nullptr && !PyDict_Check(parsed)) {
        bad_event(event);
    }
    record_command_result(f, device, field(event, 1), field(event, 2),
                          ok == Py_True ? Outcome::success : Outcome::failure, row_time.get(),
                          parsed);
}

void replay_from(PyObject* device, PyObject* events, Py_ssize_t start, PyObject* f) {
    for (Py_ssize_t i = start; i < PyList_GET_SIZE(events); ++i) {
        PyObject* event = PyList_GET_ITEM(events, i);
        if (is_event(event, s::log_event, 6)) {
            replay_log(event);
        } else if ((is_event(event, s::command_event, 5) || is_event(event, s::command_event, 6)) &&
                   f != Py_None) {
            replay_command(f, device, event);
        } else if (is_event(event, s::failure_event, 2)) {
            print_device_failure(item(device, s::host).get(), field(event, 1));
        } else if (is_event(event, s::file_event, 1) && f == Py_None) {
            DeviceFile names = device_file(item(device, s::host).get());
            // The rest of the session's events while the file is open.
            with_device_file(names,
                             [&](PyObject* opened) { replay_from(device, events, i + 1, opened); });
            return;
        } else {
            bad_event(event);
        }
    }
}

} // namespace

// Entry point of the replay. A non-list raises ValueError before anything is recorded, while a bad
// event inside the list is found only when its turn comes, after the events before it have been
// recorded. An empty list records nothing.
void replay_session(PyObject* device, PyObject* events) {
    if (!PyList_Check(events)) {
        // PyList_GET_SIZE below is valid only for a list, so the type has to be settled first.
        bad_event(events);
    }
    // A copy: nothing that runs meanwhile can change what is replayed.
    Ref own = require(PyList_GetSlice(events, 0, PyList_GET_SIZE(events)));
    // Starts at the first event with no file open. `own` holds a reference to each event until the
    // replay returns, which keeps the borrowed event pointers of replay_from valid while logging
    // and recording run Python code.
    replay_from(device, own.get(), 0, Py_None);
}

} // namespace devices
