// main(): one run, from the device table to the completion message. As Python:
//
//     def main():
//         display_hosts(hosts_config)
//         selected_hosts = get_user_selection(hosts_config)
//         table = <device table "Selected Devices" of selected_hosts>
//         console.print(table)
//         with Progress(SpinnerColumn(), TextColumn("[progress.description]{task.description}"),
//                       transient=True, console=console) as progress:
//             with linked(ch.stream, progress.live):
//                 task = progress.add_task("[green]Executing Commands...",
//                                          total=len(selected_hosts))
//                 with ThreadPoolExecutor(max_workers=10) as executor:
//                     futures = {executor.submit(execute_commands, host): host
//                                for host in selected_hosts}
//                     for future in as_completed(futures):
//                         progress.advance(task)
//                         if (exc := future.exception()) is not None:
//                             report_failed_task(futures[future], exc)
//         logger.info("All tasks completed. Check the 'results' directory, CSV file, and "
//                     "'network_automation.log' for details.")
//         console.print(Panel.fit("[bold green]All tasks completed![/bold green]\nCheck the "
//                                 "'results' directory, CSV file, and 'network_automation.log' "
//                                 "for details."))
//
// A session that raised is reported (ERROR line and red panel), never passed over in silence.
//
// While the spinner runs it is linked to the standard-error handler's stream, which then writes
// the ERROR lines above it instead of at the end of its line (console/error_stream.h).
//
// The spinner is drawn by the module's own console, the one the workers print their panels
// through: rich then prints each panel above the live spinner line. Drawn by another console
// (rich's global one), the spinner line stays behind on the terminal with the next panel glued
// to its end, since a console writes past another console's live display.
#include "run/main.h"
#include "console/device_table.h"
#include "console/error_stream.h"
#include "console/panel_body.h"
#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/text.h"
#include "interp/with.h"

namespace run {

using namespace interp;

namespace {

// The name of a host in messages: its hostname, or the record itself when it has none.
Ref host_name(PyObject* host) {
    try {
        return item(host, s::hostname);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        PyErr_Clear();
        return Ref::borrow(host);
    }
}

//     logger.error(f"Task for {name} failed: {type(exc).__name__}: {exc}")
//     console.print(Panel.fit(panel_body(safe_markup(f"Task failed: {type(exc).__name__}: "
//                                                    f"{exc}")),
//                             title=f"[red]{safe_markup(str(name))}[/red]",
//                             border_style="red"))
void report_failed_task(PyObject* host, PyObject* exc) {
    Ref name = host_name(host);
    Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), s::dunder_name);
    Ref ignored = method(global(s::logger), s::error,
                         text(s::Task_for_, name, s::_failed_, type_name, s::colon_blank, exc));
    Ref message = text(s::Task_failed_, type_name, s::colon_blank, exc);
    Ref title = text(s::red_open, console::safe_markup(str(name).get()), s::red_close);
    Ref panel = call(attr(global(s::Panel), s::fit),
                     console::panel_body(console::safe_markup(message.get()).get()),
                     kw(s::title, title), kw(s::border_style, s::red));
    ignored = method(global(s::console), s::print, panel);
}

void run_sessions(PyObject* progress, PyObject* selected_hosts) {
    Ref task = method(progress, s::add_task, s::executing_task,
                      kw(s::total, call(global(s::len), selected_hosts)));
    Ref pool = call(global(s::ThreadPoolExecutor), kw(s::max_workers, k::ten));
    with(pool, [&](PyObject* executor) {
        Ref futures = require(PyDict_New());
        Ref hosts_iter = require(PyObject_GetIter(selected_hosts));
        while (Ref host = Ref::steal(PyIter_Next(hosts_iter.get()))) {
            Ref future = method(executor, s::submit, global(s::execute_commands), host);
            check(PyDict_SetItem(futures.get(), future.get(), host.get()));
        }
        if (PyErr_Occurred()) {
            raise();
        }
        Ref completed = require(PyObject_GetIter(call(global(s::as_completed), futures).get()));
        while (Ref future = Ref::steal(PyIter_Next(completed.get()))) {
            Ref ignored = method(progress, s::advance, task);
            Ref exc = method(future, s::exception);
            if (exc.get() != Py_None) {
                report_failed_task(item(futures, future.get()).get(), exc.get());
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
    });
}

} // namespace

Ref main() {
    Ref ignored = call(global(s::display_hosts), global(s::hosts_config));
    Ref selected_hosts = call(global(s::get_user_selection), global(s::hosts_config));
    Ref table = console::device_table(s::Selected_Devices, selected_hosts.get());
    ignored = method(global(s::console), s::print, table);
    Ref progress_display = call(global(s::Progress), call(global(s::SpinnerColumn)),
                                call(global(s::TextColumn), s::progress_column),
                                kw(s::transient, Py_True), kw(s::console, global(s::console)));
    with(progress_display, [&](PyObject* progress) {
        Ref stream = attr(global(s::ch), s::stream);
        console::LiveDisplayLink link(stream.get(), attr(progress, s::live).get());
        run_sessions(progress, selected_hosts.get());
    });
    ignored = method(global(s::logger), s::info, s::all_done_log);
    ignored = method(global(s::console), s::print,
                     call(attr(global(s::Panel), s::fit), s::all_done_panel));
    return Ref::borrow(Py_None);
}

} // namespace run
