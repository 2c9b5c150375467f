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
    X(inventory, "inventory")                                                                      \
    X(nautobot, "nautobot")                                                                        \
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
    X(isdir, "isdir")                                                                              \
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
    X(Loader, "Loader")                                                                            \
    X(seekable, "seekable")                                                                        \
    X(seek, "seek")                                                                                \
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
    /* connection attempts and the device time limit (devices/) */                                 \
    X(Event, "Event")                                                                              \
    X(Thread, "Thread")                                                                            \
    X(wait, "wait")                                                                                \
    X(target, "target")                                                                            \
    X(daemon, "daemon")                                                                            \
    X(channel, "channel")                                                                          \
    X(remote_conn, "remote_conn")                                                                  \
    X(remote_conn_pre, "remote_conn_pre")                                                          \
    X(get_transport, "get_transport")                                                              \
    X(auto_connect, "auto_connect")                                                                \
    X(open_session, "_open")                                                                       \
    X(time_limit_thread, "netsweep-device-time-limit")                                             \
    X(exceeded_limit_of_, "exceeded the device time limit of ")                                    \
    X(blank_s, " s")                                                                               \
    X(Connection_attempt_, "Connection attempt ")                                                  \
    X(_of_, " of ")                                                                                \
    X(_to_, " to ")                                                                                \
    X(_failed_retrying_in_, " failed, trying again in ")                                           \
    X(paramiko_ssh_exception, "paramiko.ssh_exception")                                            \
    X(NoValidConnectionsError, "NoValidConnectionsError")                                          \
    X(banner_failure, "Error reading SSH protocol banner")                                         \
    X(negotiation_failed, "Negotiation failed")                                                    \
    X(no_existing_session, "No existing session")                                                  \
    X(AuthenticationException, "AuthenticationException")                                          \
    X(BadHostKeyException, "BadHostKeyException")                                                  \
    X(s_colon_blank, " s: ")                                                                       \
    /* the sessions option group (command/scale_options.cpp) */                                    \
    X(retries, "retries")                                                                          \
    X(device_timeout, "device_timeout")                                                            \
    X(slice, "slice")                                                                              \
    X(N, "N")                                                                                      \
    X(SECONDS, "SECONDS")                                                                          \
    X(K_of_N, "K/N")                                                                               \
    X(dash_dash_workers, "--workers")                                                              \
    X(dash_dash_retries, "--retries")                                                              \
    X(dash_dash_device_timeout, "--device-timeout")                                                \
    X(dash_dash_slice, "--slice")                                                                  \
    X(colon_expected_, ": expected ")                                                              \
    X(comma_not_, ", not ")                                                                        \
    X(workers_expected, "a whole number from 1 to 200")                                            \
    X(retries_expected, "a whole number from 0 to 100")                                            \
    X(seconds_expected, "a number of seconds above 0")                                             \
    X(slice_expected, "K/N, whole numbers with 1 <= K <= N")                                       \
    X(sessions_title, "sessions")                                                                  \
    X(sessions_help,                                                                               \
      "How many sessions run at once, how often a connection is tried, how long a\n"               \
      "device may take, and which share of the chosen devices this run takes.")                    \
    X(workers_help,                                                                                \
      "device sessions at once, 1 to 200 (default: 10); one process gains little "                 \
      "beyond 50 to 100 (see the README): for more, run slices in several processes")              \
    X(retries_help,                                                                                \
      "try a connection that failed for a transient reason (timed out, refused, reset, "           \
      "its SSH banner or key exchange broken off) up to N more times, after 1, 2, 4, ... "         \
      "seconds (at most 30); never after a refused login or a wrong host key (default: 0)")        \
    X(device_timeout_help, "end a device's session that takes longer than SECONDS from its first " \
                           "connection attempt, as a failed device; what it recorded is kept")     \
    X(dash_dash_command_timeout, "--command-timeout")                                              \
    X(dash_dash_paced, "--paced")                                                                  \
    X(command_timeout_help,                                                                        \
      "wait at most SECONDS for each command's output (netmiko's read timeout, 10 s by default); " \
      "after a command timed out no further command is sent to that device")                       \
    X(paced_help, "send each command against the prompt found at login instead of looking for "    \
                  "the prompt again before every command (faster; see the README)")                \
    X(slice_help, "run only slice K of N of the chosen devices: those at positions K, K+N, K+2N, " \
                  "... (inventory order, from 1); N runs with K = 1..N cover them once")           \
    X(slice_empty_, "netsweep: slice ")                                                            \
    X(_of_the_, " of the ")                                                                        \
    X(_chosen_devices_is_empty, " chosen devices is empty: no device to run on")                   \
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
    /* a panel drawn in one pass (console/fitted_panel.h) */                                       \
    X(dunder_rich_console, "__rich_console__")                                                     \
    X(padding, "padding")                                                                          \
    X(expand, "expand")                                                                            \
    X(height, "height")                                                                            \
    X(subtitle, "subtitle")                                                                        \
    X(title_align, "title_align")                                                                  \
    X(center, "center")                                                                            \
    X(get_style, "get_style")                                                                      \
    X(safe_box, "safe_box")                                                                        \
    X(box, "box")                                                                                  \
    X(substitute, "substitute")                                                                    \
    X(safe, "safe")                                                                                \
    X(title_text, "_title")                                                                        \
    X(stylize_before, "stylize_before")                                                            \
    X(stylize, "stylize")                                                                          \
    X(update_width, "update_width")                                                                \
    X(truncate, "truncate")                                                                        \
    X(top_left, "top_left")                                                                        \
    X(top, "top")                                                                                  \
    X(top_right, "top_right")                                                                      \
    X(mid_left, "mid_left")                                                                        \
    X(mid_right, "mid_right")                                                                      \
    X(get_top, "get_top")                                                                          \
    X(get_bottom, "get_bottom")                                                                    \
    X(line, "line")                                                                                \
    X(renderable, "renderable")                                                                    \
    X(one_blank, " ")                                                                              \
    X(divide, "divide")                                                                            \
    X(color_system, "color_system")                                                                \
    X(record, "record")                                                                            \
    X(is_jupyter, "is_jupyter")                                                                    \
    X(legacy_windows, "legacy_windows")                                                            \
    X(minimum, "minimum")                                                                          \
    X(maximum, "maximum")                                                                          \
    X(live_stack_attr, "_live_stack")                                                              \
    X(segment, "segment")                                                                          \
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
    /* outside text kept honest: the log file's carriage returns */                                \
    X(getMessage, "getMessage")                                                                    \
    X(makeLogRecord, "makeLogRecord")                                                              \
    X(addFilter, "addFilter")                                                                      \
    X(msg, "msg")                                                                                  \
    X(args, "args")                                                                                \
    X(carriage_return, "\r")                                                                       \
    X(backslash_r, "\\r")                                                                          \
    /* outside text kept honest: long hostnames in file names */                                   \
    X(hashlib, "hashlib")                                                                          \
    X(sha256, "sha256")                                                                            \
    X(hexdigest, "hexdigest")                                                                      \
    /* outside text kept honest: a failed CSV append leaves no half row */                         \
    X(fileno, "fileno")                                                                            \
    X(dup, "dup")                                                                                  \
    X(fstat, "fstat")                                                                              \
    X(st_size, "st_size")                                                                          \
    X(ftruncate, "ftruncate")                                                                      \
    X(close, "close")                                                                              \
    /* --json -: standard output kept for the document */                                          \
    X(fcntl, "fcntl")                                                                              \
    X(F_DUPFD_CLOEXEC_, "F_DUPFD_CLOEXEC")                                                         \
    X(dup2, "dup2")                                                                                \
    /* --json FILE: what FILE is */                                                                \
    X(stat, "stat")                                                                                \
    X(st_mode, "st_mode")                                                                          \
    X(set_blocking, "set_blocking")                                                                \
    /* outside text kept honest: decoding across reads */                                          \
    X(netmiko_channel, "netmiko.channel")                                                          \
    X(SSHChannel, "SSHChannel")                                                                    \
    X(MAX_BUFFER, "MAX_BUFFER")                                                                    \
    X(ReadException, "ReadException")                                                              \
    X(recv_ready, "recv_ready")                                                                    \
    X(recv, "recv")                                                                                \
    X(read_buffer, "read_buffer")                                                                  \
    X(codecs, "codecs")                                                                            \
    X(getincrementaldecoder, "getincrementaldecoder")                                              \
    X(errors, "errors")                                                                            \
    X(replace, "replace")                                                                          \
    X(decode, "decode")                                                                            \
    X(no_active_channel, "Attempt to read, but there is no active channel.")                       \
    X(stream_closed, "Channel stream closed by remote device.")                                    \
    /* outside text kept honest: session logs and hostnames handed to ssh */                       \
    X(ssh_config_file, "ssh_config_file")                                                          \
    X(session_log_file_mode, "session_log_file_mode")                                              \
    X(realpath, "realpath")                                                                        \
    X(abspath, "abspath")                                                                          \
    X(dirname, "dirname")                                                                          \
    X(basename, "basename")                                                                        \
    X(getcwd, "getcwd")                                                                            \
    X(sep, "sep")                                                                                  \
    X(command_results_prefix, "command_results_")                                                  \
    X(dot_csv_suffix, ".csv")                                                                      \
    X(comma_blank_sep, ", ")                                                                       \
    X(_session_log_is_the_log, ": session_log is netsweep's log file, which netmiko would "        \
                               "overwrite")                                                        \
    X(_session_log_is_a_csv, ": session_log is a results CSV file of netsweep's, which netmiko "   \
                             "would overwrite")                                                    \
    X(_session_log_in_results, ": session_log lies in the results directory, where netmiko "       \
                               "would overwrite netsweep's records")                               \
    X(_session_log_shared, ": session_log is the same file for these hosts, which would keep "     \
                           "only the last one's transcript")                                       \
    X(_to_append, " (set session_log_file_mode: append to add to it instead)")                     \
    X(_each_or_append, " (give each host its own, or set session_log_file_mode: append)")          \
    X(_hostname_for_ssh, ": a hostname with white space, quotes, any of ;|&$<> and backquote, or " \
                         "a leading '-' cannot be used with ssh_config_file (netmiko hands it to " \
                         "ssh and to the config's commands)")                                      \
    X(reverse_open, "[reverse]")                                                                   \
    X(reverse_close, "[/reverse]")                                                                 \
    X(sgr_reverse, "\x1b[7m")                                                                      \
    X(sgr_reverse_off, "\x1b[27m")                                                                 \
    X(TERM, "TERM")                                                                                \
    X(dumb, "dumb")                                                                                \
    X(environ, "environ")                                                                          \
    X(signal, "signal")                                                                            \
    X(SIGTERM_name, "SIGTERM")                                                                     \
    X(SIGHUP_name, "SIGHUP")                                                                       \
    X(current_thread, "current_thread")                                                            \
    X(main_thread, "main_thread")                                                                  \
    X(_ssh_config_path, ": 'ssh_config_file': its full path holds white space, quotes or "         \
                        "backslashes, which netmiko cannot hand to ssh")                           \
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
    /* host keys: the known_hosts index and the connection class that uses it */                   \
    X(paramiko, "paramiko")                                                                        \
    X(paramiko_hostkeys, "paramiko.hostkeys")                                                      \
    X(HostKeys, "HostKeys")                                                                        \
    X(HostKeyEntry, "HostKeyEntry")                                                                \
    X(SSHException, "SSHException")                                                                \
    X(from_line, "from_line")                                                                      \
    X(hostnames, "hostnames")                                                                      \
    X(lookup, "lookup")                                                                            \
    X(load, "load")                                                                                \
    X(_entries, "_entries")                                                                        \
    X(_by_name, "_by_name")                                                                        \
    X(_hashed, "_hashed")                                                                          \
    X(_found, "_found")                                                                            \
    X(_whole, "_whole")                                                                            \
    X(KnownHosts, "KnownHosts")                                                                    \
    X(dunder_module, "__module__")                                                                 \
    X(dunder_doc, "__doc__")                                                                       \
    X(known_hosts_doc, "The entries of a known_hosts file as read once, indexed by name.")         \
    X(digest, "digest")                                                                            \
    X(update, "update")                                                                            \
    X(sha1, "sha1")                                                                                \
    X(base64, "base64")                                                                            \
    X(decodebytes, "decodebytes")                                                                  \
    X(encodebytes, "encodebytes")                                                                  \
    X(hashed_prefix, "|1|")                                                                        \
    X(bar, "|")                                                                                    \
    X(user_known_hosts, "~/.ssh/known_hosts")                                                      \
    X(copy, "copy")                                                                                \
    X(platforms, "platforms")                                                                      \
    X(_build_ssh_client, "_build_ssh_client")                                                      \
    X(_system_host_keys, "_system_host_keys")                                                      \
    X(load_system_host_keys, "load_system_host_keys")                                              \
    X(ssh_dispatcher, "ssh_dispatcher")                                                            \
    X(dunder_qualname, "__qualname__")                                                             \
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
    /* sessions run for a driver elsewhere */                                                      \
    X(collect_session, "collect_session")                                                          \
    X(log_event, "log")                                                                            \
    X(file_event, "file")                                                                          \
    X(command_event, "command")                                                                    \
    X(failure_event, "failure")                                                                    \
    X(levelno, "levelno")                                                                          \
    X(levelname, "levelname")                                                                      \
    X(created, "created")                                                                          \
    X(msecs, "msecs")                                                                              \
    X(handle, "handle")                                                                            \
    X(fromtimestamp, "fromtimestamp")                                                              \
    X(loader_state, "loader_state")                                                                \
    X(dunder_spec, "__spec__")                                                                     \
    X(sessions_only, "sessions only")                                                              \
    X(rules, "rules")                                                                              \
    X(Task, "Task")                                                                                \
    X(register_task, "register_task")                                                              \
    X(cannot_reach_the_broker_, "cannot reach the broker ")                                        \
    X(not_in_the_inventory_, "not in the inventory of the worker on ")                             \
    X(a_record_that_cannot_be_read_, "a record that cannot be read: ")                             \
    X(dash_dash_task_size, "--task-size")                                                          \
    X(dash_dash_task_timeout, "--task-timeout")                                                    \
    X(task_size, "task_size")                                                                      \
    X(task_timeout, "task_timeout")                                                                \
    X(colon_only_with_broker, ": only with --broker")                                              \
    X(readline, "readline")                                                                        \
    X(partition, "partition")                                                                      \
    X(scheme_separator, "://")                                                                     \
    X(redis, "redis")                                                                              \
    X(rediss, "rediss")                                                                            \
    X(colon_not_a_redis_url, ": not a Redis URL (redis://... or rediss://...)")                    \
    X(urlsplit, "urlsplit")                                                                        \
    X(parse_qsl, "parse_qsl")                                                                      \
    X(query, "query")                                                                              \
    X(Connection, "Connection")                                                                    \
    X(serializer, "serializer")                                                                    \
    X(accept, "accept")                                                                            \
    X(colon_cannot_use_, ": cannot use ")                                                          \
    X(signing, "signing")                                                                          \
    X(auth, "auth")                                                                                \
    X(colon_not_a_usable_broker_url_, ": not a usable broker URL ")                                \
    X(its_query_sets_, "its query sets ")                                                          \
    X(which_the_url_itself_gives, ", which the URL itself gives")                                  \
    X(its_database_must_be_a_number_not_, "its database must be a number, not ")                   \
    X(colon_its_scheme_is_, ": its scheme is ")                                                    \
    X(Celery, "Celery")                                                                            \
    X(broker, "broker")                                                                            \
    X(set_as_current, "set_as_current")                                                            \
    X(conf, "conf")                                                                                \
    X(netsweep_sessions, "netsweep.sessions")                                                      \
    X(netsweep_records_, "netsweep.records.")                                                      \
    X(netsweep_claim_, "netsweep.claim.")                                                          \
    X(conn_or_acquire, "conn_or_acquire")                                                          \
    X(nx, "nx")                                                                                    \
    X(ex, "ex")                                                                                    \
    X(begun, "begun")                                                                              \
    X(stopped, "stopped")                                                                          \
    X(expires, "expires")                                                                          \
    X(task_id, "task_id")                                                                          \
    X(revoke, "revoke")                                                                            \
    X(current_task, "current_task")                                                                \
    X(request, "request")                                                                          \
    X(id, "id")                                                                                    \
    X(skipped_a_task_, "skipped a task of a run that its driver stopped: ")                        \
    X(run_stopped_before_record, "the run was stopped before the worker's record came")            \
    X(cannot_withdraw_tasks_, "Could not withdraw the run's tasks from the broker: ")              \
    X(the_broker_was_lost_, "the broker was lost: ")                                               \
    X(connection_errors, "connection_errors")                                                      \
    X(channel_errors, "channel_errors")                                                            \
    X(SimpleQueue, "SimpleQueue")                                                                  \
    X(no_ack, "no_ack")                                                                            \
    X(queue_opts, "queue_opts")                                                                    \
    X(maybe_sanitize_url, "maybe_sanitize_url")                                                    \
    X(connection_for_write, "connection_for_write")                                                \
    X(connect, "connect")                                                                          \
    X(broker_url, "broker_url")                                                                    \
    X(parse_url, "parse_url")                                                                      \
    X(stars, "**")                                                                                 \
    X(ArgumentTypeError, "ArgumentTypeError")                                                      \
    X(not_a_positive_integer_, "not a positive integer: ")                                         \
    X(add_parser, "add_parser")                                                                    \
    X(worker, "worker")                                                                            \
    X(dash_dash_broker, "--broker")                                                                \
    X(required, "required")                                                                        \
    X(URL, "URL")                                                                                  \
    X(dash_dash_queue, "--queue")                                                                  \
    X(NAME, "NAME")                                                                                \
    X(dash_dash_concurrency, "--concurrency")                                                      \
    X(dash_dash_visibility_timeout, "--visibility-timeout")                                        \
    X(find_spec, "find_spec")                                                                      \
    X(module_from_spec, "module_from_spec")                                                        \
    X(loader, "loader")                                                                            \
    X(exec_module, "exec_module")                                                                  \
    X(put, "put")                                                                                  \
    X(the_worker_, "the worker ")                                                                  \
    X(_runs_netsweep_, " runs netsweep ")                                                          \
    X(_this_run_netsweep_, ", this run netsweep ")                                                 \
    X(netsweep_worker, "netsweep.worker")                                                          \
    X(warning, "warning")                                                                          \
    X(refused_a_task_, "refused a task: ")                                                         \
    X(run, "run")                                                                                  \
    X(indices, "indices")                                                                          \
    X(refused, "refused")                                                                          \
    X(result, "result")                                                                            \
    X(index, "index")                                                                              \
    X(visibility_timeout, "visibility_timeout")                                                    \
    X(worker_cannot_reach_, "netsweep worker: cannot reach the broker ")                           \
    X(gethostname, "gethostname")                                                                  \
    X(netsweep_dash, "netsweep-")                                                                  \
    X(at, "@")                                                                                     \
    X(task, "task")                                                                                \
    X(queue, "queue")                                                                              \
    X(celery, "celery")                                                                            \
    X(Worker, "Worker")                                                                            \
    X(queues, "queues")                                                                            \
    X(concurrency, "concurrency")                                                                  \
    X(pool, "pool")                                                                                \
    X(prefork, "prefork")                                                                          \
    X(loglevel, "loglevel")                                                                        \
    X(without_mingle, "without_mingle")                                                            \
    X(without_gossip, "without_gossip")                                                            \
    X(without_heartbeat, "without_heartbeat")                                                      \
    X(exitcode, "exitcode")                                                                        \
    X(colon_key_queue_, ": key queue")                                                             \
    X(_must_be_a_text_not_, " must be a text, not ")                                               \
    X(_must_be_a_queue_name_not_, " must be a queue name, not ")                                   \
    X(uuid4, "uuid4")                                                                              \
    X(hex, "hex")                                                                                  \
    X(send_task, "send_task")                                                                      \
    X(kwargs, "kwargs")                                                                            \
    X(connection, "connection")                                                                    \
    X(Empty, "Empty")                                                                              \
    X(timeout, "timeout")                                                                          \
    X(payload, "payload")                                                                          \
    X(no_worker_finished_, "no worker finished the task within ")                                  \
    X(outcome, "outcome")                                                                          \
    X(device, "device")                                                                            \
    X(events, "events")                                                                            \
    X(default_channel, "default_channel")                                                          \
    X(queue_delete, "queue_delete")                                                                \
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
    X(Task_failed_, "Task failed: ")                                                               \
    /* the run path: options, outcomes, choosing */                                                \
    X(workers, "workers")                                                                          \
    X(limit, "limit")                                                                              \
    X(exclude, "exclude")                                                                          \
    X(choose_hosts, "choose_hosts")                                                                \
    X(run_hosts, "run_hosts")                                                                      \
    X(status, "status")                                                                            \
    X(reason, "reason")                                                                            \
    X(attempts, "attempts")                                                                        \
    X(duration, "duration")                                                                        \
    X(chars, "chars")                                                                              \
    X(command, "command")                                                                          \
    X(ok, "ok")                                                                                    \
    X(failed, "failed")                                                                            \
    X(not_started, "not_started")                                                                  \
    X(splitlines, "splitlines")                                                                    \
    X(casefold, "casefold")                                                                        \
    X(fnmatchcase, "fnmatchcase")                                                                  \
    X(fromkeys, "fromkeys")                                                                        \
    X(group_equals, "group=")                                                                      \
    X(type_equals, "type=")                                                                        \
    X(Command_quote, "Command '")                                                                  \
    X(quote_failed_, "' failed: ")                                                                 \
    X(quote_failed, "' failed")                                                                    \
    /* verdicts: rejected commands, command time limits, paced sessions */                         \
    X(rejected, "rejected")                                                                        \
    X(not_sent, "not_sent")                                                                        \
    X(quote_rejected_, "' rejected: ")                                                             \
    X(quote_timed_out_after_, "' failed: timed out after ")                                        \
    X(_command_not_sent, " command not sent")                                                      \
    X(_commands_not_sent, " commands not sent")                                                    \
    X(verdicts, "verdicts")                                                                        \
    X(command_timeout, "command_timeout")                                                          \
    X(paced, "paced")                                                                              \
    X(rejected_when, "rejected_when")                                                              \
    X(colon_rejected_when, ": rejected_when")                                                      \
    X(read_timeout_override, "read_timeout_override")                                              \
    X(expect_string, "expect_string")                                                              \
    X(find_prompt, "find_prompt")                                                                  \
    X(paramiko_cleanup, "paramiko_cleanup")                                                        \
    X(ReadTimeout, "ReadTimeout")                                                                  \
    X(netmiko_exceptions, "netmiko.exceptions")                                                    \
    X(hash_host, "hash_host")                                                                      \
    X(key, "key")                                                                                  \
    X(expected_key, "expected_key")                                                                \
    X(get_name, "get_name")                                                                        \
    X(fingerprint, "fingerprint")                                                                  \
    X(Path, "Path")                                                                                \
    X(read_text, "read_text")                                                                      \
    X(home_known_hosts, "~/.ssh/known_hosts")                                                      \
    X(hashed_name_prefix, "|1|")                                                                   \
    X(_in_, " in ")                                                                                \
    X(_line_, " line ")                                                                            \
    X(the_host_key_of_, "the host key of ")                                                        \
    X(_differs_from_the_one_known, " differs from the one known for it")                           \
    X(colon_got_, ": got ")                                                                        \
    X(comma_known_, ", known ")                                                                    \
    X(device_closed_the_connection, "the device closed the connection (EOFError)")                 \
    X(rejected_by_, "' rejected by ")                                                              \
    X(not_sending_, "Not sending the ")                                                            \
    X(_commands_after_, " commands after '")                                                       \
    X(_command_after_, " command after '")                                                         \
    X(quote_to_, "' to ")                                                                          \
    X(colon_it_timed_out_after_, ": it timed out after ")                                          \
    X(MULTILINE, "MULTILINE")                                                                      \
    X(line_start_pad, "(?:^|[\\r\\n])")                                                            \
    X(prompt_end, "[ \\t]*\\Z")                                                                    \
    X(waiting_for_, "waiting for ")                                                                \
    X(Still_running_, "Still running: ")                                                           \
    X(get_renderables, "get_renderables")                                                          \
    X(make_tasks_table, "make_tasks_table")                                                        \
    X(tasks, "tasks")                                                                              \
    /* the netsweep command */                                                                     \
    X(argv, "argv")                                                                                \
    X(netsweep, "netsweep")                                                                        \
    X(ArgumentParser, "ArgumentParser")                                                            \
    X(RawDescriptionHelpFormatter, "RawDescriptionHelpFormatter")                                  \
    X(prog, "prog")                                                                                \
    X(description, "description")                                                                  \
    X(epilog, "epilog")                                                                            \
    X(formatter_class, "formatter_class")                                                          \
    X(add_argument, "add_argument")                                                                \
    X(add_argument_group, "add_argument_group")                                                    \
    X(add_mutually_exclusive_group, "add_mutually_exclusive_group")                                \
    X(add_subparsers, "add_subparsers")                                                            \
    X(set_defaults, "set_defaults")                                                                \
    X(parse_args, "parse_args")                                                                    \
    X(action, "action")                                                                            \
    X(append, "append")                                                                            \
    X(store_true, "store_true")                                                                    \
    X(version, "version")                                                                          \
    X(metavar, "metavar")                                                                          \
    X(help, "help")                                                                                \
    X(dest, "dest")                                                                                \
    X(read, "read")                                                                                \
    X(all, "all")                                                                                  \
    X(strerror, "strerror")                                                                        \
    X(PATTERN, "PATTERN")                                                                          \
    X(COMMAND, "COMMAND")                                                                          \
    X(dash_l, "-l")                                                                                \
    X(dash_dash_limit, "--limit")                                                                  \
    X(dash_x, "-x")                                                                                \
    X(dash_dash_exclude, "--exclude")                                                              \
    X(dash_dash_all, "--all")                                                                      \
    X(dash_dash_version, "--version")                                                              \
    X(limit_option, "-l/--limit")                                                                  \
    X(exclude_option, "-x/--exclude")                                                              \
    X(argument_, "argument ")                                                                      \
    X(colon_cannot_read_, ": cannot read ")                                                        \
    X(colon_cannot_write_, ": cannot write ")                                                      \
    X(colon_empty_pattern, ": expected a pattern, not an empty text")                              \
    X(colon_no_file, ": '@' names no file")                                                        \
    X(rb, "rb")                                                                                    \
    X(TextIOWrapper, "TextIOWrapper")                                                              \
    X(BytesIO, "BytesIO")                                                                          \
    X(construct_mapping, "construct_mapping")                                                      \
    X(construct_object, "construct_object")                                                        \
    X(deep, "deep")                                                                                \
    X(value, "value")                                                                              \
    X(tag, "tag")                                                                                  \
    X(start_mark, "start_mark")                                                                    \
    X(SafeLoader, "SafeLoader")                                                                    \
    X(yaml_merge_tag, "tag:yaml.org,2002:merge")                                                   \
    X(DuplicateKeyLoader, "DuplicateKeyLoader")                                                    \
    X(isprintable, "isprintable")                                                                  \
    X(loads, "loads")                                                                              \
    X(column, "column")                                                                            \
    X(_matches_no_device, " matches no device")                                                    \
    X(colon_did_you_mean_, ": did you mean ")                                                      \
    X(not_started_underscore, "not_started_")                                                      \
    X(run_not_started_, "Run the devices not started: netsweep --limit ")                          \
    X(interrupt_again, " (interrupt again to stop now)")                                           \
    X(subcommands_title, "subcommands")                                                            \
    X(choosing_title, "choosing devices")                                                          \
    X(choosing_help, "Any of these runs without the prompt. The chosen devices keep the\n"         \
                     "inventory's order, each once.")                                              \
    X(command_description,                                                                         \
      "Run the commands of each device's groups on the devices of config.yaml over SSH,\n"         \
      "and keep every result: a file per device in results/, a CSV file per run, and\n"            \
      "the log network_automation.log. Without options, netsweep shows the devices\n"              \
      "and asks which to run on. With any option, it checks config.yaml first (as\n"               \
      "netsweep check does) and ends with a summary and the list of failed devices.")              \
    X(command_exit_statuses,                                                                       \
      "exit status:\n  0    every chosen device connected and every command succeeded\n  1    "    \
      "the run did not start: inventory error, prompt exhausted or at end of\n       input, "      \
      "nothing chosen\n  2    a usage error on the command line\n  3    the run completed, and "   \
      "at least one device or one command failed\n       (with options: a command the device "     \
      "rejected, or one that timed out)\n  130  interrupted by Ctrl-C\n  143  stopped "            \
      "by SIGTERM\n  129  stopped by SIGHUP (the terminal closed)\n\nCtrl-C during a run (or "     \
      "SIGTERM, SIGHUP) lets the sessions under way finish\nand, with options, starts no other: "  \
      "those devices are \"not started\" in the\nsummary. A second Ctrl-C closes the sessions "    \
      "under way at once.")                                                                        \
    X(limit_help, "run on the devices that match PATTERN (repeatable, or a comma-separated "       \
                  "list: any one matches): a hostname GLOB (shell-style wildcards, "               \
                  "case-insensitive), group=GLOB (any of "                                         \
                  "its groups), type=GLOB (its device type), or @FILE (the hostnames FILE lists, " \
                  "one a line; blank lines and lines starting with # skipped)")                    \
    X(all_help, "run on every device of the inventory")                                            \
    X(exclude_help, "leave out the devices that match PATTERN (repeatable; the forms of --limit)") \
    X(version_help, "show netsweep's version and exit")                                            \
    X(end_of_input_message,                                                                        \
      "netsweep: end of input at the prompt, no device chosen (try --all or --limit)")             \
    X(no_device_matches_, "netsweep: no device matches ")                                          \
    /* what changed between runs: the run records read back, the history, the noise filters */     \
    X(re, "re")                                                                                    \
    X(compile, "compile")                                                                          \
    X(fullmatch, "fullmatch")                                                                      \
    X(group, "group")                                                                              \
    X(sub, "sub")                                                                                  \
    X(listdir, "listdir")                                                                          \
    X(isfile, "isfile")                                                                            \
    X(reader, "reader")                                                                            \
    X(line_num, "line_num")                                                                        \
    X(field_size_limit, "field_size_limit")                                                        \
    X(Error, "Error")                                                                              \
    X(run_file_regex, "command_results_(?P<timestamp>[0-9]{8}_[0-9]{6})"                           \
                      "(?:_slice(?P<index>[1-9][0-9]*)of(?P<count>[1-9][0-9]*))?"                  \
                      "(?:_(?P<suffix>[1-9][0-9]*))?\\.csv")                                       \
    X(count, "count")                                                                              \
    X(suffix, "suffix")                                                                            \
    X(underscore_slice, "_slice")                                                                  \
    X(of_word, "of")                                                                               \
    X(not_a_results_file, "not a netsweep results file (its header row is not "                    \
                          "Hostname,Device Type,Command,Output,Timestamp)")                        \
    X(line_, "line ")                                                                              \
    X(_fields_not_5, " fields, not 5")                                                             \
    X(unsafe_name_chars, "[^A-Za-z0-9._-]+")                                                       \
    X(name_edges, "._-")                                                                           \
    X(dash, "-")                                                                                   \
    X(index_json, "index.json")                                                                    \
    X(ignore, "ignore")                                                                            \
    X(group_, "group ")                                                                            \
    X(colon_ignore, ": ignore")                                                                    \
    X(_must_be_a_list_of_regexes_not_, " must be a list of regular expressions, not ")             \
    X(colon_item_, ": item ")                                                                      \
    X(crlf, "\r\n")                                                                                \
    X(search, "search")                                                                            \
    X(unified_diff, "unified_diff")                                                                \
    X(SequenceMatcher, "SequenceMatcher")                                                          \
    X(get_matching_blocks, "get_matching_blocks")                                                  \
    X(dash_dash_dash_, "--- ")                                                                     \
    X(plus_plus_plus_, "+++ ")                                                                     \
    X(hunk_start, "@@ -")                                                                          \
    X(blank_plus, " +")                                                                            \
    X(hunk_end, " @@")                                                                             \
    X(plus, "+")                                                                                   \
    X(blank, " ")                                                                                  \
    X(lineterm, "lineterm")                                                                        \
    X(failed_in_old, " (failed in the old run)")                                                   \
    X(failed_in_new, " (failed in the new run)")                                                   \
    X(failed_in_both, " (failed in both runs)")                                                    \
    X(cyan, "cyan")                                                                                \
    X(yellow, "yellow")                                                                            \
    X(w, "w")                                                                                      \
    X(right, "right")                                                                              \
    X(caption, "caption")                                                                          \
    X(assemble, "assemble")                                                                        \
    X(soft_wrap, "soft_wrap")                                                                      \
    X(bold_yellow, "bold yellow")                                                                  \
    X(new_pair, "new       ")                                                                      \
    X(gone_pair, "gone      ")                                                                     \
    X(failed_pair, "failed    ")                                                                   \
    X(unchanged_pair, "unchanged ")                                                                \
    X(none_word, "none")                                                                           \
    X(Changes_from_, "Changes from ")                                                              \
    X(Devices_with_changes_, "Devices with changes: ")                                             \
    X(Compared, "Compared")                                                                        \
    X(Changed, "Changed")                                                                          \
    X(Unchanged, "Unchanged")                                                                      \
    X(New, "New")                                                                                  \
    X(Gone, "Gone")                                                                                \
    X(Failed, "Failed")                                                                            \
    X(shutil, "shutil")                                                                            \
    X(which, "which")                                                                              \
    X(git, "git")                                                                                  \
    X(dash_C, "-C")                                                                                \
    X(subprocess, "subprocess")                                                                    \
    X(env, "env")                                                                                  \
    X(stdin, "stdin")                                                                              \
    X(DEVNULL, "DEVNULL")                                                                          \
    X(capture_output, "capture_output")                                                            \
    X(text_, "text")                                                                               \
    X(returncode, "returncode")                                                                    \
    X(stdout, "stdout")                                                                            \
    X(git_, "git ")                                                                                \
    X(_failed_colon_, " failed: ")                                                                 \
    X(dash_dash, "--")                                                                             \
    X(GIT_TERMINAL_PROMPT, "GIT_TERMINAL_PROMPT")                                                  \
    X(user_name, "user.name")                                                                      \
    X(user_email, "user.email")                                                                    \
    X(GIT_AUTHOR_NAME, "GIT_AUTHOR_NAME")                                                          \
    X(GIT_COMMITTER_NAME, "GIT_COMMITTER_NAME")                                                    \
    X(GIT_AUTHOR_EMAIL, "GIT_AUTHOR_EMAIL")                                                        \
    X(GIT_COMMITTER_EMAIL, "GIT_COMMITTER_EMAIL")                                                  \
    X(netsweep_at_localhost, "netsweep@localhost")                                                 \
    X(dash_dash_get, "--get")                                                                      \
    X(files, "files")                                                                              \
    X(ensure_ascii, "ensure_ascii")                                                                \
    X(sort_keys, "sort_keys")                                                                      \
    X(git_not_found,                                                                               \
      "git not found: --history keeps the outputs in a git repository and needs the git command")  \
    X(lexists, "lexists")                                                                          \
    X(init, "init")                                                                                \
    X(rev_parse, "rev-parse")                                                                      \
    X(dash_dash_show_toplevel, "--show-toplevel")                                                  \
    X(dash_dash_absolute_git_dir, "--absolute-git-dir")                                            \
    X(netsweep_history_lock, "netsweep-history.lock")                                              \
    X(flock, "flock")                                                                              \
    X(LOCK_EX, "LOCK_EX")                                                                          \
    X(uuid, "uuid")                                                                                \
    X(dot_new, ".new")                                                                             \
    X(mkdir, "mkdir")                                                                              \
    X(rename, "rename")                                                                            \
    X(rmtree, "rmtree")                                                                            \
    X(ignore_errors, "ignore_errors")                                                              \
    X(rstrip, "rstrip")                                                                            \
    X(samefile, "samefile")                                                                        \
    X(_exists_and_is_not_a_git_repository,                                                         \
      " exists and is not the top folder of a git repository")                                     \
    X(add, "add")                                                                                  \
    X(diff, "diff")                                                                                \
    X(dash_dash_cached, "--cached")                                                                \
    X(dash_dash_name_only, "--name-only")                                                          \
    X(dash_z, "-z")                                                                                \
    X(strptime, "strptime")                                                                        \
    X(GIT_AUTHOR_DATE, "GIT_AUTHOR_DATE")                                                          \
    X(GIT_COMMITTER_DATE, "GIT_COMMITTER_DATE")                                                    \
    X(netsweep_run_, "netsweep run ")                                                              \
    X(_devices_, " devices, ")                                                                     \
    X(_changed, " changed")                                                                        \
    X(commit, "commit")                                                                            \
    X(dash_m, "-m")                                                                                \
    X(dot, ".")                                                                                    \
    X(fewer_than_two_runs_, "fewer than two runs to compare: ")                                    \
    X(_run_files_here, " command_results_*.csv file(s) in this directory")                         \
    X(fewer_than_two_runs_of_slice_, "fewer than two runs of slice ")                              \
    X(_to_compare_, " to compare: ")                                                               \
    X(_command_results_slice_, " command_results_*_slice")                                         \
    X(_csv_files_here, ".csv file(s) in this directory")                                           \
    X(no_other_run, "no other run in this directory to compare it with (command_results_*.csv)")   \
    X(exists, "exists")                                                                            \
    X(newline_Error_in_config_, "\nError in config.yaml: ")                                        \
    X(netsweep_diff_, "netsweep diff: ")                                                           \
    X(netsweep_colon_, "netsweep: ")                                                               \
    X(argparse, "argparse")                                                                        \
    X(nargs, "nargs")                                                                              \
    X(question_mark, "?")                                                                          \
    X(OLD_csv, "OLD.csv")                                                                          \
    X(NEW_csv, "NEW.csv")                                                                          \
    X(old_word, "old")                                                                             \
    X(new_word, "new")                                                                             \
    X(dash_dash_patch, "--patch")                                                                  \
    X(REGEX, "REGEX")                                                                              \
    X(DIR, "DIR")                                                                                  \
    X(patch, "patch")                                                                              \
    X(history, "history")                                                                          \
    X(dash_dash_ignore, "--ignore")                                                                \
    X(dash_dash_diff, "--diff")                                                                    \
    X(dash_dash_history, "--history")                                                              \
    X(what_changed, "what changed since the last run")                                             \
    X(argument_ignore_, "argument --ignore: ")                                                     \
    X(no_earlier_run, "No earlier run in this directory to compare with.")                         \
    X(No_earlier_run_of_slice_, "No earlier run of slice ")                                        \
    X(_in_this_directory_to_compare, " in this directory to compare with.")                        \
    X(History_in_, "History in ")                                                                  \
    X(committed_the_run_, "committed the run ")                                                    \
    X(nothing_changed_no_commit, "nothing changed, no commit")                                     \
    X(diff_help, "what changed between two runs (their CSV files)")                                \
    X(diff_description,                                                                            \
      "Compare the outputs of two runs, as their CSV files recorded them, pair by\n"               \
      "pair (hostname, command): changed pairs as unified diffs, then new, gone and\n"             \
      "failed ones, then a summary. With no file: the newest command_results_*.csv\n"              \
      "of the working directory against the one before it of the same slice (a run\n"              \
      "of --slice K/N is compared with runs of slice K/N only); with one: that file\n"             \
      "against the newest other run of its slice. The groups' ignore patterns of\n"                \
      "config.yaml (when there is one) and --ignore leave matching lines out of the\n"             \
      "comparison.")                                                                               \
    X(diff_epilog,                                                                                 \
      "exit status:\n  0  nothing changed\n  1  changes found (a changed, new or gone pair)\n  2 " \
      " trouble: a file missing or unreadable, fewer than two runs, a file that is not\n     "     \
      "netsweep's results CSV, an ignore pattern that is not a regular expression")                \
    X(old_help, "the older run's CSV file (default: the second newest of the working directory, "  \
                "of the newest run's slice)")                                                      \
    X(new_help, "the newer run's CSV file (default: the newest other run of the working "          \
                "directory, of OLD.csv's slice)")                                                  \
    X(diff_all_help, "list the unchanged pairs too")                                               \
    X(patch_help, "also write the changes as a plain unified diff to FILE (for mail, chat hooks, " \
                  "review tools)")                                                                 \
    X(ignore_help, "leave the lines that REGEX finds (re.search) out of the comparison, for "      \
                   "every command; repeatable")                                                    \
    X(run_diff_help,                                                                               \
      "after the run, show what changed since the previous run of the working directory (with "    \
      "--slice K/N: the previous run of slice K/N)")                                               \
    X(history_help,                                                                                \
      "after the run, keep each command's last good output in the git repository DIR (git init "   \
      "on first use): DIR/HOST/COMMAND.txt, one commit per run that changed something")            \
    X(diff_parser, "diff_parser")                                                                  \
    X(_is_not_a_valid_regex_, " is not a valid regular expression (")                              \
    /* netsweep check, the summary, passwords */                                                   \
    X(check, "check")                                                                              \
    X(n, "n")                                                                                      \
    X(top_level, "top level")                                                                      \
    X(passwords_title, "passwords")                                                                \
    X(dash_dash_ask_pass, "--ask-pass")                                                            \
    X(ask_pass, "ask_pass")                                                                        \
    X(NETSWEEP_PASSWORD, "NETSWEEP_PASSWORD")                                                      \
    X(getpass, "getpass")                                                                          \
    X(password_prompt, "Password for the devices: ")                                               \
    X(no_password_message, "netsweep: end of input at the password prompt, no password given")     \
    X(one_decimal, ".1f")                                                                          \
    X(Elapsed_, "Elapsed: ")                                                                       \
    X(_seconds, " s")                                                                              \
    X(Failed_devices, "Failed devices:")                                                           \
    X(two_blanks, "  ")                                                                            \
    X(rerun_failed_, "Re-run the failed devices: netsweep --limit ")                               \
    X(quote, "quote")                                                                              \
    X(failed_underscore, "failed_")                                                                \
    X(run_not_started,                                                                             \
      "netsweep: the run does not start: correct config.yaml (netsweep check lists its problems)") \
    X(check_help, "check config.yaml and report every problem at once")                            \
    X(check_description,                                                                           \
      "Read config.yaml and report every problem at once, each with its place (host\nnumber and "  \
      "name, group name) and what to do. Nothing is run and no file is\ncreated.")                 \
    X(check_exit_statuses,                                                                         \
      "exit status:\n  0    config.yaml has no problem (one line counts its hosts, groups, "       \
      "commands)\n  1    config.yaml has problems, each on a line of its own")                     \
    X(passwords_help,                                                                              \
      "The password of every device that has none of its own in config.yaml,\nreplacing "          \
      "credentials.default_password for this run. It is never shown, logged\nor written.")         \
    X(ask_pass_help, "ask for it once, without echo, before any device is contacted (the "         \
                     "environment variable NETSWEEP_PASSWORD gives it too)")                       \
    /* the progress display of a run with options */                                               \
    X(BarColumn, "BarColumn")                                                                      \
    X(MofNCompleteColumn, "MofNCompleteColumn")                                                    \
    X(TimeElapsedColumn, "TimeElapsedColumn")                                                      \
    X(bar_width, "bar_width")                                                                      \
    X(rate, "rate")                                                                                \
    X(left, "left")                                                                                \
    X(failed_field, "{task.fields[failed]}")                                                       \
    X(rate_field, "{task.fields[rate]}")                                                           \
    X(left_field, "elapsed, {task.fields[left]} left")                                             \
    X(is_terminal, "is_terminal")                                                                  \
    X(is_dumb_terminal, "is_dumb_terminal")                                                        \
    X(progress_thread_name, "netsweep progress log")                                               \
    X(progress, "progress")                                                                        \
    X(counts, "counts")                                                                            \
    X(spinner, "spinner")                                                                          \
    X(progress_interval, "progress_interval")                                                      \
    X(quiet, "quiet")                                                                              \
    X(outcomes, "outcomes")                                                                        \
    /* interrupts of a run of the command (run/run_hosts.cpp, devices/session_stop.h) */           \
    X(interrupt, "interrupt")                                                                      \
    X(finish_all, "finish_all")                                                                    \
    X(finish_running, "finish_running")                                                            \
    X(cancel, "cancel")                                                                            \
    X(getsignal, "getsignal")                                                                      \
    X(add_done_callback, "add_done_callback")                                                      \
    X(run_stopped_reason, "the run was stopped before this session ended")                         \
    X(ctrl_c_again, " (Ctrl-C again to stop now)")                                                 \
    /* the JSON document of a run */                                                               \
    X(json, "json")                                                                                \
    X(dumps, "dumps")                                                                              \
    X(indent, "indent")                                                                            \
    X(isoformat, "isoformat")                                                                      \
    X(timespec, "timespec")                                                                        \
    X(seconds, "seconds")                                                                          \
    X(astimezone, "astimezone")                                                                    \
    X(code, "code")                                                                                \
    X(characters, "characters")                                                                    \
    X(started, "started")                                                                          \
    X(ended, "ended")                                                                              \
    X(choosing_options, "choosing_options")                                                        \
    X(exit_status, "exit_status")                                                                  \
    X(summary, "summary")                                                                          \
    X(devices, "devices")                                                                          \
    X(csv_file, "csv_file")                                                                        \
    X(failures_file, "failures_file")                                                              \
    X(error_key, "error")                                                                          \
    X(chosen, "chosen")                                                                            \
    X(reporting_title, "reporting")                                                                \
    X(reporting_help,                                                                              \
      "A run with any option shows how far it is: on a terminal a display of the\n"                \
      "devices done, failed, their rate and the time left; otherwise a progress\n"                 \
      "line in the log every --progress-interval seconds and one at the end.")                     \
    X(dash_q, "-q")                                                                                \
    X(dash_dash_quiet, "--quiet")                                                                  \
    X(quiet_help, "print nothing of the run but the progress and the summary: no device table, "   \
                  "no panels (the results, the CSV file and the log are the same)")                \
    X(dash_dash_json, "--json")                                                                    \
    X(FILE, "FILE")                                                                                \
    X(json_help, "when the run ends (completed, failed or interrupted) write a JSON document of "  \
                 "it to FILE, whole or not at all; - writes it to standard output, and "           \
                 "everything else the run prints goes to standard error")                          \
    X(dash_dash_progress_interval, "--progress-interval")                                          \
    X(type, "type")                                                                                \
    X(float_, "float")                                                                             \
    X(progress_interval_help,                                                                      \
      "seconds between two progress lines in the log when the console is not a "                   \
      "terminal (default: 30)")                                                                    \
    X(bad_progress_interval_,                                                                      \
      "argument --progress-interval: expected a number of seconds above 0, not ")                  \
    X(cannot_write_json_, "argument --json: cannot write ")                                        \
    /* sessions on local worker processes (run/process_place.h, run/serve_sessions.h) */           \
    X(processes, "processes")                                                                      \
    X(Popen, "Popen")                                                                              \
    X(PIPE, "PIPE")                                                                                \
    X(process_group, "process_group")                                                              \
    X(kill, "kill")                                                                                \
    X(poll, "poll")                                                                                \
    X(sessions, "sessions")                                                                        \
    X(Signals, "Signals")                                                                          \
    X(stop, "stop")                                                                                \
    X(session, "session")                                                                          \
    X(wb, "wb")                                                                                    \
    X(serve_sessions, "serve_sessions")                                                            \
    X(SIG_IGN, "SIG_IGN")                                                                          \
    X(SIG_DFL, "SIG_DFL")                                                                          \
    X(SIGINT, "SIGINT")                                                                            \
    X(SIGHUP, "SIGHUP")                                                                            \
    X(SIGTERM, "SIGTERM")                                                                          \
    X(killed_by_, "killed by ")                                                                    \
    X(exit_status_blank, "exit status ")                                                           \
    X(plans, "plans")                                                                              \
    X(it_has_no_record, "it has no record")                                                        \
    X(worker_process_died_, "the worker process running it died (")                                \
    X(_twice, "), as had the one it ran on before")                                                \
    X(no_worker_left_, "no worker process is left to run it: the last one died (")                 \
    X(record_cannot_go_, "its record cannot go to the driver: ")                                   \
    X(sched_getaffinity, "sched_getaffinity")                                                      \
    X(auto_, "auto")                                                                               \
    X(dash_dash_processes, "--processes")                                                          \
    X(processes_help,                                                                              \
      "run the sessions on N worker processes of this machine, each with --workers "               \
      "sessions at once; auto: one per core this process may use. The run's records are made "     \
      "here, as one run's")                                                                        \
    X(processes_expected, "a whole number from 1 to 1024, or auto")                                \
    X(processes_with_broker, "argument --processes: not allowed with argument --broker")

