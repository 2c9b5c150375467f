// The device sessions under way in this process, with when each began: what the progress
// display names once only a few devices are left (run/progress_display.h), so that a run that
// waits on one stuck device says which one and for how long.
//
// Changed and read with the interpreter lock held only.
#pragma once

#include "interp/ref.h"

#include <cstddef>

namespace run {

// Notes the session of the device `name` as under way from now; `key` (the device's outcome)
// tells it apart from the run's others until session_ended(key).
void session_began(PyObject* key, PyObject* name);
void session_ended(PyObject* key);

// While alive, the session of `name` is under way.
class SessionUnderWay {
  public:
    SessionUnderWay(PyObject* key, PyObject* name);
    SessionUnderWay(const SessionUnderWay&) = delete;
    SessionUnderWay& operator=(const SessionUnderWay&) = delete;
    ~SessionUnderWay();

  private:
    PyObject* key_;
};

// `lead` + "core-r1 (0:05:12), edge-2 (0:00:40)": the sessions under way, the longest first, at
// most `most` of them, each name shown safely for console markup when `markup`; "" when none is.
[[nodiscard]] interp::Ref under_way_text(PyObject* lead, std::size_t most, bool markup);

} // namespace run
