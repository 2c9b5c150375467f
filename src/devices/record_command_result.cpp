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
//
// A huge text (a `show tech-support` runs to tens of megabytes) is shown as the same panel, but
// printed in pieces (print_in_pieces below): rich builds a panel's whole rendering at once, which
// for such a text takes many times its size in memory, and calls that work on the whole text at
// once (escaping, splitting) hold the interpreter lock so long that the other workers' sessions
// stall.
#include "devices/record_command_result.h"

#include "console/panel_body.h"
#include "console/safe_text.h"
#include "devices/session_events.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/list.h"
#include "interp/names.h"
#include "interp/object_type.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace devices {

using namespace interp;

namespace {

// Outside text as console markup that shows it verbatim. Every transform of outside text on its
// way to the console goes here: it is applied to the command, the device name and each slice of
// a huge text alike, so it must map each character on its own, with no state across calls.
Ref escaped(PyObject* value) {
    return call(global(s::escape), console::safe_text(str(value).get()));
}

// Texts longer than this (in characters) are printed in pieces of about slice_chars each.
constexpr Py_ssize_t slice_chars = 65536;
constexpr Py_ssize_t pieces_above = 2 * slice_chars;
// Rendered pieces handed to one console.print when they are written out.
constexpr Py_ssize_t pieces_per_write = 16;

// Where the slices of `text` begin and end: consecutive runs of whole lines, the line break
// between two slices in neither, each about slice_chars long (a longer line is a slice of its
// own). Every search is bounded by a slice's length, but for a line longer than a slice.
std::vector<std::pair<Py_ssize_t, Py_ssize_t>> slices_of(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    std::vector<std::pair<Py_ssize_t, Py_ssize_t>> slices;
    Py_ssize_t start = 0;
    while (length - start > slice_chars) {
        Py_ssize_t line_break = PyUnicode_FindChar(text, '\n', start, start + slice_chars, -1);
        if (line_break == -1) {
            line_break = PyUnicode_FindChar(text, '\n', start + slice_chars, length, 1);
        }
        if (line_break == -2) {
            raise();
        }
        if (line_break == -1) {
            break;
        }
        slices.emplace_back(start, line_break);
        start = line_break + 1;
    }
    slices.emplace_back(start, length);
    return slices;
}

// The markup of one slice: escaped(text[start:stop]). A slice that a line break follows is
// escaped with that line break, which is then dropped again: escape() treats the end of its
// text specially (a final backslash is doubled), and that end is the end of the whole text only.
Ref slice_markup(PyObject* text, std::pair<Py_ssize_t, Py_ssize_t> slice, bool last) {
    const Py_ssize_t stop = last ? slice.second : slice.second + 1;
    Ref markup = escaped(require(PyUnicode_Substring(text, slice.first, stop)).get());
    if (last) {
        return markup;
    }
    return require(PyUnicode_Substring(markup.get(), 0, PyUnicode_GET_LENGTH(markup.get()) - 1));
}

// getattr(obj, name, None), as a null Ref for None.
Ref optional_attr(PyObject* obj, PyObject* name) {
    PyObject* found = PyObject_GetAttr(obj, name);
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            raise();
        }
        PyErr_Clear();
    }
    return Ref::steal(found);
}

