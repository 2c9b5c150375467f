// As Python:
//
//     def safe_name(text):
//         safe = re.sub(r"[^A-Za-z0-9._-]+", "_", text).strip("._-")[:48].rstrip("._-") or "_"
//         digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:12]
//         return f"{safe}-{digest}"
//
//     history_folder = safe_name
//     def history_file(command): return safe_name(command) + ".txt"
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
constexpr Py_ssize_t digest_length = 12;

Ref safe_name(PyObject* text_value) {
    Ref replaced =
        call(attr(import_module(s::re), s::sub), s::unsafe_name_chars, s::underscore, text_value);
    Ref stripped = method(replaced, s::strip, s::name_edges);
    Ref capped = require(PyUnicode_Substring(
        stripped.get(), 0, std::min(PyUnicode_GET_LENGTH(stripped.get()), safe_part_length)));
    Ref safe = method(capped, s::rstrip, s::name_edges);
    if (PyUnicode_GET_LENGTH(safe.get()) == 0) {
        safe = Ref::borrow(s::underscore);
    }
    Ref encoded = require(PyUnicode_AsEncodedString(text_value, "utf-8", "surrogatepass"));
    Ref digest = method(call(attr(import_module(s::hashlib), s::sha256), encoded), s::hexdigest);
    Ref short_digest = require(PyUnicode_Substring(digest.get(), 0, digest_length));
    return text(safe, s::dash, short_digest);
}

} // namespace

Ref history_folder(PyObject* hostname) { return safe_name(hostname); }

Ref history_file(PyObject* command) { return text(safe_name(command), s::dot_txt); }

Ref history_parsed_file(PyObject* command) { return text(safe_name(command), p::dot_json); }

Ref history_index() { return Ref::borrow(s::index_json); }

} // namespace records
