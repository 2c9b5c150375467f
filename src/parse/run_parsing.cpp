// As Python:
//
//     def run_plans(hosts, everywhere):
//         groups = parse_groups          # the inventory's parse keys, read at load
//         ntc = None                     # the index, read at its first use
//         texts = {}                     # template name -> its text, each read once
//         plans = {}
//         for host in hosts:
//             own = plans.setdefault(host["hostname"], {})
//             for group in host.get("groups", []):
//                 for cmd in groups_config.get(group, {}).get("commands", []):
//                     if cmd in own:                       # its first group decides
//                         continue
//                     setting = groups.get(group)
//                     if setting is not None and cmd in setting["templates"]:
//                         own[cmd] = setting["templates"][cmd]
//                     elif everywhere or setting is not None:
//                         own[cmd] = ntc_plan(host["device_type"], cmd)
//         return {"hosts": plans} if any(plans.values()) else None
//
//     def ntc_plan(device_type, cmd):            # netmiko's choice, cisco_xe falling back to
//         index = clitable.CliTable(<the index's rows of the run's device types>,  # cisco_ios
//                                   template_dir()).index
//         row = index.GetRowMatch({"Command": cmd, "Platform": device_type})
//         if not row and "cisco_xe" in device_type:
//             row = index.GetRowMatch({"Command": cmd, "Platform": "cisco_ios"})
//         if not row:
//             return no_template_plan()
//         names = index.index[row]["Template"]
//         return template_plan("textfsm", names, [texts[n] for n in names.split(":")])
#include "parse/run_parsing.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"
#include "parse/parse_output.h"
#include "parse/texts.h"

namespace parse {

using namespace interp;

namespace {

// d.get(key) (borrowed), or null.
PyObject* lookup(PyObject* dict, PyObject* key) {
    if (!PyDict_Check(dict)) {
        return nullptr;
    }
    PyObject* found = PyDict_GetItemWithError(dict, key);
    if (found == nullptr && PyErr_Occurred()) {
        raise();
    }
    return found;
}

// The folder of the TextFSM index, where netmiko's get_template_dir finds it: NET_TEXTFSM (the
// folder of an index, or the checkout holding templates/), else the installed ntc-templates'
// templates/, else ~/ntc-templates/ntc_templates/templates. (netmiko's own function looks the
// package up through an importlib API that warns of its deprecation on every call.)
Ref template_dir() {
    Ref os = import_module(s::os);
    Ref path = attr(os, p::path);
    Ref join = attr(path, p::join);
    Ref chosen = method(attr(os, p::environ), s::get, p::NET_TEXTFSM);
    if (chosen.get() != Py_None) {
        chosen = call(attr(path, p::expanduser), chosen);
        if (!truthy(call(attr(path, p::isfile), call(join, chosen, p::index_file)))) {
            chosen = call(join, chosen, p::templates);
        }
    } else {
        Ref spec = call(attr(import_module(p::importlib_util), p::find_spec), p::ntc_templates);
        if (spec.get() != Py_None) {
            Ref locations = attr(spec, p::submodule_search_locations);
            chosen =
                call(join, item(require(PySequence_List(locations.get())), k::zero), p::templates);
        } else {
            chosen = call(join, call(attr(path, p::expanduser), p::tilde), p::ntc_templates_home);
        }
    }
    if (!truthy(call(attr(path, p::isfile), call(join, chosen, p::index_file)))) {
        PyErr_Format(PyExc_ValueError,
                     "no TextFSM index in %R: install ntc-templates, or set NET_TEXTFSM to the "
                     "folder of your index",
                     chosen.get());
        raise();
    }
    return call(attr(path, p::abspath), chosen);
}

// Which rows of the index can match one of the run's commands, judged without compiling them. A
// Command made of words of letters, digits and "_/-", each with an optional completion at its
// end ("sh[[ow]] ip int[[erface]] br[[ief]]"), is the pattern clitable compiles (words one space
// apart, each a literal start and then any start of its completion, matched at the command's
// start); a command whose words do not line up with them cannot match it. A Command of any
// other form may match anything, as far as this tells.
class CommandFilter {
  public:
    explicit CommandFilter(PyObject* commands) {
        Ref re = import_module(s::re);
        pure_ = call(attr(re, p::compile), p::pure_command);
        words_ = call(attr(re, p::compile), p::command_word);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(commands); ++i) {
            PyObject* command = PyList_GET_ITEM(commands, i);
            if (PyUnicode_Check(command)) {
                check(PyList_Append(split_.get(), method(command, s::split, p::blank).get()));
            }
        }
    }

