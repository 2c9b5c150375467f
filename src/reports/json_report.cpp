// As Python:
//
//     def run_document(report):
//         outcomes = report.outcomes
//         return {
//             "netsweep": VERSION, "timestamp": report.timestamp,
//             "started": report.started.isoformat(timespec="seconds"),
//             "ended": report.ended.isoformat(timespec="seconds"),
//             "choosing_options": report.choosing_options, "exit_status": report.exit_status,
//             "summary": {"chosen": len(outcomes),
//                         **{status: sum(o["status"] == status for o in outcomes)
//                            for status in ("ok", "failed", "not_started")}},
//             "devices": [{"hostname": o["hostname"], "device_type": o["device_type"],
//                          "groups": o["groups"], "status": o["status"], "reason": o["reason"],
//                          "attempts": o["attempts"], "duration": round(o["duration"], 3),
//                          "commands": [{"command": c["command"], "status": c["status"],
//                                        "characters": c["chars"]}
//                                       | ({"parse": c["parse"]} if "parse" in c else {})
//                                       for c in o["commands"]]}
//                         for o in outcomes],
//             "csv_file": report.csv_file, "failures_file": report.failures_file,
//             **({"error": report.error} if report.error is not None else {})}
//
//     class ReportDestination:
//         def __init__(self, name):
//             self.name = name
//             if name == "-":
//                 sys.stdout.flush()
//                 self.kept_stdout = fcntl.fcntl(1, fcntl.F_DUPFD_CLOEXEC, 3)
//                 os.dup2(2, 1)
//
//         def write(self, document):
//             text = json.dumps(document, indent=2, default=str) + "\n"
//             if self.name == "-":
//                 sys.stdout.flush()
//                 os.write(self.kept_stdout, text.encode())   # all of it
//                 return
//             kind, path = destination(self.name)
//             if kind == "stream":
//                 fd = open_stream(path)     # a FIFO: once it has a reader
//                 if not S_ISREG(os.fstat(fd).st_mode):
//                     os.write(fd, text.encode()); os.close(fd)   # all of it
//                     return
//                 os.close(fd)               # a file now: replaced as one
//                 kind, path = "file", os.path.realpath(path)
//             if kind != "file":
//                 raise OSError(path)        # the reason
//             replace_atomically(path, text)
//
//         def replace_atomically(path, text):
//             folder, base = os.path.split(path)
//             for n in itertools.count(1):
//                 temporary = os.path.join(folder, f".{base}.{os.getpid()}.{n}.tmp")
//                 try:
//                     fd = os.open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o666)
//                     break
//                 except FileExistsError:
//                     continue
//             try:
//                 os.write(fd, text.encode()); os.fsync(fd); os.close(fd)
//                 os.replace(temporary, path)
//             except BaseException:
//                 os.unlink(temporary)
//                 raise
//
//     def destination(name):
//         # ("file", the file to replace), ("stream", name) or (None, why not)
//         try:
//             mode = os.stat(name).st_mode        # through symbolic links
//         except (FileNotFoundError, NotADirectoryError):
//             target = os.path.realpath(name)     # made where a dangling link points
//             if not os.path.isdir(os.path.dirname(target)):
//                 return None, "its folder does not exist"
//             return "file", target
//         except OSError as exc:
//             return None, exc.strerror
//         if S_ISREG(mode): return "file", os.path.realpath(name)
//         if S_ISFIFO(mode) or S_ISCHR(mode): return "stream", name
//         return None, "is a folder" | "is a socket" | "is a block device" | ...
//
//     def open_stream(path, name):
//         waiting = False
//         while True:
//             try:
//                 fd = os.open(path, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)
//             except OSError as exc:
//                 if exc.errno != ENXIO: raise   # ENXIO: a FIFO that has no reader yet
//                 if not waiting:
//                     print(f"netsweep: --json: waiting for a reader of {name!r}",
//                           file=sys.stderr, flush=True)
//                     waiting = True
//                 time.sleep(0.05)
//                 continue
//             os.set_blocking(fd, True)
//             return fd
//
// A FIFO or a device is written into, never replaced: renaming a file over it would take the
// node away from whoever reads it (as root, --json /dev/null would replace the system's
// /dev/null), and the reader would get nothing. A symbolic link to a file stays a link: the
// file it points to is replaced, by a temporary file in that file's folder. Anything else (a
// folder, a socket, a block device) cannot take a document.
//
// The temporary file lies in the destination's folder so that the rename stays on one file
// system, where it is atomic. It is created with the mode an ordinary file gets (0666 less the
// umask), which the renamed document keeps. json.dumps escapes every character outside ASCII,
// so that any text a device sent (lone surrogates included) gives a valid document; an
// inventory value that JSON has no form for (a date YAML read) is written as its text.
//
// The entries are built key by key from the outcome rather than copied: the document promises
// its fields, and whatever else an outcome may come to hold stays out of it.
#include "reports/json_report.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/os_error.h"
#include "parse/texts.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#ifndef NETSWEEP_VERSION
#define NETSWEEP_VERSION "0+unknown"
#endif

