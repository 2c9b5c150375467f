// Connection options: what a host record adds to the parameters netmiko's ConnectHandler gets.
// As Python:
//
//     RESERVED = {"device_type", "host", "ip", "username", "password", "secret", "fast_cli"}
//
//     def extras(host, defaults, where):
//         cls = CLASS_MAPPER.get(host.get("device_type"), BaseConnection)
//         accepted = {name: kinds of its annotation} over cls.__init__ and, while an __init__
//                    passes **kwargs on, the __init__ of the classes it inherits from
//         merged = {}
//         for source, options in (("connection_options", defaults),
//                                 (where + ": connection_options",
//                                 host.get("connection_options"))):
//             if options is None: continue
//             if not isinstance(options, dict): error(f"{source} must be a mapping, not ...")
//             for key, value in options.items():
//                 key is text, not RESERVED, accepted by cls, value of an admitted kind
//                 (port: an int 1..65535, not a bool), else error(...)
//                 merged[key] = expanduser(value) if a path else value
//         if host.get("port") is not None: merged["port"] = checked port
//         return merged
//
// The names come from the installed netmiko itself, so a netmiko that grows a parameter accepts
// it here too. No message ever shows an option's value: it may be a passphrase. Only a port,
// which cannot be secret, is shown.
#include "inventory/connection_options.h"
#include "inventory/record_safety.h"
#include "inventory/secret_reference.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/import.h"
#include "interp/names.h"
#include "interp/text.h"

namespace inventory {

using namespace interp;

namespace {

// The parameters netsweep builds itself. `ip` would replace `host` inside netmiko.
bool reserved(PyObject* key) {
    for (PyObject* name :
         {s::device_type, s::host, s::ip, s::username, s::password, s::secret, s::fast_cli}) {
        if (PyUnicode_Compare(key, name) == 0) {
            return true;
        }
    }
    return false;
}

// Options whose text names a file: a leading `~` is expanded.
bool names_a_path(PyObject* key) {
    if (PyUnicode_Compare(key, s::session_log) == 0) {
        return true;
    }
    return check(static_cast<int>(
               PyUnicode_Tailmatch(key, s::file_suffix, 0, PY_SSIZE_T_MAX, 1))) != 0;
}

// The name of a value's type as messages show it.
Ref kind_name(PyObject* type) {
    if (type == reinterpret_cast<PyObject*>(Py_TYPE(Py_None))) {
        return Ref::borrow(s::None_word);
    }
    return require(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
}

Ref kind_of(PyObject* value) { return kind_name(reinterpret_cast<PyObject*>(Py_TYPE(value))); }

struct Typing {
    Ref get_origin = attr(import_module(s::typing), s::get_origin);
    Ref get_args = attr(import_module(s::typing), s::get_args);
    Ref Union = attr(import_module(s::typing), s::Union);
    Ref Any = attr(import_module(s::typing), s::Any);
    Ref UnionType = attr(import_module(s::types), s::UnionType);
};

// Adds the classes `annotation` admits to `kinds`; false when it admits anything (no annotation
// the check understands).
bool add_kinds(const Typing& typing, PyObject* annotation, PyObject* kinds) {
    if (annotation == typing.Any.get()) {
        return false;
    }
    if (annotation == Py_None) {
        check(PyList_Append(kinds, reinterpret_cast<PyObject*>(Py_TYPE(Py_None))));
        return true;
    }
    Ref origin = call(typing.get_origin, annotation);
    if (origin.get() == typing.Union.get() || origin.get() == typing.UnionType.get()) {
        Ref args = call(typing.get_args, annotation);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
            if (!add_kinds(typing, PyTuple_GET_ITEM(args.get(), i), kinds)) {
                return false;
            }
        }
        return true;
    }
    PyObject* cls = origin.get() != Py_None ? origin.get() : annotation;
    if (!PyType_Check(cls)) {
        return false;
    }
    check(PyList_Append(kinds, cls));
    return true;
}

// A bool is an int to Python, never to an option; an int does for a float.
bool admits(PyObject* kinds, PyObject* value) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kinds); ++i) {
        PyObject* cls = PyList_GET_ITEM(kinds, i);
        if (cls == reinterpret_cast<PyObject*>(&PyBool_Type)) {
            if (PyBool_Check(value)) {
                return true;
            }
        } else if (cls == reinterpret_cast<PyObject*>(&PyLong_Type)) {
            if (PyLong_Check(value) && !PyBool_Check(value)) {
                return true;
            }
        } else if (cls == reinterpret_cast<PyObject*>(&PyFloat_Type)) {
            if ((PyLong_Check(value) || PyFloat_Check(value)) && !PyBool_Check(value)) {
                return true;
            }
        } else if (check(PyObject_IsInstance(value, cls)) != 0) {
            return true;
        }
    }
    return false;
}

