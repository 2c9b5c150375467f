// The exit statuses of the `netsweep` command and of its subcommands, named once. Each parser's
// --help lists the ones it gives (its epilog).
#pragma once

namespace command::exit_statuses {

// A run: every chosen device connected and every command succeeded. `check`: config.yaml has
// no problem. `diff`: the two runs' records are the same. `worker`: stopped (SIGTERM, Ctrl-C).
inline constexpr int ok = 0;
// Nothing ran: an inventory error, the prompt exhausted or at the end of its input, nothing
// chosen, no password, a broker that cannot be reached. `check`: config.yaml has problems.
// `worker`: it cannot start. `diff`: the runs differ.
inline constexpr int not_started = 1;
inline constexpr int problems = 1;
inline constexpr int differ = 1;
// A usage error on the command line (argparse's own), or `diff` cannot compare (or its
// console went away).
inline constexpr int usage = 2;
// The run completed, and at least one device or one command failed.
inline constexpr int failed = 3;
// A run ended by a signal: this plus its number (command/stop_signals.h).
inline constexpr int signalled = 128;

} // namespace command::exit_statuses