namespace reports {

using namespace interp;

namespace {

void set(PyObject* dict, PyObject* key, PyObject* value) {
    check(PyDict_SetItem(dict, key, value));
}
void set(PyObject* dict, PyObject* key, const Ref& value) { set(dict, key, value.get()); }

Ref command_entry(PyObject* command) {
    Ref entry = require(PyDict_New());
    set(entry.get(), s::command, item(command, s::command));
    set(entry.get(), s::status, item(command, s::status));
    set(entry.get(), s::characters, item(command, s::chars));
    // A command the run parsed: its parse status, template and record count (no records).
    if (PyObject* parsed = PyDict_GetItemWithError(command, p::parse)) {
        set(entry.get(), p::parse, parsed);
    } else if (PyErr_Occurred()) {
        raise();
    }
    return entry;
}

// Seconds to the millisecond.
Ref duration_of(PyObject* outcome) {
    const double seconds = PyFloat_AsDouble(item(outcome, s::duration).get());
    if (seconds == -1.0 && PyErr_Occurred()) {
        raise();
    }
    return require(PyFloat_FromDouble(std::round(seconds * 1000.0) / 1000.0));
}

Ref device_entry(PyObject* outcome) {
    Ref entry = require(PyDict_New());
    for (PyObject* key :
         {s::hostname, s::device_type, s::groups, s::status, s::reason, s::attempts}) {
        set(entry.get(), key, item(outcome, key));
    }
    set(entry.get(), s::duration, duration_of(outcome));
    Ref commands = require(PyList_New(0));
    Ref listed = require(PySequence_List(item(outcome, s::commands).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        check(PyList_Append(commands.get(), command_entry(PyList_GET_ITEM(listed.get(), i)).get()));
    }
    set(entry.get(), s::commands, commands);
    return entry;
}

Ref iso_text(PyObject* moment) { return method(moment, s::isoformat, kw(s::timespec, s::seconds)); }

bool is_standard_output(PyObject* name) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "-") == 0;
}

// The name as the file system spells it.
std::string fs_name(PyObject* name) {
    Ref encoded = require(PyUnicode_EncodeFSDefault(name));
    return {PyBytes_AS_STRING(encoded.get()),
            static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()))};
}

[[noreturn]] void raise_os_error(const std::string& path) {
    Ref filename = Ref::steal(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    if (!filename) {
        raise();
    }
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.get());
    raise();
}

[[noreturn]] void raise_os_error() {
    PyErr_SetFromErrno(PyExc_OSError);
    raise();
}

void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                if (PyErr_CheckSignals() < 0) {
                    raise();
                }
                continue;
            }
            path.empty() ? raise_os_error() : raise_os_error(path);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// json.dumps(document, indent=2) + "\n", as UTF-8 (all ASCII).