// The locks that keep the console's output to this thread, in the order rich takes them: the
// lock of each live display on the console (its refresh holds it while it prints), then the
// console's own reentrant lock, under which the console writes whatever it prints.
std::vector<Ref> output_locks(PyObject* console) {
    std::vector<Ref> locks;
    if (Ref lives = optional_attr(console, s::live_stack_attr);
        lives && PyList_Check(lives.get())) {
        Ref snapshot = require(PySequence_List(lives.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
            if (Ref lock = optional_attr(PyList_GET_ITEM(snapshot.get(), i), s::_lock)) {
                locks.push_back(std::move(lock));
            }
        }
    }
    if (Ref lock = optional_attr(console, s::_lock)) {
        locks.push_back(std::move(lock));
    }
    return locks;
}

template <class Body> void under(const std::vector<Ref>& locks, std::size_t i, Body& body) {
    if (i == locks.size()) {
        body();
        return;
    }
    with(locks[i].get(), [&](PyObject*) { under(locks, i + 1, body); });
}

// As Python:
//
//     head = f"Command: [yellow]{escape(str(cmd))}[/yellow]\n\n"
//     markups = [head + slice_markup(0), slice_markup(1), ...]
//     texts = (console.render_str(m, markup=None, highlight=False) for m in markups)
//     measured = [t.__rich_measure__(console, console.options) for t in texts]
//     #   (until one is as wide as console.options.max_width)
//     whole = Measurement(max(m.minimum for m in measured), max(m.maximum for m in measured))
//     rendered = []
//     for n, markup in enumerate(markups):
//         panel = Panel.fit(panel_body(markup, whole), title=title, border_style=colour)
//         with console.capture() as capture:
//             console.print(panel_piece(panel, n == 0, n == len(markups) - 1))
//         rendered.append(capture.get().encode("utf-8", "surrogatepass"))
//     with <output_locks(console)>:
//         for batch in <rendered, pieces_per_write at a time>:
//             console.print(Segments([Segment(b.decode("utf-8", "surrogatepass")) for b in batch]),
//                           crop=False)
//
// The body of the whole panel is parsed as console.print parses it (markup setting None, no
// highlighting) and measured as rich measures a Text: the widest line and the longest word.
// Neither crosses a line break, so the widest over the slices is the whole text's, and each
// piece's panel takes the width of the whole panel. Each body line renders on its own, so the
// pieces' lines are the whole panel's lines. The markups are made again for the rendering, one
// at a time, so that no more than a slice's work is held at once; the rendered text, about the
// size of the text itself, is what is kept. The locks keep every other thread's output out of
// the panel while it is written.
void print_in_pieces(PyObject* console, PyObject* cmd, PyObject* recorded, PyObject* title,
                     PyObject* colour) {
    Ref head = text(s::Command_yellow_open, escaped(cmd), s::yellow_close_blank_line);
    const auto slices = slices_of(recorded);
    const std::size_t last = slices.size() - 1;
    auto markup_of = [&](std::size_t n) {
        Ref markup = slice_markup(recorded, slices[n], n == last);
        return n == 0 ? text(head, markup) : std::move(markup);
    };

    Ref options = attr(console, s::options);
    Ref max_width = attr(options, s::max_width);
    Ref minimum = Ref::borrow(k::zero);
    Ref maximum = Ref::borrow(k::zero);
    // A measurement is clamped to the width at hand, which is never more than the console's: once
    // a line is as wide as the console, the rest of the text cannot widen the panel. (The panel
    // reads only the maximum; the minimum is then that of the slices measured.)
    for (std::size_t n = 0;
         n <= last && check(PyObject_RichCompareBool(maximum.get(), max_width.get(), Py_LT)); ++n) {
        Ref parsed = method(console, s::render_str, markup_of(n), kw(s::markup, Py_None),
                            kw(s::highlight, Py_False));
        Ref measured = method(parsed, s::dunder_rich_measure, console, options);
        Ref slice_minimum = attr(measured, s::minimum);
        Ref slice_maximum = attr(measured, s::maximum);
        if (check(PyObject_RichCompareBool(slice_minimum.get(), minimum.get(), Py_GT))) {
            minimum = std::move(slice_minimum);
        }
        if (check(PyObject_RichCompareBool(slice_maximum.get(), maximum.get(), Py_GT))) {
            maximum = std::move(slice_maximum);
        }
    }
    Ref whole = call(global(s::Measurement), minimum, maximum);

    // Each piece is rendered on its own, into text, with no lock held: other threads print
    // meanwhile. Only writing the texts out holds the console's output locks.
    Ref fit = attr(global(s::Panel), s::fit);
    Ref segment_type = global(s::Segment);
    Ref rendered = require(PyList_New(0));
    for (std::size_t n = 0; n <= last; ++n) {
        Ref body = console::panel_body(markup_of(n).get(), whole.get());
        Ref panel = call(fit, body, kw(s::title, title), kw(s::border_style, colour));
        Ref piece = console::panel_piece(panel.get(), n == 0, n == last);
        Ref capture = method(console, s::capture);
        with(capture, [&](PyObject*) { Ref ignored = method(console, s::print, piece); });
        // Kept as UTF-8: the box-drawing characters of the borders would make the text two bytes
        // a character.
        Ref shown = method(capture, s::get);
        check(PyList_Append(
            rendered.get(),
            require(PyUnicode_AsEncodedString(shown.get(), "utf-8", "surrogatepass")).get()));
    }
    // The rendered text goes out as it is: no cropping (a rendered line is as wide as the
    // console already, and its style codes are no cells).
    Ref segments_type = attr(require(PyImport_Import(s::rich_segment)), s::Segments);
    const Py_ssize_t count = PyList_GET_SIZE(rendered.get());
    auto write_out = [&] {
        for (Py_ssize_t start = 0; start < count; start += pieces_per_write) {
            Ref batch = require(PyList_New(0));
            for (Py_ssize_t i = start; i < std::min(count, start + pieces_per_write); ++i) {
                PyObject* encoded = PyList_GET_ITEM(rendered.get(), i);
                Ref text = require(PyUnicode_DecodeUTF8(
                    PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded), "surrogatepass"));
                check(PyList_Append(batch.get(), call(segment_type, text).get()));
            }
            Ref ignored =
                method(console, s::print, call(segments_type, batch), kw(s::crop, Py_False));
        }
    };
    under(output_locks(console), 0, write_out);
}

