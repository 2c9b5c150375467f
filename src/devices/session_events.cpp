/*
 * Keeps, for each thread, a pointer to the list that collects its session's events, and diverts
 * log records into that list. A CollectingEvents object creates the list and points the thread at
 * it; while it lives, collect() appends to it and the logging filter turns each record it sees on
 * that thread into a log event and rejects it. On a thread with no such object the pointer is null
 * and the filter lets records through. Because the pointer is thread-local, one thread can collect
 * while others record as usual.
 */
#include "devices/session_events.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"

namespace devices {

using namespace interp;

namespace {

// A plain pointer: the list belongs to the CollectingEvents on this thread's stack.
thread_local PyObject* current_events = nullptr;

// The filter as the interpreter calls it, with the record as its one argument. Logging runs a
// logger's filters on the thread that logs, so the thread-local pointer tells whether that very
// thread collects. True passes the record on to the handlers, False drops it after it was
// collected, and null reports a Python error. It is noexcept because a C++ exception must not
// travel through the interpreter's C frames.
PyObject* collect_record(PyObject*, PyObject* record) noexcept {
    if (current_events == nullptr) {
        Py_RETURN_TRUE;
    }
    try {
        // getMessage() merges the message with its arguments here, so the event holds the finished
        // text and not the argument objects, which might not be plain values. The order of the
        // items is the one replay_log reads back: level number, level name, text, creation time,
        // milliseconds, at places 1 to 5 after the kind.
        collect(list_of(s::log_event, attr(record, s::levelno), attr(record, s::levelname),
                        method(record, s::getMessage), attr(record, s::created),
                        attr(record, s::msecs)));
    } catch (...) {
        // Turns the C++ exception into the interpreter's pending error. Returning null without an
        // error set would itself be an error, so this has to come before the return.
        error_from_current_exception();
        return nullptr;
    }
    // Returned only after the append succeeded, so a record is dropped from the handlers only once
    // it is in the list.
    Py_RETURN_FALSE;
}

// Not const: the interpreter takes the definition by non-const pointer.
PyMethodDef collect_record_definition = {"collect_record", collect_record, METH_O, nullptr};

} // namespace

// The pointer is borrowed: it stays valid while the CollectingEvents that owns the list lives. A
// caller that needs the list for longer has to take its own reference.
PyObject* collected_events() noexcept { return current_events; }

// Takes the event by value. PyList_Append adds a reference of its own, and the one held by the
// parameter is released on return, whether the append succeeded or threw.
void collect(Ref event) {
    // A precondition and not a runtime test: with NDEBUG defined the assert is gone, so callers
    // must know that this thread collects, as collect_record does by testing the pointer first.
    assert(current_events != nullptr);
    check(PyList_Append(current_events, event.get()));
}

// The list is made first, and a failure there throws before the thread's pointer has changed. The
// old pointer is kept, so scopes can nest: an inner one collects into its own list, and the outer
// list gets events again once the inner one ends. This depends on objects ending in reverse order
// on the thread that made them, as local variables do.
CollectingEvents::CollectingEvents() : events_(require(PyList_New(0))), previous_(current_events) {
    current_events = events_.get();
}

// The body runs before the members are destroyed, so the thread stops pointing at the list before
// events_ gives up its reference. The pointer goes back to the outer scope's list, or to null when
// there was none.
CollectingEvents::~CollectingEvents() { current_events = previous_; }

// Makes the callable to attach to a logger; logging accepts a plain callable as a filter. It holds
// no state: whether a record is collected is decided at each call from the thread's pointer, so
// one filter serves collecting and recording threads alike.
Ref collect_record_filter() {
    // The function object keeps the address of the definition and does not copy it, which is why
    // the definition is a namespace-level variable that lives as long as the process. The two
    // nulls mean no self object and no module name.
    return require(PyCFunction_NewEx(&collect_record_definition, nullptr, nullptr));
}

} // namespace devices
