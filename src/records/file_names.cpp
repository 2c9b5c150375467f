/*
 * Builds the names of a run's record files as strings and looks at no file, so finding a free
 * number n is left to the caller. A hostname first goes through device_file_name_part, and
 * device_file_name then joins the result with the timestamp, the number and the results folder.
 * Device and CSV names read the global timestamp, while the two device lists take theirs as an
 * argument. The name for parsed records is derived from a finished CSV name, so that one has to
 * exist first.
 */
#include "records/file_names.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/names.h"
#include "interp/text.h"
#include "parse/texts.h"
#include "records/numbered_file.h"

namespace records {

using namespace interp;

namespace {

Py_ssize_t utf8_length(Py_UCS4 c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// name[:n] for the largest n whose UTF-8 fits in name_part_limit bytes, + "_" + the hash of
// `whole` (the hostname `name` was made from); `name` itself when it fits whole.
Ref within_limit(PyObject* name, PyObject* whole) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    Py_ssize_t bytes = 0;
    Py_ssize_t kept = 0;
    // Adds up UTF-8 sizes without encoding and stops between characters: of 100 three-byte
    // characters 66 are kept, since 198 + 3 would pass the limit of 200.
    while (kept < length) {
        const Py_ssize_t more = utf8_length(PyUnicode_READ_CHAR(name, kept));
        if (bytes + more > name_part_limit) {
            break;
        }
        bytes += more;
        ++kept;
    }
    if (kept == length) {
        return Ref::borrow(name);
    }
    // (a lone surrogate, which YAML can carry, is hashed as the bytes that stand for it)
    Ref encoded = require(PyUnicode_AsEncodedString(whole, "utf-8", "surrogatepass"));
    // `whole` still holds its slashes and NULs, so long names that differ only in a replaced
    // character get different hashes.
    Ref digest =
        method(call(attr(require(PyImport_Import(s::hashlib)), s::sha256), encoded), s::hexdigest);
    // The longest result is thus 200 + 1 + 12 = 213 bytes.
    constexpr Py_ssize_t hash_digits = 12;
    return text(require(PyUnicode_Substring(name, 0, kept)), s::underscore,
                require(PyUnicode_Substring(digest.get(), 0, hash_digits)));
}

} // namespace

Ref device_file_name_part(PyObject* hostname) {
    Ref whole = str(hostname);
    Ref name = require(PyUnicode_Replace(whole.get(), s::slash, s::underscore, -1));
    name = require(PyUnicode_Replace(name.get(), k::nul, s::underscore, -1));
    return within_limit(name.get(), whole.get());
}

Ref device_file_name(PyObject* name_part, long n) {
    Ref file_name =
        text(name_part, s::underscore, global(s::timestamp), numbered_suffix(n), s::dot_txt);
    return method(attr(global(s::os), s::path), s::join, global(s::results_dir), file_name);
}

Ref slice_mark(long index, long count) {
    if (count == 1) {
        return Ref::borrow(k::empty_str);
    }
    return text(s::underscore_slice, require(PyLong_FromLong(index)), s::of_word,
                require(PyLong_FromLong(count)));
}

Ref csv_file_name(long n, PyObject* mark) {
    return text(s::command_results_, global(s::timestamp), mark, numbered_suffix(n), s::dot_csv);
}

Ref failed_file_name(PyObject* timestamp, long n) {
    return text(s::failed_underscore, timestamp, numbered_suffix(n), s::dot_txt);
}

// `out/command_results_T_2.csv` splits into `out` and the stem `command_results_T_2`, and gives
// `out/parsed_T_2.jsonl`. The folder comes off first because the prefix test has to see the start
// of the base name.
Ref parsed_file_name(PyObject* csv_name) {
    Ref path = attr(import_module(s::os), p::path);
    Ref folder = method(path, s::dirname, csv_name);
    Ref base = method(path, s::basename, csv_name);
    Ref stem = Ref::borrow(base.get());
    if (ends_with(base.get(), p::dot_csv)) {
        stem = require(PyUnicode_Substring(
            base.get(), 0, PyUnicode_GET_LENGTH(base.get()) - PyUnicode_GET_LENGTH(p::dot_csv)));
    }
    if (starts_with(stem.get(), p::command_results_prefix)) {
        stem =
            text(p::parsed_prefix,
                 require(PyUnicode_Substring(
                     stem.get(), PyUnicode_GET_LENGTH(p::command_results_prefix), PY_SSIZE_T_MAX)));
    }
    return method(path, p::join, folder, text(stem, p::dot_jsonl));
}

Ref not_started_file_name(PyObject* timestamp, long n) {
    return text(s::not_started_underscore, timestamp, numbered_suffix(n), s::dot_txt);
}

} // namespace records
