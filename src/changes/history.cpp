// As Python:
//
//     GIT_OFF = ["--no-pager", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
//                "-c", "commit.gpgSign=false", "-c", "core.editor=true"]
//
//     def git(dir, *args, env=None):
//         done = subprocess.run([shutil.which("git"), "-C", dir, *GIT_OFF, *filters_off(dir),
//                                *args], env=env or git_env(), stdin=subprocess.DEVNULL,
//                               capture_output=True, text=True)
//         if done.returncode != 0:
//             raise RuntimeError(f"git {args[0]} failed: {done.stderr.strip()}")
//         return done.stdout
//
//     def filters_off(dir):    # every filter driver the configuration names, turned off
//         names = <git config --name-only --get-regexp "^filter\." in dir>
//         return [arg for driver in {n.split(".")[1] for n in names}
//                 for arg in ("-c", f"filter.{driver}.clean=", "-c", f"filter.{driver}.smudge=",
//                             "-c", f"filter.{driver}.process=", "-c",
//                             f"filter.{driver}.required=false")]
//
//     def prepare_history(dir):
//         if shutil.which("git") is None:
//             raise RuntimeError("git not found: --history needs the git command")
//         if not os.path.lexists(dir) and made_repository(dir):
//             return
//         if os.path.isdir(dir):
//             done = <git rev-parse --show-toplevel in dir>
//             if done.returncode != 0 and "not a git repository" not in done.stderr:
//                 raise RuntimeError(f"{dir}: git refuses it: {' '.join(done.stderr.split())}")
//         if (not os.path.isdir(dir) or done.returncode != 0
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
//     def record_history(dir, csv_path, timestamp, filters):
//         # Runs writing one history at once (slices of one choice) take turns.
//         lock = os.path.join(git(dir, "rev-parse", "--absolute-git-dir").rstrip("\n"),
//                             "netsweep-history.lock")
//         held = os.open(lock, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0o666)
//         try:
//             fcntl.flock(held, fcntl.LOCK_EX)     # released when closed
//             return write_and_commit(dir, csv_path, timestamp, filters)
//         finally:
//             os.close(held)
//
//     def write_and_commit(dir, csv_path, timestamp, filters):
//         run = read_run_records(csv_path)        # records/run_manifest.h
//         parsed = <{(hostname, command): line} of parsed_file_name(csv_path), when there is
//                   one (parse/parsed_file.h)>
//         move_to_new_names(dir)                  # a commit of its own, when anything moves
//         folders = device_folders(dir)           # {hostname: folder}, from the indexes
//         taken = {name.lower() for name in os.listdir(dir)}
//         outputs = {}                            # {hostname: {command: output}}
//         for (hostname, command), output in run.outputs.items():
//             outputs.setdefault(hostname, {})[command] = output
//         named = new_history_names(sorted(h for h in outputs if h not in folders), taken, "")
//         plan = []
//         for hostname, commands in sorted(outputs.items()):
//             folder = folders.get(hostname) or refused_links(dir, hostname, "") or named[hostname]
//             refuse_link(dir/folder); refuse_link(dir/folder/index.json)
//             files = index_files(dir/folder)     # {file: command}, names of ours only
//             file_of = {command: file for file, command in files.items()}
//             new = new_history_names(sorted(c for c in commands if c not in file_of),
//                                     <the folder's names, lowered> | {"index.json", "index.txt"},
//                                     ".txt")
//             writes, removals = [], []
//             for command, output in commands.items():
//                 file = file_of.get(command) or refused_links(dir/folder, command, ".txt") or
//                        new[command]
//                 refuse_link(dir/folder/file)
//                 files[file] = command
//                 patterns = patterns_for(filters, command)
//                 if patterns and os.path.isfile(dir/folder/file) and (
//                         kept_lines(<its text>, patterns) == kept_lines(output, patterns)):
//                     continue                     # only noise changed: the file stays
//                 writes.append((file, output))
//                 records_file = file.removesuffix(".txt") + ".json"
//                 if parsed is not None and records_file.lower() != "index.json":
//                     refuse_link(dir/folder/records_file)
//                     line = parsed.get((hostname, command))
//                     if line and line["status"] == "parsed":
//                         writes.append((records_file, json.dumps(line["records"], indent=2,
//                                        ensure_ascii=False, sort_keys=True) + "\n"))
//                     elif os.path.isfile(dir/folder/records_file):
//                         removals.append(records_file)   # no records its text would belie
//             plan.append((folder, hostname, files, writes, removals))
//         for folder, hostname, files, writes, removals in plan:   # nothing written before all
//             <mkdir dir/folder>; <each write, O_NOFOLLOW>; <each removal>;   # is known
//             <index.json: hostname, files>
//         if not plan: return False
//         git(dir, "add", "--", *folders)
//         changed = {path.split("/")[0] for path in
//                    git(dir, "diff", "--cached", "--no-ext-diff", "--no-textconv",
//                        "--name-only", "-z", "--", *folders).split("\0") if path}
//         if not changed: return False
//         when = datetime.strptime(timestamp, "%Y%m%d_%H%M%S").astimezone().isoformat()
//         git(dir, "commit", "--quiet", "--no-verify", "-m",
//             f"netsweep run {run_label(csv_path)}: {len(run.hosts)} devices, "
//             f"{len(changed)} changed",
//             "--", *folders, env=git_env(GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when))
//         return True
//
// refuse_link(path) raises RuntimeError(f"{path} is a symbolic link: the history writes nothing
// through one") for a symbolic link; refused_links(folder, text, suffix) does so for the text's
// own and hashed names before a new name is given (a link there is no entry to name around).
//
// git_env() is os.environ without any of git's own variables (GIT_DIR, GIT_WORK_TREE,
// GIT_INDEX_FILE, GIT_CONFIG_*, ...: a script started from a git hook has some), without
// prompts (GIT_TERMINAL_PROMPT=0), and netsweep as author and committer where git's
// configuration names no one.
#include "changes/history.h"