// One CSV line of `fields` as a csv writer of `dialect` (and `quoting`, when given) writes it.
Ref csv_line(PyObject* dialect, PyObject* fields, PyObject* quoting = nullptr) {
    Ref io = require(PyImport_Import(s::io));
    Ref buffer = call(attr(io, s::StringIO));
    Ref csv = global(s::csv);
    Ref writer = quoting != nullptr
                     ? call(attr(csv, s::writer), buffer, dialect, kw(s::quoting, quoting))
                     : call(attr(csv, s::writer), buffer, dialect);
    Ref ignored = method(writer, s::writerow, fields);
    return method(buffer, s::getvalue);
}

Ref substring(PyObject* text, Py_ssize_t start, Py_ssize_t stop) {
    return require(PyUnicode_Substring(text, start, stop));
}

// writer.writerow(row) with the huge field `text` (the row's value under "Output"), giving the
// same line, written a slice at a time. As Python:
//
//     fields = [row[name] for name in csv_headers]   # what DictWriter hands its csv writer
//     n = csv_headers.index("Output")
//     dialect = writer.writer.dialect
//     slices = [text[i:i + slice_chars] for i in range(0, len(text), slice_chars)]
//     quoted = any(len(line_of([s])) != len(s) + len(dialect.lineterminator) for s in slices)
//     if n > 0: csvfile.write(line_of(fields[:n] + [""])[:-len(dialect.lineterminator)])
//     if quoted: csvfile.write(dialect.quotechar)
//     for s in slices:
//         csvfile.write(line_of([s], quoting=csv.QUOTE_ALL)[1:-1 - len(dialect.lineterminator)]
//                       if quoted else s)
//     if quoted: csvfile.write(dialect.quotechar)
//     csvfile.write(line_of([""] + fields[n + 1:]) if n + 1 < len(fields)
//                   else dialect.lineterminator)
//
// csv itself formats every part: whether a field is quoted depends on the characters it holds
// (any slice that needs quoting makes the whole field need it), and quoting a field doubles its
// quote characters one by one, so that the quoted slices make the quoted field.
void write_row_in_slices(PyObject* csvfile, PyObject* writer, PyObject* row, PyObject* text) {
    Ref headers = require(PySequence_List(global(s::csv_headers).get()));
    const Py_ssize_t count = PyList_GET_SIZE(headers.get());
    Ref fields = require(PyList_New(0));
    Py_ssize_t output_at = -1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyList_GET_ITEM(headers.get(), i);
        if (output_at < 0 && check(PyObject_RichCompareBool(name, s::Output, Py_EQ))) {
            output_at = i;
        }
        check(PyList_Append(fields.get(), item(row, name).get()));
    }
    if (output_at < 0) {
        Ref ignored = method(writer, s::writerow, row);
        return;
    }
    Ref dialect = attr(attr(writer, s::writer), s::dialect);
    Ref terminator = attr(dialect, s::lineterminator);
    const Py_ssize_t terminator_length = PyUnicode_GET_LENGTH(terminator.get());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    auto write = [&](PyObject* part) { Ref ignored = method(csvfile, s::write, part); };

    bool quoted = false;
    for (Py_ssize_t start = 0; start < length && !quoted; start += slice_chars) {
        Ref slice = substring(text, start, std::min(length, start + slice_chars));
        Ref line = csv_line(dialect.get(), require(PyTuple_Pack(1, slice.get())).get());
        quoted = PyUnicode_GET_LENGTH(line.get()) !=
                 PyUnicode_GET_LENGTH(slice.get()) + terminator_length;
    }
    if (output_at > 0) {
        Ref before = require(PyList_GetSlice(fields.get(), 0, output_at));
        check(PyList_Append(before.get(), k::empty_str));
        Ref line = csv_line(dialect.get(), before.get());
        write(substring(line.get(), 0, PyUnicode_GET_LENGTH(line.get()) - terminator_length).get());
    }
    Ref quotechar = attr(dialect, s::quotechar);
    if (quoted) {
        write(quotechar.get());
    }
    Ref quote_all = attr(global(s::csv), s::QUOTE_ALL);
    for (Py_ssize_t start = 0; start < length; start += slice_chars) {
        Ref slice = substring(text, start, std::min(length, start + slice_chars));
        if (quoted) {
            Ref line = csv_line(dialect.get(), require(PyTuple_Pack(1, slice.get())).get(),
                                quote_all.get());
            write(substring(line.get(), 1, PyUnicode_GET_LENGTH(line.get()) - 1 - terminator_length)
                      .get());
        } else {
            write(slice.get());
        }
    }
    if (quoted) {
        write(quotechar.get());
    }
    if (output_at + 1 < count) {
        Ref after = require(PyList_GetSlice(fields.get(), output_at + 1, count));
        check(PyList_Insert(after.get(), 0, k::empty_str));
        write(csv_line(dialect.get(), after.get()).get());
    } else {
        write(terminator.get());
    }
}

