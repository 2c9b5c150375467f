// Stopping a run's sessions from outside, at once: what the `netsweep` command does when the
// operator interrupts a run a second time (the first lets the sessions that have started end).
//
// Each session of the run registers its watch (devices/device_time_limit.h) while it runs;
// stop_now() closes every one of them from outside, as a passed time limit does, and every
// session that starts afterwards is closed as it starts. The workers then end their devices as
// failed with stop_reason(), each session closed and its records whole up to the command that
// was cut.
#pragma once

#include "interp/ref.h"

#include <vector>

namespace devices {

class SessionStop {
  public:
    SessionStop() = default;
    SessionStop(const SessionStop&) = delete;
    SessionStop& operator=(const SessionStop&) = delete;
    ~SessionStop() = default;

    // A session starts or ends (its watch). Called with the interpreter lock held.
    void add(PyObject* watch);
    void remove(PyObject* watch) noexcept;

    // Closes every session running now, and from now on each one as it starts.
    void stop_now();
    // Closes them again: a session still connecting gets its SSH transport only later.
    void close_again();
    [[nodiscard]] bool stopped() const { return stopped_; }
    // How many sessions run now.
    [[nodiscard]] std::size_t running() const { return watches_.size(); }

  private:
    bool stopped_ = false;
    // Borrowed: each watch is owned by its session, which removes it before it goes.
    std::vector<PyObject*> watches_;
};

// InterruptedError("the run was stopped before this session ended"): why a stopped session's
// device failed.
[[nodiscard]] interp::Ref stop_reason();

} // namespace devices
