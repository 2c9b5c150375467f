// As Python:
//
//     def parse_output(plan, output):
//         if plan["parser"] is None:
//             return outcome(plan, "no_template")
//         try:
//             if plan["parser"] == "ttp":
//                 records = parse_ttp(plan["texts"][0], output)
//             else:
//                 records, keys = parse_textfsm(plan, output)
//         except Stopped as stop:             # TextFSMError: the template's Error action
//             return outcome(plan, "failed", reason=f"{name}: stopped at line {stop.line} of "
//                                                   f"the output: {rule part of the message}",
//                            line=stop.line)
//         except Exception as exc:
//             return outcome(plan, "failed", reason=f"{name}: {type(exc).__name__}: {exc}")
//         return outcome(plan, "parsed", records=records, keys=keys)
//
//     def parse_textfsm(plan, output):       # as netmiko's get_structured_data_textfsm
//         tables = []
//         for text in plan["texts"]:
//             fsm = textfsm.TextFSM(io.StringIO(text))
//             keys = keys or fsm.GetValuesByAttrib("Key")
//             rows = fsm.ParseText(output)      # TextFSMError: where it stopped
//             tables.append((fsm.header, rows))
//         <one table: [{h.lower(): v for h, v in zip(header, row)} for row in rows];
//          several: merged by texttable.TextTable.extend on the keys, as clitable does>
//
//     def parse_ttp(text, output):          # as netmiko's get_structured_data_ttp
//         parser = ttp.ttp(data=output, template=text)
//         parser.parse(one=True)
//         result = parser.result(format="raw")[0][0]
//         return result if isinstance(result, list) else [result] if result else []
//
// A TextFSM object holds the state of one parse, so each parse compiles its own from the plan's
// text (read once per run); the sessions of a run then share nothing they change.
#include "parse/parse_output.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "parse/texts.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace parse {

using namespace interp;

namespace {

void set(PyObject* dict, PyObject* key, PyObject* value) {
    check(PyDict_SetItem(dict, key, value));
}

Ref outcome(PyObject* plan, PyObject* status) {
    Ref made = require(PyDict_New());
    set(made.get(), p::parser, item(plan, p::parser).get());
    set(made.get(), p::template_, item(plan, p::template_).get());
    set(made.get(), s::status, status);
    set(made.get(), p::records, require(PyList_New(0)).get());
    set(made.get(), p::keys, require(PyList_New(0)).get());
    set(made.get(), p::reason, Py_None);
    set(made.get(), p::line, Py_None);
    return made;
}

bool is(PyObject* value, PyObject* name) {
    return PyUnicode_Check(value) && PyUnicode_Compare(value, name) == 0;
}

// Thrown out of the TextFSM parse when the template's Error action stopped it.
struct Stopped : std::exception {
    Stopped(Ref why, Py_ssize_t at) : message(std::move(why)), line(at) {}
    [[nodiscard]] const char* what() const noexcept override {
        return "netsweep: a template stopped";
    }
    Ref message;
    Py_ssize_t line;
};

Ref compile_fsm(PyObject* text) {
    Ref stream = call(attr(import_module(s::io), p::StringIO), text);
    return call(attr(import_module(p::textfsm), p::TextFSM), stream);
}

// The line of `output` (from 1) where a fresh `text` template stops, fed one line at a time as
// ParseText would feed them; 0 when no line stops it.
Py_ssize_t stopping_line(PyObject* template_text, PyObject* output, PyObject* fsm_error) {
    Ref fsm = compile_fsm(template_text);
    Ref lines = method(output, s::splitlines);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        Ref one_line = text(PyList_GET_ITEM(lines.get(), i), p::newline);
        try {
            Ref ignored = method(fsm, p::ParseText, one_line, kw(p::eof, Py_False));
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(fsm_error)) {
                throw;
            }
            PyErr_Clear();
            return i + 1;
        }
    }
    return 0;
}

// Lowercased field names, as netmiko's clitable_to_dict gives them.
Ref lower_names(PyObject* header) {
    Ref names = require(PySequence_List(header));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        Ref lowered = method(PyList_GET_ITEM(names.get(), i), p::lower);
        check(PyList_SetItem(names.get(), i, lowered.release()));
    }
    return names;
}

