// Where a device session's traces go.
//
// A local run records them as they happen: the entry in the device's file, the panel, the CSV
// row, the log line. A session run for a driver on another machine records none of them: its
// thread collects them instead, in the order they happen, as a list of plain values (texts,
// numbers, lists) that a task can return; the driver then replays them through the same
// recording code (devices/replay_session.h). The events:
//
//     ["log", levelno, levelname, message, created, msecs]   a log record of the session
//     ["file"]                                               the device's file was created
//     ["command", cmd, recorded, ok, row_time]               one command's result
//     ["command", cmd, recorded, ok, row_time, parsed]       ... with its parse outcome
//     ["failure", error_message]                             the device failure panel's text
#pragma once

#include "interp/ref.h"

namespace devices {

// The events of the session running on this thread, or null when this thread records now.
PyObject* collected_events() noexcept;

// Appends one event to this thread's collected events (there must be some).
void collect(interp::Ref event);

// While alive, the sessions of this thread collect their events into `events()`.
class CollectingEvents {
  public:
    CollectingEvents();
    CollectingEvents(const CollectingEvents&) = delete;
    CollectingEvents& operator=(const CollectingEvents&) = delete;
    ~CollectingEvents();
    [[nodiscard]] PyObject* events() const noexcept { return events_.get(); }

  private:
    interp::Ref events_;
    PyObject* previous_;
};

// A filter for the module's logger, as Python:
//
//     def collect_record(record):
//         if (events := collected_events()) is None:
//             return True
//         events.append(["log", record.levelno, record.levelname, record.getMessage(),
//                        record.created, record.msecs])
//         return False
//
// so that a collecting session's records reach no handler of this process.
interp::Ref collect_record_filter();

} // namespace devices
