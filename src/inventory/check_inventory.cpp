// As Python, in outline (every problem is appended to `problems`, none stops the check):
//
//     def check_inventory_file(name):
//         try:
//             with open(name, encoding="utf-8") as f:
//                 document = load_noting_duplicates(f, duplicates)  # yaml.safe_load's document
//         except FileNotFoundError: problem(name, "not found in the working directory: ...")
//         except yaml.YAMLError as exc: problem(name, f"not valid YAML: {exc}")
//         for key, first, again in sorted(duplicates, key=<the later line>):
//             problem(f"line {again.line}", f"key {key!r} is also on line {first.line}: ...")
//         check_keys(document, TOP_KEYS, "top level")
//         credentials, groups, hosts = ...  # each of the type it must have
//         for name, group in groups.items(): check the group: a mapping with `commands`, a
//                                            list of text, and its `ignore` and
//                                            `rejected_when` patterns
//         for number, host in enumerate(hosts, 1): check the host: its keys, hostname,
//                                                  device_type (netmiko's), username, the
//                                                  types of the others, its groups defined
//         hostnames that appear twice
//         problems += connection_problems(document.get("connection_options"), hosts)
//         problems += queue_problems(hosts)
//
// The last two, like the groups' `ignore` patterns, are the load's own checks (what makes
// `import main` refuse the inventory), called here so that both find the same faults in the same
// words.
//
// A close name ("did you mean") comes from difflib.get_close_matches (inventory/close_name.h),
// which the patterns of a run that match no device share. The device types are the keys of the
// installed netmiko's CLASS_MAPPER, the table ConnectHandler itself looks them up in.
// A new inventory key is one more entry in the key table of its level (below) and, if it has a
// type to check, a line in the check of its level.
#include "inventory/check_inventory.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"
#include "inventory/close_name.h"
#include "inventory/connection_options.h"
#include "inventory/duplicate_keys.h"
#include "inventory/ignore_patterns.h"
#include "inventory/parse_keys.h"
#include "inventory/queue_key.h"
#include "parse/texts.h"

#include <cstdint>
#include <cstdio>
#include <initializer_list>

namespace inventory {

using namespace interp;

namespace {

// The first code point of `text` that is a surrogate (0xD800 to 0xDFFF), or -1.
long lone_surrogate(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
        if (c >= 0xd800 && c <= 0xdfff) {
            return static_cast<long>(c);
        }
    }
    return -1;
}

// The keys each level of the inventory knows.
const std::initializer_list<PyObject* const*> top_keys = {&s::credentials, &s::groups, &s::hosts,
                                                          &s::connection_options};
const std::initializer_list<PyObject* const*> credentials_keys = {&s::default_password};
const std::initializer_list<PyObject* const*> group_keys = {&s::commands, &s::ignore,
                                                            &s::rejected_when, &p::parse};
const std::initializer_list<PyObject* const*> host_keys = {
    &s::hostname, &s::device_type, &s::username, &s::password, &s::secret, &s::groups, &s::port,
    &s::connection_options,
    // The queue of the workers that run the host (a run with --broker).
    &s::queue};

Ref import(const char* name) { return require(PyImport_ImportModule(name)); }

Ref names_of(std::initializer_list<PyObject* const*> keys) {
    Ref names = require(PyList_New(0));
    for (PyObject* const* key : keys) {
        check(PyList_Append(names.get(), *key));
    }
    return names;
}

class Checker {
  public:
    explicit Checker(PyObject* file_name)
        : file_name_(file_name), problems_(require(PyList_New(0))) {}

    InventoryCheck run();

