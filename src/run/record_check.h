// What a run accepts of a record that a session elsewhere sent it (a Celery worker, through the
// broker): nothing of it is used before it is checked. As Python:
//
//     def check_record(record, run, sent):           # sent: {index: hostname}
//         if not isinstance(record, dict) or record.get("run") != run:
//             return Bad([], "it is not a record of this run")
//         if "refused" in record:                     # {"run", "refused", "indices"}
//             claimed = [i for i in record.get("indices") or [] if exact_int(i) and i in sent]
//             <indices a list of sent places; refused one line of text>  or Bad(claimed, what)
//             return Refusal(claimed, record["refused"])
//         i = record.get("index")                     # {"run", "index", "outcome", "events"}
//         if not exact_int(i) or i not in sent:
//             return Bad([], "its index is no device this run sent")
//         <outcome: hostname == sent[i], device_type, groups, status, reason, attempts,
//          duration, commands of the shapes of devices/device_outcome.h (a command's parse
//          too, as parse/parse_output.h has it); events of the shapes of
//          devices/session_events.h (a command's parse outcome with its records: JSON's
//          values, nested at most 32 deep)>  or Bad([i], what)
//         return Device([i])
//
// A text that goes into a line of the summary, the log or the failures file (a hostname, a
// group, a reason, a command) is one line of text: no control character, no line separator,
// no lone surrogate, at most a few thousand characters. The outputs and log messages that a
// record carries may hold several lines, but no lone surrogate.
#pragma once

#include "interp/ref.h"

#include <cstdint>
#include <map>
#include <vector>

namespace run {

// The devices a run sent to be run elsewhere, by their place in the run: each one's hostname
// (borrowed from the run's hosts).
using SentDevices = std::map<Py_ssize_t, PyObject*>;

struct RecordVerdict {
    enum class Kind : std::uint8_t {
        device,  // the record of the device claimed[0], fit to replay
        refusal, // the worker refused the devices `claimed` for `reason` (its text, checked)
        bad,     // refused: `reason` says what is wrong ("its outcome's duration is not a
                 // number of seconds"); `claimed`, the sent devices it names
    };
    Kind kind;
    std::vector<Py_ssize_t> claimed;
    interp::Ref reason;
};

// The verdict on `record` (any object: what the broker brought) for the run `run` (its id, a
// text; null when the records come from no other run) that sent the devices `sent`.
[[nodiscard]] RecordVerdict check_record(PyObject* record, PyObject* run, const SentDevices& sent);

// The command statuses a record may give.
[[nodiscard]] bool is_command_status(PyObject* status);

} // namespace run
