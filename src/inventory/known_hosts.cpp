// The operator's known_hosts, read once. As Python:
//
//     class KnownHosts(paramiko.HostKeys):
//         # _entries: every entry paramiko would load, in the file's order
//         # _by_name: {name: [index into _entries, ...]}, hashed names by their text as well
//         # _hashed: (salt, digest, index) of every |1|salt|hash name; in fact the salts'
//         #          HMAC-SHA1 keys prepared and the digests as words, four names to a group,
//         #          packed in one bytes object (inventory/hmac_sha1.h)
//         # _found: {hostname: the entries found before}
//         # _whole: paramiko's own HostKeys of the file, for a file whose hashed names paramiko
//         #         cannot decode (then its lookup raises, and so ours must)
//         def lookup(self, hostname):
//             if self._whole is not None:
//                 return self._whole.lookup(hostname)
//             found = self._found.get(hostname)
//             if found is None:
//                 found = self._found[hostname] = [self._entries[i] for i in sorted(
//                     set(self._by_name.get(hostname, ())) | {i for salt, digest, i in
//                     self._hashed
//                         if hmac.digest(salt, hostname.encode(), "sha1") == digest})]
//             narrowed = paramiko.HostKeys()
//             narrowed._entries = list(found)
//             return paramiko.HostKeys.lookup(narrowed, hostname)
//
// Why: paramiko's HostKeys.load checks each new name against every entry read so far (one HMAC
// per hashed entry), so reading a file costs time in the square of its lines, and an SSHClient
// reads it for every connection. Here the file is read once, in one pass over its lines with
// paramiko's own line parser (HostKeyEntry.from_line), and a lookup costs one HMAC per hashed
// entry (~0.1 µs, four at a time) and a dict access for the plain ones. The final match is
// paramiko's own lookup over the few candidate entries, so the result is the one paramiko's lookup
// gives: the same entries, in the file's order.
//
// The one step of paramiko's load left out is that check: it drops a name from a later entry
// when an earlier entry already gives that name the same key. The earlier entry is then found
// for the name as well, ahead of the later one, with the same key type and bytes; so the first
// key of each type and the first entry's type, all that SSHClient.connect reads, do not change.
//
// Each file is read the first time it is needed: ~/.ssh/known_hosts at the load, with HOME as
// it is then; another HOME later in the process (a host program that changes it) is another
// file, read at its first connection. A file is never read twice.
//
// Paramiko stops reading at a line it cannot decode (a marker line such as @cert-authority, a
// key that is not base64) and the connection fails with that error; here every session fails
// with a copy of it. An OSError (no file, no access) means no keys, as load_system_host_keys
// has it.
#include "inventory/known_hosts.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/object_type.h"
#include "interp/state.h"
#include "interp/text.h"
#include "interp/with.h"
#include "inventory/hmac_sha1.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace inventory {

using namespace interp;