#include "changes/compare.h"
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
#include "records/run_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace changes {

using namespace interp;

namespace {

Ref text_of(const char* value) { return require(PyUnicode_FromString(value)); }

[[noreturn]] void fail(const Ref& message) {
    PyErr_SetObject(PyExc_RuntimeError, message.get());
    raise();
}

Ref git_path() { return call(attr(import_module(s::shutil), s::which), s::git); }

Ref args_list(std::initializer_list<PyObject*> parts) {
    Ref args = require(PyList_New(0));
    for (PyObject* part : parts) {
        check(PyList_Append(args.get(), part));
    }
    return args;
}

void append_text(PyObject* list, const char* value) {
    check(PyList_Append(list, text_of(value).get()));
}

struct Git {
    Ref path = git_path();
    Ref dir;
    // The options that turn off what the repository's configuration could make git run beyond
    // its own work: hooks, the file system monitor, signing, the editor, the pager, and (once
    // known) every filter driver.
    mutable Ref off;

    Ref base_off() const {
        Ref args = require(PyList_New(0));
        append_text(args.get(), "--no-pager");
        for (const char* setting : {"core.hooksPath=/dev/null", "core.fsmonitor=false",
                                    "commit.gpgSign=false", "core.editor=true"}) {
            append_text(args.get(), "-c");
            append_text(args.get(), setting);
        }
        return args;
    }

    Ref argv_for(PyObject* args, PyObject* off_args) const {
        Ref argv = require(PyList_New(0));
        for (PyObject* part : {path.get(), s::dash_C, dir.get()}) {
            check(PyList_Append(argv.get(), part));
        }
        Ref ignored = method(argv, s::extend, off_args);
        ignored = method(argv, s::extend, args);
        return argv;
    }

    Ref spawn(PyObject* argv, PyObject* env) const {
        Ref subprocess = import_module(s::subprocess);
        return call(attr(subprocess, s::run), argv, kw(s::env, env),
                    kw(s::stdin, attr(subprocess, s::DEVNULL)), kw(s::capture_output, Py_True),
                    kw(s::text_, Py_True));
    }

    // The filter drivers of the configuration, each turned off.
    Ref filters_off(PyObject* env) const {
        Ref args = base_off();
        Ref listing = args_list({s::config});
        for (const char* part : {"--name-only", "--get-regexp", "^filter\\."}) {
            append_text(listing.get(), part);
        }
        Ref done = spawn(argv_for(listing.get(), args.get()).get(), env);
        if (!ok(done)) {
            return args;
        }
        Ref names = method(attr(done, s::stdout), s::split);
        Ref drivers = require(PySet_New(nullptr));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
            Ref parts = method(PyList_GET_ITEM(names.get(), i), s::split, s::dot);
            if (PyList_GET_SIZE(parts.get()) >= 3) {
                // filter.NAME.KEY, NAME itself possibly holding dots
                Ref middle =
                    require(PyList_GetSlice(parts.get(), 1, PyList_GET_SIZE(parts.get()) - 1));
                check(
                    PySet_Add(drivers.get(), require(PyUnicode_Join(s::dot, middle.get())).get()));
            }
        }
        Ref sorted = require(PySequence_List(drivers.get()));
        check(PyList_Sort(sorted.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sorted.get()); ++i) {
            PyObject* driver = PyList_GET_ITEM(sorted.get(), i);
            for (const char* key : {".clean=", ".smudge=", ".process=", ".required=false"}) {
                append_text(args.get(), "-c");
                check(PyList_Append(args.get(),
                                    text(text_of("filter."), driver, text_of(key)).get()));
            }
        }
        return args;
    }

