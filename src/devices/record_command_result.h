#pragma once

#include "interp/ref.h"

#include <cstdint>

namespace devices {

enum class Outcome : std::uint8_t { success, failure };

// Records one command attempt three times: the entry in the device's file `f`, the panel on the
// console and the row of the results CSV file, whose "Timestamp" is `row_time` (the time now
// when null). A session that collects its events (devices/session_events.h) collects the result
// instead.
//
// `parsed` is the command's parse outcome (parse/parse_output.h), or null when it is not
// parsed: its line goes to the run's JSON Lines file after the CSV row (parse/parsed_file.h), or
// with the collected result.
void record_command_result(PyObject* f, PyObject* device, PyObject* cmd, PyObject* recorded,
                           Outcome outcome, PyObject* row_time = nullptr,
                           PyObject* parsed = nullptr);

} // namespace devices