  private:
    // "FILE: PLACE: WHAT"
    void problem(PyObject* place, PyObject* what) {
        Ref line = place != nullptr ? text(file_name_, s::colon_blank, place, s::colon_blank, what)
                                    : text(file_name_, s::colon_blank, what);
        check(PyList_Append(problems_.get(), line.get()));
    }
    // Problems that name their own place.
    void add_problems(PyObject* lines) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
            problem(nullptr, PyList_GET_ITEM(lines, i));
        }
    }
    template <class... A> void problem_format(PyObject* place, const char* format, A... args) {
        problem(place, require(PyUnicode_FromFormat(format, args...)).get());
    }

    Ref read_document();
    void report_duplicates();
    void check_keys(PyObject* mapping, std::initializer_list<PyObject* const*> known,
                    PyObject* place);
    // The value of `key` in `mapping` if it is of `type` (or absent, or None when `nullable`);
    // otherwise a problem, and null.
    PyObject* typed(PyObject* mapping, PyObject* key, PyTypeObject* type, const char* what,
                    PyObject* place, bool nullable);
    void check_text(PyObject* mapping, PyObject* key, PyObject* place, bool nullable);
    void check_groups(PyObject* groups);
    void check_hosts(PyObject* hosts, PyObject* groups);
    void check_host(PyObject* host, Py_ssize_t number, PyObject* groups, PyObject* seen);
    Ref device_types();

    PyObject* file_name_;
    Ref problems_;
    // (key, line of the first, line of the later) of each key given twice in one mapping.
    Ref duplicates_ = require(PyList_New(0));
    Ref device_types_;
    InventoryCheck counts_;
};

const char* type_name(PyObject* value) {
    return value == Py_None ? "None" : Py_TYPE(value)->tp_name;
}

// What makes a hostname (a text) one that no name or address of a device is. A run's files of
// hostnames (records/names_file.h) and the terminal would not keep such a name as it is either.
enum class HostnameFault : std::uint8_t { none, empty, control, padded };

HostnameFault hostname_fault(PyObject* hostname) {
    Ref stripped = method(hostname, s::strip);
    if (PyUnicode_GET_LENGTH(stripped.get()) == 0) {
        return HostnameFault::empty;
    }
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(hostname); ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(hostname, i);
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) { // Unicode's Cc, the C0 and C1 controls
            return HostnameFault::control;
        }
    }
    if (PyUnicode_GET_LENGTH(stripped.get()) != PyUnicode_GET_LENGTH(hostname)) {
        return HostnameFault::padded;
    }
    return HostnameFault::none;
}

// A scalar that YAML read as something other than text: quoting it makes it text.
bool quotable(PyObject* value) {
    return PyLong_Check(value) || PyFloat_Check(value) || PyBool_Check(value);
}

Ref Checker::read_document() {
    try {
        Ref file = call(global(s::open), file_name_, kw(s::encoding, s::utf_8));
        Ref document;
        with(file, [&](PyObject* f) { document = load_noting_duplicates(f, duplicates_.get()); });
        return document;
    } catch (const Error&) {
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        if (PyErr_GivenExceptionMatches(exc.get(), PyExc_FileNotFoundError)) {
            problem_format(nullptr, "not found in the working directory: write the inventory "
                                    "there, or run netsweep where it is");
            return {};
        }
        Ref yaml_error = attr(import("yaml"), s::YAMLError);
        const bool yaml = PyErr_GivenExceptionMatches(exc.get(), yaml_error.get()) != 0;
        if (yaml || PyErr_GivenExceptionMatches(exc.get(), PyExc_OSError) ||
            PyErr_GivenExceptionMatches(exc.get(), PyExc_ValueError)) {
            problem_format(nullptr, yaml ? "not valid YAML: %S" : "cannot be read: %S", exc.get());
            return {};
        }
        PyErr_SetRaisedException(exc.release());
        throw;
    }
}