namespace {

// Set once by read_known_hosts, on the importing thread; kept for the life of the process.
// {path: its KnownHosts, or the exception paramiko's reading of it ends with}
PyObject* indexes_ = nullptr;
PyObject* host_keys_type_ = nullptr;   // paramiko.HostKeys
PyObject* known_hosts_type_ = nullptr; // KnownHosts
PyObject* from_line_ = nullptr;        // paramiko.hostkeys.HostKeyEntry.from_line
PyObject* ssh_exception_ = nullptr;    // paramiko.SSHException
// Four hashed names of the index, one per lane: HMAC-SHA1 keys prepared from their salts, the
// digests they hold, and their entries' places in _entries (`unused` in the lanes after the
// file's last hashed name). `_hashed` is the groups packed one after another in a bytes object.
struct HashedGroup {
    HmacKeys keys;
    HmacDigests digests;
    std::array<std::uint32_t, hmac_lanes> index;
};
static_assert(std::is_trivially_copyable_v<HashedGroup>);
constexpr std::uint32_t unused = UINT32_MAX;

Ref import(PyObject* name) { return require(PyImport_Import(name)); }

// The entries of `self` that may match `hostname`, in the file's order.
Ref candidates(PyObject* self, PyObject* hostname) {
    Ref entries = attr(self, s::_entries);
    if (!PyUnicode_CheckExact(hostname)) {
        return entries; // not a name the index knows how to match: paramiko's own lookup decides
    }
    std::vector<Py_ssize_t> found;
    Ref by_name = attr(self, s::_by_name);
    PyObject* plain = PyDict_GetItemWithError(by_name.get(), hostname);
    if (plain == nullptr && PyErr_Occurred()) {
        raise();
    }
    if (plain != nullptr) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plain); ++i) {
            found.push_back(PyLong_AsSsize_t(PyList_GET_ITEM(plain, i)));
        }
    }
    Ref hashed = attr(self, s::_hashed);
    const bool is_hashed = check(static_cast<int>(PyUnicode_Tailmatch(hostname, s::hashed_prefix, 0,
                                                                      PY_SSIZE_T_MAX, -1))) != 0;
    if (PyBytes_GET_SIZE(hashed.get()) != 0 && !is_hashed) {
        Ref name = Ref::steal(PyUnicode_AsUTF8String(hostname));
        if (!name) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
                raise();
            }
            PyErr_Clear();
            return entries; // paramiko's lookup raises this error itself
        }
        const HmacMessage message(
            {reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(name.get())),
             static_cast<std::size_t>(PyBytes_GET_SIZE(name.get()))});
        const char* groups = PyBytes_AS_STRING(hashed.get());
        const std::size_t count =
            static_cast<std::size_t>(PyBytes_GET_SIZE(hashed.get())) / sizeof(HashedGroup);
        for (std::size_t i = 0; i < count; ++i) {
            HashedGroup group;
            std::memcpy(&group, groups + i * sizeof(HashedGroup), sizeof group);
            const HmacDigests digests = message.digests(group.keys);
            auto same = digests[0] == group.digests[0];
            for (std::size_t w = 1; w < digests.size(); ++w) {
                same &= digests[w] == group.digests[w];
            }
            for (std::size_t lane = 0; lane < hmac_lanes; ++lane) {
                if (same[lane] != 0 && group.index[lane] != unused) {
                    found.push_back(static_cast<Py_ssize_t>(group.index[lane]));
                }
            }
        }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    Ref result = require(PyList_New(static_cast<Py_ssize_t>(found.size())));
    for (std::size_t i = 0; i < found.size(); ++i) {
        PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i),
                        Py_NewRef(PyList_GET_ITEM(entries.get(), found[i])));
    }
    return result;
}

// KnownHosts.lookup(self, hostname)
PyObject* lookup(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs) {
    return guarded([&] {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "lookup() takes 1 argument (%zd given)", nargs - 1);
            raise();
        }
        PyObject* self = args[0];
        PyObject* hostname = args[1];
        Ref whole = attr(self, s::_whole);
        if (whole.get() != Py_None) {
            return method(whole, s::lookup, hostname);
        }
        Ref found;
        Ref memo = attr(self, s::_found);
        const bool hashable = PyUnicode_CheckExact(hostname);
        if (hashable) {
            PyObject* known = PyDict_GetItemWithError(memo.get(), hostname);
            if (known == nullptr && PyErr_Occurred()) {
                raise();
            }
            found = known != nullptr ? Ref::borrow(known) : Ref();
        }
        if (!found) {
            found = candidates(self, hostname);
            if (hashable) {
                check(PyDict_SetItem(memo.get(), hostname, found.get()));
            }
        }
        Ref narrowed = call(host_keys_type_);
        check(PyObject_SetAttr(narrowed.get(), s::_entries,
                               require(PyList_GetSlice(found.get(), 0, PY_SSIZE_T_MAX)).get()));
        return call(attr(host_keys_type_, s::lookup), narrowed, hostname);
    });
}

PyMethodDef lookup_def = {
    "lookup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lookup)), METH_FASTCALL,
    "The entries of hostname, as paramiko's HostKeys.lookup finds them."};

// class KnownHosts(paramiko.HostKeys) with the lookup above.
Ref known_hosts_class() {
    Ref namespace_ = require(PyDict_New());
    Ref function = require(PyCFunction_New(&lookup_def, nullptr));
    check(PyDict_SetItem(namespace_.get(), s::lookup,
                         require(PyInstanceMethod_New(function.get())).get()));
    check(PyDict_SetItem(namespace_.get(), s::dunder_module, s::main));
    check(PyDict_SetItem(namespace_.get(), s::dunder_doc, s::known_hosts_doc));
    Ref bases = require(PyTuple_Pack(1, host_keys_type_));
    return call(reinterpret_cast<PyObject*>(Py_TYPE(host_keys_type_)), s::KnownHosts, bases,
                namespace_);
}