// "float", "str or None", ...
Ref kinds_text(PyObject* kinds) {
    Ref names = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kinds); ++i) {
        check(PyList_Append(names.get(), kind_name(PyList_GET_ITEM(kinds, i)).get()));
    }
    return require(PyUnicode_Join(s::_or_, names.get()));
}

// {name: list of admitted classes, or None for any} of every keyword parameter `cls` accepts.
Ref accepted_parameters(PyObject* cls) {
    Ref inspect = import_module(s::inspect);
    Ref signature = attr(inspect, s::signature);
    Ref parameter = attr(inspect, s::Parameter);
    Ref empty = attr(parameter, s::empty);
    Ref var_keyword = attr(parameter, s::VAR_KEYWORD);
    Ref var_positional = attr(parameter, s::VAR_POSITIONAL);
    Ref positional_only = attr(parameter, s::POSITIONAL_ONLY);
    Typing typing;
    Ref accepted = require(PyDict_New());
    Ref mro = attr(cls, s::dunder_mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro.get(), i);
        if (base == reinterpret_cast<PyObject*>(&PyBaseObject_Type)) {
            break;
        }
        Ref init = method(attr(base, s::dunder_dict), s::get, s::dunder_init);
        if (init.get() == Py_None) {
            continue;
        }
        Ref params = method(attr(call(signature, init), s::parameters), s::values);
        Ref params_iter = require(PyObject_GetIter(params.get()));
        bool passes_on = false;
        bool first = true;
        while (Ref param = Ref::steal(PyIter_Next(params_iter.get()))) {
            if (std::exchange(first, false)) {
                continue; // self
            }
            Ref kind = attr(param, s::kind);
            if (kind.get() == var_keyword.get()) {
                passes_on = true;
                continue;
            }
            if (kind.get() == var_positional.get() || kind.get() == positional_only.get()) {
                continue;
            }
            Ref name = attr(param, s::name);
            if (check(PyDict_Contains(accepted.get(), name.get())) != 0) {
                continue;
            }
            Ref annotation = attr(param, s::annotation);
            Ref kinds = require(PyList_New(0));
            const bool understood =
                annotation.get() != empty.get() && add_kinds(typing, annotation.get(), kinds.get());
            check(PyDict_SetItem(accepted.get(), name.get(), understood ? kinds.get() : Py_None));
        }
        if (PyErr_Occurred()) {
            raise();
        }
        if (!passes_on) {
            break;
        }
    }
    return accepted;
}

bool valid_port(PyObject* value) {
    if (!PyLong_Check(value) || PyBool_Check(value)) {
        return false;
    }
    int overflow = 0;
    const long port = PyLong_AsLongAndOverflow(value, &overflow);
    if (port == -1 && PyErr_Occurred()) {
        raise();
    }
    return overflow == 0 && port >= 1 && port <= 65535;
}

// A wrong port as messages show it: an integer itself, anything else by its kind.
Ref shown_port(PyObject* value) {
    if (PyLong_Check(value) && !PyBool_Check(value)) {
        return str(value);
    }
    return kind_of(value);
}

class Checker {
  public:
    // The extras of `host` (null: only the top-level defaults, against netmiko's base
    // connection); `where` names the host in messages.
    Ref extras(PyObject* host, PyObject* defaults, PyObject* where) {
        Ref device_type =
            host != nullptr ? method(host, s::get, s::device_type) : Ref::borrow(Py_None);
        Ref label;
        Ref cls = connection_class(device_type.get(), label);
        Ref accepted = accepted_of(cls.get());
        Ref merged = require(PyDict_New());
        merge(merged.get(), defaults, Ref::borrow(s::connection_options), accepted.get(),
              label.get());
        if (host != nullptr) {
            Ref options = method(host, s::get, s::connection_options);
            merge(merged.get(), options.get(), text(where, s::colon_blank, s::connection_options),
                  accepted.get(), label.get());
            Ref port = method(host, s::get, s::port);
            if (port.get() != Py_None) {
                if (valid_port(port.get())) {
                    check(PyDict_SetItem(merged.get(), s::port, port.get()));
                } else {
                    fail(text(where, s::colon_blank, s::port, s::_port_range,
                              shown_port(port.get())));
                }
            }
        }
        return merged;
    }