std::string document_text(PyObject* document) {
    Ref json = require(PyImport_Import(s::json));
    Ref text = call(attr(json, s::dumps), document, kw(s::indent, k::two),
                    kw(s::default_, global(s::str)));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (data == nullptr) {
        raise();
    }
    std::string out(data, static_cast<std::size_t>(size));
    out += '\n';
    return out;
}

void flush_standard_output() {
    PyObject* out = PySys_GetObject("stdout");
    if (out != nullptr && out != Py_None) {
        Ref ignored = method(out, s::flush);
    }
}

Ref decoded(const std::string& path) {
    return require(
        PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

// os.path.isdir(path): stat() succeeds and finds a folder. (Through the interpreter: the C
// library's stat is newer than the wheel's platform, glibc 2.17, has.)
bool is_folder(const std::string& path) {
    Ref os = require(PyImport_Import(s::os));
    return truthy(call(attr(attr(os, s::path), s::isdir), decoded(path)));
}

// os.path.realpath(path): where its symbolic links lead.
std::string real_path(const std::string& path) {
    Ref os = require(PyImport_Import(s::os));
    return fs_name(call(attr(attr(os, s::path), s::realpath), decoded(path)).get());
}

// The st_mode of os.stat(path) or os.fstat(fd), as the C library's macros read it.
mode_t mode_of(const Ref& status) {
    const long mode = PyLong_AsLong(attr(status, s::st_mode).get());
    if (mode == -1 && PyErr_Occurred()) {
        raise();
    }
    return static_cast<mode_t>(mode);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // (Copies by pointer and length, here and below: substr's range check would need a newer
    // libstdc++ than the wheel's platform allows.)
    return slash == 0 ? "/" : std::string(path.data(), slash);
}

std::string base_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos
               ? path
               : std::string(path.data() + slash + 1, path.size() - slash - 1);
}

void replace_atomically(const std::string& path, const std::string& text) {
    const std::string folder = folder_of(path);
    const std::string stem = folder + "/." + base_of(path) + "." + std::to_string(::getpid()) + ".";
    std::string temporary;
    int fd = -1;
    for (int n = 1; fd < 0; ++n) {
        temporary = stem + std::to_string(n) + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            raise_os_error(temporary);
        }
    }
    try {
        write_all(fd, text.data(), text.size(), temporary);
        if (::fsync(fd) != 0) {
            raise_os_error(temporary);
        }
        const int closed = ::close(fd);
        fd = -1;
        if (closed != 0) {
            raise_os_error(temporary);
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            raise_os_error(path);
        }
    } catch (...) {
        if (fd >= 0) {
            ::close(fd);
        }
        ::unlink(temporary.c_str());
        throw;
    }
}

// What a destination named by --json is, and so how the document goes there.
enum class Kind : std::uint8_t {
    // A regular file, or a name not taken yet: `path` is replaced atomically.
    file,
    // A FIFO or a character device: written into.
    stream,
    // Anything else: `reason` says what it is.
    unusable,
};

struct Destination {
    Kind kind = Kind::unusable;
    std::string path;
    Ref reason;
};

Destination unusable(const char* reason) {
    return {Kind::unusable, std::string(), require(PyUnicode_FromString(reason))};
}

Destination destination_of(const std::string& path) {
    Ref os = require(PyImport_Import(s::os));
    Ref status;
    try {
        status = call(attr(os, s::stat), decoded(path));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_FileNotFoundError) &&
            !PyErr_GivenExceptionMatches(exc.get(), PyExc_NotADirectoryError)) {
            return {Kind::unusable, std::string(), failure_words(exc.get())};
        }
        // Not there yet (or a link that points where nothing is yet): made there.
        std::string target = real_path(path);
        if (!is_folder(folder_of(target))) {
            return unusable("its folder does not exist");
        }
        return {Kind::file, std::move(target), Ref()};
    }
    const mode_t mode = mode_of(status);
    if (S_ISREG(mode)) {
        return {Kind::file, real_path(path), Ref()};
    }
    if (S_ISFIFO(mode) || S_ISCHR(mode)) {
        return {Kind::stream, path, Ref()};
    }
    if (S_ISDIR(mode)) {
        return unusable("is a folder");
    }
    if (S_ISSOCK(mode)) {
        return unusable("is a socket");
    }
    if (S_ISBLK(mode)) {
        return unusable("is a block device");
    }
    return unusable("is not a regular file, a FIFO or a character device");
}

