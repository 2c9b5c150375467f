// The row of one command in the run's results CSV file. As Python:
//
//     with csv_lock:
//         with open(CSV_FILE, mode="a", newline="", encoding="utf-8",
//                   opener=no_follow) as csvfile:
//             writer = csv.DictWriter(csvfile, fieldnames=csv_headers)
//             writer.writerow({"Hostname": device["host"], "Device Type": device["device_type"],
//                              "Command": cmd, "Output": recorded,
//                              "Timestamp": datetime.now().strftime("%Y-%m-%d %H:%M:%S")})
//
// where
//
//     def no_follow(path, flags):
//         return os.open(path, flags | os.O_NOFOLLOW, 0o666)
//
// The CSV file is opened by name for every row; a symbolic link put in its place since the
// header was written is refused (the append fails with OSError) rather than followed. The row
// keeps what the device sent, control characters and all.
#pragma once

#include "interp/ref.h"

namespace records {

// `huge_text` is str(recorded) when that is huge (records/huge_text.h), null otherwise: the row
// is then the same line, written a slice at a time. `row_time` is the row's "Timestamp"; null
// for the time now.
void append_row(PyObject* device, PyObject* cmd, PyObject* recorded, PyObject* huge_text,
                PyObject* row_time = nullptr);

} // namespace records
