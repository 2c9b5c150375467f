// How a device's session is run beyond what its host record says. The module's own main() and
// a plain execute_commands(host) use the defaults; the run path sets the rules of its run for
// the pool threads' sessions (RulesInForce), so that execute_commands keeps its signature.
#pragma once

#include "interp/ref.h"

namespace devices {

class SessionStop;

struct SessionRules {
    // Further connection attempts after a transient failure (refused, reset, timed out, a
    // broken SSH banner or key exchange); never after a refused login or a wrong host key.
    long retries = 0;
    // Seconds for the whole session, from the first connection attempt to the disconnection;
    // 0 for no limit.
    double time_limit = 0.0;
    // The run's stop, which closes its running sessions at once (devices/session_stop.h);
    // null when nothing stops them.
    SessionStop* stop = nullptr;
    // The run's parsing (parse/run_parsing.h), borrowed: each command's output is parsed on the
    // session's own thread; null when the run parses nothing.
    PyObject* parsing = nullptr;
    // A run of the command with options judges what comes back: a command whose output carries
    // a rejection marker (devices/rejection_markers.h) is rejected, and once a command has
    // timed out no further command is sent on that session.
    bool verdicts = false;
    // Seconds each command may take (netmiko's read timeout of the command); 0 for netmiko's own
    // default (10 s).
    double command_timeout = 0.0;
    // Each command is sent against the prompt found at login instead of looking for the prompt
    // again before every command (devices/paced_session.h).
    bool paced = false;
};

// While alive, the sessions run on this thread follow `rules` (which must outlive it).
class RulesInForce {
  public:
    explicit RulesInForce(const SessionRules& rules) noexcept;
    RulesInForce(const RulesInForce&) = delete;
    RulesInForce& operator=(const RulesInForce&) = delete;
    ~RulesInForce();

  private:
    const SessionRules* previous_;
};

// The rules in force on this thread: the defaults outside a RulesInForce.
[[nodiscard]] const SessionRules& rules_in_force() noexcept;

} // namespace devices
