// Parsing one command's output into records, with the field's own libraries: TextFSM templates
// (ntc-templates' or the inventory's) and TTP templates (the inventory's).
//
// A plan says how one command of one device is parsed; a plain dict, so that it is read once
// per run and kept as it is:
//
//     {"parser": "textfsm" | "ttp", "template": NAME, "texts": [TEMPLATE TEXT, ...]}
//     {"parser": None, "template": None, "texts": []}       # no template for the command
//
// NAME is the index's Template column for ntc-templates (several names joined by ":" when the
// index gives several, whose tables are merged by their key values as textfsm's clitable merges
// them) or the inventory's file name.
//
// The outcome of a parse, also a plain dict (JSON as it is):
//
//     {"parser": ..., "template": ..., "status": "parsed" | "no_template" | "failed" |
//      "not_parsed", "records": [...], "keys": [field, ...], "reason": None | text,
//      "line": None | the output's line (from 1) where the template stopped}
//
// "keys" are the template's Key fields (lowercase, as the records' fields are), empty when it
// has none. The reason of a failure names the template and, for a TextFSM template that stopped
// part-way, the line of the output and the template's rule; never the output's own text.
#pragma once

#include "interp/ref.h"

namespace parse {

// The plan of a command that no template parses.
[[nodiscard]] interp::Ref no_template_plan();

// A plan of `parser` ("textfsm" or "ttp") with the template `name` and its texts.
[[nodiscard]] interp::Ref template_plan(PyObject* parser, PyObject* name, PyObject* texts);

// Parses `output` as `plan` says. A failure of the template or of the parse is the outcome's
// "failed" status with its reason, never an exception (but MemoryError and the like).
[[nodiscard]] interp::Ref parse_output(PyObject* plan, PyObject* output);

// The outcome of a command that ran with parsing on but did not succeed: "not_parsed".
[[nodiscard]] interp::Ref not_parsed_outcome(PyObject* plan);

// Checks that `text` is a template of `parser`; returns null when it is, else the reason.
[[nodiscard]] interp::Ref template_error(PyObject* parser, PyObject* text);

} // namespace parse
