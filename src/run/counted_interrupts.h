// The interrupts of a run of the `netsweep` command while it waits for its sessions: counted,
// never raised where they land.
//
// A signal handler that raises KeyboardInterrupt raises it wherever the waiting thread is, and
// that is mostly inside the standard library's lock and condition code: a second interrupt that
// lands while the first unwinds there leaves a condition's lock released twice ("RuntimeError:
// release unlocked lock") and the pool's waiters broken. So while the run waits, the signals
// whose handler is a Python callable (SIGINT's default_int_handler, the command's SIGTERM and
// SIGHUP handlers: command/stop_signals.h) are only counted, and the waiting thread looks at the
// count between two waits of a tenth of a second at most. Once the sessions have ended each of
// them is handed, in order, to the handler it replaced, which raises as it always does (and the
// command's notes which signal came, for its exit status). As Python:
//
//     def count(signum, frame):
//         counted.append(signum)
//
//     replaced = {n: signal.signal(n, count) for n in (SIGINT, SIGTERM, SIGHUP)
//                 if callable(signal.getsignal(n))}          # in the main thread only
//     try: <wait>
//     finally:
//         for n, handler in replaced.items(): signal.signal(n, handler)
//     raised = None
//     for n in counted:
//         try: replaced[n](n, None)
//         except KeyboardInterrupt as exc: raised = exc
//     if counted:
//         raise raised or KeyboardInterrupt()
//
// Signals left at their default action or ignored stay so: a host program decides about them.
#pragma once

#include "interp/ref.h"

#include <vector>

namespace run {

class CountedInterrupts {
  public:
    CountedInterrupts();
    CountedInterrupts(const CountedInterrupts&) = delete;
    CountedInterrupts& operator=(const CountedInterrupts&) = delete;
    // Puts the handlers back, an error in flight kept as it is.
    ~CountedInterrupts();

    // The interrupts that have come so far.
    [[nodiscard]] int count() const { return static_cast<int>(signals_.size()); }

    // The signal of the first of them (SIGINT, SIGTERM, SIGHUP), 0 before any.
    [[nodiscard]] int first_signal() const { return signals_.empty() ? 0 : signals_.front(); }

    // Puts the handlers back and hands each interrupt to the handler it replaced; raises the
    // last KeyboardInterrupt they raised, or a new one.
    [[noreturn]] void raise_counted();

    // Called by the handler.
    void counted(int signum) { signals_.push_back(signum); }

  private:
    void restore() noexcept;

    struct Replaced {
        int signum;
        interp::Ref previous;
    };
    std::vector<Replaced> replaced_;
    std::vector<int> signals_;
};

} // namespace run