namespace interp {

namespace s {
#define NETSWEEP_DECLARE_TEXT(id, text) inline PyObject* id = nullptr;
// A new text needs one X line in the list; its variable and its table row both follow from it. The
// identifier must be new, or the variable is defined twice, and it can be neither a C++ keyword
// (int is listed as int_) nor a macro that expands to something else where this header is
// included. Two identifiers may share a text. Every list line but the last ends in a backslash,
// and section titles use block comments, because a // comment would swallow all the entries after
// it. Look up the text rather than trust the name: s::title_text is "_title" and s::open_session
// is "_open".
NETSWEEP_TEXTS(NETSWEEP_DECLARE_TEXT)
#undef NETSWEEP_DECLARE_TEXT
} // namespace s

namespace k {
// Unlike the texts, the constants in `k` are written out by hand: a new one needs its declaration
// here and a keep() in constants.cpp. With the declaration alone the code still compiles, and the
// pointer stays null at run time. One that packs other constants belongs in
// prepare_argument_tuples(), the rest in prepare_constants(). The slot owns the reference, so
// users borrow the pointer and must not release it; code that needs a reference of its own takes
// one, as Ref::borrow does.
inline PyObject* empty_tuple = nullptr;
// Not interchangeable with empty_str: in Python b"" and "" are unequal, and joining bytes with
// text raises a TypeError.
inline PyObject* empty_bytes = nullptr;
// A real text of length zero, which is different from a null pointer: null in these slots means
// that prepare_constants() has not filled them yet.
inline PyObject* empty_str = nullptr;
// The integer, not the text "0", which is s::zero_text. The two are unequal in Python and differ
// in a truth test too: 0 is false, while "0" is true because it is not empty.
inline PyObject* zero = nullptr;
// Also the item of one_args, so it has to be filled before prepare_argument_tuples() runs.
inline PyObject* one = nullptr;
inline PyObject* two = nullptr;
inline PyObject* three = nullptr;
// An integer object ready to be passed as an argument, as in kw(s::width, k::six); a plain C++ 6
// would not do, since Kw holds a PyObject pointer.
inline PyObject* six = nullptr;
inline PyObject* eight = nullptr;
inline PyObject* ten = nullptr;
// None, as the default of an optional parameter
inline PyObject* none = nullptr;
// An int, whereas `thirty` below is a float: as Python texts they read "20" and "30.0", which
// matters wherever the number is printed or its type is tested.
inline PyObject* twenty = nullptr;
// 30.0: the default seconds between two progress lines
inline PyObject* thirty = nullptr;
// "\0", which a C string cannot hold
inline PyObject* nul = nullptr;
// ("config.yaml",)
inline PyObject* config_yaml_args = nullptr;
// (1,): the argument of exit(1)
inline PyObject* one_args = nullptr;
} // namespace k

// Creates the empty objects, the texts and the integers. Throws Error;
// what was made stays made.
void prepare_constants();
// Creates the argument tuples (after the built-ins are cached).
void prepare_argument_tuples();

} // namespace interp
