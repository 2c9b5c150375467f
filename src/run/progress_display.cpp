// As Python (the spinner of a plain run, then the counts of a run with options):
//
//     def show_progress(settings, total, body):
//         console = settings.console or globals()["console"]
//         if settings.form is SPINNER:
//             with Progress(SpinnerColumn(),
//             TextColumn("[progress.description]{task.description}"),
//                           transient=True, console=console) as progress:
//                 with linked(ch.stream, progress.live):
//                     task = progress.add_task("[green]Executing Commands...", total=total)
//                     body(lambda failed: progress.advance(task))
//             return
//         counts = Counts(total)
//         if console.is_terminal and not console.is_dumb_terminal:
//             with Progress(BarColumn(bar_width=20), MofNCompleteColumn(),
//                           TextColumn("{task.fields[failed]}"), TextColumn("{task.fields[rate]}"),
//                           TimeElapsedColumn(), TextColumn("elapsed, {task.fields[left]} left"),
//                           transient=True, console=console) as progress:
//                 with linked(ch.stream, progress.live):
//                     task = progress.add_task("", total=total, **counts.fields())
//                     def ended(failed):
//                         counts.add(failed)
//                         progress.update(task, advance=1, **counts.fields())
//                     body(ended)
//             return
//         stop = threading.Event()
//         def log_periodically():
//             while not stop.wait(settings.log_period):
//                 logger.info(counts.line())
//         thread = threading.Thread(target=log_periodically, name="netsweep progress log",
//                                   daemon=True)
//         thread.start()
//         try:
//             body(counts.add)
//         finally:
//             stop.set()
//             thread.join()
//             logger.info(counts.line())
//
// Like the spinner, the display is removed from the screen when it stops (its last drawing
// holds the final counts, which the command's summary then gives): the shell's prompt, after
// Ctrl-C too, starts below the last panel.
//
// The remaining time is the run's average so far applied to the devices still to come: the
// sessions of a pool end at an uneven pace, and an average over the last seconds (rich's own
// estimate) jumps with every burst of completions.
#include "run/progress_display.h"

#include "console/error_stream.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/finally.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/object_type.h"
#include "interp/with.h"
#include "run/under_way.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace run {

using namespace interp;

namespace {

using Clock = std::chrono::steady_clock;

// The counts of a run with options. Changed and read with the interpreter lock held only.
struct Counts {
    Py_ssize_t total = 0;
    Py_ssize_t done = 0;
    Py_ssize_t failed = 0;
    Clock::time_point started = Clock::now();

    [[nodiscard]] double elapsed() const {
        return std::chrono::duration<double>(Clock::now() - started).count();
    }
    [[nodiscard]] double per_minute(double elapsed) const {
        return elapsed > 0 ? static_cast<double>(done) * 60.0 / elapsed : 0.0;
    }
};

// H:MM:SS, as rich shows a time.
std::string clock_text(double seconds) {
    const long whole = seconds > 0 ? static_cast<long>(seconds) : 0;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                  whole % 60);
    return buffer;
}

// The estimated time left, "-:--:--" before the first device has ended.
std::string left_text(const Counts& counts, double elapsed) {
    if (counts.done == 0) {
        return "-:--:--";
    }
    const auto rest = static_cast<double>(counts.total - counts.done);
    return clock_text(rest * elapsed / static_cast<double>(counts.done));
}

std::string rate_text(double per_minute) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%.1f", per_minute);
    return buffer;
}