    bool may_match(PyObject* field) {
        if (method(pure_, p::fullmatch, field).get() == Py_None) {
            return true;
        }
        Ref parts = method(words_, p::findall, field);
        const Py_ssize_t count = PyList_GET_SIZE(parts.get());
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(split_.get()); ++c) {
            PyObject* words = PyList_GET_ITEM(split_.get(), c);
            if (PyList_GET_SIZE(words) < count) {
                continue;
            }
            bool lined_up = true;
            for (Py_ssize_t i = 0; lined_up && i < count; ++i) {
                PyObject* part = PyList_GET_ITEM(parts.get(), i);
                PyObject* start = PyTuple_GET_ITEM(part, 0);
                PyObject* word = PyList_GET_ITEM(words, i);
                lined_up = starts_with(word, start);
                if (lined_up && i + 1 < count) {
                    // A word before the last ends where its completion may end.
                    Ref whole = text(start, PyTuple_GET_ITEM(part, 1));
                    lined_up = starts_with(whole.get(), word);
                }
            }
            if (lined_up) {
                return true;
            }
        }
        return false;
    }

  private:
    Ref pure_;
    Ref words_;
    Ref split_ = require(PyList_New(0));
};

// The index's lines that can match one of `device_types`: its header, then each row whose
// Platform (a regular expression that clitable matches at the start of the device type) matches
// one of them. Rows of other platforms can never be the first match for these device types, so
// the smaller index chooses the same templates; it is compiled in a fraction of the time (the
// whole one compiles a thousand patterns). As textfsm's CsvToTable reads rows: split at ",", a
// line of another field count or starting with "#" is no row.
Ref index_for(PyObject* index_text, PyObject* device_types, PyObject* commands) {
    CommandFilter filter(commands);
    Ref lines = method(index_text, s::splitlines, Py_True);
    Ref kept = require(PyList_New(0));
    Ref match = attr(import_module(s::re), p::match);
    Py_ssize_t width = -1;
    Py_ssize_t platform_at = -1;
    Py_ssize_t command_at = -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        if (width < 0) {
            Ref header = method(item(method(line, s::split, p::hash), k::zero), s::strip);
            if (PyUnicode_GET_LENGTH(header.get()) == 0) {
                continue;
            }
            Ref names = method(header, s::split, p::comma);
            width = PyList_GET_SIZE(names.get());
            for (Py_ssize_t n = 0; n < width; ++n) {
                Ref name = method(PyList_GET_ITEM(names.get(), n), s::strip);
                if (check(PyObject_RichCompareBool(name.get(), p::Platform, Py_EQ))) {
                    platform_at = n;
                }
                if (check(PyObject_RichCompareBool(name.get(), p::Command, Py_EQ))) {
                    command_at = n;
                }
            }
            check(PyList_Append(kept.get(), line));
            if (platform_at < 0) {
                // No Platform column: every row may match.
                return Ref::borrow(index_text);
            }
            continue;
        }
        if (starts_with(line, p::hash)) {
            continue;
        }
        Ref fields = method(line, s::split, p::comma);
        if (PyList_GET_SIZE(fields.get()) != width) {
            continue;
        }
        if (command_at >= 0 &&
            !filter.may_match(method(PyList_GET_ITEM(fields.get(), command_at), s::strip).get())) {
            continue;
        }
        Ref platform = method(PyList_GET_ITEM(fields.get(), platform_at), s::strip);
        for (Py_ssize_t t = 0; t < PyList_GET_SIZE(device_types); ++t) {
            if (call(match, platform, PyList_GET_ITEM(device_types, t)).get() != Py_None) {
                check(PyList_Append(kept.get(), line));
                break;
            }
        }
    }
    return require(PyUnicode_Join(k::empty_str, kept.get()));
}

class NtcIndex {
  public:
    // The index of the templates for `device_types` (a list of str; cisco_ios joins a cisco_xe).
    explicit NtcIndex(Ref device_types, Ref commands)
        : device_types_(std::move(device_types)), commands_(std::move(commands)) {}

    // One plan per device type and command, shared by the devices (and with it, its compiled
    // templates: parse/parse_output.h).
    Ref plan(PyObject* device_type, PyObject* cmd) {
        Ref key = require(PyTuple_Pack(2, device_type, cmd));
        if (PyObject* known = lookup(plans_.get(), key.get())) {
            return Ref::borrow(known);
        }
        Ref made = new_plan(device_type, cmd);
        check(PyDict_SetItem(plans_.get(), key.get(), made.get()));
        return made;
    }