void Checker::report_duplicates() {
    // In the file's order: construction visits nested mappings after their parents.
    Ref order = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(duplicates_.get()); ++i) {
        PyObject* again = PyTuple_GET_ITEM(PyList_GET_ITEM(duplicates_.get(), i), 2);
        Ref index = require(PyLong_FromSsize_t(i));
        check(PyList_Append(order.get(), require(PyTuple_Pack(2, again, index.get())).get()));
    }
    check(PyList_Sort(order.get()));
    for (Py_ssize_t n = 0; n < PyList_GET_SIZE(order.get()); ++n) {
        const Py_ssize_t i = PyLong_AsSsize_t(PyTuple_GET_ITEM(PyList_GET_ITEM(order.get(), n), 1));
        PyObject* noted = PyList_GET_ITEM(duplicates_.get(), i);
        PyObject* key = PyTuple_GET_ITEM(noted, 0);
        PyObject* first = PyTuple_GET_ITEM(noted, 1);
        PyObject* again = PyTuple_GET_ITEM(noted, 2);
        Ref place = require(PyUnicode_FromFormat("line %S", PyTuple_GET_ITEM(again, 0)));
        if (check(PyObject_RichCompareBool(PyTuple_GET_ITEM(first, 0), PyTuple_GET_ITEM(again, 0),
                                           Py_EQ))) {
            problem_format(place.get(),
                           "key %R is given twice on this line (columns %S and %S): YAML keeps "
                           "only the last one; merge them or remove one",
                           key, PyTuple_GET_ITEM(first, 1), PyTuple_GET_ITEM(again, 1));
        } else {
            problem_format(place.get(),
                           "key %R is also on line %S: YAML keeps only the last one; merge them "
                           "or remove one",
                           key, PyTuple_GET_ITEM(first, 0));
        }
    }
}

void Checker::check_keys(PyObject* mapping, std::initializer_list<PyObject* const*> known,
                         PyObject* place) {
    Ref names = names_of(known);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            problem_format(place, "key %R is not text: write it in quotes, or remove it", key);
            continue;
        }
        if (check(PySequence_Contains(names.get(), key))) {
            continue;
        }
        if (Ref close = close_name(key, names.get())) {
            problem_format(place, "unknown key '%U': did you mean '%U'?", key, close.get());
        } else {
            Ref listed = method(s::comma_blank, s::join, names);
            problem_format(place, "unknown key '%U': remove it (the keys here: %U)", key,
                           listed.get());
        }
    }
}

PyObject* Checker::typed(PyObject* mapping, PyObject* key, PyTypeObject* type, const char* what,
                         PyObject* place, bool nullable) {
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return nullptr;
    }
    if ((nullable && value == Py_None) || PyObject_TypeCheck(value, type)) {
        return value;
    }
    problem_format(place, "%U must be %s, not %s", key, what, type_name(value));
    return nullptr;
}

void Checker::check_text(PyObject* mapping, PyObject* key, PyObject* place, bool nullable) {
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return;
    }
    if (PyUnicode_Check(value) || (nullable && value == Py_None)) {
        return;
    }
    // No value is shown: a password or a secret is one.
    if (quotable(value)) {
        problem_format(place, "%U must be text, not %s: write it in quotes", key, type_name(value));
    } else {
        problem_format(place, "%U must be text, not %s", key, type_name(value));
    }
}

void Checker::check_groups(PyObject* groups) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* group = nullptr;
    while (PyDict_Next(groups, &pos, &name, &group)) {
        Ref place = require(PyUnicode_FromFormat("group %R", name));
        ++counts_.groups;
        if (!PyDict_Check(group)) {
            problem_format(place.get(), "must be a mapping with commands, not %s",
                           type_name(group));
            continue;
        }
        check_keys(group, group_keys, place.get());
        // The noise filters (inventory/ignore_patterns.h): each error names the group itself.
        Ref ignore_errors = require(PyList_New(0));
        add_group_ignore_errors(name, group, ignore_errors.get());
        add_group_rejected_when_errors(name, group, ignore_errors.get());
        add_problems(ignore_errors.get());
        // What the group parses (inventory/parse_keys.h), in the words the run would use.
        Ref parse_errors = require(PyList_New(0));
        add_group_parse_errors(name, group, parse_errors.get());
        add_problems(parse_errors.get());
        PyObject* commands = PyDict_GetItemWithError(group, s::commands);
        if (commands == nullptr && PyErr_Occurred()) {
            raise();
        }
        if (commands == nullptr || commands == Py_None) {
            problem_format(place.get(), "no commands: add commands, a list of CLI commands");
            continue;
        }
        if (!PyList_Check(commands)) {
            problem_format(place.get(), "commands must be a list of CLI commands, not %s",
                           type_name(commands));
            continue;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(commands); ++i) {
            PyObject* command = PyList_GET_ITEM(commands, i);
            if (PyUnicode_Check(command)) {
                ++counts_.commands;
                // A lone surrogate (YAML's "\ud800") has no UTF-8: no session can send it.
                const long surrogate = lone_surrogate(command);
                if (surrogate >= 0) {
                    char code[16];
                    std::snprintf(code, sizeof code, "U+%04lX", surrogate);
                    problem_format(place.get(),
                                   "command %zd holds a lone surrogate (%s), which cannot be "
                                   "sent to a device",
                                   i + 1, code);
                }
            } else if (quotable(command)) {
                problem_format(place.get(), "command %zd must be text, not %s: write it in quotes",
                               i + 1, type_name(command));
            } else {
                problem_format(place.get(), "command %zd must be text, not %s", i + 1,
                               type_name(command));
            }
        }
    }
}

