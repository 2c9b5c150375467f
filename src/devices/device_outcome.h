// The outcome of one device's session: what the run path collects from each device worker and
// what the command's summary, its failures file and its exit status read. A plain dict, so that
// it prints, compares and serialises (JSON, a remote task's result) as it is:
//
//     {"hostname": host.get("hostname"), "device_type": host.get("device_type"),
//      "groups": host.get("groups", []),
//      "status": "not_started" | "ok" | "failed",
//      "reason": None | the first line of what failed,
//      "attempts": connection attempts made,
//      "duration": seconds the session took (float),
//      "commands": [{"command": cmd, "status": "ok" | "failed" | "rejected" | "not_sent",
//                    "chars": len(recorded)}, ...]}
//
// A command that the run parses has "parse" too: {"status": ..., "parser": ..., "template": ...,
// "records": how many, "reason": ..., "line": ...} (parse/parse_output.h).
//
// A device is "failed" when its session failed (it could not connect, or an error outside the
// command loop ended it) or when any of its commands failed; "reason" then tells the first of
// these, the session's own failure first. A run of the command with options also judges what
// came back (devices/rejection_markers.h): a command whose output carries the device's way of
// saying it refused it is "rejected", and after a command timed out the rest are "not_sent"
// (the session is in a state nobody knows); either fails the device.
//
// The worker fills the outcome that the run path set for its thread (OutcomeFilling), so that
// execute_commands(host) keeps its signature and its None result; called on its own, it fills
// nothing.
#pragma once

#include "devices/record_command_result.h"
#include "interp/ref.h"

namespace devices {

// A new outcome for `host`, status "not_started".
[[nodiscard]] interp::Ref new_device_outcome(PyObject* host);

// While alive, the sessions run on this thread fill `outcome`.
class OutcomeFilling {
  public:
    explicit OutcomeFilling(PyObject* outcome) noexcept;
    OutcomeFilling(const OutcomeFilling&) = delete;
    OutcomeFilling& operator=(const OutcomeFilling&) = delete;
    ~OutcomeFilling();

  private:
    PyObject* previous_;
};

// What the worker notes on the outcome being filled (nothing when none is).
void note_connection_attempt();
// A command's result; `exc` is the error of a failed one.
// `parsed`, its parse outcome when it is parsed, gives the entry its "parse": the outcome
// without its records (parse/parse_output.h); so for the two below.
void note_command(PyObject* cmd, PyObject* recorded, Outcome result, PyObject* exc = nullptr,
                  PyObject* parsed = nullptr);
// A command whose output carries a rejection marker: `line` is the line that carries it.
void note_rejected_command(PyObject* cmd, PyObject* recorded, PyObject* line,
                           PyObject* parsed = nullptr);
// A command not sent, because an earlier one timed out.
void note_command_not_sent(PyObject* cmd, PyObject* parsed = nullptr);
// The command `cmd` timed out after `seconds` (a number), and `not_sent` commands after it were
// not sent: the device failed for that, whatever failed before.
void note_command_timed_out(PyObject* cmd, PyObject* seconds, Py_ssize_t not_sent);
// The session failed with `exc`.
void note_session_failure(PyObject* exc);

// Ends `outcome`: its status ("ok" unless failed) and its duration. `raised` is what left the
// worker, if anything (the worker's own checks before it connects): the device failed with it.
void finish_device_outcome(PyObject* outcome, PyObject* raised, double seconds);

// Ends `outcome` of a device whose session never reported back (a run on workers elsewhere):
// failed for `reason` after `seconds`.
void fail_device_outcome(PyObject* outcome, PyObject* reason, double seconds);

// The first line of `text` that is not blank, stripped; the empty text when there is none.
[[nodiscard]] interp::Ref first_line(PyObject* text);

// What an error says happened, in one line, for a reason (devices/failure_reason.cpp).
[[nodiscard]] interp::Ref error_text(PyObject* exc);

} // namespace devices
