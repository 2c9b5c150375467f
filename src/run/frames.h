// The frames between a run's driver and its worker processes (run/process_place.h,
// run/serve_sessions.h): over a pipe, each message is its length (8 bytes, little-endian) and
// then its marshal form. The messages are plain values (texts, numbers, lists, dicts), as a
// session's collected events are (devices/session_events.h); marshal reads and writes them
// several times faster than JSON or pickle, and either end is this same build.
#pragma once

#include "interp/ref.h"

namespace run {

// The frame of `message`: its header and its payload (two bytes objects, written one after the
// other; a huge record is not copied into one).
struct Frame {
    interp::Ref header;
    interp::Ref payload;
};
[[nodiscard]] Frame frame_of(PyObject* message);

// Writes `frame` whole to `stream` and flushes it.
void write_frame(PyObject* stream, const Frame& frame);

// The next message read from `stream` (a binary file object that blocks); null at the end of
// the stream, or when it ends in the middle of a frame.
[[nodiscard]] interp::Ref read_frame(PyObject* stream);

// Writes `message` whole to `stream` and flushes it.
void write_frame(PyObject* stream, PyObject* message);

} // namespace run