Ref Checker::device_types() {
    if (!device_types_) {
        Ref mapper = attr(import("netmiko.ssh_dispatcher"), s::CLASS_MAPPER);
        device_types_ = require(PySequence_List(mapper.get()));
    }
    return Ref::borrow(device_types_.get());
}

void Checker::check_host(PyObject* host, Py_ssize_t number, PyObject* groups, PyObject* seen) {
    PyObject* hostname = PyDict_Check(host) ? PyDict_GetItemWithError(host, s::hostname) : nullptr;
    if (hostname == nullptr && PyErr_Occurred()) {
        raise();
    }
    const HostnameFault fault = hostname != nullptr && PyUnicode_Check(hostname)
                                    ? hostname_fault(hostname)
                                    : HostnameFault::none;
    Ref place = hostname != nullptr && PyUnicode_Check(hostname) && fault == HostnameFault::none
                    ? require(PyUnicode_FromFormat("host %zd (%U)", number, hostname))
                    : require(PyUnicode_FromFormat("host %zd", number));
    if (!PyDict_Check(host)) {
        problem_format(place.get(),
                       "must be a mapping with hostname, device_type and username, "
                       "not %s",
                       type_name(host));
        return;
    }
    check_keys(host, host_keys, place.get());
    if (hostname == nullptr) {
        problem_format(place.get(), "no hostname: add hostname, the device's name or address");
    } else if (!PyUnicode_Check(hostname)) {
        check_text(host, s::hostname, place.get(), false);
    } else if (fault == HostnameFault::empty) {
        problem_format(place.get(), "hostname is empty: give the device's name or address");
    } else if (fault == HostnameFault::control) {
        problem_format(place.get(),
                       "hostname %R holds a control character, which no device's name or "
                       "address has: remove it",
                       hostname);
    } else if (fault == HostnameFault::padded) {
        problem_format(place.get(),
                       "hostname %R begins or ends with white space, which no device's name or "
                       "address has: remove it",
                       hostname);
    } else {
        Ref folded = method(hostname, s::casefold);
        PyObject* first = PyDict_GetItemWithError(seen, folded.get());
        if (first != nullptr) {
            problem_format(place.get(),
                           "hostname '%U' is also host %S's: give each device one "
                           "host entry",
                           hostname, first);
        } else if (PyErr_Occurred()) {
            raise();
        } else {
            Ref index = require(PyLong_FromSsize_t(number));
            check(PyDict_SetItem(seen, folded.get(), index.get()));
        }
    }
    PyObject* device_type = PyDict_GetItemWithError(host, s::device_type);
    if (device_type == nullptr && PyErr_Occurred()) {
        raise();
    }
    if (device_type == nullptr) {
        problem_format(place.get(), "no device_type: add device_type, a netmiko device type "
                                    "such as cisco_ios");
    } else if (!PyUnicode_Check(device_type)) {
        check_text(host, s::device_type, place.get(), false);
    } else if (!check(PySequence_Contains(device_types().get(), device_type))) {
        if (Ref close = close_name(device_type, device_types().get())) {
            problem_format(place.get(),
                           "device_type '%U' is not a netmiko device type: did you "
                           "mean '%U'?",
                           device_type, close.get());
        } else {
            problem_format(place.get(),
                           "device_type '%U' is not a netmiko device type: see "
                           "netmiko's list of platforms",
                           device_type);
        }
    }
    PyObject* username = PyDict_GetItemWithError(host, s::username);
    if (username == nullptr && PyErr_Occurred()) {
        raise();
    }
    if (username == nullptr) {
        problem_format(place.get(), "no username: add username, the login name");
    } else {
        check_text(host, s::username, place.get(), false);
    }
    check_text(host, s::password, place.get(), true);
    check_text(host, s::secret, place.get(), true);
    // `queue`, `port` and `connection_options`: by the load's own checks (Checker::run).
    PyObject* host_groups = PyDict_GetItemWithError(host, s::groups);
    if (host_groups == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return;
    }
    if (PyUnicode_Check(host_groups)) {
        problem_format(place.get(),
                       "groups must be a list of group names, not text: write "
                       "groups: [%U]",
                       host_groups);
        return;
    }
    if (!PyList_Check(host_groups)) {
        problem_format(place.get(), "groups must be a list of group names, not %s",
                       type_name(host_groups));
        return;
    }
    Ref defined = groups != nullptr ? require(PySequence_List(groups)) : require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(host_groups); ++i) {
        PyObject* group = PyList_GET_ITEM(host_groups, i);
        if (!PyUnicode_Check(group)) {
            problem_format(place.get(), "group %zd must be a group name, not %s", i + 1,
                           type_name(group));
        } else if (!check(PySequence_Contains(defined.get(), group))) {
            if (Ref close = close_name(group, defined.get())) {
                problem_format(place.get(),
                               "group '%U' is not defined under groups: did you "
                               "mean '%U'?",
                               group, close.get());
            } else {
                problem_format(place.get(),
                               "group '%U' is not defined under groups: define it "
                               "there, or remove it from the host",
                               group);
            }
        }
    }
}