// A |1|salt|hash name as (salt, digest), the way paramiko's HostKeys.hash_host reads it. Null
// for a name that no host name can match (paramiko compares the whole text, so the hash must be
// written as paramiko writes it). False in `decodable` when paramiko's lookup would raise on it.
Ref hashed_name(PyObject* name, bool& decodable) {
    Ref base64 = import(s::base64);
    Ref parts = method(name, s::split, s::bar);
    Ref salt;
    try {
        salt = call(attr(base64, s::decodebytes),
                    require(PyUnicode_AsUTF8String(PyList_GET_ITEM(parts.get(), 2))));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        PyErr_Clear();
        decodable = false;
        return {};
    }
    if (PyBytes_GET_SIZE(salt.get()) != 20) { // paramiko asserts the size of a SHA-1 digest
        decodable = false;
        return {};
    }
    auto written = [&](PyObject* bytes) {
        Ref encoded = call(attr(base64, s::encodebytes), bytes);
        Ref as_text = require(PyUnicode_FromEncodedObject(encoded.get(), "utf-8", "strict"));
        return require(PyUnicode_Replace(as_text.get(), s::newline_char, k::empty_str, -1));
    };
    Ref prefix = text(s::hashed_prefix, written(salt.get()), s::bar);
    if (check(static_cast<int>(PyUnicode_Tailmatch(name, prefix.get(), 0, PY_SSIZE_T_MAX, -1))) ==
        0) {
        return {};
    }
    Ref rest =
        require(PyUnicode_Substring(name, PyUnicode_GET_LENGTH(prefix.get()), PY_SSIZE_T_MAX));
    Ref digest;
    try {
        digest = call(attr(base64, s::decodebytes), require(PyUnicode_AsUTF8String(rest.get())));
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        PyErr_Clear();
        return {};
    }
    // A digest of another size than SHA-1's is no HMAC-SHA1 of any name.
    if (PyBytes_GET_SIZE(digest.get()) != 20 ||
        PyUnicode_Compare(written(digest.get()).get(), rest.get()) != 0) {
        return {};
    }
    return require(PyTuple_Pack(2, salt.get(), digest.get()));
}

struct Reading {
    Ref entries = require(PyList_New(0));
    Ref by_name = require(PyDict_New());
    std::string hashed; // HashedGroup after HashedGroup
    bool decodable = true;
    // The hashed names read since the last group was packed.
    HashedGroup group{};
    std::array<std::string, hmac_lanes> salts;
    std::size_t filled = 0;

    void add_hashed(PyObject* salt, PyObject* digest, std::uint32_t index) {
        salts[filled].assign(PyBytes_AS_STRING(salt),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(salt)));
        const auto words = digest_words(std::span<const unsigned char, 20>(
            reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(digest)), 20));
        for (std::size_t w = 0; w < words.size(); ++w) {
            group.digests[w][filled] = words[w];
        }
        group.index[filled] = index;
        if (++filled == hmac_lanes) {
            pack();
        }
    }

    // The hashed names read so far, as a group of `hashed`.
    void pack() {
        if (filled == 0) {
            return;
        }
        std::array<std::span<const unsigned char>, hmac_lanes> keys;
        for (std::size_t lane = 0; lane < filled; ++lane) {
            keys[lane] = {reinterpret_cast<const unsigned char*>(salts[lane].data()),
                          salts[lane].size()};
        }
        group.keys = hmac_keys({keys.data(), filled});
        for (std::size_t lane = filled; lane < hmac_lanes; ++lane) {
            group.index[lane] = unused;
        }
        hashed.append(reinterpret_cast<const char*>(&group), sizeof group);
        group = HashedGroup{};
        filled = 0;
    }

    // One line of the file, as HostKeys.load takes it.
    void take(PyObject* raw_line, long lineno, PyObject* from_line, PyObject* ssh_exception) {
        Ref line = method(raw_line, s::strip);
        if (PyUnicode_GET_LENGTH(line.get()) == 0 || PyUnicode_READ_CHAR(line.get(), 0) == '#') {
            return;
        }
        Ref entry;
        try {
            entry = call(from_line, line, require(PyLong_FromLong(lineno)));
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(ssh_exception)) {
                throw;
            }
            PyErr_Clear();
            return;
        }
        if (entry.get() == Py_None) {
            return;
        }
        Ref index = require(PyLong_FromSsize_t(PyList_GET_SIZE(entries.get())));
        check(PyList_Append(entries.get(), entry.get()));
        Ref names = attr(entry, s::hostnames);
        Ref names_iter = require(PyObject_GetIter(names.get()));
        while (Ref name = Ref::steal(PyIter_Next(names_iter.get()))) {
            Ref list = Ref::borrow(
                PyDict_SetDefault(by_name.get(), name.get(), require(PyList_New(0)).get()));
            if (!list) {
                raise();
            }
            check(PyList_Append(list.get(), index.get()));
            if (PyUnicode_Check(name.get()) &&
                check(static_cast<int>(PyUnicode_Tailmatch(name.get(), s::hashed_prefix, 0,
                                                           PY_SSIZE_T_MAX, -1))) != 0) {
                Ref pair = hashed_name(name.get(), decodable);
                if (pair) {
                    add_hashed(PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1),
                               static_cast<std::uint32_t>(PyList_GET_SIZE(entries.get()) - 1));
                }
            }
        }
        if (PyErr_Occurred()) {
            raise();
        }
    }
};

