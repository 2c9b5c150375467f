// A console that can go away: standard output a pipe whose reader has gone (`| head`), a full
// disk, a terminal hung up.
#pragma once

#include "interp/ref.h"

namespace console {

// While alive, sys.stdout is a stand-in for the standard output it found there: each write and
// flush goes through to it until one fails with an OSError. From then on the stand-in takes
// everything and writes nothing, the failed stream's file descriptor is pointed at /dev/null
// (what its buffer still holds, and whatever anyone writes there later, goes nowhere instead of
// failing again), and one line on standard error says why:
//
//     netsweep: cannot write to standard output (Broken pipe): nothing more is shown, the run goes
//     on
//
// What printed never sees the failure. Without the stand-in it would: rich answers a broken
// pipe by raising SystemExit in whatever thread printed (a device's session, whose next
// records are then lost), and any other failed write by raising the OSError there.
//
// Everything else the stand-in is asked (isatty, fileno, encoding...) is the stream's answer,
// so that what is printed to a working console is the same to the byte. Nothing is installed
// when there is no sys.stdout (standard output closed at the start).
class StandardOutputGuard {
  public:
    // `line` begins the line said on the failure ("netsweep: cannot write to standard output");
    // the system's words follow in parentheses, then `consequence` (may be empty).
    StandardOutputGuard(const char* line, const char* consequence);
    StandardOutputGuard(const StandardOutputGuard&) = delete;
    StandardOutputGuard& operator=(const StandardOutputGuard&) = delete;
    // Flushes through the stand-in, then gives sys.stdout back its stream (if it still holds
    // the stand-in). The exception in flight, if any, goes on.
    ~StandardOutputGuard();

    // Whether standard output failed while the guard stood.
    [[nodiscard]] bool failed() const;
    // Flushes what was written so far, then tells whether standard output failed.
    [[nodiscard]] bool failed_once_flushed();

  private:
    interp::Ref stand_in_;
    interp::Ref stream_;
};

} // namespace console