void Checker::check_hosts(PyObject* hosts, PyObject* groups) {
    Ref seen = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts); ++i) {
        check_host(PyList_GET_ITEM(hosts, i), i + 1, groups, seen.get());
        ++counts_.hosts;
    }
}

InventoryCheck Checker::run() {
    Ref document = read_document();
    if (document) {
        report_duplicates();
        if (!PyDict_Check(document.get())) {
            problem_format(nullptr, "must be a mapping with credentials, groups and hosts, not %s",
                           type_name(document.get()));
        } else {
            PyObject* top = document.get();
            check_keys(top, top_keys, s::top_level);
            if (PyObject* credentials =
                    typed(top, s::credentials, &PyDict_Type, "a mapping", s::top_level, false)) {
                check_keys(credentials, credentials_keys, s::credentials);
                check_text(credentials, s::default_password, s::credentials, true);
            }
            PyObject* groups =
                typed(top, s::groups, &PyDict_Type, "a mapping", s::top_level, false);
            if (groups != nullptr) {
                check_groups(groups);
            }
            PyObject* hosts =
                typed(top, s::hosts, &PyList_Type, "a list of hosts", s::top_level, false);
            if (hosts != nullptr) {
                check_hosts(hosts, groups);
            }
            // What the load refuses beyond these, found by the load's own code in its words.
            Ref defaults = method(top, s::get, s::connection_options);
            Ref no_hosts = require(PyList_New(0));
            PyObject* host_list = hosts != nullptr ? hosts : no_hosts.get();
            add_problems(inventory::connection_problems(defaults.get(), host_list).get());
            add_problems(inventory::queue_problems(host_list).get());
        }
    }
    counts_.problems = std::move(problems_);
    return std::move(counts_);
}

} // namespace

InventoryCheck check_inventory_file(PyObject* file_name) { return Checker(file_name).run(); }

} // namespace inventory
