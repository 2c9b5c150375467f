// As Python:
//
//     def unmatched_patterns(hosts, option, patterns, given):
//         lines = []
//         for pattern, text in zip(patterns, given):
//             if isinstance(pattern, str):
//                 if not any(host_matches(h, pattern) for h in hosts):
//                     lines.append(line(f"{option} {quote(pattern)}", pattern))
//                 continue
//             known = {folded(h["hostname"]) for h in hosts if h.get("hostname") is not None}
//             missing = [n for n in pattern if folded(n) not in known]
//             for name in missing[:SHOWN]:
//                 lines.append(line(f"{option} {quote(text)}: {quote(name)}", name))
//             if len(missing) > SHOWN:
//                 lines.append(f"netsweep: {option} {quote(text)}: {len(missing) - SHOWN} more "
//                              "names match no device")
//         return lines
//
//     def line(what, word):
//         kind, glob = ("group=", ...) / ("type=", ...) / ("", word)  # as host_matches reads it
//         close = close_name(folded(glob), <folded values of that kind among hosts>)
//         return f"netsweep: {what} matches no device" + (
//             f": did you mean {quote(kind + <the value as the inventory writes it>)}?"
//             if close else "")
//
// where folded(value) is str(value).casefold(), as choose_hosts compares.
#include "run/unmatched_patterns.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"
#include "inventory/close_name.h"
#include "run/choose_hosts.h"

namespace run {

using namespace interp;

namespace {

// The names of a file shown one by one; the others are counted.
constexpr Py_ssize_t shown_names = 10;

Ref folded(PyObject* value) { return method(str(value), s::casefold); }

bool starts_with(PyObject* text, PyObject* prefix) {
    return check(static_cast<int>(PyUnicode_Tailmatch(text, prefix, 0, PY_SSIZE_T_MAX, -1))) != 0;
}

// The values of one kind that the hosts have (hostnames, group names or device types), folded,
// each once, and the first spelling of each as the inventory writes it.
struct Candidates {
    Ref keys = require(PyList_New(0));
    Ref spelled = require(PyDict_New());

    void add(PyObject* value) {
        if (value == Py_None) {
            return;
        }
        Ref key = folded(value);
        if (PyDict_GetItemWithError(spelled.get(), key.get()) != nullptr) {
            return;
        }
        if (PyErr_Occurred()) {
            raise();
        }
        check(PyDict_SetItem(spelled.get(), key.get(), str(value).get()));
        check(PyList_Append(keys.get(), key.get()));
    }
};

class Suggestions {
  public:
    explicit Suggestions(PyObject* hosts) : hosts_(hosts) {}

    // The close value of the kind that `word` (a pattern, or a file's name: a hostname) names,
    // with its "group=" or "type=" before it; null for none.
    Ref close(PyObject* word, bool is_name) {
        PyObject* prefix = nullptr;
        if (!is_name && starts_with(word, s::group_equals)) {
            prefix = s::group_equals;
        } else if (!is_name && starts_with(word, s::type_equals)) {
            prefix = s::type_equals;
        }
        Ref value =
            prefix == nullptr
                ? Ref::borrow(word)
                : require(PyUnicode_Substring(word, PyUnicode_GET_LENGTH(prefix), PY_SSIZE_T_MAX));
        Candidates& candidates = of_kind(prefix);
        Ref found = inventory::close_name(folded(value.get()).get(), candidates.keys.get());
        if (!found) {
            return {};
        }
        PyObject* spelled = PyDict_GetItemWithError(candidates.spelled.get(), found.get());
        if (spelled == nullptr) {
            raise();
        }
        return prefix == nullptr ? Ref::borrow(spelled) : text(prefix, spelled);
    }

  private:
    Candidates& of_kind(PyObject* prefix) {
        if (!gathered_) {
            gather();
            gathered_ = true;
        }
        return prefix == s::group_equals ? groups_ : prefix == s::type_equals ? types_ : names_;
    }

