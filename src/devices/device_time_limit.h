// The device time limit: a watchdog that ends a session which runs past its limit.
//
// A worker thread cannot be stopped from outside, and netmiko's reads poll a channel that never
// reports a closed transport: a device that stops answering holds its worker for every
// command's read timeout. So the watchdog, a thread of its own per session, closes the session
// from outside once the limit has passed: it detaches netmiko's channel (its next read or write
// fails at once) and closes the SSH transport (a connection still in its handshake fails at
// once). It repeats that every tenth of a second until the session has ended, since a transport
// that is still being connected appears only later. The worker then sees `expired()` and ends
// the device as failed with `expiry()` as its reason.
//
// The run's stop (devices/session_stop.h) closes the session from outside in the same way, with
// or without a time limit: the session is then watched from its start too.
#pragma once

#include "interp/ref.h"

namespace devices {

class SessionStop;

class DeviceTimeLimit {
  public:
    // Starts the watch when `seconds` > 0 (its thread) or a stop is given (no thread); nothing
    // is watched otherwise.
    explicit DeviceTimeLimit(double seconds, SessionStop* stop = nullptr);
    DeviceTimeLimit(const DeviceTimeLimit&) = delete;
    DeviceTimeLimit& operator=(const DeviceTimeLimit&) = delete;
    // Ends the watch and waits for its thread; keeps any exception in flight.
    ~DeviceTimeLimit();

    // The netmiko connection, as soon as it exists (before it connects), for the watchdog to
    // close.
    void watch(PyObject* connection) const;
    // True once the limit has passed or the run was stopped.
    [[nodiscard]] bool expired() const;
    // Waits `seconds`, or less when the limit passes meanwhile.
    void pause(double seconds) const;
    // TimeoutError("exceeded the device time limit of N s"), or the stop's reason: the reason
    // the device failed.
    [[nodiscard]] interp::Ref expiry() const;

    // Whether the session can be closed from outside (it is then connected in two steps).
    [[nodiscard]] bool watched() const { return static_cast<bool>(watch_); }

  private:
    double seconds_;
    SessionStop* stop_;
    interp::Ref watch_;  // the watchdog's state (a SessionWatch), null without a limit
    interp::Ref thread_; // the watchdog's threading.Thread
};

// Closes the session that `watch` (a DeviceTimeLimit's, given to SessionStop) watches from
// outside now, the run stopped; the worker then ends it as the time limit would.
void stop_watched_session(PyObject* watch);

// Creates the watchdog's object type; part of the module-level setup.
void prepare_device_time_limit_type();

} // namespace devices