    // The messages, each once, in the order found.
    [[nodiscard]] PyObject* errors() const { return errors_.get(); }
    [[nodiscard]] bool failed() const { return PyDict_GET_SIZE(errors_.get()) != 0; }

    // Adds `message` to the errors.
    void report(const Ref& message) { fail(message); }

  private:
    void fail(const Ref& message) { check(PyDict_SetItem(errors_.get(), message.get(), Py_None)); }

    // The connection class of `device_type`; `label` names it in messages.
    Ref connection_class(PyObject* device_type, Ref& label) {
        if (PyUnicode_Check(device_type)) {
            Ref mapper = attr(import_module(s::netmiko_ssh_dispatcher), s::CLASS_MAPPER);
            Ref cls = method(mapper, s::get, device_type);
            if (cls.get() != Py_None) {
                label = text(device_type, s::_connection);
                return cls;
            }
        }
        label = Ref::borrow(s::connection_word);
        return attr(import_module(s::netmiko_base_connection), s::BaseConnection);
    }

    Ref accepted_of(PyObject* cls) {
        PyObject* known = PyDict_GetItemWithError(cache_.get(), cls);
        if (known != nullptr) {
            return Ref::borrow(known);
        }
        if (PyErr_Occurred()) {
            raise();
        }
        Ref accepted = accepted_parameters(cls);
        check(PyDict_SetItem(cache_.get(), cls, accepted.get()));
        return accepted;
    }

    void merge(PyObject* merged, PyObject* options, const Ref& source, PyObject* accepted,
               PyObject* label) {
        if (options == Py_None) {
            return;
        }
        if (!PyDict_Check(options)) {
            fail(text(source, s::_must_be_a_mapping_not_, kind_of(options)));
            return;
        }
        Ref items = require(PyDict_Items(options));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 0);
            PyObject* value = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), i), 1);
            Ref shown = require(PyObject_Repr(key));
            if (!PyUnicode_Check(key)) {
                fail(text(source, s::colon_key_, shown, s::_is_not_text));
                continue;
            }
            if (reserved(key)) {
                fail(text(source, s::colon_blank, shown, s::_is_set_by_netsweep));
                continue;
            }
            PyObject* kinds = PyDict_GetItemWithError(accepted, key);
            if (kinds == nullptr) {
                if (PyErr_Occurred()) {
                    raise();
                }
                fail(unknown(source, shown, key, accepted, label));
                continue;
            }
            if (PyUnicode_Compare(key, s::port) == 0) {
                if (value == Py_None) {
                    continue;
                }
                if (!valid_port(value)) {
                    fail(text(source, s::colon_blank, shown, s::_port_range, shown_port(value)));
                    continue;
                }
            } else if (kinds != Py_None && !admits(kinds, value) &&
                       // A key's passphrase by reference, resolved where the session runs.
                       !(PyUnicode_CompareWithASCIIString(key, "passphrase") == 0 &&
                         is_secret_reference(value))) {
                fail(text(source, s::colon_blank, shown, s::_must_be_, kinds_text(kinds),
                          s::_comma_not_, kind_of(value)));
                continue;
            }
            Ref passed = Ref::borrow(value);
            if (PyUnicode_Check(value) && names_a_path(key)) {
                passed = call(attr(attr(import_module(s::os), s::path), s::expanduser), value);
            }
            check(PyDict_SetItem(merged, key, passed.get()));
        }
    }

    // "... 'conn_timout' is not a parameter of netmiko's cisco_ios connection (did you mean
    // 'conn_timeout'?)"
    static Ref unknown(const Ref& source, const Ref& shown, PyObject* key, PyObject* accepted,
                       PyObject* label) {
        // Only names an option may have: never one of the reserved ones.
        Ref names = require(PyList_New(0));
        Ref keys = require(PyDict_Keys(accepted));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            PyObject* name = PyList_GET_ITEM(keys.get(), i);
            if (!reserved(name)) {
                check(PyList_Append(names.get(), name));
            }
        }
        Ref close = call(attr(import_module(s::difflib), s::get_close_matches), key, names,
                         kw(s::n_, k::one));
        Ref message =
            text(source, s::colon_blank, shown, s::_is_not_a_parameter_of_netmikos_, label);
        if (PyList_GET_SIZE(close.get()) == 0) {
            return message;
        }
        return text(message, s::_did_you_mean_,
                    require(PyObject_Repr(PyList_GET_ITEM(close.get(), 0))), s::question_paren);
    }

    Ref errors_ = require(PyDict_New());
    Ref cache_ = require(PyDict_New());
};

