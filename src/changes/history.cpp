// As Python:
//
//     def git(dir, *args, env=None):
//         done = subprocess.run([shutil.which("git"), "-C", dir, *args], env=env or git_env(),
//                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
//         if done.returncode != 0:
//             raise RuntimeError(f"git {args[0]} failed: {done.stderr.strip()}")
//         return done.stdout
//
//     def prepare_history(dir):
//         if shutil.which("git") is None:
//             raise RuntimeError("git not found: --history needs the git command")
//         if not os.path.lexists(dir) and made_repository(dir):
//             return
//         if (not os.path.isdir(dir) or <git rev-parse --show-toplevel fails>
//               or not os.path.samefile(<its answer>, dir)):
//             raise RuntimeError(f"{dir} exists and is not a git repository")
//
//     def made_repository(dir):    # whole or not at all: other runs may be making it too
//         parent = os.path.dirname(os.path.abspath(dir))
//         os.makedirs(parent, exist_ok=True)
//         new = os.path.join(parent, f".{os.path.basename(dir)}.{uuid.uuid4().hex}.new")
//         os.mkdir(new)
//         try:
//             git(new, "init", "--quiet")
//             os.rename(new, dir)
//             return True
//         except OSError:          # another run's repository is there now
//             if not os.path.lexists(dir): raise
//             return False
//         finally:
//             shutil.rmtree(new, ignore_errors=True)     # (gone when renamed)
//
//     def record_history(dir, csv_path, timestamp):
//         # Runs writing one history at once (slices of one choice) take turns.
//         lock = os.path.join(git(dir, "rev-parse", "--absolute-git-dir").rstrip("\n"),
//                             "netsweep-history.lock")
//         with open(lock, "a") as held:
//             fcntl.flock(held.fileno(), fcntl.LOCK_EX)     # released when closed
//             return write_and_commit(dir, csv_path, timestamp)
//
//     def write_and_commit(dir, csv_path, timestamp):
//         hostnames, good = set(), {}
//         for hostname, command, output in read_run(csv_path):
//             hostnames.add(hostname)
//             if not is_failure_record(output):
//                 good[hostname, command] = output
//         folders = {}
//         for (hostname, command), output in good.items():
//             folder = history_folder(hostname)
//             os.makedirs(os.path.join(dir, folder), exist_ok=True)
//             with open(os.path.join(dir, folder, history_file(command)), "w",
//                       encoding="utf-8", newline="") as f:
//                 f.write(output)
//             folders.setdefault(folder, (hostname, {}))[1][history_file(command)] = command
//             if parsed is not None:    # the run's parsed_*.jsonl beside its CSV file
//                 <its records as JSON with sorted keys in history_parsed_file(command) when the
//                  command parsed this time (and in the index); else that file removed>
//         for folder, (hostname, files) in folders.items():
//             <index.json: {"hostname": hostname, "files": its earlier files | files}>
//         if not folders: return False
//         git(dir, "add", "--", *folders)
//         changed = {path.split("/")[0] for path in
//                    git(dir, "diff", "--cached", "--name-only", "-z", "--", *folders).split("\0")
//                    if path}
//         if not changed: return False
//         when = datetime.strptime(timestamp, "%Y%m%d_%H%M%S").astimezone().isoformat()
//         git(dir, "commit", "--quiet", "-m",
//             f"netsweep run {run_label(csv_path)}: {len(hostnames)} devices, "
//             f"{len(changed)} changed",
//             "--", *folders, env=git_env(GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when))
//         return True
//
// git_env() is os.environ without prompts (GIT_TERMINAL_PROMPT=0), and netsweep as author and
// committer where git knows no one (neither its configuration nor the environment names one).
#include "changes/history.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "interp/with.h"
#include "parse/texts.h"
#include "records/file_names.h"
#include "records/history_names.h"
#include "records/parsed_run.h"
#include "records/run_csv.h"