  private:
    Ref new_plan(PyObject* device_type, PyObject* cmd) {
        if (!index_) {
            read_index();
        }
        Ref row = match(device_type, cmd);
        if (!truthy(row) && PyUnicode_Check(device_type) &&
            check(PySequence_Contains(device_type, p::cisco_xe))) {
            row = match(p::cisco_ios, cmd);
        }
        if (!truthy(row)) {
            return no_template_plan();
        }
        Ref names = item(item(attr(index_, p::index), row.get()), p::Template);
        Ref texts = require(PyList_New(0));
        Ref split = method(names, s::split, p::colon);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(split.get()); ++i) {
            check(PyList_Append(texts.get(), template_text(PyList_GET_ITEM(split.get(), i)).get()));
        }
        return template_plan(p::textfsm, names.get(), texts.get());
    }

    // The run's index, through textfsm's own CliTable: written to a file of its own for the
    // moment CliTable reads it (it reads a file by name), then removed, and left out of
    // CliTable's process-wide cache of indexes.
    void read_index() {
        dir_ = template_dir();
        Ref os = import_module(s::os);
        Ref whole;
        with(call(attr(import_module(p::builtins), s::open),
                  call(attr(attr(os, p::path), p::join), dir_, p::index_file),
                  kw(s::encoding, p::utf_8)),
             [&](PyObject* f) { whole = method(f, p::read); });
        Ref types = require(PySequence_List(device_types_.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(device_types_.get()); ++i) {
            PyObject* type = PyList_GET_ITEM(device_types_.get(), i);
            if (PyUnicode_Check(type) && check(PySequence_Contains(type, p::cisco_xe))) {
                check(PyList_Append(types.get(), p::cisco_ios));
            }
        }
        Ref own = index_for(whole.get(), types.get(), commands_.get());
        Ref made = call(attr(import_module(p::tempfile), p::mkstemp), kw(p::suffix, p::dot_index));
        Ref path = Ref::borrow(PyTuple_GET_ITEM(made.get(), 1));
        Ref file = call(attr(os, p::fdopen), PyTuple_GET_ITEM(made.get(), 0), s::w,
                        kw(s::encoding, p::utf_8));
        Ref clitable = attr(import_module(p::textfsm_clitable), p::CliTable);
        try {
            with(file, [&](PyObject* f) { Ref ignored = method(f, s::write, own); });
            Ref table = call(clitable, path, dir_);
            index_ = attr(table, p::index);
        } catch (const Error&) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            Ref ignored = call(attr(os, p::remove), path);
            PyErr_SetRaisedException(raised.release());
            throw;
        }
        Ref ignored = call(attr(os, p::remove), path);
        ignored = method(attr(clitable, p::INDEX), p::pop, path, Py_None);
    }

    Ref match(PyObject* device_type, PyObject* cmd) {
        Ref attributes = require(PyDict_New());
        check(PyDict_SetItem(attributes.get(), p::Command, cmd));
        check(PyDict_SetItem(attributes.get(), p::Platform, device_type));
        return method(index_, p::GetRowMatch, attributes);
    }

    Ref template_text(PyObject* name) {
        if (PyObject* known = lookup(texts_.get(), name)) {
            return Ref::borrow(known);
        }
        Ref path = call(attr(attr(import_module(s::os), p::path), p::join), dir_, name);
        Ref content;
        with(call(state::open, path, kw(s::encoding, p::utf_8)),
             [&](PyObject* f) { content = method(f, p::read); });
        check(PyDict_SetItem(texts_.get(), name, content.get()));
        return content;
    }

    Ref device_types_;
    Ref commands_;
    Ref dir_;
    Ref index_;
    Ref texts_ = require(PyDict_New());
    Ref plans_ = require(PyDict_New());
};

// The (group, command) pairs of `host`, in its order, as far as the inventory's shapes allow:
// a host record that is a dict, its groups a list of names, each group's record a dict whose
// commands are a list; text commands only. (The session itself reports a shape it cannot run.)
Ref host_commands(PyObject* host, PyObject* groups_config) {
    Ref pairs = require(PyList_New(0));
    PyObject* groups = PyDict_Check(host) ? lookup(host, s::groups) : nullptr;
    if (groups == nullptr || !PyList_Check(groups) || !PyDict_Check(groups_config)) {
        return pairs;
    }
    Ref names = require(PySequence_List(groups));
    for (Py_ssize_t g = 0; g < PyList_GET_SIZE(names.get()); ++g) {
        PyObject* group = PyList_GET_ITEM(names.get(), g);
        PyObject* record = PyUnicode_Check(group) ? lookup(groups_config, group) : nullptr;
        PyObject* commands =
            record != nullptr && PyDict_Check(record) ? lookup(record, s::commands) : nullptr;
        if (commands == nullptr || !PyList_Check(commands)) {
            continue;
        }
        Ref listed = require(PySequence_List(commands));
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(listed.get()); ++c) {
            PyObject* cmd = PyList_GET_ITEM(listed.get(), c);
            if (PyUnicode_Check(cmd)) {
                check(PyList_Append(pairs.get(), require(PyTuple_Pack(2, group, cmd)).get()));
            }
        }
    }
    return pairs;
}

