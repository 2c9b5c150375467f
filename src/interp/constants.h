// Constants prepared once, before the first module-level statement runs, and kept for the life of
// the process: every text the module uses (as interned strings), a few integers, the empty
// objects and the argument tuples that are passed again and again.
//
// The texts live in namespace `s` under the names below; `s::Output_nl` is "\nOutput:\n", and so
// on.
#pragma once

#include "interp/ref.h"

// X(identifier, text)
#define NETSWEEP_TEXTS(X)                                                                          \
    /* modules */                                                                                  \
    X(sys, "sys")                                                                                  \
    X(yaml, "yaml")                                                                                \
    X(netmiko, "netmiko")                                                                          \
    X(os, "os")                                                                                    \
    X(datetime, "datetime")                                                                        \
    X(logging, "logging")                                                                          \
    X(concurrent_futures, "concurrent.futures")                                                    \
    X(csv, "csv")                                                                                  \
    X(threading, "threading")                                                                      \
    X(rich_console, "rich.console")                                                                \
    X(rich_table, "rich.table")                                                                    \
    X(rich_progress, "rich.progress")                                                              \
    X(rich_panel, "rich.panel")                                                                    \
    X(rich_markup, "rich.markup")                                                                  \
    X(rich_measure, "rich.measure")                                                                \
    X(rich_segment, "rich.segment")                                                                \
    X(rich_text, "rich.text")                                                                      \
    X(rich_cells, "rich.cells")                                                                    \
    X(main, "main")                                                                                \
    X(dunder_main, "__main__")                                                                     \
    /* module-level names */                                                                       \
    X(exit, "exit")                                                                                \
    X(ConnectHandler, "ConnectHandler")                                                            \
    X(ThreadPoolExecutor, "ThreadPoolExecutor")                                                    \
    X(as_completed, "as_completed")                                                                \
    X(Console, "Console")                                                                          \
    X(Table, "Table")                                                                              \
    X(Progress, "Progress")                                                                        \
    X(SpinnerColumn, "SpinnerColumn")                                                              \
    X(TextColumn, "TextColumn")                                                                    \
    X(Panel, "Panel")                                                                              \
    X(Measurement, "Measurement")                                                                  \
    X(Segment, "Segment")                                                                          \
    X(Text, "Text")                                                                                \
    X(cell_len, "cell_len")                                                                        \
    X(escape, "escape")                                                                            \
    X(console, "console")                                                                          \
    X(logger, "logger")                                                                            \
    X(fh, "fh")                                                                                    \
    X(ch, "ch")                                                                                    \
    X(formatter, "formatter")                                                                      \
    X(load_config, "load_config")                                                                  \
    X(config, "config")                                                                            \
    X(credentials, "credentials")                                                                  \
    X(default_password, "default_password")                                                        \
    X(groups_config, "groups_config")                                                              \
    X(hosts_config, "hosts_config")                                                                \
    X(results_dir, "results_dir")                                                                  \
    X(timestamp, "timestamp")                                                                      \
    X(CSV_FILE, "CSV_FILE")                                                                        \
    X(csv_lock, "csv_lock")                                                                        \
    X(csv_headers, "csv_headers")                                                                  \
    X(csvfile, "csvfile")                                                                          \
    X(writer, "writer")                                                                            \
    X(display_hosts, "display_hosts")                                                              \
    X(get_user_selection, "get_user_selection")                                                    \
    X(execute_commands, "execute_commands")                                                        \
    X(dunder_name, "__name__")                                                                     \
    X(dunder_enter, "__enter__")                                                                   \
    X(dunder_exit, "__exit__")                                                                     \
    /* attributes and methods */                                                                   \
    X(open, "open")                                                                                \
    X(enumerate, "enumerate")                                                                      \
    X(ValueError, "ValueError")                                                                    \
    X(getLogger, "getLogger")                                                                      \
    X(setLevel, "setLevel")                                                                        \
    X(INFO, "INFO")                                                                                \
    X(WARNING, "WARNING")                                                                          \
    X(FileHandler, "FileHandler")                                                                  \
    X(StreamHandler, "StreamHandler")                                                              \
    X(Formatter, "Formatter")                                                                      \
    X(setFormatter, "setFormatter")                                                                \
    X(addHandler, "addHandler")                                                                    \
    X(get, "get")                                                                                  \
    X(makedirs, "makedirs")                                                                        \
    X(path, "path")                                                                                \
    X(join, "join")                                                                                \
    X(now, "now")                                                                                  \
    X(strftime, "strftime")                                                                        \
    X(Lock, "Lock")                                                                                \
    X(DictWriter, "DictWriter")                                                                    \
    X(writeheader, "writeheader")                                                                  \
    X(writerow, "writerow")                                                                        \
    X(safe_load, "safe_load")                                                                      \
    X(YAMLError, "YAMLError")                                                                      \
    X(CSafeLoader, "CSafeLoader")                                                                  \
    X(load, "load")                                                                                \
    X(Loader, "Loader")                                                                            \
    X(seekable, "seekable")                                                                        \
    X(seek, "seek")                                                                                \
    X(read, "read")                                                                                \
    X(search, "search")                                                                            \
    X(re, "re")                                                                                    \
    /* what the C parser reads otherwise than safe_load (inventory/load_config.cpp) */             \
    X(parsers_could_differ,                                                                        \
      "[\\t\\x85\\u2028\\u2029?]|(?s:.)\\ufeff|(?:^|[\\s\\[\\]{},\\ufeff])!|[|>][0-9+\\-]*#")      \
    X(error, "error")                                                                              \
    X(info, "info")                                                                                \
    X(print, "print")                                                                              \
    X(input, "input")                                                                              \
    X(strip, "strip")                                                                              \
    X(split, "split")                                                                              \
    X(len, "len")                                                                                  \
    X(str, "str")                                                                                  \
    X(int_, "int")                                                                                 \
    X(set, "set")                                                                                  \
    X(list, "list")                                                                                \
    X(fit, "fit")                                                                                  \
    X(add_column, "add_column")                                                                    \
    X(add_row, "add_row")                                                                          \
    X(add_task, "add_task")                                                                        \
    X(advance, "advance")                                                                          \
    X(submit, "submit")                                                                            \
    X(exception, "exception")                                                                      \
    X(enable, "enable")                                                                            \
    X(send_command, "send_command")                                                                \
    X(disconnect, "disconnect")                                                                    \
    X(write, "write")                                                                              \
    X(render, "render")                                                                            \
    X(fold, "fold")                                                                                \
    X(default_, "default")                                                                         \
    X(allow_blank, "allow_blank")                                                                  \
    X(end, "end")                                                                                  \
    X(wrap, "wrap")                                                                                \
    X(plain, "plain")                                                                              \
    X(max_width, "max_width")                                                                      \
    X(tab_size, "tab_size")                                                                        \
    X(no_wrap, "no_wrap")                                                                          \
    X(overflow, "overflow")                                                                        \
    X(justify, "justify")                                                                          \
    X(markup, "markup")                                                                            \
    X(highlight, "highlight")                                                                      \
    X(render_str, "render_str")                                                                    \
    X(extend, "extend")                                                                            \
    X(options, "options")                                                                          \
    X(dunder_rich_measure, "__rich_measure__")                                                     \
    X(minimum, "minimum")                                                                          \
    X(maximum, "maximum")                                                                          \
    X(live_stack_attr, "_live_stack")                                                              \
    X(io, "io")                                                                                    \
    X(StringIO, "StringIO")                                                                        \
    X(getvalue, "getvalue")                                                                        \
    X(dialect, "dialect")                                                                          \
    X(quotechar, "quotechar")                                                                      \
    X(lineterminator, "lineterminator")                                                            \
    X(quoting, "quoting")                                                                          \
    X(QUOTE_ALL, "QUOTE_ALL")                                                                      \
    X(capture, "capture")                                                                          \
    X(Segments, "Segments")                                                                        \
    X(crop, "crop")                                                                                \
    X(stderr, "stderr")                                                                            \
    X(stream, "stream")                                                                            \
    X(live, "live")                                                                                \
    X(flush, "flush")                                                                              \
    X(isatty, "isatty")                                                                            \
    X(is_started, "is_started")                                                                    \
    X(is_interactive, "is_interactive")                                                            \
    X(control, "control")                                                                          \
    X(refresh, "refresh")                                                                          \
    X(position_cursor, "position_cursor")                                                          \
    X(last_render_height, "last_render_height")                                                    \
    X(_live_render, "_live_render")                                                                \
    X(_lock, "_lock")                                                                              \
    X(lastResort, "lastResort")                                                                    \
    X(NullHandler, "NullHandler")                                                                  \
    X(O_NOFOLLOW, "O_NOFOLLOW")                                                                    \
    X(opener, "opener")                                                                            \
    /* keyword and parameter names */                                                              \
    X(title, "title")                                                                              \
    X(show_header, "show_header")                                                                  \
    X(header_style, "header_style")                                                                \
    X(style, "style")                                                                              \
    X(width, "width")                                                                              \
    X(start, "start")                                                                              \
    X(exist_ok, "exist_ok")                                                                        \
    X(mode, "mode")                                                                                \
    X(newline, "newline")                                                                          \
    X(encoding, "encoding")                                                                        \
    X(fieldnames, "fieldnames")                                                                    \
    X(border_style, "border_style")                                                                \
    X(transient, "transient")                                                                      \
    X(total, "total")                                                                              \
    X(max_workers, "max_workers")                                                                  \
    X(file_path, "file_path")                                                                      \
    X(hosts, "hosts")                                                                              \
    X(max_retries, "max_retries")                                                                  \
    X(host, "host")                                                                                \
    /* inventory keys */                                                                           \
    X(groups, "groups")                                                                            \
    X(commands, "commands")                                                                        \
    X(hostname, "hostname")                                                                        \
    X(device_type, "device_type")                                                                  \
    X(username, "username")                                                                        \
    X(password, "password")                                                                        \
    X(secret, "secret")                                                                            \
    X(fast_cli, "fast_cli")                                                                        \
    X(system_host_keys, "system_host_keys")                                                        \
    /* connection options */                                                                       \
    X(connection_options, "connection_options")                                                    \
    X(port, "port")                                                                                \
    X(ip, "ip")                                                                                    \
    X(session_log, "session_log")                                                                  \
    X(inspect, "inspect")                                                                          \
    X(typing, "typing")                                                                            \
    X(types, "types")                                                                              \
    X(difflib, "difflib")                                                                          \
    X(netmiko_ssh_dispatcher, "netmiko.ssh_dispatcher")                                            \
    X(netmiko_base_connection, "netmiko.base_connection")                                          \
    X(CLASS_MAPPER, "CLASS_MAPPER")                                                                \
    X(BaseConnection, "BaseConnection")                                                            \
    X(signature, "signature")                                                                      \
    X(parameters, "parameters")                                                                    \
    X(values, "values")                                                                            \
    X(kind, "kind")                                                                                \
    X(name, "name")                                                                                \
    X(annotation, "annotation")                                                                    \
    X(Parameter, "Parameter")                                                                      \
    X(empty, "empty")                                                                              \
    X(VAR_KEYWORD, "VAR_KEYWORD")                                                                  \
    X(VAR_POSITIONAL, "VAR_POSITIONAL")                                                            \
    X(POSITIONAL_ONLY, "POSITIONAL_ONLY")                                                          \
    X(dunder_mro, "__mro__")                                                                       \
    X(dunder_dict, "__dict__")                                                                     \
    X(dunder_init, "__init__")                                                                     \
    X(get_origin, "get_origin")                                                                    \
    X(get_args, "get_args")                                                                        \
    X(Union, "Union")                                                                              \
    X(UnionType, "UnionType")                                                                      \
    X(Any, "Any")                                                                                  \
    X(expanduser, "expanduser")                                                                    \
    X(get_close_matches, "get_close_matches")                                                      \
    X(self_, "self")                                                                               \
    X(n_, "n")                                                                                     \
    X(file_suffix, "_file")                                                                        \
    X(Error_in_config_, "Error in config.yaml: ")                                                  \
    X(host_, "host ")                                                                              \
    X(_must_be_a_mapping_not_, " must be a mapping, not ")                                         \
    X(colon_key_, ": key ")                                                                        \
    X(_is_not_text, " is not text")                                                                \
    X(_is_set_by_netsweep, " is set by netsweep itself and cannot be given here")                  \
    X(_is_not_a_parameter_of_netmikos_, " is not a parameter of netmiko's ")                       \
    X(connection_word, "connection")                                                               \
    X(_connection, " connection")                                                                  \
    X(_did_you_mean_, " (did you mean ")                                                           \
    X(question_paren, "?)")                                                                        \
    X(_must_be_, " must be ")                                                                      \
    X(_comma_not_, ", not ")                                                                       \
    X(_or_, " or ")                                                                                \
    X(None_word, "None")                                                                           \
    X(_port_range, " must be an integer from 1 to 65535, not ")                                    \
    X(semicolon_blank, "; ")                                                                       \
    /* values and message pieces */                                                                \
    X(config_yaml, "config.yaml")                                                                  \
    X(network_automation, "network_automation")                                                    \
    X(network_automation_log, "network_automation.log")                                            \
    X(log_format, "%(asctime)s - %(levelname)s - %(message)s")                                     \
    X(results, "results")                                                                          \
    X(timestamp_format, "%Y%m%d_%H%M%S")                                                           \
    X(row_time_format, "%Y-%m-%d %H:%M:%S")                                                        \
    X(command_results_, "command_results_")                                                        \
    X(dot_csv, ".csv")                                                                             \
    X(dot_txt, ".txt")                                                                             \
    X(underscore, "_")                                                                             \
    X(slash, "/")                                                                                  \
    X(r, "r")                                                                                      \
    X(a, "a")                                                                                      \
    X(x, "x")                                                                                      \
    X(utf_8, "utf-8")                                                                              \
    X(Hostname, "Hostname")                                                                        \
    X(Device_Type, "Device Type")                                                                  \
    X(Command, "Command")                                                                          \
    X(Output, "Output")                                                                            \
    X(Timestamp, "Timestamp")                                                                      \
    X(Groups_header, "Groups")                                                                     \
    X(Available_Devices, "Available Devices")                                                      \
    X(Selected_Devices, "Selected Devices")                                                        \
    X(bold_cyan, "bold cyan")                                                                      \
    X(No, "No.")                                                                                   \
    X(dim, "dim")                                                                                  \
    X(bold, "bold")                                                                                \
    X(green, "green")                                                                              \
    X(magenta, "magenta")                                                                          \
    X(red, "red")                                                                                  \
    X(comma_blank, ", ")                                                                           \
    X(comma, ",")                                                                                  \
    X(newline_char, "\n")                                                                          \
    X(tab_char, "\t")                                                                              \
    X(zero_text, "0")                                                                              \
    X(selection_prompt, "\nEnter the numbers of the devices you want to manage "                   \
                        "(comma-separated, or 0 for all): ")                                       \
    X(Number_, "Number ")                                                                          \
    X(_is_out_of_range, " is out of range.")                                                       \
    X(invalid_input_open, "[bold red]Invalid input: ")                                             \
    X(invalid_input_close, "[/bold red]. Please try again.")                                       \
    X(retries_exceeded, "[bold red]Maximum retries exceeded. Exiting.[/bold red]")                 \
    X(Configuration_file_, "Configuration file ")                                                  \
    X(_not_found, " not found.")                                                                   \
    X(Error_parsing_, "Error parsing ")                                                            \
    X(colon_blank, ": ")                                                                           \
    X(Connecting_to_, "Connecting to ")                                                            \
    X(blank_paren, " (")                                                                           \
    X(close_paren, ")")                                                                            \
    X(Entered_enable_mode_on_, "Entered enable mode on ")                                          \
    X(Executing_quote, "Executing '")                                                              \
    X(quote_on_, "' on ")                                                                          \
    X(Error_executing_quote, "Error executing '")                                                  \
    X(quote_colon_blank, "': ")                                                                    \
    X(ERROR_, "ERROR: ")                                                                           \
    X(Disconnected_from_, "Disconnected from ")                                                    \
    X(Failed_on_, "Failed to connect or execute commands on ")                                     \
    X(Failed_, "Failed to connect or execute commands: ")                                          \
    X(red_open, "[red]")                                                                           \
    X(red_close, "[/red]")                                                                         \
    X(green_open, "[green]")                                                                       \
    X(green_close, "[/green]")                                                                     \
    X(Command_, "Command: ")                                                                       \
    X(Output_nl, "\nOutput:\n")                                                                    \
    X(entry_end, "\n--------------------------------------------------------------------------"    \
                 "------\n")                                                                       \
    X(Command_yellow_open, "Command: [yellow]")                                                    \
    X(yellow_close_blank_line, "[/yellow]\n\n")                                                    \
    X(progress_column, "[progress.description]{task.description}")                                 \
    X(executing_task, "[green]Executing Commands...")                                              \
    X(all_done_log, "All tasks completed. Check the 'results' directory, CSV file, and "           \
                    "'network_automation.log' for details.")                                       \
    X(all_done_panel, "[bold green]All tasks completed![/bold green]\nCheck the 'results' "        \
                      "directory, CSV file, and 'network_automation.log' for details.")            \
    X(Task_for_, "Task for ")                                                                      \
    X(_failed_, " failed: ")                                                                       \
    X(Task_failed_, "Task failed: ")

namespace interp {

namespace s {
#define NETSWEEP_DECLARE_TEXT(id, text) inline PyObject* id = nullptr;
NETSWEEP_TEXTS(NETSWEEP_DECLARE_TEXT)
#undef NETSWEEP_DECLARE_TEXT
} // namespace s

namespace k {
inline PyObject* empty_tuple = nullptr;
inline PyObject* empty_bytes = nullptr;
inline PyObject* empty_str = nullptr;
inline PyObject* zero = nullptr;
inline PyObject* one = nullptr;
inline PyObject* three = nullptr;
inline PyObject* six = nullptr;
inline PyObject* eight = nullptr;
inline PyObject* ten = nullptr;
// "\0", which a C string cannot hold
inline PyObject* nul = nullptr;
// ("config.yaml",)
inline PyObject* config_yaml_args = nullptr;
// (1,): the argument of exit(1)
inline PyObject* one_args = nullptr;
} // namespace k

// Creates the empty objects, the texts and the integers. Throws Error; what was made stays made.
void prepare_constants();
// Creates the argument tuples (after the built-ins are cached).
void prepare_argument_tuples();

} // namespace interp
