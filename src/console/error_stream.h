#pragma once

#include "interp/ref.h"

namespace console {

// The stream of the standard-error log handler: writes every record to `target` (the standard
// error the setup found) with its control characters shown as escapes (console/safe_text.h).
//
// While a live display (the run's spinner) is linked to it and draws on a terminal, and `target`
// is a terminal too, a record is written whole on lines of its own above the display: holding
// the display's lock and its console's, the stream clears the display's lines, writes the
// record, and has the display drawn again below it. Otherwise the bytes go to `target` as they
// are.
interp::Ref error_stream(PyObject* target);

// Links the live display `live` to `stream` (nullptr unlinks it). A `stream` that is not one
// made by error_stream is left alone.
void link_live_display(PyObject* stream, PyObject* live) noexcept;

// While alive, `live` is linked to `stream`.
class LiveDisplayLink {
  public:
    LiveDisplayLink(PyObject* stream, PyObject* live) noexcept : stream_(stream) {
        link_live_display(stream_, live);
    }
    LiveDisplayLink(const LiveDisplayLink&) = delete;
    LiveDisplayLink& operator=(const LiveDisplayLink&) = delete;
    ~LiveDisplayLink() { link_live_display(stream_, nullptr); }

  private:
    PyObject* stream_;
};

// Creates the stream's type; part of the module-level setup.
void prepare_error_stream_type();

} // namespace console
