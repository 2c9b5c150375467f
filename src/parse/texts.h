// The texts of parsing, of its inventory key and of `netsweep table`, prepared with the module's
// other constants (interp/constants.h) and named p::... so that their names never meet those of
// the other rooms.
#pragma once

#include "interp/ref.h"

// X(identifier, text)
#define NETSWEEP_PARSE_TEXTS(X)                                                                    \
    /* modules and names of the libraries */                                                       \
    X(textfsm, "textfsm")                                                                          \
    X(textfsm_clitable, "textfsm.clitable")                                                        \
    X(textfsm_texttable, "textfsm.texttable")                                                      \
    X(netmiko_utilities, "netmiko.utilities")                                                      \
    X(ttp_module, "ttp")                                                                           \
    X(TextFSM, "TextFSM")                                                                          \
    X(TextFSMError, "TextFSMError")                                                                \
    X(TextFSMTemplateError, "TextFSMTemplateError")                                                \
    X(CliTable, "CliTable")                                                                        \
    X(TextTable, "TextTable")                                                                      \
    X(StringIO, "StringIO")                                                                        \
    X(get_template_dir, "get_template_dir")                                                        \
    X(GetRowMatch, "GetRowMatch")                                                                  \
    X(GetValuesByAttrib, "GetValuesByAttrib")                                                      \
    X(ParseText, "ParseText")                                                                      \
    X(Append, "Append")                                                                            \
    X(extend, "extend")                                                                            \
    X(header, "header")                                                                            \
    X(index, "index")                                                                              \
    X(Template, "Template")                                                                        \
    X(Command, "Command")                                                                          \
    X(Platform, "Platform")                                                                        \
    X(Key, "Key")                                                                                  \
    X(data, "data")                                                                                \
    X(template_, "template")                                                                       \
    X(one, "one")                                                                                  \
    X(format, "format")                                                                            \
    X(raw, "raw")                                                                                  \
    X(result, "result")                                                                            \
    X(parse, "parse")                                                                              \
    X(eof, "eof")                                                                                  \
    X(cisco_xe, "cisco_xe")                                                                        \
    X(cisco_ios, "cisco_ios")                                                                      \
    X(colon, ":")                                                                                  \
    X(lower, "lower")                                                                              \
    X(join, "join")                                                                                \
    X(path, "path")                                                                                \
    X(parse_groups, "parse_groups")                                                                \
    X(everywhere, "everywhere")                                                                    \
    X(templates, "templates")                                                                      \
    X(ntc_cache, "ntc")                                                                            \
    X(index_file, "index")                                                                         \
    X(utf_8, "utf-8")                                                                              \
    X(read, "read")                                                                                \
    X(remove, "remove")                                                                            \
    X(match, "match")                                                                              \
    X(hash, "#")                                                                                   \
    X(tempfile, "tempfile")                                                                        \
    X(mkstemp, "mkstemp")                                                                          \
    X(suffix, "suffix")                                                                            \
    X(dot_index, ".index")                                                                         \
    X(fdopen, "fdopen")                                                                            \
    X(INDEX, "INDEX")                                                                              \
    X(pop, "pop")                                                                                  \
    X(compile, "compile")                                                                          \
    X(fullmatch, "fullmatch")                                                                      \
    X(findall, "findall")                                                                          \
    X(pure_command, "[A-Za-z0-9_/-]+(?:\\[\\[[A-Za-z0-9_/-]+\\]\\])?"                              \
                    "(?: [A-Za-z0-9_/-]+(?:\\[\\[[A-Za-z0-9_/-]+\\]\\])?)*")                       \
    X(command_word, "([A-Za-z0-9_/-]+)(?:\\[\\[([A-Za-z0-9_/-]+)\\]\\])?")                         \
    X(pool, "pool")                                                                                \
    X(Reset, "Reset")                                                                              \
    X(environ, "environ")                                                                          \
    X(NET_TEXTFSM, "NET_TEXTFSM")                                                                  \
    X(expanduser, "expanduser")                                                                    \
    X(abspath, "abspath")                                                                          \
    X(importlib_util, "importlib.util")                                                            \
    X(find_spec, "find_spec")                                                                      \
    X(ntc_templates, "ntc_templates")                                                              \
    X(submodule_search_locations, "submodule_search_locations")                                    \
    X(tilde, "~")                                                                                  \
    X(ntc_templates_home, "ntc-templates/ntc_templates/templates")                                 \
    X(builtins, "builtins")                                                                        \
    X(sorted, "sorted")                                                                            \
    X(key, "key")                                                                                  \
    X(operator_, "operator")                                                                       \
    X(itemgetter, "itemgetter")                                                                    \
    X(loads, "loads")                                                                              \
    X(isfile, "isfile")                                                                            \
    /* the parse outcome */                                                                        \
    X(parser, "parser")                                                                            \
    X(template_texts, "texts")                                                                     \
    X(keys, "keys")                                                                                \
    X(records, "records")                                                                          \
    X(reason, "reason")                                                                            \
    X(line, "line")                                                                                \
    X(parsed, "parsed")                                                                            \
    X(no_template, "no_template")                                                                  \
    X(failed, "failed")                                                                            \
    X(not_parsed, "not_parsed")                                                                    \
    X(ttp, "ttp")                                                                                  \
    X(hosts, "hosts")                                                                              \
    X(file, "file")                                                                                \
    X(lock, "lock")                                                                                \
    X(command_failed, "the command did not succeed")                                               \
    X(_stopped_at_line_, ": stopped at line ")                                                     \
    X(_of_the_output_, " of the output: ")                                                         \
    X(_template_error_, ": template error: ")                                                      \
    X(colon_blank, ": ")                                                                           \
    X(input_line_cut, ". Input Line:")                                                             \
    X(newline, "\n")                                                                               \
    X(parsed_prefix, "parsed_")                                                                    \
    X(command_results_prefix, "command_results_")                                                  \
    X(dot_jsonl, ".jsonl")                                                                         \
    X(dot_csv, ".csv")                                                                             \
    X(dot_json, ".json")                                                                           \
    /* the summary */                                                                              \
    X(Parsed_, "Parsed: ")                                                                         \
    X(_parsed_, " parsed, ")                                                                       \
    X(_no_template_, " no template, ")                                                             \
    X(_failed_, " failed, ")                                                                       \
    X(_not_parsed, " not parsed")                                                                  \
    /* the inventory key */                                                                        \
    X(colon_parse, ": parse")                                                                      \
    X(parse_must_be_, " must be true, false or a mapping with ttp and textfsm, not ")              \
    X(_unknown_parser_, ": unknown key ")                                                          \
    X(_use_ttp_or_textfsm, ": give ttp or textfsm")                                                \
    X(_must_map_commands_, " must map commands of the group to template files, not ")              \
    X(_command_, ": command ")                                                                     \
    X(_is_not_text, " is not text")                                                                \
    X(_is_not_a_command_of_the_group, " is not one of the group's commands")                       \
    X(_file_is_not_text, ": the template file must be a file name")                                \
    X(_cannot_read_, ": cannot read ")                                                             \
    X(_is_not_a_template_, ": not a valid template: ")                                             \
    X(empty_output, "")                                                                            \
    /* netsweep diff --parsed */                                                                   \
    X(none_shown, "(none)")                                                                        \
    X(ensure_ascii, "ensure_ascii")                                                                \
    X(blank, " ")                                                                                  \
    X(two_blanks, "  ")                                                                            \
    X(arrow, " \u2192 ")                                                                           \
    X(new_record, "new record")                                                                    \
    X(record_gone, "record gone")                                                                  \
    X(dash_dash_parsed, "--parsed")                                                                \
    X(parsed_option, "parsed")                                                                     \
    X(parsed_help,                                                                                 \
      "compare the parsed records of the commands that both runs parsed (--parse), as fields; "    \
      "the text of the others")                                                                    \
    X(no_parsed_records_, "netsweep diff: no parsed records beside ")                              \
    X(_comparing_text, ": comparing the text")                                                     \
    /* netsweep table */                                                                           \
    X(fnmatch, "fnmatch")                                                                          \
    X(equals, "=")                                                                                 \
    X(choices, "choices")                                                                          \
    X(netsweep_table_, "netsweep table: ")                                                         \
    X(comma_blank, ", ")                                                                           \
    X(comma, ",")                                                                                  \
    X(where, "where")                                                                              \
    X(fields, "fields")                                                                            \
    X(bad_where_, "argument --where: expected FIELD=GLOB, not ")                                   \
    X(parsed_hostname, "parsed_hostname")                                                          \
    X(no_field_, "no field ")                                                                      \
    X(_in_the_records_of_, " in the records of ")                                                  \
    X(_fields_, " (their fields: ")                                                                \
    X(blank_paren_, " (")                                                                          \
    X(writer_, "writer")                                                                           \
    X(writerow, "writerow")                                                                        \
    X(table_word, "table")                                                                         \
    X(table_help, "the parsed records of one command across the devices of a run")                 \
    X(table_description,                                                                           \
      "The parsed records of COMMAND (as the inventory writes it) across the devices of\n"         \
      "the newest run of the working directory that parsed its outputs (netsweep\n"                \
      "--parse, or a group's parse key), or of --run FILE: one row per record, the\n"              \
      "device's hostname first. Devices whose command was not parsed are named on\n"               \
      "standard error with their status.")                                                         \
    X(table_epilog,                                                                                \
      "exit status:\n  0  records shown\n  1  no record: no device ran COMMAND, or none of "       \
      "their\n"                                                                                    \
      "     records matched\n  2  trouble: no run with parsed records, a file missing or\n"        \
      "     unreadable, an unknown field")                                                         \
    X(COMMAND, "COMMAND")                                                                          \
    X(table_command_help, "the command whose records to show, e.g. \"show version\"")              \
    X(dash_dash_fields, "--fields")                                                                \
    X(F_list, "F,...")                                                                             \
    X(fields_help, "the fields to show, in this order (the hostname comes first); default: all")   \
    X(dash_dash_where, "--where")                                                                  \
    X(FIELD_GLOB, "FIELD=GLOB")                                                                    \
    X(where_help,                                                                                  \
      "only records whose FIELD matches GLOB (shell wildcards, in any case; a list field: any of " \
      "its items); repeatable, all must match")                                                    \
    X(dash_dash_format, "--format")                                                                \
    X(format_help, "a rich table (default), CSV or JSON")                                          \
    X(dash_dash_run, "--run")                                                                      \
    X(run_help, "the run to read: its parsed_*.jsonl file, or its command_results_*.csv file")     \
    X(table_parser, "table_parser")                                                                \
    X(table_command, "table_command")                                                              \
    X(run_word, "run")                                                                             \
    X(no_parsed_run,                                                                               \
      "no run in this directory has parsed records: run netsweep with --parse, or give --run")     \
    X(no_device_ran_, "no device ran ")                                                            \
    X(_in_, " in ")                                                                                \
    /* the command line */                                                                         \
    X(parsing_title, "parsing")                                                                    \
    X(parsing_help,                                                                                \
      "Each command's output as records: TextFSM templates of ntc-templates, chosen by device "    \
      "type and command, or the templates that a group's parse key names. The records go to "      \
      "parsed_TIMESTAMP.jsonl beside the CSV file; see netsweep table and netsweep diff "          \
      "--parsed.")                                                                                 \
    X(dash_dash_parse, "--parse")                                                                  \
    X(parse_help, "parse every command's output (groups with a parse key parse theirs anyway)")

