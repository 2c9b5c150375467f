// As Python:
//
//     def hashed_history_name(text):
//         safe = re.sub(r"[^A-Za-z0-9._-]+", "_", text).strip("._-")[:48].rstrip("._-") or "_"
//         digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:12]
//         return f"{safe}-{digest}"
//
//     def plain_history_name(text):
//         name = text.replace(" ", "_")
//         if ("  " not in text and len(name) <= 100
//                 and re.fullmatch(r"[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?", name)
//                 and not re.fullmatch(r".*-[0-9a-f]{12}", name)):
//             return name
//         return None
//
//     def new_history_names(texts, taken, suffix):
//         own = {t: (p + suffix if (p := plain_history_name(t)) else None) for t in texts}
//         meeting = Counter(p.lower() for p in own.values() if p)
//         return {t: p if p and meeting[p.lower()] == 1 and p.lower() not in taken
//                 else hashed_history_name(t) + suffix for t, p in own.items()}
#include "records/history_names.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/import.h"
#include "interp/text.h"
#include "parse/texts.h"

#include <algorithm>

namespace records {

using namespace interp;

namespace {

constexpr Py_ssize_t safe_part_length = 48;
constexpr Py_ssize_t own_name_length = 100;
constexpr Py_ssize_t digest_length = 12;

Ref text_of(const char* value) { return require(PyUnicode_FromString(value)); }

// The whole of `value` has to match, so the patterns need no anchors and a trailing newline is not
// let through.
bool full_match(const char* pattern, PyObject* value) {
    Ref re = import_module(s::re);
    return method(re, s::fullmatch, text_of(pattern), value).get() != Py_None;
}

Ref lowered_name(PyObject* name) {
    Ref lower = text_of("lower");
    return method(name, lower.get());
}
Ref lowered_name(const Ref& name) { return lowered_name(name.get()); }

} // namespace

// The digest is taken from the untouched text, so `a b` and `a/b` share the safe part `a_b` but
// not the name. The result has at most 48 + 1 + 12 = 61 characters.
Ref hashed_history_name(PyObject* text_value) {
    Ref replaced =
        call(attr(import_module(s::re), s::sub), s::unsafe_name_chars, s::underscore, text_value);
    Ref stripped = method(replaced, s::strip, s::name_edges);
    Ref capped = require(PyUnicode_Substring(
        stripped.get(), 0, std::min(PyUnicode_GET_LENGTH(stripped.get()), safe_part_length)));
    // The cut at 48 can leave a ".", "_" or "-" at the new end, so the end is stripped a second
    // time.
    Ref safe = method(capped, s::rstrip, s::name_edges);
    // A text such as `///` has nothing left after stripping and becomes "_", then the dash and the
    // digest.
    if (PyUnicode_GET_LENGTH(safe.get()) == 0) {
        safe = Ref::borrow(s::underscore);
    }
    Ref encoded = require(PyUnicode_AsEncodedString(text_value, "utf-8", "surrogatepass"));
    Ref digest = method(call(attr(import_module(s::hashlib), s::sha256), encoded), s::hexdigest);
    Ref short_digest = require(PyUnicode_Substring(digest.get(), 0, digest_length));
    return text(safe, s::dash, short_digest);
}

// An empty Ref means that the text has no own name; it is an answer, not an error, and no
// exception is set.
Ref plain_history_name(PyObject* text_value) {
    Ref two_blanks = text_of("  ");
    if (check(PySequence_Contains(text_value, two_blanks.get()))) {
        return {};
    }
    Ref name = method(text_value, s::replace, s::one_blank, s::underscore);
    // The last test refuses a text like `show-0123456789ab`, which could otherwise pass for a
    // hashed name.
    if (PyUnicode_GET_LENGTH(name.get()) > own_name_length ||
        !full_match("[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?", name.get()) ||
        full_match(".*-[0-9a-f]{12}", name.get())) {
        return {};
    }
    return name;
}

// Works in two passes, because a name can be kept only once the own names of all the texts are
// known. `show version` and `show_version` both want `show_version.txt`, so both get hashed names,
// whichever comes first.
Ref new_history_names(PyObject* texts, PyObject* taken, PyObject* suffix) {
    Ref own = require(PyDict_New());
    Ref meeting = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(texts); ++i) {
        PyObject* text_value = PyList_GET_ITEM(texts, i);
        Ref plain = plain_history_name(text_value);
        if (!plain) {
            check(PyDict_SetItem(own.get(), text_value, Py_None));
            continue;
        }
        Ref name = text(plain, suffix);
        check(PyDict_SetItem(own.get(), text_value, name.get()));
        Ref lowered = lowered_name(name);
        // Null stands for both an absent key and a failed lookup; only the error indicator tells
        // them apart.
        PyObject* seen = PyDict_GetItemWithError(meeting.get(), lowered.get());
        if (seen == nullptr && PyErr_Occurred()) {
            raise();
        }
        // `meeting` maps a lowercased name to False once it has been seen and to True when it is
        // seen again.
        check(PyDict_SetItem(meeting.get(), lowered.get(), seen == nullptr ? Py_False : Py_True));
    }
    Ref names = require(PyDict_New());
    Py_ssize_t pos = 0;
    PyObject* text_value = nullptr;
    PyObject* name = nullptr;
    // PyDict_Next lends its references and needs `own` unchanged during the loop, so the results
    // go into a separate dict.
    while (PyDict_Next(own.get(), &pos, &text_value, &name)) {
        bool keep = name != Py_None;
        if (keep) {
            Ref lowered = lowered_name(name);
            // The suffix is already part of the name here, so the entries of `taken` must carry it
            // too, in lower case.
            keep = PyDict_GetItemWithError(meeting.get(), lowered.get()) == Py_False &&
                   !check(PySet_Contains(taken, lowered.get()));
        }
        if (keep) {
            check(PyDict_SetItem(names.get(), text_value, name));
        } else {
            check(PyDict_SetItem(names.get(), text_value,
                                 text(hashed_history_name(text_value), suffix).get()));
        }
    }
    return names;
}

bool is_history_name(PyObject* name) {
    // The type check comes first so that a value that is no str gives false instead of a TypeError
    // from `re`. A leading "_" is allowed for hashed names whose safe part is just "_".
    return PyUnicode_Check(name) && full_match("[A-Za-z0-9_][A-Za-z0-9._-]*", name);
}

// The ending is cut off by its length and not checked, so `file` must end in ".txt".
Ref history_parsed_file(PyObject* file) {
    Ref stem = require(PyUnicode_Substring(
        file, 0, PyUnicode_GET_LENGTH(file) - PyUnicode_GET_LENGTH(s::dot_txt)));
    return text(stem, p::dot_json);
}

// new_history_names has no special case for this name: the text `index` with the suffix ".txt"
// gets it unless `taken` holds it.
Ref index_twin() { return text_of("index.txt"); }

Ref history_index() { return Ref::borrow(s::index_json); }

} // namespace records
