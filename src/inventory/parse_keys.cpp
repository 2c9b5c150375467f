// As Python:
//
//     def add_group_parse_errors(name, group, errors, plans=None):
//         setting = group.get("parse") if isinstance(group, dict) else None
//         if setting is None or setting is False:
//             return
//         where = f"group {name!r}: parse"
//         if setting is True:
//             setting = {}
//         if not isinstance(setting, dict):
//             errors.append(f"{where} must be true, false or a mapping with ttp and textfsm, "
//                           f"not {type(setting).__name__}")
//             return
//         commands = group.get("commands") if isinstance(group.get("commands"), list) else []
//         templates = {}
//         for parser, files in setting.items():
//             if parser not in ("ttp", "textfsm"):
//                 errors.append(f"{where}: unknown key {parser!r}: give ttp or textfsm"); continue
//             if files is None: continue
//             if not isinstance(files, dict):
//                 errors.append(f"{where}: {parser} must map commands of the group to template "
//                               f"files, not {type(files).__name__}"); continue
//             for command, file in files.items():
//                 place = f"{where}: {parser}: command {command!r}"
//                 <command not text, not one of the group's commands, file not text: an error>
//                 try: text = open(file, encoding="utf-8").read()
//                 except (OSError, UnicodeError) as exc:
//                     errors.append(f"{place}: cannot read {file!r}: {exc}"); continue
//                 if reason := template_error(parser, text):
//                     errors.append(f"{place}: {file!r}: not a valid template: {reason}"); continue
//                 templates[command] = template_plan(parser, file, [text])
//         if plans is not None:
//             plans[name] = {"templates": templates}
#include "inventory/parse_keys.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"
#include "parse/parse_output.h"
#include "parse/texts.h"

namespace inventory {

using namespace interp;

namespace {

void add(PyObject* errors, const Ref& message) { check(PyList_Append(errors, message.get())); }

Ref repr(PyObject* value) { return require(PyObject_Repr(value)); }

Ref type_name(PyObject* value) { return require(PyType_GetName(Py_TYPE(value))); }

// The file's text, or null with the reason appended to `errors`.
Ref read_template(PyObject* file, PyObject* place, PyObject* errors) {
    Ref content;
    try {
        with(call(attr(import_module(p::builtins), s::open), file, kw(s::encoding, p::utf_8)),
             [&](PyObject* f) { content = method(f, p::read); });
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_UnicodeError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        add(errors, text(place, p::_cannot_read_, repr(file), p::colon_blank, exc));
        return Ref{};
    }
    return content;
}

void add_templates(PyObject* parser, PyObject* files, PyObject* commands, PyObject* where,
                   PyObject* errors, PyObject* templates) {
    Ref parser_place = text(where, p::colon_blank, parser);
    if (!PyDict_Check(files)) {
        add(errors, text(parser_place, p::_must_map_commands_, type_name(files)));
        return;
    }
    Py_ssize_t pos = 0;
    PyObject* command = nullptr;
    PyObject* file = nullptr;
    while (PyDict_Next(files, &pos, &command, &file)) {
        if (!PyUnicode_Check(command)) {
            add(errors, text(parser_place, p::_command_, repr(command), p::_is_not_text));
            continue;
        }
        Ref place = text(parser_place, p::_command_, repr(command));
        if (!check(PySequence_Contains(commands, command))) {
            add(errors, text(place, p::_is_not_a_command_of_the_group));
            continue;
        }
        if (!PyUnicode_Check(file)) {
            add(errors, text(place, p::_file_is_not_text));
            continue;
        }
        Ref content = read_template(file, place.get(), errors);
        if (!content) {
            continue;
        }
        if (Ref reason = parse::template_error(parser, content.get())) {
            add(errors, text(place, p::colon_blank, repr(file), p::_is_not_a_template_, reason));
            continue;
        }
        Ref plan = parse::template_plan(parser, file, list_of(content).get());
        check(PyDict_SetItem(templates, command, plan.get()));
    }
}

} // namespace

void add_group_parse_errors(PyObject* name, PyObject* group, PyObject* errors, PyObject* plans) {
    if (!PyDict_Check(group)) {
        return;
    }
    Ref setting = method(group, s::get, p::parse);
    if (setting.get() == Py_None || setting.get() == Py_False) {
        return;
    }
    Ref where = text(s::group_, repr(name), p::colon_parse);
    if (setting.get() == Py_True) {
        setting = require(PyDict_New());
    }
    if (!PyDict_Check(setting.get())) {
        add(errors, text(where, p::parse_must_be_, type_name(setting.get())));
        return;
    }
    Ref commands = method(group, s::get, s::commands);
    if (!PyList_Check(commands.get())) {
        commands = require(PyList_New(0));
    }
    Ref templates = require(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject* parser = nullptr;
    PyObject* files = nullptr;
    while (PyDict_Next(setting.get(), &pos, &parser, &files)) {
        if (!PyUnicode_Check(parser) || (PyUnicode_Compare(parser, p::ttp) != 0 &&
                                         PyUnicode_Compare(parser, p::textfsm) != 0)) {
            add(errors, text(where, p::_unknown_parser_, repr(parser), p::_use_ttp_or_textfsm));
            continue;
        }
        if (files == Py_None) {
            continue;
        }
        add_templates(parser, files, commands.get(), where.get(), errors, templates.get());
    }
    if (plans != nullptr) {
        Ref plan = require(PyDict_New());
        check(PyDict_SetItem(plan.get(), p::templates, templates.get()));
        check(PyDict_SetItem(plans, name, plan.get()));
    }
}

void check_parse_keys() {
    Ref errors = require(PyList_New(0));
    Ref plans = require(PyDict_New());
    Ref config = global(s::config);
    if (PyDict_Check(config.get())) {
        Ref groups = method(config, s::get, s::groups);
        if (PyDict_Check(groups.get())) {
            Py_ssize_t pos = 0;
            PyObject* name = nullptr;
            PyObject* group = nullptr;
            while (PyDict_Next(groups.get(), &pos, &name, &group)) {
                add_group_parse_errors(name, group, errors.get(), plans.get());
            }
        }
    }
    if (PyList_GET_SIZE(errors.get()) == 0) {
        bind(p::parse_groups, plans);
        return;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(errors.get()); ++i) {
        Ref ignored = method(global(s::logger), s::error,
                             text(s::Error_in_config_, PyList_GET_ITEM(errors.get(), i)));
    }
    Ref ignored = require(PyObject_Call(global(s::exit).get(), k::one_args, nullptr));
}

} // namespace inventory