void pause_briefly() {
    timespec pause{0, 50'000'000};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        if (PyErr_CheckSignals() < 0) {
            raise();
        }
    }
}

// A line on standard error.
void say(PyObject* line) {
    PyObject* err = PySys_GetObject("stderr");
    if (err == nullptr || err == Py_None) {
        return;
    }
    Ref keep = Ref::borrow(err);
    Ref ignored = method(keep, s::write, line);
    ignored = method(keep, s::flush);
}

// The FIFO or character device `path` (`name` as given) opened for writing, in blocking mode:
// a device at once, a FIFO once it has a reader, which a line on standard error says it waits
// for. The open never blocks (a FIFO without a reader refuses it with ENXIO), so that the wait
// answers an interrupt whichever thread the signal reaches.
int open_stream(const std::string& path, PyObject* name) {
    bool waiting = false;
    for (;;) {
        if (PyErr_CheckSignals() < 0) {
            raise();
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            try {
                Ref os = require(PyImport_Import(s::os));
                Ref ignored =
                    call(attr(os, s::set_blocking), require(PyLong_FromLong(fd)).get(), Py_True);
            } catch (const Error&) {
                ::close(fd);
                throw;
            }
            return fd;
        }
        if (errno == ENXIO) {
            if (!waiting) {
                waiting = true;
                Ref shown = console::safe_text(require(PyObject_Repr(name)).get());
                say(require(PyUnicode_FromFormat("netsweep: --json: waiting for a reader of %U\n",
                                                 shown.get()))
                        .get());
            }
            pause_briefly();
        } else if (errno != EINTR) {
            raise_os_error(path);
        }
    }
}

// Writes `text` into the FIFO or device `path` (`name` as given); false, having written
// nothing, when `path` has become a regular file meanwhile.
bool write_into(const std::string& path, PyObject* name, const std::string& text) {
    const int fd = open_stream(path, name);
    try {
        Ref os = require(PyImport_Import(s::os));
        if (S_ISREG(mode_of(call(attr(os, s::fstat), require(PyLong_FromLong(fd)).get())))) {
            ::close(fd);
            return false;
        }
        write_all(fd, text.data(), text.size(), path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) {
        raise_os_error(path);
    }
    return true;
}

} // namespace

Ref run_document(const RunReport& report) {
    Ref devices = require(PyList_New(0));
    Py_ssize_t ok = 0;
    Py_ssize_t failed = 0;
    Py_ssize_t not_started = 0;
    Ref outcomes = require(PySequence_List(report.outcomes));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(outcomes.get()); ++i) {
        PyObject* outcome = PyList_GET_ITEM(outcomes.get(), i);
        Ref status = item(outcome, s::status);
        if (check(PyObject_RichCompareBool(status.get(), s::ok, Py_EQ))) {
            ++ok;
        } else if (check(PyObject_RichCompareBool(status.get(), s::failed, Py_EQ))) {
            ++failed;
        } else if (check(PyObject_RichCompareBool(status.get(), s::not_started, Py_EQ))) {
            ++not_started;
        }
        check(PyList_Append(devices.get(), device_entry(outcome).get()));
    }
    Ref summary = require(PyDict_New());
    set(summary.get(), s::chosen, require(PyLong_FromSsize_t(PyList_GET_SIZE(outcomes.get()))));
    set(summary.get(), s::ok, require(PyLong_FromSsize_t(ok)));
    set(summary.get(), s::failed, require(PyLong_FromSsize_t(failed)));
    set(summary.get(), s::not_started, require(PyLong_FromSsize_t(not_started)));

    Ref document = require(PyDict_New());
    set(document.get(), s::netsweep, require(PyUnicode_FromString(NETSWEEP_VERSION)));
    set(document.get(), s::timestamp, report.timestamp);
    set(document.get(), s::started, iso_text(report.started));
    set(document.get(), s::ended, iso_text(report.ended));
    set(document.get(), s::choosing_options, report.choosing_options);
    set(document.get(), s::exit_status, require(PyLong_FromLong(report.exit_status)));
    set(document.get(), s::summary, summary);
    set(document.get(), s::devices, devices);
    set(document.get(), s::csv_file, report.csv_file);
    set(document.get(), s::failures_file, report.failures_file);
    if (report.error != nullptr) {
        set(document.get(), s::error_key, report.error);
    }
    return document;
}

