/*
 * Decides whether a record, a Python dict, can stand for a device session of this run or for a
 * refusal covering several devices, and answers with a verdict: its kind, the device indices it
 * claims and a reason. check_record first settles whose record it is (the run, then a refusal or a
 * single index), and only then has the outcome and the events checked item by item. Inside those
 * two checks a misfit is thrown as Refused and turned into a verdict in one place; the small
 * predicates below them just answer true or false. Python errors met while reading a dict travel
 * separately, through raise().
 */
#include "run/record_check.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "parse/texts.h"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

namespace run {

using namespace interp;

namespace {

// The longest text a summary line takes from a record.
constexpr Py_ssize_t longest_line = 4000;

// The latest time a record may give (seconds since the epoch, the year 5138).
constexpr double latest_time = 1e11;

// How deep a parsed record's values may nest (TTP's results nest as its template's groups do).
constexpr int deepest_value = 32;

// What is wrong with a record, thrown from deep in its check. (Not a std::runtime_error, whose
// constructor from a std::string is newer than the wheel's libstdc++.)
struct Refused : std::exception {
    explicit Refused(std::string words) : text(std::move(words)) {}
    [[nodiscard]] const char* what() const noexcept override { return text.c_str(); }
    std::string text;
};

// Call it only from check_outcome, check_events or directly within the try of check_record:
// nothing else here catches Refused. check_refusal runs outside that try and therefore fills in a
// verdict instead.
[[noreturn]] void refuse(std::string what) { throw Refused(std::move(what)); }

// `value` of `record` (a dict), or null.
PyObject* get(PyObject* dict, PyObject* key) {
    // The result is borrowed from the dict. Null alone is ambiguous, since a failed lookup gives
    // it too, so the error indicator tells a missing key from an error. A key that is present with
    // the value None comes back as Py_None, not as null.
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) {
        raise();
    }
    return value;
}

bool is_text(PyObject* value) {
    if (!PyUnicode_Check(value)) {
        return false;
    }
    // A lone surrogate cannot be written to a file or a terminal.
    if (PyUnicode_AsUTF8AndSize(value, nullptr) == nullptr) {
        // A false answer must leave no Python error pending, or a later PyErr_Occurred() would
        // take it for its own.
        PyErr_Clear();
        return false;
    }
    return true;
}

// True for the C0 controls (tab and escape included), DEL, the C1 controls and the Unicode line
// and paragraph separators. A tab, 0x09, is below 0x20 and so disqualifies a line as a newline
// does.
bool breaks_a_line(Py_UCS4 c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// The length counts code points, not bytes: 4000 characters pass and 4001 do not. An empty text
// passes.
bool is_line(PyObject* value) {
    if (!is_text(value) || PyUnicode_GET_LENGTH(value) > longest_line) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(value); ++i) {
        if (breaks_a_line(PyUnicode_READ_CHAR(value, i))) {
            return false;
        }
    }
    return true;
}

// The exact type test keeps out True and False, which are ints to Python. Minus one is both a
// possible value and the error return: -1 itself sets no error and fails the last test, while
// 2**63 overflows, has its error cleared and is turned down here.
bool is_count(PyObject* value) {
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    const long long n = PyLong_AsLongLong(value);
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return n >= 0;
}

// A number of seconds: an int or a float (never a bool), finite, from 0 to `most`.
bool is_seconds(PyObject* value, double most) {
    double x = 0;
    if (PyFloat_CheckExact(value)) {
        x = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_CheckExact(value)) {
        x = PyLong_AsDouble(value);
        // An int too large for a double, such as 10**400, ends here and is no number of seconds.
        if (x == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    } else {
        return false;
    }
    return std::isfinite(x) && x >= 0 && x <= most;
}

// Its callers have made sure that the record's side is an exact str, so no subclass from a record
// brings its own comparison.
bool equals(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) == 1; }

// The comparison is exact and case-sensitive, so "OK" does not match "ok". The texts must be
// ASCII, as the C API function used here requires.
bool is_one_of(PyObject* value, std::initializer_list<const char*> texts) {
    if (!PyUnicode_CheckExact(value)) {
        return false;
    }
    for (const char* one : texts) {
        if (PyUnicode_CompareWithASCIIString(value, one) == 0) {
            return true;
        }
    }
    return false;
}

// The place in the run that `value` names, when it is a device that was sent.
bool sent_index(PyObject* value, const SentDevices& sent, Py_ssize_t& index) {
    // An exact int is required, otherwise True would name device 1. `index` may be overwritten
    // even when the answer is false, so use it only after true.
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    index = PyLong_AsSsize_t(value);
    if (index == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return sent.contains(index);
}

// A value of a parsed record as JSON has it: a text, a finite number, a bool, None, or a list or
// a mapping (with text keys) of such values, at most `depth` levels deep.
bool is_json_value(PyObject* value, int depth) {
    if (value == Py_None || PyBool_Check(value) || PyLong_CheckExact(value)) {
        return true;
    }
    if (PyFloat_CheckExact(value)) {
        return std::isfinite(PyFloat_AS_DOUBLE(value));
    }
    if (PyUnicode_CheckExact(value)) {
        return is_text(value);
    }
    // Plain values were answered above, so only containers use up depth. With depth 1 a list of
    // numbers passes and a list holding a list does not. The limit also ends the recursion on a
    // list that contains itself.
    if (depth == 0) {
        return false;
    }
    if (PyList_CheckExact(value)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
            if (!is_json_value(PyList_GET_ITEM(value, i), depth - 1)) {
                return false;
            }
        }
        return true;
    }
    if (PyDict_CheckExact(value)) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        while (PyDict_Next(value, &pos, &key, &item)) {
            if (!PyUnicode_CheckExact(key) || !is_text(key) || !is_json_value(item, depth - 1)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

// A parse outcome (parse/parse_output.h): as a command's entry in the outcome keeps it
// (`whole` false: "records" is their count, no "keys"), or whole as the command's event carries
// it (the records themselves and the template's key fields).
bool is_parse_outcome(PyObject* parsed, bool whole) {
    if (!PyDict_CheckExact(parsed)) {
        return false;
    }
    PyObject* parser = get(parsed, p::parser);
    PyObject* template_name = get(parsed, p::template_);
    PyObject* status = get(parsed, s::status);
    PyObject* records = get(parsed, p::records);
    PyObject* reason = get(parsed, p::reason);
    PyObject* line = get(parsed, p::line);
    // All six keys must be present, because a missing one gives null. None is accepted for the
    // parser, the template, the reason and the line, but not for the status or the records.
    if (parser == nullptr || (parser != Py_None && !is_one_of(parser, {"textfsm", "ttp"})) ||
        template_name == nullptr || (template_name != Py_None && !is_line(template_name)) ||
        status == nullptr ||
        !is_one_of(status, {"parsed", "no_template", "failed", "not_parsed"}) ||
        reason == nullptr || (reason != Py_None && !is_text(reason)) || line == nullptr ||
        (line != Py_None && !is_count(line)) || records == nullptr) {
        return false;
    }
    if (!whole) {
        return is_count(records);
    }
    PyObject* keys = get(parsed, p::keys);
    // `fits` guards the loop below: the size of `keys` is read only once it is known to be a list.
    // The list of records itself takes one of the 32 levels.
    bool fits = PyList_CheckExact(records) && is_json_value(records, deepest_value) &&
                keys != nullptr && PyList_CheckExact(keys);
    for (Py_ssize_t i = 0; fits && i < PyList_GET_SIZE(keys); ++i) {
        fits = is_line(PyList_GET_ITEM(keys, i));
    }
    return fits;
}

// Returns normally only when everything fits; the first misfit throws and the rest goes unread.
// `hostname` is that of the device the record's index names, so a record cannot pair one device's
// index with another's outcome.
void check_outcome(PyObject* outcome, PyObject* hostname) {
    if (!PyDict_CheckExact(outcome)) {
        refuse("its outcome is not a mapping");
    }
    PyObject* name = get(outcome, s::hostname);
    if (name == nullptr || !PyUnicode_CheckExact(name) || !equals(name, hostname)) {
        refuse("its outcome's hostname is not the device's");
    }
    PyObject* device_type = get(outcome, s::device_type);
    // This key may be missing or None, unlike the reason further down, which may be None but must
    // be there.
    if (device_type != nullptr && device_type != Py_None && !is_line(device_type)) {
        refuse("its outcome's device_type is not one line of text");
    }
    PyObject* groups = get(outcome, s::groups);
    // The loop condition tests `groups_fit` before the size, so a value that is not a list is
    // never read as one. An empty list fits.
    bool groups_fit = groups != nullptr && PyList_CheckExact(groups);
    for (Py_ssize_t i = 0; groups_fit && i < PyList_GET_SIZE(groups); ++i) {
        groups_fit = is_line(PyList_GET_ITEM(groups, i));
    }
    if (!groups_fit) {
        refuse("its outcome's groups are not a list of group names");
    }
    PyObject* status = get(outcome, s::status);
    if (status == nullptr || !is_one_of(status, {"ok", "failed"})) {
        refuse("its outcome's status is neither ok nor failed");
    }
    PyObject* reason = get(outcome, s::reason);
    if (reason == nullptr || (reason != Py_None && !is_line(reason))) {
        refuse("its outcome's reason is neither None nor one line of text");
    }
    PyObject* attempts = get(outcome, s::attempts);
    if (attempts == nullptr || !is_count(attempts)) {
        refuse("its outcome's attempts is not a count");
    }
    PyObject* duration = get(outcome, s::duration);
    if (duration == nullptr || !is_seconds(duration, latest_time)) {
        refuse("its outcome's duration is not a number of seconds");
    }
    PyObject* commands = get(outcome, s::commands);
    if (commands == nullptr || !PyList_CheckExact(commands)) {
        refuse("its outcome's commands are not a list");
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(commands); ++i) {
        PyObject* one = PyList_GET_ITEM(commands, i);
        // An entry that is not a dict leaves all three null and so meets the same refusal as one
        // with a missing key.
        PyObject* command = PyDict_CheckExact(one) ? get(one, s::command) : nullptr;
        PyObject* command_status = PyDict_CheckExact(one) ? get(one, s::status) : nullptr;
        PyObject* chars = PyDict_CheckExact(one) ? get(one, s::chars) : nullptr;
        if (command == nullptr || !is_line(command) || command_status == nullptr ||
            !is_command_status(command_status) || chars == nullptr || !is_count(chars)) {
            refuse("its outcome's commands are not each a command, its status and its size");
        }
        // The parse is optional, and here its "records" must be a count; the records themselves
        // are accepted only in a command event.
        PyObject* parsed = get(one, p::parse);
        if (parsed != nullptr && !is_parse_outcome(parsed, false)) {
            refuse("its outcome's command " + std::to_string(i + 1) +
                   " has a parse of no known shape");
        }
    }
}

// The size is compared before the first item is read, so an empty list is simply no match.
bool is_event(PyObject* event, PyObject* kind, Py_ssize_t size) {
    return PyList_CheckExact(event) && PyList_GET_SIZE(event) == size &&
           PyUnicode_CheckExact(PyList_GET_ITEM(event, 0)) &&
           equals(PyList_GET_ITEM(event, 0), kind);
}

// There is no bounds check: call it only after is_event has confirmed the size.
PyObject* field(PyObject* event, Py_ssize_t i) { return PyList_GET_ITEM(event, i); }

void check_events(PyObject* events) {
    if (!PyList_CheckExact(events)) {
        refuse("its events are not a list");
    }
    // Set once the file event has been seen. A command event needs it set and a second file event
    // needs it unset, so a list that starts with a command event is refused as "its event 1".
    bool file = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(events); ++i) {
        PyObject* event = PyList_GET_ITEM(events, i);
        // Stays false for an unknown kind or a known kind of the wrong size, so both end in the
        // refusal below.
        bool fits = false;
        if (is_event(event, s::log_event, 6)) {
            // The third item must be a single line while the fourth may hold line breaks. The
            // fifth must be a float, though is_seconds alone would take an int as well.
            fits = PyLong_CheckExact(field(event, 1)) && is_line(field(event, 2)) &&
                   is_text(field(event, 3)) && PyFloat_CheckExact(field(event, 4)) &&
                   is_seconds(field(event, 4), latest_time) && is_seconds(field(event, 5), 1000);
        } else if (is_event(event, s::file_event, 1)) {
            fits = !file;
            file = true;
        } else if (is_event(event, s::command_event, 5) || is_event(event, s::command_event, 6)) {
            // The sixth item, when there is one: the command's parse outcome, records and all.
            fits = file && is_line(field(event, 1)) && is_text(field(event, 2)) &&
                   PyBool_Check(field(event, 3)) && is_seconds(field(event, 4), latest_time) &&
                   (PyList_GET_SIZE(event) == 5 || is_parse_outcome(field(event, 5), true));
        } else if (is_event(event, s::failure_event, 2)) {
            fits = is_text(field(event, 1));
        }
        if (!fits) {
            refuse("its event " + std::to_string(i + 1) + " is of no known shape");
        }
    }
}

// Copies the text into a Python str, so the reason outlives the exception it may come from.
Ref reason_of(const std::string& what) { return require(PyUnicode_FromString(what.c_str())); }

// The verdict starts as bad and becomes a refusal only in the last branch, when both the indices
// and the text fit.
RecordVerdict check_refusal(PyObject* record, PyObject* refused, const SentDevices& sent) {
    RecordVerdict verdict{RecordVerdict::Kind::bad, {}, {}};
    PyObject* indices = get(record, s::indices);
    bool fits = indices != nullptr && PyList_CheckExact(indices) && PyList_GET_SIZE(indices) > 0;
    // Goes on after an index that does not fit, so that a bad verdict still claims the devices it
    // could name: [2, "x", 5], with 2 and 5 sent, claims 2 and 5. A repeated index is claimed
    // twice.
    for (Py_ssize_t i = 0;
         indices != nullptr && PyList_CheckExact(indices) && i < PyList_GET_SIZE(indices); ++i) {
        Py_ssize_t index = 0;
        if (sent_index(PyList_GET_ITEM(indices, i), sent, index)) {
            verdict.claimed.push_back(index);
        } else {
            fits = false;
        }
    }
    if (!fits) {
        verdict.reason = reason_of("its indices are not a list of devices this run sent");
    } else if (!is_line(refused)) {
        verdict.reason = reason_of("its refusal is not one line of text");
    } else {
        verdict.kind = RecordVerdict::Kind::refusal;
        verdict.reason = Ref::borrow(refused);
    }
    return verdict;
}

} // namespace

bool is_command_status(PyObject* status) {
    return is_one_of(status, {"ok", "failed", "rejected", "not_sent"});
}

// The order matters: nothing is claimed before the record is known to belong to this run, and
// sent.at() is reached only with an index that sent_index has accepted. A null `run` skips the run
// comparison.
RecordVerdict check_record(PyObject* record, PyObject* run, const SentDevices& sent) {
    if (!PyDict_CheckExact(record)) {
        return {RecordVerdict::Kind::bad, {}, reason_of("it is not a mapping")};
    }
    if (run != nullptr) {
        PyObject* its_run = get(record, s::run);
        if (its_run == nullptr || !PyUnicode_CheckExact(its_run) || !equals(its_run, run)) {
            return {RecordVerdict::Kind::bad, {}, reason_of("it is not a record of this run")};
        }
    }
    // The presence of the key decides, not its value: a "refused" of None also goes this way and
    // ends as bad, since None is not a line.
    if (PyObject* refused = get(record, s::refused)) {
        return check_refusal(record, refused, sent);
    }
    PyObject* value = get(record, s::index);
    Py_ssize_t index = 0;
    if (value == nullptr || !sent_index(value, sent, index)) {
        return {RecordVerdict::Kind::bad, {}, reason_of("its index is no device this run sent")};
    }
    try {
        PyObject* outcome = get(record, s::outcome);
        if (outcome == nullptr) {
            refuse("it has no outcome");
        }
        check_outcome(outcome, sent.at(index));
        PyObject* events = get(record, s::events);
        if (events == nullptr) {
            refuse("it has no events");
        }
        check_events(events);
    } catch (const Refused& refused) {
        // From here on the device is known, so even a bad record claims its index, unlike the
        // earlier returns.
        return {RecordVerdict::Kind::bad, {index}, reason_of(refused.what())};
    }
    return {RecordVerdict::Kind::device, {index}, {}};
}

} // namespace run