// Paramiko's own HostKeys of the file, as load_system_host_keys reads it.
Ref whole_file(PyObject* path) {
    Ref whole = call(host_keys_type_);
    try {
        Ref ignored = method(whole, s::load, path);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            throw;
        }
        PyErr_Clear();
    }
    return whole;
}

// The index of the file at `path`, or the error paramiko's reading of it ends with.
Ref read_index(PyObject* path) {
    Reading reading;
    Ref whole = Ref::borrow(Py_None);
    try {
        Ref file = call(state::open, path, s::r);
        with(file, [&](PyObject* f) {
            Ref lines = require(PyObject_GetIter(f));
            long lineno = 0;
            while (Ref line = Ref::steal(PyIter_Next(lines.get()))) {
                reading.take(line.get(), ++lineno, from_line_, ssh_exception_);
            }
            if (PyErr_Occurred()) {
                raise();
            }
        });
        if (!reading.decodable) {
            whole = whole_file(path);
        }
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            return Ref::steal(PyErr_GetRaisedException());
        }
        PyErr_Clear(); // what was read before stays, as in paramiko's load
    }
    reading.pack();
    Ref known = call(known_hosts_type_);
    check(PyObject_SetAttr(known.get(), s::_entries, reading.entries.get()));
    check(PyObject_SetAttr(known.get(), s::_by_name, reading.by_name.get()));
    check(PyObject_SetAttr(
        known.get(), s::_hashed,
        require(PyBytes_FromStringAndSize(reading.hashed.data(),
                                          static_cast<Py_ssize_t>(reading.hashed.size())))
            .get()));
    check(PyObject_SetAttr(known.get(), s::_found, require(PyDict_New()).get()));
    check(PyObject_SetAttr(known.get(), s::_whole, whole.get()));
    return known;
}

// What load_system_host_keys() reads now: ~/.ssh/known_hosts with HOME as it is.
Ref user_known_hosts() {
    return call(attr(attr(global(s::os), s::path), s::expanduser), s::user_known_hosts);
}

// The index of `path` (borrowed: kept for the life of the process), read the first time a path
// is asked for. Two threads asking for a new path at once may both read it; the first reading
// stays.
PyObject* index_of(PyObject* path) {
    PyObject* known = PyDict_GetItemWithError(indexes_, path);
    if (known != nullptr) {
        return known;
    }
    if (PyErr_Occurred()) {
        raise();
    }
    Ref index = read_index(path);
    known = PyDict_SetDefault(indexes_, path, index.get());
    if (known == nullptr) {
        raise();
    }
    return known;
}

} // namespace

void read_known_hosts() {
    if (indexes_ != nullptr) {
        return;
    }
    Ref hostkeys_module = import(s::paramiko_hostkeys);
    host_keys_type_ = attr(hostkeys_module, s::HostKeys).release();
    known_hosts_type_ = known_hosts_class().release();
    from_line_ = attr(attr(hostkeys_module, s::HostKeyEntry), s::from_line).release();
    ssh_exception_ = attr(import(s::paramiko), s::SSHException).release();
    indexes_ = require(PyDict_New()).release();
    Ref ignored = Ref::borrow(index_of(user_known_hosts().get()));
}

PyObject* known_hosts() {
    if (indexes_ == nullptr) {
        return nullptr;
    }
    PyObject* found = index_of(user_known_hosts().get());
    if (PyExceptionInstance_Check(found)) {
        Ref copied = call(attr(import(s::copy), s::copy), found);
        PyErr_SetRaisedException(copied.release());
        raise();
    }
    return found;
}

} // namespace inventory