Ref rows_to_records(PyObject* names, PyObject* rows) {
    Ref records = require(PyList_New(0));
    Ref iter = require(PyObject_GetIter(rows));
    while (Ref row = Ref::steal(PyIter_Next(iter.get()))) {
        Ref values = require(PySequence_List(row.get()));
        Ref record = require(PyDict_New());
        const Py_ssize_t count = std::min(PyList_GET_SIZE(names), PyList_GET_SIZE(values.get()));
        for (Py_ssize_t i = 0; i < count; ++i) {
            set(record.get(), PyList_GET_ITEM(names, i), PyList_GET_ITEM(values.get(), i));
        }
        check(PyList_Append(records.get(), record.get()));
    }
    if (PyErr_Occurred()) {
        raise();
    }
    return records;
}

// Compiled TextFSM objects of the plan's texts, one for each, ready for a parse: an idle set of
// its pool, or new ones. A set serves one parse at a time (list.pop and list.append are atomic);
// the sessions of a run share the plan of a device type and a command, and so its sets.
Ref take_fsms(PyObject* plan, PyObject* texts) {
    PyObject* pool = PyDict_GetItemWithError(plan, p::pool);
    if (pool == nullptr && PyErr_Occurred()) {
        raise();
    }
    if (pool != nullptr && PyList_Check(pool) && PyList_GET_SIZE(pool) > 0) {
        Ref fsms = method(pool, p::pop);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fsms.get()); ++i) {
            Ref ignored = method(PyList_GET_ITEM(fsms.get(), i), p::Reset);
        }
        return fsms;
    }
    Ref fsms = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
        check(PyList_Append(fsms.get(), compile_fsm(PyList_GET_ITEM(texts, i)).get()));
    }
    return fsms;
}

void give_back(PyObject* plan, PyObject* fsms) {
    PyObject* pool = PyDict_GetItemWithError(plan, p::pool);
    if (pool == nullptr && PyErr_Occurred()) {
        raise();
    }
    if (pool != nullptr && PyList_Check(pool)) {
        check(PyList_Append(pool, fsms));
    }
}

// The records and the key fields of the TextFSM plan; throws Stopped where the template stopped.
std::pair<Ref, Ref> parse_textfsm(PyObject* plan, PyObject* output) {
    Ref textfsm = import_module(p::textfsm);
    Ref fsm_error = attr(textfsm, p::TextFSMError);
    Ref texts = item(plan, p::template_texts);
    Ref fsms = take_fsms(plan, texts.get());
    Ref keys;
    Ref merged;
    Ref first_names;
    Ref first_rows;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts.get()); ++i) {
        PyObject* template_text = PyList_GET_ITEM(texts.get(), i);
        PyObject* fsm = PyList_GET_ITEM(fsms.get(), i);
        if (!keys) {
            keys = method(fsm, p::GetValuesByAttrib, p::Key);
        }
        Ref rows;
        try {
            rows = method(fsm, p::ParseText, output);
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(fsm_error.get())) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            Ref message = str(exc);
            // The rule's part of the message; the input line is the output's own text.
            const Py_ssize_t cut = PyUnicode_Find(message.get(), p::input_line_cut, 0,
                                                  PyUnicode_GET_LENGTH(message.get()), 1);
            if (cut >= 0) {
                message = require(PyUnicode_Substring(message.get(), 0, cut));
            } else if (cut == -2) {
                raise();
            }
            give_back(plan, fsms.get());
            throw Stopped{std::move(message),
                          stopping_line(template_text, output, fsm_error.get())};
        }
        Ref header = attr(fsm, p::header);
        if (PyList_GET_SIZE(texts.get()) == 1) {
            first_names = lower_names(header.get());
            first_rows = std::move(rows);
            break;
        }
        // Several templates: clitable's merge, on textfsm's own table.
        Ref table = call(attr(import_module(p::textfsm_texttable), p::TextTable));
        check(PyObject_SetAttr(table.get(), p::header, header.get()));
        Ref row_iter = require(PyObject_GetIter(rows.get()));
        while (Ref row = Ref::steal(PyIter_Next(row_iter.get()))) {
            Ref ignored = method(table, p::Append, row);
        }
        if (PyErr_Occurred()) {
            raise();
        }
        if (!merged) {
            merged = std::move(table);
        } else {
            Ref ignored = method(merged, p::extend, table, require(PySet_New(keys.get())));
        }
    }
    give_back(plan, fsms.get());
    if (merged) {
        first_names = lower_names(attr(merged, p::header).get());
        first_rows = std::move(merged);
    }
    if (!first_names) {
        return {require(PyList_New(0)), lower_names(keys.get())};
    }
    return {rows_to_records(first_names.get(), first_rows.get()), lower_names(keys.get())};
}

