#pragma once

#include "interp/ref.h"

namespace devices {

// Records here what a session run elsewhere collected (devices/session_events.h), as the session
// would have recorded it: log records through the module's logger with their own times, the
// device's file, each command's entry, panel and CSV row, the device failure panel. `device`
// holds the "host" and "device_type" that the session used. As Python:
//
//     f = None
//     for event in events:
//         match event:
//             case ["log", levelno, levelname, message, created, msecs]:
//                 logger.handle(logging.makeLogRecord({
//                     "name": logger.name, "levelno": levelno, "levelname": levelname,
//                     "msg": message, "args": None, "created": created, "msecs": msecs}))
//             case ["file"]:
//                 f = <the device's new file, closed after the last event>
//             case ["command", cmd, recorded, ok, when, *parsed]:   # parsed: [] or [outcome]
//                 record_command_result(f, device, cmd, recorded, success if ok else failure,
//                                       datetime.fromtimestamp(when).strftime(row_time_format),
//                                       *parsed)
//             case ["failure", error_message]:
//                 print_device_failure(device["host"], error_message)
//
// An event of another shape raises ValueError.
void replay_session(PyObject* device, PyObject* events);

} // namespace devices