ReportDestination::ReportDestination(PyObject* name) : name_(Ref::borrow(name)) {
    if (!is_standard_output(name)) {
        return;
    }
    flush_standard_output();
    // Through the interpreter's fcntl and os modules: the C library's fcntl, with the 64-bit
    // file offsets the interpreter's headers ask for, is fcntl64, newer than the wheel's
    // platform (glibc 2.17) has. The kept descriptor is not inherited by the run's child
    // processes (an ssh of a jump host, git), and is 3 or above, clear of a standard stream
    // closed at the start (os.dup would take that one's number).
    Ref fcntl = require(PyImport_Import(s::fcntl));
    const long kept = PyLong_AsLong(
        call(attr(fcntl, s::fcntl), k::one, attr(fcntl, s::F_DUPFD_CLOEXEC_), k::three).get());
    if (kept == -1 && PyErr_Occurred()) {
        raise();
    }
    kept_stdout_ = static_cast<int>(kept);
    try {
        Ref os = require(PyImport_Import(s::os));
        Ref ignored = call(attr(os, s::dup2), k::two, k::one);
    } catch (const Error&) {
        ::close(kept_stdout_);
        kept_stdout_ = -1;
        throw;
    }
}

ReportDestination::~ReportDestination() {
    if (kept_stdout_ >= 0) {
        ::close(kept_stdout_);
    }
}

void ReportDestination::write(PyObject* document) {
    const std::string text = document_text(document);
    if (kept_stdout_ >= 0) {
        // What the run printed goes out first, on standard error.
        flush_standard_output();
        write_all(kept_stdout_, text.data(), text.size(), std::string());
        return;
    }
    const std::string path = fs_name(name_.get());
    Destination destination = destination_of(path);
    if (destination.kind == Kind::stream) {
        if (write_into(path, name_.get(), text)) {
            return;
        }
        destination = {Kind::file, real_path(path), Ref()};
    }
    if (destination.kind == Kind::unusable) {
        PyErr_SetObject(PyExc_OSError, destination.reason.get());
        raise();
    }
    replace_atomically(destination.path, text);
}

Ref unusable_report_destination(PyObject* name) {
    if (is_standard_output(name)) {
        // Closed (`>&-`): os.fstat(1) fails, and the interpreter has no sys.stdout.
        PyObject* out = PySys_GetObject("stdout");
        bool open = out != nullptr && out != Py_None;
        if (open) {
            Ref os = require(PyImport_Import(s::os));
            try {
                Ref status = call(attr(os, s::fstat), k::one);
            } catch (const Error&) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                    throw;
                }
                PyErr_Clear();
                open = false;
            }
        }
        return open ? Ref() : require(PyUnicode_FromString("standard output is closed"));
    }
    const std::string path = fs_name(name);
    if (path.empty()) {
        return require(PyUnicode_FromString("the file name is empty"));
    }
    Destination destination = destination_of(path);
    return destination.kind == Kind::unusable ? std::move(destination.reason) : Ref();
}

} // namespace reports
