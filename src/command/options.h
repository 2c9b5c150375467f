// The `netsweep` command's options come in groups, one file each (choosing_options.cpp, ...),
// listed in option_groups.cpp. A group adds its arguments to the parser and then reads what was
// given into the Invocation, checking it: a bad value ends the command as a usage error
// (`parser.error(...)`, exit status 2) before `main` is imported. A new group is one more file
// and one more row of the table; a new run option is also a field of run::RunOptions on the
// module's side (src/run/run_options.h), which receives `run_options` as it stands.
#pragma once

#include "interp/ref.h"

#include <span>

namespace command {

// What the command line asks of a run.
struct Invocation {
    // Any argument at all: the summary follows the run, and the inventory is checked first.
    bool any_option = false;
    // Devices chosen on the command line (no prompt): `limit` (None for every device) and
    // `exclude` (a list), in the form main.choose_hosts takes, with each file of names read.
    bool chooses = false;
    interp::Ref limit;
    interp::Ref exclude;
    // Beside each pattern of `limit` and `exclude`, its text as typed: a piece of a comma list,
    // or "@FILE" for a file's names (empty lists without the option).
    interp::Ref limit_given;
    interp::Ref exclude_given;
    // The choosing options as typed, for the message when nothing matches.
    interp::Ref choosing_words;
    // The options passed to main.run_hosts (a dict): each group sets its own keys.
    interp::Ref run_options;
    // The default password for the run, replacing the inventory's (null: the inventory's), and
    // whether to ask for it (password_options.cpp).
    bool ask_pass = false;
    interp::Ref password;
    // --slice K/N: of the chosen devices, this run takes those at positions K, K + N, ...
    // (counted from 1); 1/1 takes all.
    long slice_index = 1;
    long slice_count = 1;
    // Where the run's JSON document goes (--json): a file name, or "-" for standard output;
    // null for none (reports/json_report.h).
    interp::Ref json;
};

struct OptionGroup {
    // Adds the group's arguments to `parser` (an argparse.ArgumentParser).
    void (*add)(PyObject* parser);
    // Reads the parsed `args` into `run`; a bad value is `parser.error(...)` (SystemExit 2).
    void (*read)(PyObject* parser, PyObject* args, Invocation& run);
    // After a run that took place (the module `main`, its exit status so far), for the groups
    // that do more then; returns the exit status. None for the others.
    int (*finish)(PyObject* args, PyObject* main, int status) = nullptr;
};

// Every option group, in the order --help shows them (option_groups.cpp).
std::span<const OptionGroup* const> option_groups();

// The groups themselves, each in its own file.
extern const OptionGroup choosing_options;
extern const OptionGroup password_options;
extern const OptionGroup remote_options;
extern const OptionGroup scale_options;
extern const OptionGroup report_options;
extern const OptionGroup change_options;
extern const OptionGroup parse_options;

// Asks for the password when --ask-pass is given (password_options.cpp).
void ask_password(Invocation& run);

} // namespace command
