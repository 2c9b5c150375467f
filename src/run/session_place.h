// Where the sessions of a run take place: threads of this process (run/thread_place.h), local
// worker processes (run/process_place.h) or the workers of a broker (run/on_workers.cpp). The
// run's one wait (run/sessions_wait.h) drives each of them the same way: it begins them, waits for
// their news a tenth of a second at a time, and answers the operator's interrupts by withdrawing
// the sessions that have not started and then, the second time, by stopping those under way.
#pragma once

#include "interp/ref.h"

namespace run {

class SessionPlace {
  public:
    // What the wait does with a session that ended: device `index` (its position in the run's
    // hosts), `exc` what its task raised (null: nothing; its records and outcome are made).
    class Ends {
      public:
        virtual void ended(Py_ssize_t index, PyObject* exc) = 0;

      protected:
        Ends() = default;
        ~Ends() = default;
    };

    // Starts the sessions (those that cannot start yet are queued).
    virtual void begin(Ends& ends) = 0;
    // Waits up to `seconds` for news of the sessions and takes all that came, telling `ends` of
    // each session that ended.
    virtual void wait(double seconds, Ends& ends) = 0;
    // Whether every session has ended or been withdrawn.
    [[nodiscard]] virtual bool finished() const = 0;
    // The sessions not started yet never will.
    virtual void withdraw_queued() = 0;
    // Sessions begun whose end has not been seen; sessions withdrawn or never begun.
    [[nodiscard]] virtual Py_ssize_t under_way() const = 0;
    [[nodiscard]] virtual Py_ssize_t not_started() const = 0;
    // Closes the sessions under way at once, and each one that starts from now on.
    virtual void stop_now() = 0;
    [[nodiscard]] virtual bool stopped() const = 0;
    // Closes them again (a session still connecting gets its transport only later).
    virtual void close_again() = 0;
    // The sessions running now, as stop_now() closes them.
    [[nodiscard]] virtual Py_ssize_t running() const = 0;

  protected:
    SessionPlace() = default;
    ~SessionPlace() = default;
};

} // namespace run