    // The outcome of `git -C dir OFF... args...` (a CompletedProcess).
    Ref run(PyObject* args, PyObject* env) const {
        if (!off) {
            off = filters_off(env);
        }
        return spawn(argv_for(args, off.get()).get(), env);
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

Ref with_paths(std::initializer_list<PyObject*> parts, PyObject* paths) {
    Ref args = args_list(parts);
    check(PyList_Append(args.get(), s::dash_dash));
    Ref ignored = method(args, s::extend, paths);
    return args;
}

// os.environ without git's own variables and without prompts, and an author where git's
// configuration names none.
Ref git_env(const Git& git) {
    Ref env = require(PyDict_New());
    Ref environ_items = method(attr(import_module(s::os), s::environ), text_of("items").get());
    Ref items_iter = require(PyObject_GetIter(environ_items.get()));
    while (Ref pair = Ref::steal(PyIter_Next(items_iter.get()))) {
        PyObject* name = PyTuple_GET_ITEM(pair.get(), 0);
        if (!check(static_cast<int>(
                PyUnicode_Tailmatch(name, text_of("GIT_").get(), 0, PY_SSIZE_T_MAX, -1)))) {
            check(PyDict_SetItem(env.get(), name, PyTuple_GET_ITEM(pair.get(), 1)));
        }
    }
    if (PyErr_Occurred()) {
        raise();
    }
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
            check(PyDict_SetItem(env.get(), variable, id.fallback));
        }
    }
    return env;
}

Ref os_module() { return import_module(s::os); }
Ref os_path() { return attr(os_module(), s::path); }

Ref join(PyObject* a, PyObject* b) { return call(attr(os_path(), s::join), a, b); }

// os.lstat(path).st_mode, or -1 when nothing is there.
long entry_mode(PyObject* path) {
    try {
        Ref st = call(attr(os_module(), text_of("lstat").get()), path);
        return PyLong_AsLong(attr(st, text_of("st_mode").get()).get());
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError) &&
            !PyErr_ExceptionMatches(PyExc_NotADirectoryError)) {
            throw;
        }
        PyErr_Clear();
        return -1;
    }
}

// RuntimeError naming `path` when it is a symbolic link: no write of the history follows one.
void refuse_link(PyObject* path) {
    const long mode = entry_mode(path);
    if (mode != -1 && S_ISLNK(static_cast<mode_t>(mode))) {
        fail(text(path, text_of(" is a symbolic link: the history writes nothing through one")));
    }
}

bool is_directory(PyObject* path) {
    const long mode = entry_mode(path);
    return mode != -1 && S_ISDIR(static_cast<mode_t>(mode));
}

bool is_regular(PyObject* path) {
    const long mode = entry_mode(path);
    return mode != -1 && S_ISREG(static_cast<mode_t>(mode));
}

// The names in the folder at `path`, lowercased, as a set (empty when there is no folder).
Ref lowered_entries(PyObject* path) {
    Ref taken = require(PySet_New(nullptr));
    if (!is_directory(path)) {
        return taken;
    }
    Ref names = call(attr(os_module(), s::listdir), path);
    Ref lower = text_of("lower");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        check(PySet_Add(taken.get(), method(PyList_GET_ITEM(names.get(), i), lower.get()).get()));
    }
    return taken;
}