Ref unicode(const std::string& text) {
    return require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

//     "Progress: 120/400 devices done, 3 failed, 24.0 devices/min, 0:05:00 elapsed, 0:11:40 left"
Ref progress_line(const Counts& counts) {
    const double elapsed = counts.elapsed();
    return unicode("Progress: " + std::to_string(counts.done) + "/" + std::to_string(counts.total) +
                   " devices done, " + std::to_string(counts.failed) + " failed, " +
                   rate_text(counts.per_minute(elapsed)) + " devices/min, " + clock_text(elapsed) +
                   " elapsed, " + left_text(counts, elapsed) + " left");
}

// failed=..., rate=..., left=...: the task fields that the display's text columns show.
void field_values(const Counts& counts, Ref& failed, Ref& rate, Ref& left) {
    const double elapsed = counts.elapsed();
    const std::string failed_text = std::to_string(counts.failed) + " failed";
    failed = unicode(counts.failed > 0 ? "[red]" + failed_text + "[/red]" : failed_text);
    rate = unicode(rate_text(counts.per_minute(elapsed)) + "/min");
    left = unicode(left_text(counts, elapsed));
}

// Once at most this many devices are left, the display names the sessions still under way.
constexpr Py_ssize_t few_left = 3;

bool few_are_left(const Counts& counts) { return counts.total - counts.done <= few_left; }

// The counts shared with the thread that logs them: owned by a capsule, so that they live as
// long as either side holds it.
constexpr const char* counts_capsule_name = "netsweep.progress_counts";

void delete_counts(PyObject* capsule) {
    delete static_cast<Counts*>(PyCapsule_GetPointer(capsule, counts_capsule_name));
}

Counts* counts_of(PyObject* capsule) {
    auto* counts = static_cast<Counts*>(PyCapsule_GetPointer(capsule, counts_capsule_name));
    if (counts == nullptr) {
        raise();
    }
    return counts;
}

Ref new_counts(Py_ssize_t total) {
    auto* counts = new Counts;
    counts->total = total;
    PyObject* capsule = PyCapsule_New(counts, counts_capsule_name, delete_counts);
    if (capsule == nullptr) {
        delete counts;
        raise();
    }
    return Ref::steal(capsule);
}

// The body of the thread that logs the counts: self is (counts, stop event, period).
PyObject* log_periodically(PyObject* self, PyObject*) {
    return guarded([&] {
        PyObject* capsule = PyTuple_GET_ITEM(self, 0);
        PyObject* stop = PyTuple_GET_ITEM(self, 1);
        PyObject* period = PyTuple_GET_ITEM(self, 2);
        while (!truthy(method(stop, s::wait, period))) {
            const Counts& counts = *counts_of(capsule);
            Ref ignored = method(global(s::logger), s::info, progress_line(counts));
            if (few_are_left(counts)) {
                Ref names = under_way_text(s::Still_running_, few_left, false);
                if (PyUnicode_GET_LENGTH(names.get()) > 0) {
                    ignored = method(global(s::logger), s::info, names);
                }
            }
        }
        return Ref::borrow(Py_None);
    });
}

PyMethodDef log_periodically_def = {"log_progress_periodically", log_periodically, METH_NOARGS,
                                    nullptr};

class SpinnerProgress final : public DeviceProgress {
  public:
    SpinnerProgress(PyObject* progress, PyObject* task) : progress_(progress), task_(task) {}
    void device_ended(bool) override { Ref ignored = method(progress_, s::advance, task_); }

  private:
    PyObject* progress_;
    PyObject* task_;
};

class DrawnCounts final : public DeviceProgress {
  public:
    DrawnCounts(PyObject* progress, PyObject* task, Counts& counts)
        : progress_(progress), task_(task), counts_(counts) {}
    void device_ended(bool failed) override {
        counts_.done += 1;
        counts_.failed += failed ? 1 : 0;
        Ref failed_text;
        Ref rate;
        Ref left;
        field_values(counts_, failed_text, rate, left);
        Ref ignored = method(progress_, s::update, task_, kw(s::advance, k::one),
                             kw(s::failed, failed_text), kw(s::rate, rate), kw(s::left, left));
    }

  private:
    PyObject* progress_;
    PyObject* task_;
    Counts& counts_;
};

class LoggedCounts final : public DeviceProgress {
  public:
    explicit LoggedCounts(Counts& counts) : counts_(counts) {}
    void device_ended(bool failed) override {
        counts_.done += 1;
        counts_.failed += failed ? 1 : 0;
    }

  private:
    Counts& counts_;
};

// Shows `progress` (a rich Progress) while `body` runs, linked to the error stream.
void while_drawn(PyObject* progress_display, const std::function<void(PyObject*)>& body) {
    with(progress_display, [&](PyObject* progress) {
        Ref stream = attr(global(s::ch), s::stream);
        console::LiveDisplayLink link(stream.get(), attr(progress, s::live).get());
        body(progress);
    });
}

void show_spinner(PyObject* console, PyObject* total,
                  const std::function<void(DeviceProgress&)>& body) {
    Ref display = call(global(s::Progress), call(global(s::SpinnerColumn)),
                       call(global(s::TextColumn), s::progress_column), kw(s::transient, Py_True),
                       kw(s::console, console));
    while_drawn(display.get(), [&](PyObject* progress) {
        Ref task = method(progress, s::add_task, s::executing_task, kw(s::total, total));
        SpinnerProgress shown(progress, task.get());
        body(shown);
    });
}

// The display's renderables (rich's Progress.get_renderables, in place on the instance): its
// table of counts and, once few devices are left, a line naming the sessions under way, redrawn
// with their times at each refresh. self is (progress, counts capsule).
PyObject* renderables_with_names(PyObject* self, PyObject*) {
    return guarded([&] {
        PyObject* progress = PyTuple_GET_ITEM(self, 0);
        Ref table = method(progress, s::make_tasks_table, attr(progress, s::tasks));
        const Counts& counts = *counts_of(PyTuple_GET_ITEM(self, 1));
        if (few_are_left(counts)) {
            Ref names = under_way_text(s::waiting_for_, few_left, true);
            if (PyUnicode_GET_LENGTH(names.get()) > 0) {
                return list_of(table, names);
            }
        }
        return list_of(table);
    });
}

PyMethodDef renderables_with_names_def = {"get_renderables", renderables_with_names, METH_NOARGS,
                                          nullptr};

void draw_counts_while(PyObject* display, PyObject* total, Counts& counts,
                       const std::function<void(DeviceProgress&)>& body);

void draw_counts(PyObject* console, PyObject* total, Counts& counts, PyObject* capsule,
                 const std::function<void(DeviceProgress&)>& body) {
    // Only runs with options draw these columns: their names are not module-level values.
    Ref columns = require(PyImport_Import(s::rich_progress));
    Ref display = call(
        global(s::Progress), call(attr(columns, s::BarColumn), kw(s::bar_width, k::twenty)),
        call(attr(columns, s::MofNCompleteColumn)), call(global(s::TextColumn), s::failed_field),
        call(global(s::TextColumn), s::rate_field), call(attr(columns, s::TimeElapsedColumn)),
        call(global(s::TextColumn), s::left_field), kw(s::transient, Py_True),
        kw(s::console, console));
    Ref self = require(PyTuple_Pack(2, display.get(), capsule));
    Ref renderables = require(PyCFunction_New(&renderables_with_names_def, self.get()));
    check(PyObject_SetAttr(display.get(), s::get_renderables, renderables.get()));
    // The function holds the display: the cycle is broken when the display is done.
    finally([&] { draw_counts_while(display.get(), total, counts, body); },
            [&] { check(PyObject_DelAttr(display.get(), s::get_renderables)); });
}

void draw_counts_while(PyObject* display, PyObject* total, Counts& counts,
                       const std::function<void(DeviceProgress&)>& body) {
    while_drawn(display, [&](PyObject* progress) {
        Ref failed;
        Ref rate;
        Ref left;
        field_values(counts, failed, rate, left);
        Ref task = method(progress, s::add_task, k::empty_str, kw(s::total, total),
                          kw(s::failed, failed), kw(s::rate, rate), kw(s::left, left));
        DrawnCounts shown(progress, task.get(), counts);
        body(shown);
    });
}

void log_counts(PyObject* capsule, double period,
                const std::function<void(DeviceProgress&)>& body) {
    Ref threading = global(s::threading);
    Ref stop = call(attr(threading, s::Event));
    Ref self =
        require(PyTuple_Pack(3, capsule, stop.get(), require(PyFloat_FromDouble(period)).get()));
    Ref target = require(PyCFunction_New(&log_periodically_def, self.get()));
    Ref thread = call(attr(threading, s::Thread), kw(s::target, target),
                      kw(s::name, s::progress_thread_name), kw(s::daemon, Py_True));
    Ref ignored = method(thread, s::start);
    Counts& counts = *counts_of(capsule);
    finally(
        [&] {
            LoggedCounts logged(counts);
            body(logged);
        },
        [&] {
            Ref done = method(stop, s::set);
            done = method(thread, s::join);
            done = method(global(s::logger), s::info, progress_line(counts));
        });
}

bool draws_in_place(PyObject* console) {
    return truthy(attr(console, s::is_terminal)) && !truthy(attr(console, s::is_dumb_terminal));
}

} // namespace

void show_progress(const ProgressSettings& settings, PyObject* total,
                   const std::function<void(DeviceProgress&)>& body) {
    Ref console = settings.console != nullptr ? Ref::borrow(settings.console) : global(s::console);
    if (settings.form == ProgressForm::spinner) {
        show_spinner(console.get(), total, body);
        return;
    }
    const Py_ssize_t count = PyLong_AsSsize_t(total);
    if (count == -1 && PyErr_Occurred()) {
        raise();
    }
    Ref capsule = new_counts(count);
    if (draws_in_place(console.get())) {
        draw_counts(console.get(), total, *counts_of(capsule.get()), capsule.get(), body);
    } else {
        log_counts(capsule.get(), settings.log_period, body);
    }
}

} // namespace run