namespace changes {

using namespace interp;

namespace {

[[noreturn]] void fail(const Ref& message) {
    PyErr_SetObject(PyExc_RuntimeError, message.get());
    raise();
}

Ref git_path() { return call(attr(import_module(s::shutil), s::which), s::git); }

struct Git {
    Ref path = git_path();
    Ref dir;

    // The outcome of `git -C dir args...` (a CompletedProcess).
    Ref run(PyObject* args, PyObject* env) const {
        Ref argv = require(PyList_New(0));
        for (PyObject* part : {path.get(), s::dash_C, dir.get()}) {
            check(PyList_Append(argv.get(), part));
        }
        Ref ignored = method(argv, s::extend, args);
        Ref subprocess = import_module(s::subprocess);
        return call(attr(subprocess, s::run), argv, kw(s::env, env),
                    kw(s::stdin, attr(subprocess, s::DEVNULL)), kw(s::capture_output, Py_True),
                    kw(s::text_, Py_True));
    }

    static bool ok(const Ref& done) {
        return check(PyObject_RichCompareBool(attr(done, s::returncode).get(), k::zero, Py_EQ)) !=
               0;
    }

    // Its standard output; RuntimeError "git SUBCOMMAND failed: ..." when it fails.
    Ref output(PyObject* args, PyObject* env) const {
        Ref done = run(args, env);
        if (!ok(done)) {
            fail(text(s::git_, PyList_GET_ITEM(args, 0), s::_failed_colon_,
                      method(attr(done, s::stderr), s::strip)));
        }
        return attr(done, s::stdout);
    }
};

Ref args_list(std::initializer_list<PyObject*> parts) {
    Ref args = require(PyList_New(0));
    for (PyObject* part : parts) {
        check(PyList_Append(args.get(), part));
    }
    return args;
}

Ref with_paths(std::initializer_list<PyObject*> parts, PyObject* paths) {
    Ref args = args_list(parts);
    check(PyList_Append(args.get(), s::dash_dash));
    Ref ignored = method(args, s::extend, paths);
    return args;
}

// os.environ without prompts, and an author where git would know none.
Ref git_env(const Git& git) {
    Ref env =
        call(reinterpret_cast<PyObject*>(&PyDict_Type), attr(import_module(s::os), s::environ));
    check(PyDict_SetItem(env.get(), s::GIT_TERMINAL_PROMPT, s::zero_text));
    struct Identity {
        PyObject* key;
        PyObject* author;
        PyObject* committer;
        PyObject* fallback;
    };
    for (const Identity& id :
         {Identity{s::user_name, s::GIT_AUTHOR_NAME, s::GIT_COMMITTER_NAME, s::netsweep},
          Identity{s::user_email, s::GIT_AUTHOR_EMAIL, s::GIT_COMMITTER_EMAIL,
                   s::netsweep_at_localhost}}) {
        if (Git::ok(git.run(args_list({s::config, s::dash_dash_get, id.key}).get(), env.get()))) {
            continue;
        }
        for (PyObject* variable : {id.author, id.committer}) {
            if (!check(PyDict_Contains(env.get(), variable))) {
                check(PyDict_SetItem(env.get(), variable, id.fallback));
            }
        }
    }
    return env;
}

Ref join(PyObject* a, PyObject* b) {
    return call(attr(attr(import_module(s::os), s::path), s::join), a, b);
}

// The device folder's index: its earlier entries, then `files`.
void write_index(PyObject* folder_path, PyObject* hostname, PyObject* files) {
    Ref json = import_module(s::json);
    Ref path = join(folder_path, records::history_index().get());
    Ref merged = require(PyDict_New());
    if (truthy(call(attr(attr(import_module(s::os), s::path), s::isfile), path))) {
        try {
            Ref file = call(attr(import_module(s::io), s::open), path, kw(s::encoding, s::utf_8));
            with(file, [&](PyObject* f) {
                Ref earlier = call(attr(json, s::load), f);
                if (PyDict_Check(earlier.get())) {
                    Ref earlier_files = method(earlier, s::get, s::files);
                    if (PyDict_Check(earlier_files.get())) {
                        check(PyDict_Update(merged.get(), earlier_files.get()));
                    }
                }
            });
        } catch (const Error&) {
            // An index that is not ours any more is written anew.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
                throw;
            }
            PyErr_Clear();
        }
    }
    check(PyDict_Update(merged.get(), files));
    Ref index = require(PyDict_New());
    check(PyDict_SetItem(index.get(), s::hostname, hostname));
    check(PyDict_SetItem(index.get(), s::files, merged.get()));
    Ref dumped = call(attr(json, s::dumps), index, kw(s::indent, k::two),
                      kw(s::ensure_ascii, Py_False), kw(s::sort_keys, Py_True));
    Ref file = call(attr(import_module(s::io), s::open), path, s::w, kw(s::encoding, s::utf_8),
                    kw(s::newline, k::empty_str));
    with(file,
         [&](PyObject* f) { Ref ignored = method(f, s::write, text(dumped, s::newline_char)); });
}

void write_text(PyObject* path, PyObject* content) {
    Ref file = call(attr(import_module(s::io), s::open), path, s::w, kw(s::encoding, s::utf_8),
                    kw(s::newline, k::empty_str));
    with(file, [&](PyObject* f) { Ref ignored = method(f, s::write, content); });
}

// Makes the repository `git.dir` whole or not at all, since other runs (slices of one choice,
// started together) may be making it at the same moment: `git init` in a new folder beside it,
// renamed to it. False when another run's repository took the name first.
bool made_repository(const Git& git) {
    Ref os = import_module(s::os);
    Ref os_path = attr(os, s::path);
    Ref parent = call(attr(os_path, s::dirname), call(attr(os_path, s::abspath), git.dir));
    Ref ignored = call(attr(os, s::makedirs), parent, kw(s::exist_ok, Py_True));
    Ref token = attr(call(attr(import_module(s::uuid), s::uuid4)), s::hex);
    Ref new_dir = join(
        parent.get(),
        text(s::dot, call(attr(os_path, s::basename), git.dir), s::dot, token, s::dot_new).get());
    ignored = call(attr(os, s::mkdir), new_dir);
    Git fresh;
    fresh.dir = Ref::borrow(new_dir.get());
    bool made = false;
    try {
        ignored =
            fresh.output(args_list({s::init, s::dash_dash_quiet}).get(), git_env(fresh).get());
        ignored = call(attr(os, s::rename), new_dir, git.dir);
        made = true;
    } catch (const Error&) {
        Ref raised = Ref::steal(PyErr_GetRaisedException());
        ignored =
            call(attr(import_module(s::shutil), s::rmtree), new_dir, kw(s::ignore_errors, Py_True));
        const bool taken = PyErr_GivenExceptionMatches(raised.get(), PyExc_OSError) &&
                           truthy(call(attr(os_path, s::lexists), git.dir));
        if (!taken) {
            PyErr_SetRaisedException(raised.release());
            throw;
        }
    }
    return made;
}

// Writes the run's outputs and commits them (record_history, under the history's lock).
bool write_and_commit(const Git& git, PyObject* dir, PyObject* csv_path, PyObject* timestamp);

} // namespace