// Reads the text file at `path` without following a link.
Ref read_text(PyObject* path) {
    Ref flags = require(PyLong_FromLong(O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    Ref fd = call(attr(os_module(), text_of("open").get()), path, flags);
    Ref file = call(attr(import_module(s::io), s::open), fd, s::r, kw(s::encoding, s::utf_8),
                    kw(s::newline, k::empty_str));
    Ref content;
    with(file, [&](PyObject* f) { content = method(f, s::read); });
    return content;
}

// Writes `content` to the file at `path` (made, or emptied first) without following a link.
void write_text(PyObject* path, PyObject* content) {
    Ref flags = require(PyLong_FromLong(O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    Ref mode = require(PyLong_FromLong(0666));
    Ref fd = call(attr(os_module(), text_of("open").get()), path, flags, mode);
    Ref file = call(attr(import_module(s::io), s::open), fd, s::w, kw(s::encoding, s::utf_8),
                    kw(s::newline, k::empty_str));
    with(file, [&](PyObject* f) { Ref ignored = method(f, s::write, content); });
}

// The index of the device folder at `folder_path`: (hostname or None, {file: command}) with the
// entries that name files of ours; (None, {}) when it has none that can be read.
std::pair<Ref, Ref> read_index(PyObject* folder_path, bool refuse = true) {
    Ref files = require(PyDict_New());
    Ref path = join(folder_path, records::history_index().get());
    if (refuse) {
        refuse_link(path.get());
    }
    if (!is_regular(path.get())) {
        return {Ref::borrow(Py_None), std::move(files)};
    }
    Ref document;
    try {
        document =
            call(attr(import_module(s::json), text_of("loads").get()), read_text(path.get()));
    } catch (const Error&) {
        // An index that is not ours any more is written anew.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        PyErr_Clear();
        return {Ref::borrow(Py_None), std::move(files)};
    }
    if (!PyDict_Check(document.get())) {
        return {Ref::borrow(Py_None), std::move(files)};
    }
    PyObject* hostname = PyDict_GetItemWithError(document.get(), s::hostname);
    if (hostname == nullptr && PyErr_Occurred()) {
        raise();
    }
    PyObject* earlier = PyDict_GetItemWithError(document.get(), s::files);
    if (earlier == nullptr && PyErr_Occurred()) {
        raise();
    }
    if (earlier != nullptr && PyDict_Check(earlier)) {
        Py_ssize_t pos = 0;
        PyObject* file = nullptr;
        PyObject* command = nullptr;
        while (PyDict_Next(earlier, &pos, &file, &command)) {
            if (records::is_history_name(file) && PyUnicode_Check(command) &&
                check(static_cast<int>(
                    PyUnicode_Tailmatch(file, s::dot_txt, 0, PY_SSIZE_T_MAX, 1)))) {
                check(PyDict_SetItem(files.get(), file, command));
            }
        }
    }
    const bool named = hostname != nullptr && PyUnicode_Check(hostname);
    return {Ref::borrow(named ? hostname : Py_None), std::move(files)};
}

void write_index(PyObject* folder_path, PyObject* hostname, PyObject* files) {
    Ref index = require(PyDict_New());
    check(PyDict_SetItem(index.get(), s::hostname, hostname));
    check(PyDict_SetItem(index.get(), s::files, files));
    Ref dumped = call(attr(import_module(s::json), s::dumps), index, kw(s::indent, k::two),
                      kw(s::ensure_ascii, Py_False), kw(s::sort_keys, Py_True));
    write_text(join(folder_path, records::history_index().get()).get(),
               text(dumped, s::newline_char).get());
}

// {hostname: folder} of the device folders of `dir` (folders, not links, with an index).
Ref device_folders(PyObject* dir) {
    Ref folders = require(PyDict_New());
    Ref names = call(attr(os_module(), s::listdir), dir);
    check(PyList_Sort(names.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        if (!records::is_history_name(name)) {
            continue;
        }
        Ref folder_path = join(dir, name);
        if (!is_directory(folder_path.get())) {
            continue;
        }
        auto [hostname, files] = read_index(folder_path.get(), false);
        if (hostname.get() != Py_None && !check(PyDict_Contains(folders.get(), hostname.get()))) {
            check(PyDict_SetItem(folders.get(), hostname.get(), name));
        }
    }
    return folders;
}

// Refuses a link at the own or the hashed name of `text_value` in `folder_path`, before a new
// name is given there: a link is no entry to name around.
void refuse_links_at_names(PyObject* folder_path, PyObject* text_value, PyObject* suffix) {
    Ref plain = records::plain_history_name(text_value);
    for (const Ref& name : {plain ? text(plain, suffix) : Ref{},
                            text(records::hashed_history_name(text_value), suffix)}) {
        if (!name) {
            continue;
        }
        Ref path = join(folder_path, name.get());
        refuse_link(path.get());
        // A device folder whose index is a link.
        if (PyUnicode_GET_LENGTH(suffix) == 0 && is_directory(path.get())) {
            refuse_link(join(path.get(), records::history_index().get()).get());
        }
    }
}

Ref commit_date(PyObject* timestamp) {
    Ref started = call(attr(attr(import_module(s::datetime), s::datetime), s::strptime), timestamp,
                       s::timestamp_format);
    return method(method(started, s::astimezone), s::isoformat);
}

void commit(const Git& git, PyObject* env, PyObject* timestamp, PyObject* message,
            PyObject* paths) {
    Ref when = commit_date(timestamp);
    check(PyDict_SetItem(env, s::GIT_AUTHOR_DATE, when.get()));
    check(PyDict_SetItem(env, s::GIT_COMMITTER_DATE, when.get()));
    Ref args = with_paths(
        {s::commit, s::dash_dash_quiet, text_of("--no-verify").get(), s::dash_m, message}, paths);
    Ref ignored = git.output(args.get(), env);
}

Ref git_diff_names(const Git& git, PyObject* env, PyObject* paths) {
    Ref names =
        git.output(with_paths({s::diff, s::dash_dash_cached, text_of("--no-ext-diff").get(),
                               text_of("--no-textconv").get(), s::dash_dash_name_only, s::dash_z},
                              paths)
                       .get(),
                   env);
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
    return changed;
}

// The first histories named every folder and file by its hashed name. Those whose own name is
// free now move to it, all in one commit of their own ("netsweep: the history's files take the
// names HOSTNAME/COMMAND.txt"), before the run's outputs are written; a file's parsed records
// (its name with ".json") move with it. Nothing to move: nothing done.
void move_to_new_names(const Git& git, PyObject* dir, PyObject* timestamp) {
    Ref folders = device_folders(dir);
    Ref top = lowered_entries(dir);
    Ref lower = text_of("lower");
    // The folders still under their hashed name.
    Ref old_hosts = require(PyList_New(0));
    Py_ssize_t pos = 0;
    PyObject* hostname = nullptr;
    PyObject* folder = nullptr;
    while (PyDict_Next(folders.get(), &pos, &hostname, &folder)) {
        if (check(PyObject_RichCompareBool(folder, records::hashed_history_name(hostname).get(),
                                           Py_EQ))) {
            check(PyList_Append(old_hosts.get(), hostname));
            check(PySet_Discard(top.get(), method(folder, lower.get()).get()));
        }
    }
    check(PyList_Sort(old_hosts.get()));
    Ref targets = records::new_history_names(old_hosts.get(), top.get(), k::empty_str);

    struct Move {
        Ref from;
        Ref to;
    };
    struct IndexWrite {
        Ref folder_path;
        Ref hostname;
        Ref files;
    };
    std::vector<Move> file_moves;
    std::vector<IndexWrite> indexes;
    std::vector<Move> folder_moves;
    Ref paths = require(PyList_New(0));
    pos = 0;
    while (PyDict_Next(folders.get(), &pos, &hostname, &folder)) {
        Ref folder_path = join(dir, folder);
        auto [indexed_host, files] = read_index(folder_path.get());
        // The files still under their hashed name.
        Ref old_commands = require(PyList_New(0));
        Ref old_files = require(PyDict_New());
        Ref taken = lowered_entries(folder_path.get());
        Py_ssize_t file_pos = 0;
        PyObject* file = nullptr;
        PyObject* command = nullptr;
        while (PyDict_Next(files.get(), &file_pos, &file, &command)) {
            Ref hashed = text(records::hashed_history_name(command), s::dot_txt);
            if (check(PyObject_RichCompareBool(file, hashed.get(), Py_EQ)) &&
                !check(PyDict_Contains(old_files.get(), command))) {
                check(PyList_Append(old_commands.get(), command));
                check(PyDict_SetItem(old_files.get(), command, file));
                check(PySet_Discard(taken.get(), method(file, lower.get()).get()));
            }
        }
        check(PyList_Sort(old_commands.get()));
        check(PySet_Add(taken.get(), records::index_twin().get()));
        Ref new_files = records::new_history_names(old_commands.get(), taken.get(), s::dot_txt);
        Ref moved_files = require(PyDict_New());
        bool any = false;
        Py_ssize_t old_pos = 0;
        while (PyDict_Next(old_files.get(), &old_pos, &command, &file)) {
            PyObject* target = PyDict_GetItemWithError(new_files.get(), command);
            if (target == nullptr) {
                raise();
            }
            if (check(PyObject_RichCompareBool(target, file, Py_EQ))) {
                continue;
            }
            Ref from = join(folder_path.get(), file);
            refuse_link(from.get());
            Ref to = join(folder_path.get(), target);
            refuse_link(to.get());
            file_moves.push_back({std::move(from), std::move(to)});
            // The parsed records beside it move with it.
            Ref records_from = join(folder_path.get(), records::history_parsed_file(file).get());
            refuse_link(records_from.get());
            if (is_regular(records_from.get())) {
                Ref records_to =
                    join(folder_path.get(), records::history_parsed_file(target).get());
                refuse_link(records_to.get());
                file_moves.push_back({std::move(records_from), std::move(records_to)});
            }
            check(PyDict_SetItem(moved_files.get(), file, target));
            any = true;
        }
        if (any) {
            Ref rewritten = require(PyDict_New());
            file_pos = 0;
            while (PyDict_Next(files.get(), &file_pos, &file, &command)) {
                PyObject* target = PyDict_GetItemWithError(moved_files.get(), file);
                if (target == nullptr && PyErr_Occurred()) {
                    raise();
                }
                check(PyDict_SetItem(rewritten.get(), target != nullptr ? target : file, command));
            }
            indexes.push_back(
                {Ref::borrow(folder_path.get()), Ref::borrow(hostname), std::move(rewritten)});
        }
        PyObject* target_folder = PyDict_GetItemWithError(targets.get(), hostname);
        if (target_folder == nullptr && PyErr_Occurred()) {
            raise();
        }
        if (target_folder != nullptr &&
            !check(PyObject_RichCompareBool(target_folder, folder, Py_EQ))) {
            Ref to = join(dir, target_folder);
            refuse_link(to.get());
            folder_moves.push_back({Ref::borrow(folder_path.get()), std::move(to)});
            check(PyList_Append(paths.get(), folder));
            check(PyList_Append(paths.get(), target_folder));
        } else if (any) {
            check(PyList_Append(paths.get(), folder));
        }
    }
    if (PyList_GET_SIZE(paths.get()) == 0) {
        return;
    }
    // Every entry was checked before the first move.
    Ref rename = attr(os_module(), s::rename);
    for (const Move& move : file_moves) {
        Ref ignored = call(rename, move.from, move.to);
    }
    for (const IndexWrite& index : indexes) {
        write_index(index.folder_path.get(), index.hostname.get(), index.files.get());
    }
    for (const Move& move : folder_moves) {
        Ref ignored = call(rename, move.from, move.to);
    }
    Ref env = git_env(git);
    Ref args = with_paths({s::add, text_of("-A").get()}, paths.get());
    Ref ignored = git.output(args.get(), env.get());
    if (PySet_GET_SIZE(git_diff_names(git, env.get(), paths.get()).get()) == 0) {
        return;
    }
    commit(git, env.get(), timestamp,
           text_of("netsweep: the history's files take the names HOSTNAME/COMMAND.txt").get(),
           paths.get());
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
bool write_and_commit(const Git& git, PyObject* dir, PyObject* csv_path, PyObject* timestamp,
                      const Filters& filters);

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
        if (!repository) {
            Ref stderr_text = attr(done, s::stderr);
            if (!check(PySequence_Contains(stderr_text.get(),
                                           text_of("not a git repository").get()))) {
                // Git refuses the repository itself (another owner's, say: safe.directory):
                // its own words say why and what to do.
                Ref words = method(stderr_text, s::split);
                fail(text(dir, text_of(": git refuses it: "),
                          require(PyUnicode_Join(s::one_blank, words.get()))));
            }
        } else {
            Ref top = method(attr(done, s::stdout), s::rstrip, s::newline_char);
            repository = truthy(call(attr(os_path, s::samefile), top, dir));
        }
    }
    if (!repository) {
        fail(text(dir, s::_exists_and_is_not_a_git_repository));
    }
}

bool record_history(PyObject* dir, PyObject* csv_path, PyObject* timestamp,
                    const Filters& filters) {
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
    Ref flags = require(PyLong_FromLong(O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC));
    Ref mode = require(PyLong_FromLong(0666));
    Ref held = call(attr(os_module(), text_of("open").get()),
                    join(git_dir.get(), s::netsweep_history_lock), flags, mode);
    Ref lock_file = call(attr(import_module(s::io), s::open), held, s::a);
    bool committed = false;
    with(lock_file, [&](PyObject* file) {
        Ref fcntl = import_module(s::fcntl);
        Ref ignored = call(attr(fcntl, s::flock), method(file, s::fileno),
                           attr(fcntl, text_of("LOCK_EX").get()));
        committed = write_and_commit(git, dir, csv_path, timestamp, filters);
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

// The text of the records of `line` (a line of the run's parsed records, or null) when the
// command parsed this run: JSON with sorted keys, so that `git log -p` shows the field that
// changed; null when it did not parse (its new text would belie the records of an earlier run).
Ref parsed_records_text(PyObject* line) {
    if (line == nullptr ||
        !check(PyObject_RichCompareBool(item(line, s::status).get(), p::parsed, Py_EQ))) {
        return Ref{};
    }
    Ref dumped =
        call(attr(import_module(s::json), s::dumps), item(line, p::records), kw(s::indent, k::two),
             kw(s::ensure_ascii, Py_False), kw(s::sort_keys, Py_True));
    return text(dumped, s::newline_char);
}

// One device folder's part of a run: its folder, its index, the files to write and those to
// remove.
struct FolderPlan {
    Ref folder;
    Ref hostname;
    Ref files;    // {file: command}: the index to write
    Ref writes;   // [(path, text)]
    Ref removals; // [path]
};

// The parsed records of `command` beside its text file `file`, whose new text `plan` writes:
// written when the command parsed this run, else removed. Nothing beside a text file whose twin
// would be the folder's index (a name that no text file is given any more).
void plan_parsed_records(FolderPlan& plan, PyObject* folder_path, PyObject* file, PyObject* parsed,
                         PyObject* hostname, PyObject* command) {
    Ref records_file = records::history_parsed_file(file);
    if (check(PyObject_RichCompareBool(method(records_file, p::lower).get(),
                                       records::history_index().get(), Py_EQ))) {
        return;
    }
    Ref path = join(folder_path, records_file.get());
    refuse_link(path.get());
    Ref key = require(PyTuple_Pack(2, hostname, command));
    PyObject* line = PyDict_GetItemWithError(parsed, key.get());
    if (line == nullptr && PyErr_Occurred()) {
        raise();
    }
    if (Ref records_text = parsed_records_text(line)) {
        Ref write = require(PyTuple_Pack(2, path.get(), records_text.get()));
        check(PyList_Append(plan.writes.get(), write.get()));
    } else if (is_regular(path.get())) {
        check(PyList_Append(plan.removals.get(), path.get()));
    }
}

bool write_and_commit(const Git& git, PyObject* dir, PyObject* csv_path, PyObject* timestamp,
                      const Filters& filters) {
    const records::RunRecords run = records::read_run_records(csv_path);
    Ref parsed = parsed_lines_of(csv_path);
    move_to_new_names(git, dir, timestamp);

    // {hostname: {command: output}}
    Ref outputs = require(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* output = nullptr;
    while (PyDict_Next(run.outputs.get(), &pos, &key, &output)) {
        PyObject* hostname = PyTuple_GET_ITEM(key, 0);
        PyObject* commands = PyDict_GetItemWithError(outputs.get(), hostname);
        if (commands == nullptr) {
            if (PyErr_Occurred()) {
                raise();
            }
            Ref made = require(PyDict_New());
            check(PyDict_SetItem(outputs.get(), hostname, made.get()));
            commands = made.get();
        }
        check(PyDict_SetItem(commands, PyTuple_GET_ITEM(key, 1), output));
    }

    Ref folders = device_folders(dir);
    Ref hostnames = require(PySequence_List(outputs.get()));
    check(PyList_Sort(hostnames.get()));
    Ref new_hosts = require(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hostnames.get()); ++i) {
        PyObject* hostname = PyList_GET_ITEM(hostnames.get(), i);
        if (!check(PyDict_Contains(folders.get(), hostname))) {
            refuse_links_at_names(dir, hostname, k::empty_str);
            check(PyList_Append(new_hosts.get(), hostname));
        }
    }
    Ref named_hosts =
        records::new_history_names(new_hosts.get(), lowered_entries(dir).get(), k::empty_str);

    // Everything is planned, and every entry checked, before anything is written.
    std::vector<FolderPlan> plans;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hostnames.get()); ++i) {
        PyObject* hostname = PyList_GET_ITEM(hostnames.get(), i);
        PyObject* folder = PyDict_GetItemWithError(folders.get(), hostname);
        if (folder == nullptr) {
            folder = PyDict_GetItemWithError(named_hosts.get(), hostname);
            if (folder == nullptr) {
                raise();
            }
        }
        Ref folder_path = join(dir, folder);
        refuse_link(folder_path.get());
        auto [indexed_host, files] = read_index(folder_path.get());
        Ref file_of = require(PyDict_New());
        Py_ssize_t file_pos = 0;
        PyObject* file = nullptr;
        PyObject* command = nullptr;
        while (PyDict_Next(files.get(), &file_pos, &file, &command)) {
            check(PyDict_SetItem(file_of.get(), command, file));
        }
        PyObject* commands = PyDict_GetItemWithError(outputs.get(), hostname);
        if (commands == nullptr) {
            raise();
        }
        Ref command_list = require(PySequence_List(commands));
        check(PyList_Sort(command_list.get()));
        Ref new_commands = require(PyList_New(0));
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(command_list.get()); ++j) {
            PyObject* command_text = PyList_GET_ITEM(command_list.get(), j);
            if (!check(PyDict_Contains(file_of.get(), command_text))) {
                refuse_links_at_names(folder_path.get(), command_text, s::dot_txt);
                check(PyList_Append(new_commands.get(), command_text));
            }
        }
        Ref taken = lowered_entries(folder_path.get());
        Ref lower = text_of("lower");
        file_pos = 0;
        while (PyDict_Next(files.get(), &file_pos, &file, &command)) {
            check(PySet_Add(taken.get(), method(file, lower.get()).get()));
        }
        check(PySet_Add(taken.get(), records::history_index().get()));
        check(PySet_Add(taken.get(), records::index_twin().get()));
        Ref new_files = records::new_history_names(new_commands.get(), taken.get(), s::dot_txt);
        FolderPlan plan{Ref::borrow(folder), Ref::borrow(hostname), std::move(files),
                        require(PyList_New(0)), require(PyList_New(0))};
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(command_list.get()); ++j) {
            PyObject* command_text = PyList_GET_ITEM(command_list.get(), j);
            PyObject* name = PyDict_GetItemWithError(file_of.get(), command_text);
            if (name == nullptr) {
                name = PyDict_GetItemWithError(new_files.get(), command_text);
                if (name == nullptr) {
                    raise();
                }
            }
            Ref path = join(folder_path.get(), name);
            refuse_link(path.get());
            check(PyDict_SetItem(plan.files.get(), name, command_text));
            PyObject* new_output = PyDict_GetItemWithError(commands, command_text);
            if (new_output == nullptr) {
                raise();
            }
            Ref patterns = patterns_for(filters, command_text);
            if (PyList_GET_SIZE(patterns.get()) > 0 && is_regular(path.get())) {
                // Only what the ignore patterns leave out changed: the stored output stays.
                Ref stored = read_text(path.get());
                if (check(PyObject_RichCompareBool(kept_lines(stored.get(), patterns.get()).get(),
                                                   kept_lines(new_output, patterns.get()).get(),
                                                   Py_EQ))) {
                    continue;
                }
            }
            Ref write = require(PyTuple_Pack(2, path.get(), new_output));
            check(PyList_Append(plan.writes.get(), write.get()));
            if (parsed) {
                plan_parsed_records(plan, folder_path.get(), name, parsed.get(), hostname,
                                    command_text);
            }
        }
        plans.push_back(std::move(plan));
    }

    for (const FolderPlan& plan : plans) {
        Ref folder_path = join(dir, plan.folder.get());
        if (!is_directory(folder_path.get())) {
            Ref ignored = call(attr(os_module(), s::mkdir), folder_path);
        }
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(plan.writes.get()); ++j) {
            PyObject* write = PyList_GET_ITEM(plan.writes.get(), j);
            write_text(PyTuple_GET_ITEM(write, 0), PyTuple_GET_ITEM(write, 1));
        }
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(plan.removals.get()); ++j) {
            Ref ignored =
                call(attr(os_module(), p::remove), PyList_GET_ITEM(plan.removals.get(), j));
        }
        write_index(folder_path.get(), plan.hostname.get(), plan.files.get());
    }
    if (plans.empty()) {
        return false;
    }

    Ref paths = require(PyList_New(0));
    for (const FolderPlan& plan : plans) {
        check(PyList_Append(paths.get(), plan.folder.get()));
    }
    check(PyList_Sort(paths.get()));
    Ref env = git_env(git);
    Ref ignored = git.output(with_paths({s::add}, paths.get()).get(), env.get());
    Ref changed = git_diff_names(git, env.get(), paths.get());
    if (PySet_GET_SIZE(changed.get()) == 0) {
        return false;
    }
    // The run's label (its timestamp, and the same-second suffix of its CSV file) tells apart
    // two runs begun in one second. The devices are the run's, those that failed included.
    Ref message = text(s::netsweep_run_, records::run_label(csv_path), s::colon_blank,
                       require(PyLong_FromSsize_t(PySet_GET_SIZE(run.hosts.get()))), s::_devices_,
                       require(PyLong_FromSsize_t(PySet_GET_SIZE(changed.get()))), s::_changed);
    commit(git, env.get(), timestamp, message.get(), paths.get());
    return true;
}

} // namespace

} // namespace changes