// The distinct device types (text) of `hosts`, in their order.
Ref device_types_of(PyObject* hosts) {
    Ref types = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts); ++i) {
        PyObject* host = PyList_GET_ITEM(hosts, i);
        PyObject* type = PyDict_Check(host) ? lookup(host, s::device_type) : nullptr;
        if (type != nullptr && PyUnicode_Check(type) &&
            !check(PySequence_Contains(types.get(), type))) {
            check(PyList_Append(types.get(), type));
        }
    }
    return types;
}

// The distinct commands of the groups of `hosts`.
Ref commands_of(PyObject* hosts, PyObject* groups_config) {
    Ref commands = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts); ++i) {
        Ref pairs = host_commands(PyList_GET_ITEM(hosts, i), groups_config);
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(pairs.get()); ++c) {
            PyObject* cmd = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), c), 1);
            if (!check(PySequence_Contains(commands.get(), cmd))) {
                check(PyList_Append(commands.get(), cmd));
            }
        }
    }
    return commands;
}

} // namespace

Ref run_plans(PyObject* hosts_given, bool everywhere) {
    Ref groups = global(p::parse_groups);
    // A run that parses nothing does nothing more here.
    if (!everywhere && (!PyDict_Check(groups.get()) || PyDict_GET_SIZE(groups.get()) == 0)) {
        return Ref{};
    }
    Ref hosts = require(PySequence_List(hosts_given));
    Ref groups_config = global(s::groups_config);
    NtcIndex ntc(device_types_of(hosts.get()), commands_of(hosts.get(), groups_config.get()));
    Ref plans = require(PyDict_New());
    bool any = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hosts.get()); ++i) {
        PyObject* host = PyList_GET_ITEM(hosts.get(), i);
        PyObject* hostname = PyDict_Check(host) ? lookup(host, s::hostname) : nullptr;
        if (hostname == nullptr || PyObject_Hash(hostname) == -1) {
            PyErr_Clear();
            continue;
        }
        Ref own = Ref::borrow(lookup(plans.get(), hostname));
        if (!own) {
            own = require(PyDict_New());
            check(PyDict_SetItem(plans.get(), hostname, own.get()));
        }
        PyObject* device_type = lookup(host, s::device_type);
        Ref pairs = host_commands(host, groups_config.get());
        for (Py_ssize_t c = 0; c < PyList_GET_SIZE(pairs.get()); ++c) {
            PyObject* group = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), c), 0);
            PyObject* cmd = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), c), 1);
            if (check(PyDict_Contains(own.get(), cmd))) {
                continue; // its first group decides
            }
            PyObject* setting = PyDict_Check(groups.get()) ? lookup(groups.get(), group) : nullptr;
            PyObject* own_template =
                setting != nullptr ? lookup(item(setting, p::templates).get(), cmd) : nullptr;
            if (own_template != nullptr) {
                check(PyDict_SetItem(own.get(), cmd, own_template));
            } else if (everywhere || setting != nullptr) {
                Ref plan = device_type != nullptr && PyUnicode_Check(device_type)
                               ? ntc.plan(device_type, cmd)
                               : no_template_plan();
                check(PyDict_SetItem(own.get(), cmd, plan.get()));
            } else {
                continue;
            }
            any = true;
        }
    }
    if (!any) {
        return Ref{};
    }
    Ref parsing = require(PyDict_New());
    check(PyDict_SetItem(parsing.get(), p::hosts, plans.get()));
    return parsing;
}

Ref parse_command(PyObject* parsing, PyObject* device, PyObject* cmd, PyObject* output, bool ok) {
    if (parsing == nullptr) {
        return Ref{};
    }
    Ref hostname = item(device, s::host);
    if (PyObject_Hash(hostname.get()) == -1) {
        PyErr_Clear();
        return Ref{};
    }
    PyObject* own = lookup(item(parsing, p::hosts).get(), hostname.get());
    PyObject* plan = own != nullptr && PyUnicode_Check(cmd) ? lookup(own, cmd) : nullptr;
    if (plan == nullptr) {
        return Ref{};
    }
    if (!ok) {
        return not_parsed_outcome(plan);
    }
    return parse_output(plan, output);
}

} // namespace parse