    void gather() {
        Ref hosts_iter = require(PyObject_GetIter(hosts_));
        while (Ref host = Ref::steal(PyIter_Next(hosts_iter.get()))) {
            if (!PyDict_Check(host.get())) {
                continue;
            }
            names_.add(method(host, s::get, s::hostname).get());
            types_.add(method(host, s::get, s::device_type).get());
            Ref groups = method(host, s::get, s::groups);
            if (PyUnicode_Check(groups.get())) {
                groups_.add(groups.get());
            } else if (PyList_Check(groups.get())) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(groups.get()); ++i) {
                    groups_.add(PyList_GET_ITEM(groups.get(), i));
                }
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
    }

    PyObject* hosts_;
    bool gathered_ = false;
    Candidates names_;
    Candidates groups_;
    Candidates types_;
};

Ref quoted(PyObject* word) {
    return call(attr(require(PyImport_ImportModule("shlex")), s::quote), str(word));
}

Unmatched unmatched_line(Suggestions& suggestions, PyObject* what, PyObject* word, bool is_name) {
    Unmatched found;
    Ref close = suggestions.close(word, is_name);
    found.line = text(s::netsweep_colon_, what, s::_matches_no_device);
    if (close) {
        found.line =
            text(found.line, s::colon_did_you_mean_, quoted(close.get()), s::question_mark);
        found.suggested = true;
    }
    return found;
}

bool any_host_matches(PyObject* fnmatchcase, PyObject* hosts, PyObject* pattern) {
    Ref hosts_iter = require(PyObject_GetIter(hosts));
    while (Ref host = Ref::steal(PyIter_Next(hosts_iter.get()))) {
        if (PyDict_Check(host.get()) && host_matches(fnmatchcase, host.get(), pattern)) {
            return true;
        }
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return false;
}

// The folded hostnames of `hosts`.
Ref known_hostnames(PyObject* hosts) {
    Ref known = require(PySet_New(nullptr));
    Ref hosts_iter = require(PyObject_GetIter(hosts));
    while (Ref host = Ref::steal(PyIter_Next(hosts_iter.get()))) {
        if (!PyDict_Check(host.get())) {
            continue;
        }
        Ref name = method(host, s::get, s::hostname);
        if (name.get() != Py_None) {
            check(PySet_Add(known.get(), folded(name.get()).get()));
        }
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return known;
}

} // namespace

std::vector<Unmatched> unmatched_patterns(PyObject* hosts, PyObject* option, PyObject* patterns,
                                          PyObject* given) {
    std::vector<Unmatched> lines;
    Ref fnmatchcase = attr(require(PyImport_ImportModule("fnmatch")), s::fnmatchcase);
    Suggestions suggestions(hosts);
    Ref known;
    const Py_ssize_t count = PyList_GET_SIZE(patterns);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* pattern = PyList_GET_ITEM(patterns, i);
        PyObject* as_typed = PyList_GET_ITEM(given, i);
        if (PyUnicode_Check(pattern)) {
            if (!any_host_matches(fnmatchcase.get(), hosts, pattern)) {
                Ref what = text(option, s::one_blank, quoted(pattern));
                lines.push_back(unmatched_line(suggestions, what.get(), pattern, false));
            }
            continue;
        }
        if (!known) {
            known = known_hostnames(hosts);
        }
        Ref file = text(option, s::one_blank, quoted(as_typed), s::colon_blank);
        Py_ssize_t missing = 0;
        Ref names_iter = require(PyObject_GetIter(pattern));
        while (Ref name = Ref::steal(PyIter_Next(names_iter.get()))) {
            if (check(PySet_Contains(known.get(), folded(name.get()).get()))) {
                continue;
            }
            if (++missing <= shown_names) {
                Ref what = text(file, quoted(name.get()));
                lines.push_back(unmatched_line(suggestions, what.get(), name.get(), true));
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
        if (missing > shown_names) {
            Unmatched more;
            more.line = text(s::netsweep_colon_, file,
                             require(PyUnicode_FromFormat("%zd more names match no device",
                                                          missing - shown_names)));
            lines.push_back(std::move(more));
        }
    }
    return lines;
}

} // namespace run
