// As Python (`colour` is "green" for a success, "red" for a failure):
//
//     f.write(f"Command: {cmd}\nOutput:\n{recorded}\n{'-' * 80}\n")
//     console.print(Panel.fit(panel_body(f"Command: [yellow]{shown(cmd)}[/yellow]\n\n"
//                                        f"{shown(recorded)}"),
//                             title=f"[{colour}]{shown(device['host'])}[/{colour}]",
//                             border_style=colour))
//     with csv_lock:
//         with open(CSV_FILE, mode="a", newline="", encoding="utf-8",
//                   opener=no_follow) as csvfile:
//             writer = csv.DictWriter(csvfile, fieldnames=csv_headers)
//             writer.writerow({"Hostname": device["host"], "Device Type": device["device_type"],
//                              "Command": cmd, "Output": recorded,
//                              "Timestamp": datetime.now().strftime("%Y-%m-%d %H:%M:%S")})
//
// where shown(value) is escape(safe_text(str(value))) and
//
//     def no_follow(path, flags):
//         return os.open(path, flags | os.O_NOFOLLOW, 0o666)
//
// Commands, outputs and device names are outside text: their control characters are shown as
// escapes (console/safe_text.h), so that they cannot drive the operator's terminal, and they are
// escaped for console markup, so that they show verbatim and can never make console.print fail.
// The file and the CSV keep them raw.
//
// The CSV file is opened by name for every row; a symbolic link put in its place since the
// header was written is refused (the append fails with OSError) rather than followed.
#include "devices/record_command_result.h"

#include "console/panel_body.h"
#include "console/safe_text.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"

namespace devices {

using namespace interp;

namespace {

Ref escaped(PyObject* value) {
    return call(global(s::escape), console::safe_text(str(value).get()));
}

// no_follow(path, flags): os.open(path, flags | os.O_NOFOLLOW, 0o666), the opener of the CSV
// file. 0o666 is the mode open() itself passes.
PyObject* no_follow(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "no_follow() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    try {
        Ref os = global(s::os);
        Ref flags = require(PyNumber_Or(args[1], attr(os, s::O_NOFOLLOW).get()));
        Ref mode = require(PyLong_FromLong(0666));
        return call(attr(os, s::open), args[0], flags, mode).release();
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

PyMethodDef no_follow_def = {"no_follow",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_follow)),
                             METH_FASTCALL, nullptr};

void append_row(PyObject* device, PyObject* cmd, PyObject* recorded) {
    Ref opener = require(PyCFunction_New(&no_follow_def, nullptr));
    with(global(s::csv_lock), [&](PyObject*) {
        Ref opened =
            call(state::open, global(s::CSV_FILE), kw(s::mode, s::a), kw(s::newline, k::empty_str),
                 kw(s::encoding, s::utf_8), kw(s::opener, opener));
        with(opened, [&](PyObject* csvfile) {
            Ref writer = call(attr(global(s::csv), s::DictWriter), csvfile,
                              kw(s::fieldnames, global(s::csv_headers)));
            Ref row = require(PyDict_New());
            check(PyDict_SetItem(row.get(), s::Hostname, item(device, s::host).get()));
            check(PyDict_SetItem(row.get(), s::Device_Type, item(device, s::device_type).get()));
            check(PyDict_SetItem(row.get(), s::Command, cmd));
            check(PyDict_SetItem(row.get(), s::Output, recorded));
            Ref time =
                method(call(attr(global(s::datetime), s::now)), s::strftime, s::row_time_format);
            check(PyDict_SetItem(row.get(), s::Timestamp, time.get()));
            Ref ignored = method(writer, s::writerow, row);
        });
    });
}

} // namespace

void record_command_result(PyObject* f, PyObject* device, PyObject* cmd, PyObject* recorded,
                           Outcome outcome) {
    const bool success = outcome == Outcome::success;
    Ref ignored = method(f, s::write, text(s::Command_, cmd, s::Output_nl, recorded, s::entry_end));

    Ref body =
        text(s::Command_yellow_open, escaped(cmd), s::yellow_close_blank_line, escaped(recorded));
    Ref title = text(success ? s::green_open : s::red_open, escaped(item(device, s::host).get()),
                     success ? s::green_close : s::red_close);
    Ref panel = call(attr(global(s::Panel), s::fit), console::panel_body(body.get()),
                     kw(s::title, title), kw(s::border_style, success ? s::green : s::red));
    ignored = method(global(s::console), s::print, panel);

    append_row(device, cmd, recorded);
}

} // namespace devices
