// The options of a run: what the run path takes beyond the chosen hosts. On the Python side a
// mapping (or None for every default), so that the command, a test or a host program passes
// only what it sets:
//
//     main.run_hosts(hosts, {"workers": 4})
//
// A new option is a field here with its default, and one line in read_run_options
// (run/run_options.cpp). main() runs with every default.
#pragma once

#include "devices/session_rules.h"
#include "interp/ref.h"

#include <cstdint>

namespace run {

// What an interrupt (KeyboardInterrupt in the thread that waits for the sessions) does to a run
// on the pool: the run option "interrupt".
enum class Interrupt : std::uint8_t {
    // Absent: main()'s. Every session submitted still runs, the queued ones included, and the
    // interrupt goes on once they have ended (a second one goes on at once).
    wait,
    // "finish_all": the same, but a second interrupt stops the sessions under way at once and
    // none starts any more; the first goes on once they have ended (run/run_hosts.cpp).
    finish_all,
    // "finish_running": the sessions not started yet never start (their devices stay
    // "not_started"); a second interrupt stops those under way, as with "finish_all".
    finish_running,
};

struct RunOptions {
    // Sessions at once: the size of the pool.
    interp::Ref workers;
    // The broker (a URL) whose workers run the sessions instead of the pool; None: the pool.
    interp::Ref broker;
    // Local worker processes that run the sessions instead of the pool, each with `workers`
    // sessions at once (run/process_place.h); None: the pool of this process.
    interp::Ref processes;
    // Devices per task on the workers.
    interp::Ref task_size;
    // Seconds a task may take before its devices fail; None: derived from the devices' count
    // (run/on_workers.h).
    interp::Ref task_timeout;
    // The signing of the broker's messages: None, or (key, cert, certs), paths
    // (remote/message_signing.h).
    interp::Ref signing;
    // How each session runs: "retries" (further connection attempts after a transient failure),
    // "device_timeout" (seconds for a device's whole session; None for no limit), "verdicts"
    // (True: rejected commands and no command after a timeout), "command_timeout" (seconds for
    // each command; None for netmiko's own) and "paced" (True: commands sent against the prompt
    // found at login).
    devices::SessionRules session;
    // "progress": "counts" shows how far the run is (done of chosen, failed, rate, time left)
    // instead of the spinner; "spinner" is the default (run/progress_display.h).
    bool progress_counts = false;
    // "progress_interval": seconds between two progress lines in the log when the console is
    // not a terminal (with "progress": "counts").
    double progress_interval = 30.0;
    // "quiet": True prints nothing of the run on the console but the progress display: no
    // table, no panels, no completion panel. The records are the same.
    bool quiet = false;
    Interrupt interrupt = Interrupt::wait;
    // The mapping as given (None for every default): what the worker processes of a run on
    // local processes read their sessions' options from, whichever options those are.
    interp::Ref given;
    // "outcomes": a list that receives the outcomes as they are made, before the first session
    // starts, so that the caller has them however the run ends (Ctrl-C included). Null: a new
    // list.
    interp::Ref outcomes;
    // "parse": True parses every command's output (parse/run_parsing.h); the groups' `parse`
    // keys parse theirs in any case.
    bool parse = false;
};

// Today's run: ten sessions at once.
[[nodiscard]] RunOptions default_run_options();

// `options` (None or a mapping of option names to values) over the defaults. A name that is no
// run option raises TypeError; the values are the caller's to check (the command checks its
// own on its command line).
[[nodiscard]] RunOptions read_run_options(PyObject* options);

// The run options that give `rules`: {"retries": N, "device_timeout": SECONDS or None}, and
// "verdicts", "command_timeout" and "paced" when set, which a task carries to the workers'
// sessions.
[[nodiscard]] interp::Ref session_rules_options(const devices::SessionRules& rules);

} // namespace run