namespace interp::p {
// Turns one list entry into one variable: X(colon_blank, ": ") becomes `inline PyObject*
// colon_blank = nullptr;`. The text argument is dropped here, so the pointer carries no string
// yet; it stays null until other code assigns it, and anything that uses it must run after that.
// `inline` lets each source file that includes this header share the same variable. Without it,
// every such file would define its own copy and the link would fail on duplicate definitions; with
// `static`, a pointer filled in one file would still be null in the others.
#define NETSWEEP_DECLARE_PARSE_TEXT(id, text) inline PyObject* id = nullptr;
// Expands the whole list, so a new text needs only its X line above to be declared here.
// Identifiers must be unique, since a repeated one is a redefinition, but texts may repeat:
// `index` and `index_file` both stand for "index", `parsed` and `parsed_option` both for "parsed",
// each with a pointer of its own. An identifier must also be a legal C++ name, which is why the
// keywords `template` and `operator` appear as `template_` and `operator_`. No semicolon follows
// because the helper macro supplies one per entry. The list macro stays defined afterwards, so it
// can be expanded again with another X that uses the texts.
NETSWEEP_PARSE_TEXTS(NETSWEEP_DECLARE_PARSE_TEXT)
#undef NETSWEEP_DECLARE_PARSE_TEXT
} // namespace interp::p