void prepare_history(PyObject* dir) {
    Git git;
    if (git.path.get() == Py_None) {
        fail(Ref::borrow(s::git_not_found));
    }
    git.dir = Ref::borrow(dir);
    Ref os_path = attr(import_module(s::os), s::path);
    if (!truthy(call(attr(os_path, s::lexists), dir)) && made_repository(git)) {
        return;
    }
    bool repository = truthy(call(attr(os_path, s::isdir), dir));
    if (repository) {
        Ref done = git.run(args_list({s::rev_parse, s::dash_dash_show_toplevel}).get(),
                           git_env(git).get());
        repository = Git::ok(done);
        if (repository) {
            Ref top = method(attr(done, s::stdout), s::rstrip, s::newline_char);
            repository = truthy(call(attr(os_path, s::samefile), top, dir));
        }
    }
    if (!repository) {
        fail(text(dir, s::_exists_and_is_not_a_git_repository));
    }
}

bool record_history(PyObject* dir, PyObject* csv_path, PyObject* timestamp) {
    Git git;
    if (git.path.get() == Py_None) {
        fail(Ref::borrow(s::git_not_found));
    }
    git.dir = Ref::borrow(dir);
    // Runs that write one history at once (slices of one choice) take turns, or the later one's
    // git would find the index locked by the earlier one's. The lock is the kernel's (flock):
    // released when its file closes, also when a run is killed, so none is ever left stale.
    Ref git_dir = method(git.output(args_list({s::rev_parse, s::dash_dash_absolute_git_dir}).get(),
                                    git_env(git).get()),
                         s::rstrip, s::newline_char);
    Ref lock_file = call(attr(import_module(s::io), s::open),
                         join(git_dir.get(), s::netsweep_history_lock), s::a);
    bool committed = false;
    with(lock_file, [&](PyObject* held) {
        Ref fcntl = import_module(s::fcntl);
        Ref ignored = call(attr(fcntl, s::flock), method(held, s::fileno), attr(fcntl, s::LOCK_EX));
        committed = write_and_commit(git, dir, csv_path, timestamp);
    });
    return committed;
}