Ref parse_ttp(PyObject* plan, PyObject* output) {
    Ref texts = item(plan, p::template_texts);
    Ref ttp = attr(import_module(p::ttp_module), p::ttp);
    Ref parser = call(ttp, kw(p::data, output), kw(p::template_, PyList_GET_ITEM(texts.get(), 0)));
    Ref ignored = method(parser, p::parse, kw(p::one, Py_True));
    Ref result = method(parser, p::result, kw(p::format, p::raw));
    // [per template [per input result]]
    PyObject* found = result.get();
    for (int depth = 0; depth < 2; ++depth) {
        if (!PyList_Check(found) || PyList_GET_SIZE(found) == 0) {
            return require(PyList_New(0));
        }
        found = PyList_GET_ITEM(found, 0);
    }
    if (PyList_Check(found)) {
        return require(PySequence_List(found));
    }
    Ref records = require(PyList_New(0));
    if (truthy(found)) {
        check(PyList_Append(records.get(), found));
    }
    return records;
}

Ref failed(PyObject* plan, Ref reason, PyObject* line) {
    Ref made = outcome(plan, p::failed);
    set(made.get(), p::reason, reason.get());
    set(made.get(), p::line, line);
    return made;
}

} // namespace

Ref no_template_plan() {
    Ref plan = require(PyDict_New());
    set(plan.get(), p::parser, Py_None);
    set(plan.get(), p::template_, Py_None);
    set(plan.get(), p::template_texts, require(PyList_New(0)).get());
    return plan;
}

Ref template_plan(PyObject* parser, PyObject* name, PyObject* texts) {
    Ref plan = require(PyDict_New());
    set(plan.get(), p::parser, parser);
    set(plan.get(), p::template_, name);
    set(plan.get(), p::template_texts, require(PySequence_List(texts)).get());
    // Idle compiled templates of the plan, for the parses to come.
    set(plan.get(), p::pool, require(PyList_New(0)).get());
    return plan;
}

Ref parse_output(PyObject* plan, PyObject* output) {
    Ref parser = item(plan, p::parser);
    if (parser.get() == Py_None) {
        return outcome(plan, p::no_template);
    }
    Ref name = item(plan, p::template_);
    try {
        if (is(parser.get(), p::ttp)) {
            Ref made = outcome(plan, p::parsed);
            set(made.get(), p::records, parse_ttp(plan, output).get());
            return made;
        }
        auto [records, keys] = parse_textfsm(plan, output);
        Ref made = outcome(plan, p::parsed);
        set(made.get(), p::records, records.get());
        set(made.get(), p::keys, keys.get());
        return made;
    } catch (const Stopped& stop) {
        Ref line = require(PyLong_FromSsize_t(stop.line));
        return failed(plan,
                      text(name, p::_stopped_at_line_, line, p::_of_the_output_, stop.message),
                      line.get());
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), s::dunder_name);
        return failed(plan, text(name, p::colon_blank, type_name, p::colon_blank, exc), Py_None);
    }
}

Ref not_parsed_outcome(PyObject* plan) {
    Ref made = outcome(plan, p::not_parsed);
    set(made.get(), p::reason, p::command_failed);
    return made;
}

Ref template_error(PyObject* parser, PyObject* template_text) {
    try {
        if (is(parser, p::ttp)) {
            Ref ttp = attr(import_module(p::ttp_module), p::ttp);
            Ref made = call(ttp, kw(p::data, p::empty_output), kw(p::template_, template_text));
            Ref ignored = method(made, p::parse, kw(p::one, Py_True));
        } else {
            Ref fsm = compile_fsm(template_text);
        }
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), s::dunder_name);
        return text(type_name, p::colon_blank, exc);
    }
    return Ref{};
}

} // namespace parse
