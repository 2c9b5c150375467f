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
//         index = clitable.CliTable("index", template_dir()).index      # cisco_ios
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
            chosen = call(join, item(require(PySequence_List(locations.get())), k::zero),
                          p::templates);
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

class NtcIndex {
  public:
    Ref plan(PyObject* device_type, PyObject* cmd) {
        if (!index_) {
            dir_ = template_dir();
            Ref table = call(attr(import_module(p::textfsm_clitable), p::CliTable), p::index_file,
                             dir_);
            index_ = attr(table, p::index);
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

  private:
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

    Ref dir_;
    Ref index_;
    Ref texts_ = require(PyDict_New());
};

} // namespace

Ref run_plans(PyObject* hosts, bool everywhere) {
    Ref groups = global(p::parse_groups);
    Ref groups_config = global(s::groups_config);
    NtcIndex ntc;
    Ref plans = require(PyDict_New());
    bool any = false;
    Ref host_iter = require(PyObject_GetIter(hosts));
    while (Ref host = Ref::steal(PyIter_Next(host_iter.get()))) {
        Ref hostname = item(host, s::hostname);
        Ref own = Ref::borrow(lookup(plans.get(), hostname.get()));
        if (!own) {
            own = require(PyDict_New());
            check(PyDict_SetItem(plans.get(), hostname.get(), own.get()));
        }
        Ref device_type = item(host, s::device_type);
        Ref host_groups = method(host, s::get, s::groups, require(PyList_New(0)));
        Ref group_iter = require(PyObject_GetIter(host_groups.get()));
        while (Ref group = Ref::steal(PyIter_Next(group_iter.get()))) {
            Ref record = method(groups_config, s::get, group, require(PyDict_New()));
            Ref commands = method(record, s::get, s::commands, require(PyList_New(0)));
            PyObject* setting = lookup(groups.get(), group.get());
            Ref cmd_iter = require(PyObject_GetIter(commands.get()));
            while (Ref cmd = Ref::steal(PyIter_Next(cmd_iter.get()))) {
                if (check(PyDict_Contains(own.get(), cmd.get()))) {
                    continue;
                }
                PyObject* own_template =
                    setting != nullptr ? lookup(item(setting, p::templates).get(), cmd.get())
                                       : nullptr;
                if (own_template != nullptr) {
                    check(PyDict_SetItem(own.get(), cmd.get(), own_template));
                } else if (everywhere || setting != nullptr) {
                    check(PyDict_SetItem(own.get(), cmd.get(),
                                         ntc.plan(device_type.get(), cmd.get()).get()));
                } else {
                    continue;
                }
                any = true;
            }
            if (PyErr_Occurred()) {
                raise();
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
    }
    if (PyErr_Occurred()) {
        raise();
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
    PyObject* own = lookup(item(parsing, p::hosts).get(), item(device, s::host).get());
    PyObject* plan = own != nullptr ? lookup(own, cmd) : nullptr;
    if (plan == nullptr) {
        return Ref{};
    }
    if (!ok) {
        return not_parsed_outcome(plan);
    }
    return parse_output(plan, output);
}

} // namespace parse