// Whether a host record has a connection key of its own.
bool has_connection_keys(PyObject* host) {
    for (PyObject* key : {s::connection_options, s::port}) {
        if (method(host, s::get, key).get() != Py_None) {
            return true;
        }
    }
    return false;
}

bool empty_defaults(PyObject* defaults) {
    return defaults == Py_None || (PyDict_Check(defaults) && PyDict_GET_SIZE(defaults) == 0);
}

} // namespace

Ref connection_problems(PyObject* defaults, PyObject* hosts) {
    Checker checker;
    // What could harm the records or run a device's words (inventory/record_safety.h).
    const Fail fail = [&](const Ref& message) { checker.report(message); };
    SessionLogs session_logs;
    bool checked_a_host = false;
    if (PyList_Check(hosts)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts); ++i) {
            Ref host = Ref::borrow(PyList_GET_ITEM(hosts, i));
            if (!PyDict_Check(host.get())) {
                continue; // its failure is the device table's or the worker's, as before
            }
            if (empty_defaults(defaults) && !has_connection_keys(host.get())) {
                continue;
            }
            Ref number = require(PyLong_FromSsize_t(i + 1));
            Ref where = text(s::host_, number);
            PyObject* hostname = PyDict_GetItemWithError(host.get(), s::hostname);
            if (hostname != nullptr) {
                where = text(where, s::blank_paren, hostname, s::close_paren);
            } else if (PyErr_Occurred()) {
                raise();
            }
            Ref merged = checker.extras(host.get(), defaults, where.get());
            session_logs.add(where.get(), merged.get(), fail);
            check_ssh_config(host.get(), merged.get(), where.get(), fail);
            check_ssh_config_path(method(host, s::get, s::connection_options).get(),
                                  text(where, s::colon_blank, s::connection_options), fail);
            checked_a_host = true;
        }
    }
    if (!checked_a_host && !empty_defaults(defaults)) {
        Ref ignored = checker.extras(nullptr, defaults, nullptr);
    }
    session_logs.finish(fail);
    check_ssh_config_path(defaults, Ref::borrow(s::connection_options), fail);
    return require(PySequence_List(checker.errors()));
}

void check_connection_options() {
    Ref defaults = method(global(s::config), s::get, s::connection_options);
    Ref problems = connection_problems(defaults.get(), global(s::hosts_config).get());
    const bool failed = PyList_GET_SIZE(problems.get()) != 0;
    const bool usable = PyDict_Check(defaults.get()) && !failed;
    bind(s::connection_options, usable ? Ref::borrow(defaults.get()) : require(PyDict_New()));
    if (!failed) {
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(problems.get()); ++i) {
        Ref ignored = method(global(s::logger), s::error,
                             text(s::Error_in_config_, PyList_GET_ITEM(problems.get(), i)));
    }
    Ref ignored = require(PyObject_Call(global(s::exit).get(), k::one_args, nullptr));
}

Ref connection_extras(PyObject* host) {
    Ref defaults = global(s::connection_options);
    if (empty_defaults(defaults.get()) && !has_connection_keys(host)) {
        return require(PyDict_New());
    }
    Checker checker;
    Ref where = text(s::host_, item(host, s::hostname));
    Ref extras = checker.extras(host, defaults.get(), where.get());
    if (checker.failed()) {
        Ref messages = require(PyUnicode_Join(s::semicolon_blank, checker.errors()));
        PyErr_SetObject(PyExc_ValueError, messages.get());
        raise();
    }
    return extras;
}

} // namespace inventory
