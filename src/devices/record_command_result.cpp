// As Python (`colour` is "green" for a success, "red" for a failure):
//
//     f.write(f"Command: {cmd}\nOutput:\n{recorded}\n{'-' * 80}\n")       # records/file_entry.h
//     console.print(Panel.fit(panel_body(f"Command: [yellow]{shown(cmd)}[/yellow]\n\n"
//                                        f"{shown(recorded)}"),
//                             title=f"[{colour}]{shown(device['host'])}[/{colour}]",
//                             border_style=colour))
//     <append the CSV row of the command>                               # records/csv_row.h
//     if parsed is not None:
//         <append its line to the run's JSON Lines file>                # parse/parsed_file.h
//
// where shown(value) is safe_markup(str(value)) (console/huge_panel.h), and the panel is printed
// with the console's output locks held (console/output_locks.h).
//
// Commands, outputs and device names are outside text: their control characters are shown as
// escapes (console/safe_text.h), so that they cannot drive the operator's terminal, and they are
// escaped for console markup, so that they show verbatim and can never make console.print fail.
// The file and the CSV keep them raw.
//
// A session that collects its events (devices/session_events.h) records none of the three: it
// collects the result, and the driver of the run records it.
//
// A huge text (records/huge_text.h) goes the same three ways, a slice at a time: its entry and
// its row are written in slices, its panel printed in pieces (console/huge_panel.h).
#include "devices/record_command_result.h"

#include "console/console_shows.h"
#include "console/fitted_panel.h"
#include "console/huge_panel.h"
#include "console/output_locks.h"
#include "console/panel_body.h"
#include "devices/session_events.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/text.h"

#include "parse/parsed_file.h"
#include "records/csv_row.h"
#include "records/file_entry.h"
#include "records/huge_text.h"

namespace devices {

using namespace interp;

namespace {

// The command's panel on the module's console.
void print_panel(PyObject* cmd, PyObject* shown, PyObject* device, bool success, bool huge) {
    Ref title = text(success ? s::green_open : s::red_open,
                     console::verbatim_markup(item(device, s::host).get()),
                     success ? s::green_close : s::red_close);
    PyObject* colour = success ? s::green : s::red;
    if (huge) {
        console::print_huge_panel(global(s::console).get(), cmd, shown, title.get(), colour);
    } else {
        Ref body = text(s::Command_yellow_open, console::verbatim_markup(cmd),
                        s::yellow_close_blank_line, console::verbatim_markup(shown));
        Ref panel =
            console::fitted_panel(console::panel_body(body.get()).get(), title.get(), colour);
        console::print_whole(global(s::console).get(), panel.get());
    }
}

} // namespace

void record_command_result(PyObject* f, PyObject* device, PyObject* cmd, PyObject* recorded,
                           Outcome outcome, PyObject* row_time, PyObject* parsed) {
    const bool success = outcome == Outcome::success;
    Ref shown = str(recorded);
    if (collected_events() != nullptr) {
        // Recorded by the driver, as texts; the row keeps the time the result came in (seconds
        // since the epoch, for the driver's clock and time zone).
        Ref now = method(call(attr(global(s::datetime), s::now)), s::timestamp);
        if (parsed != nullptr) {
            collect(list_of(s::command_event, str(cmd), shown, success ? Py_True : Py_False, now,
                            parsed));
        } else {
            collect(list_of(s::command_event, str(cmd), shown, success ? Py_True : Py_False, now));
        }
        return;
    }
    const bool huge = PyUnicode_GET_LENGTH(shown.get()) > records::huge_above;
    if (huge) {
        records::write_entry_in_slices(f, cmd, shown.get());
    } else {
        records::write_entry(f, cmd, recorded);
    }

    // Quiet: the panel would be rendered and thrown away.
    if (console::console_shows()) {
        print_panel(cmd, shown.get(), device, success, huge);
    }
    records::append_row(device, cmd, recorded, huge ? shown.get() : nullptr, row_time);
    if (parsed != nullptr) {
        parse::write_parsed(device, cmd, parsed);
    }
}

} // namespace devices