namespace {

// {(hostname, command): line} of the run's parsed records beside its CSV file; null when the
// run parsed nothing.
Ref parsed_lines_of(PyObject* csv_path) {
    Ref parsed_path = records::parsed_file_name(csv_path);
    if (!truthy(call(attr(attr(import_module(s::os), s::path), s::isfile), parsed_path))) {
        return Ref{};
    }
    Ref lines = records::read_parsed(parsed_path.get());
    Ref by_pair = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
        PyObject* line = PyList_GET_ITEM(lines.get(), i);
        Ref pair =
            require(PyTuple_Pack(2, item(line, s::hostname).get(), item(line, s::command).get()));
        check(PyDict_SetItem(by_pair.get(), pair.get(), line));
    }
    return by_pair;
}

// The records of a command parsed this run, as JSON with sorted keys, so that `git log -p` shows
// the field that changed; a command not parsed this time leaves no records that its new text
// would contradict. Whether the file holds records now.
bool write_parsed_records(PyObject* path, PyObject* line) {
    if (line != nullptr &&
        check(PyObject_RichCompareBool(item(line, s::status).get(), p::parsed, Py_EQ))) {
        Ref dumped =
            call(attr(import_module(s::json), s::dumps), item(line, p::records),
                 kw(s::indent, k::two), kw(s::ensure_ascii, Py_False), kw(s::sort_keys, Py_True));
        write_text(path, text(dumped, s::newline_char).get());
        return true;
    }
    if (PyErr_Occurred()) {
        raise();
    }
    Ref os = import_module(s::os);
    if (truthy(call(attr(attr(os, s::path), s::isfile), path))) {
        Ref ignored = call(attr(os, p::remove), path);
    }
    return false;
}