// no_follow(path, flags): os.open(path, flags | os.O_NOFOLLOW, 0o666), the opener of the CSV
// file. 0o666 is the mode open() itself passes.
PyObject* no_follow(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2) {
        PyErr_Format(PyExc_TypeError, "no_follow() takes exactly 2 arguments (%zd given)", nargs);
        return nullptr;
    }
    return guarded([&] {
        Ref os = global(s::os);
        Ref flags = require(PyNumber_Or(args[1], attr(os, s::O_NOFOLLOW).get()));
        Ref mode = require(PyLong_FromLong(0666));
        return call(attr(os, s::open), args[0], flags, mode);
    });
}

PyMethodDef no_follow_def = {"no_follow",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(no_follow)),
                             METH_FASTCALL, nullptr};

Ref row_time_now() {
    return method(call(attr(global(s::datetime), s::now)), s::strftime, s::row_time_format);
}

// `shown` is str(recorded) when the text is huge, null otherwise.
void append_row(PyObject* device, PyObject* cmd, PyObject* recorded, PyObject* shown,
                PyObject* row_time) {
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
            Ref time = row_time != nullptr ? Ref::borrow(row_time) : row_time_now();
            check(PyDict_SetItem(row.get(), s::Timestamp, time.get()));
            if (shown != nullptr) {
                write_row_in_slices(csvfile, writer.get(), row.get(), shown);
            } else {
                Ref ignored = method(writer, s::writerow, row);
            }
        });
    });
}

// f.write(f"Command: {cmd}\nOutput:\n{text}\n{'-' * 80}\n"), a slice of the text at a time.
void write_entry_in_slices(PyObject* f, PyObject* cmd, PyObject* text) {
    Ref ignored = method(f, s::write, ::interp::text(s::Command_, cmd, s::Output_nl));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t start = 0; start < length; start += slice_chars) {
        ignored =
            method(f, s::write, substring(text, start, std::min(length, start + slice_chars)));
    }
    ignored = method(f, s::write, s::entry_end);
}

} // namespace

void record_command_result(PyObject* f, PyObject* device, PyObject* cmd, PyObject* recorded,
                           Outcome outcome, PyObject* row_time) {
    const bool success = outcome == Outcome::success;
    Ref shown = str(recorded);
    if (collected_events() != nullptr) {
        // Recorded by the driver, as texts; the row keeps the time the result came in (seconds since
        // the epoch, for the driver's clock and time zone).
        Ref now = method(call(attr(global(s::datetime), s::now)), s::timestamp);
        collect(list_of(s::command_event, str(cmd), shown, success ? Py_True : Py_False, now));
        return;
    }
    const bool huge = PyUnicode_GET_LENGTH(shown.get()) > pieces_above;
    if (huge) {
        write_entry_in_slices(f, cmd, shown.get());
    } else {
        Ref ignored =
            method(f, s::write, text(s::Command_, cmd, s::Output_nl, recorded, s::entry_end));
    }

    Ref title = text(success ? s::green_open : s::red_open, escaped(item(device, s::host).get()),
                     success ? s::green_close : s::red_close);
    PyObject* colour = success ? s::green : s::red;
    if (huge) {
        print_in_pieces(global(s::console).get(), cmd, shown.get(), title.get(), colour);
    } else {
        Ref body = text(s::Command_yellow_open, escaped(cmd), s::yellow_close_blank_line,
                        escaped(shown.get()));
        Ref panel = call(attr(global(s::Panel), s::fit), console::panel_body(body.get()),
                         kw(s::title, title), kw(s::border_style, colour));
        Ref ignored = method(global(s::console), s::print, panel);
    }

    append_row(device, cmd, recorded, huge ? shown.get() : nullptr, row_time);
}

} // namespace devices