bool write_and_commit(const Git& git, PyObject* dir, PyObject* csv_path, PyObject* timestamp) {
    Ref rows = records::read_run(csv_path);
    Ref parsed = parsed_lines_of(csv_path);
    Ref hostnames = require(PySet_New(nullptr));
    Ref good = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
        PyObject* row = PyList_GET_ITEM(rows.get(), i);
        check(PySet_Add(hostnames.get(), PyTuple_GET_ITEM(row, 0)));
        if (!records::is_failure_record(PyTuple_GET_ITEM(row, 2))) {
            Ref key = require(PyTuple_GetSlice(row, 0, 2));
            check(PyDict_SetItem(good.get(), key.get(), PyTuple_GET_ITEM(row, 2)));
        }
    }

    // {folder: (hostname, {file: command})}
    Ref folders = require(PyDict_New());
    Ref makedirs = attr(import_module(s::os), s::makedirs);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* output = nullptr;
    while (PyDict_Next(good.get(), &pos, &key, &output)) {
        PyObject* hostname = PyTuple_GET_ITEM(key, 0);
        PyObject* command_text = PyTuple_GET_ITEM(key, 1);
        Ref folder = records::history_folder(hostname);
        Ref folder_path = join(dir, folder.get());
        Ref ignored = call(makedirs, folder_path, kw(s::exist_ok, Py_True));
        Ref file = records::history_file(command_text);
        write_text(join(folder_path.get(), file.get()).get(), output);
        PyObject* entry = PyDict_GetItemWithError(folders.get(), folder.get());
        if (entry == nullptr) {
            if (PyErr_Occurred()) {
                raise();
            }
            Ref files = require(PyDict_New());
            Ref made = require(PyTuple_Pack(2, hostname, files.get()));
            check(PyDict_SetItem(folders.get(), folder.get(), made.get()));
            entry = made.get();
        }
        check(PyDict_SetItem(PyTuple_GET_ITEM(entry, 1), file.get(), command_text));
        if (parsed) {
            Ref parsed_file = records::history_parsed_file(command_text);
            if (write_parsed_records(join(folder_path.get(), parsed_file.get()).get(),
                                     PyDict_GetItemWithError(parsed.get(), key))) {
                check(PyDict_SetItem(PyTuple_GET_ITEM(entry, 1), parsed_file.get(), command_text));
            } else if (PyErr_Occurred()) {
                raise();
            }
        }
    }
    pos = 0;
    PyObject* folder = nullptr;
    PyObject* entry = nullptr;
    while (PyDict_Next(folders.get(), &pos, &folder, &entry)) {
        write_index(join(dir, folder).get(), PyTuple_GET_ITEM(entry, 0),
                    PyTuple_GET_ITEM(entry, 1));
    }
    if (PyDict_GET_SIZE(folders.get()) == 0) {
        return false;
    }

    Ref paths = require(PySequence_List(folders.get()));
    check(PyList_Sort(paths.get()));
    Ref env = git_env(git);
    Ref ignored = git.output(with_paths({s::add}, paths.get()).get(), env.get());
    Ref names = git.output(
        with_paths({s::diff, s::dash_dash_cached, s::dash_dash_name_only, s::dash_z}, paths.get())
            .get(),
        env.get());
    Ref changed = require(PySet_New(nullptr));
    Ref names_list = method(names, s::split, k::nul);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names_list.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names_list.get(), i);
        if (PyUnicode_GET_LENGTH(name) == 0) {
            continue;
        }
        Ref parts = method(name, s::split, s::slash);
        check(PySet_Add(changed.get(), PyList_GET_ITEM(parts.get(), 0)));
    }
    if (PySet_GET_SIZE(changed.get()) == 0) {
        return false;
    }

    Ref started = call(attr(attr(import_module(s::datetime), s::datetime), s::strptime), timestamp,
                       s::timestamp_format);
    Ref when = method(method(started, s::astimezone), s::isoformat);
    check(PyDict_SetItem(env.get(), s::GIT_AUTHOR_DATE, when.get()));
    check(PyDict_SetItem(env.get(), s::GIT_COMMITTER_DATE, when.get()));
    // The run's label (its timestamp, and the same-second suffix of its CSV file) tells apart
    // two runs begun in one second.
    Ref message = text(s::netsweep_run_, records::run_label(csv_path), s::colon_blank,
                       require(PyLong_FromSsize_t(PySet_GET_SIZE(hostnames.get()))), s::_devices_,
                       require(PyLong_FromSsize_t(PySet_GET_SIZE(changed.get()))), s::_changed);
    ignored = git.output(
        with_paths({s::commit, s::dash_dash_quiet, s::dash_m, message.get()}, paths.get()).get(),
        env.get());
    return true;
}

} // namespace

} // namespace changes
