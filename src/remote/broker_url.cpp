// As Python:
//
//     def broker_url_argument(parser, given, option):
//         url = given
//         if given.startswith("@"):
//             try:
//                 with open(given[1:], encoding="utf-8") as f:
//                     url = (f.readline() or "").strip()
//             except (OSError, ValueError) as exc:
//                 parser.error(f"argument {option}: cannot read {given[1:]!r}: {reason(exc)}")
//         scheme = url.partition("://")[0] if "://" in url else ""
//         if scheme not in ("redis", "rediss"):
//             parser.error(f"argument {option}: not a Redis URL (redis://... or rediss://...)"
//                          + (f": its scheme is {scheme!r}" if scheme else ""))
//         if (problem := url_problem(url)) is not None:
//             parser.error(f"argument {option}: not a usable broker URL {masked_url(url)}: "
//                          + problem.replace(<each password of the URL>, "**"))
//         return url
//
//     def url_problem(url):                        # None when Celery can use it
//         try:
//             parts = urllib.parse.urlsplit(url)
//             parts.port                            # a port that is no number raises here
//         except ValueError as exc:
//             return str(exc)
//         for key, _ in urllib.parse.parse_qsl(parts.query):
//             if key in OWN_PARTS:                  # kombu gives these from the URL itself
//                 return f"its query sets {key}, which the URL itself gives"
//         if not re.fullmatch(r"/?[0-9]*", parts.path):
//             return f"its database must be a number, not {parts.path[1:]!r}"
//         try:
//             kombu.Connection(url)                  # kombu's own reading, without connecting
//         except Exception as exc:
//             return f"{type(exc).__name__}: {exc}"
//         return None
#include "remote/broker_url.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/names.h"
#include "interp/os_error.h"
#include "interp/text.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

using namespace interp;

namespace {

Ref text_of(std::string_view value) {
    return require(
        PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogatepass"));
}

std::string utf8_of(PyObject* value) {
    Ref bytes = require(PyUnicode_AsEncodedString(value, "utf-8", "surrogatepass"));
    return {PyBytes_AS_STRING(bytes.get()),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))};
}

// The parts of a connection that kombu reads from the URL itself: a query key of these names
// would be given twice (kombu then fails with a TypeError).
constexpr std::array<std::string_view, 6> own_parts = {"transport", "hostname", "port",
                                                       "userid",    "password", "virtual_host"};

bool is_password_key(std::string_view key) {
    return key.find("password") != std::string_view::npos;
}

// Each password the URL holds: the one before the host and those of its query.
// text[from, from + count), clamped to the text: substr without its exception (whose
// libstdc++ symbol is newer than the wheel's).
std::string_view part(std::string_view text, std::size_t from,
                      std::size_t count = std::string_view::npos) {
    from = std::min(from, text.size());
    return {text.data() + from, std::min(count, text.size() - from)};
}

std::vector<std::string> passwords_in(std::string_view url) {
    std::vector<std::string> found;
    const std::size_t scheme_end = url.find("://");
    const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
    const std::size_t netloc_end = url.find_first_of("/?#", start);
    const std::string_view netloc =
        part(url, start,
             netloc_end == std::string_view::npos ? std::string_view::npos : netloc_end - start);
    const std::size_t at = netloc.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = part(netloc, 0, at);
        const std::size_t colon = userinfo.find(':');
        if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
            found.emplace_back(part(userinfo, colon + 1));
        }
    }
    const std::size_t question = url.find('?', start);
    if (question != std::string_view::npos) {
        std::string_view query = part(url, question + 1);
        query = part(query, 0, query.find('#'));
        while (!query.empty()) {
            const std::size_t amp = query.find_first_of("&;");
            const std::string_view pair = part(query, 0, amp);
            const std::size_t equals = pair.find('=');
            if (equals != std::string_view::npos && equals + 1 < pair.size() &&
                is_password_key(part(pair, 0, equals))) {
                found.emplace_back(part(pair, equals + 1));
            }
            query = amp == std::string_view::npos ? std::string_view{} : part(query, amp + 1);
        }
    }
    return found;
}

std::string replaced(const std::string& text, const std::string& secret) {
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, from)) {
        result.append(text.data() + from, at - from);
        result.append("**");
        from = at + secret.size();
    }
    result.append(text.data() + from, text.size() - from);
    return result;
}

// `message` with every password of `url` as "**", the longest first.
std::string without_passwords(std::string message, std::string_view url) {
    std::vector<std::string> secrets = passwords_in(url);
    std::ranges::sort(
        secrets, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets) {
        message = replaced(message, secret);
    }
    return message;
}

// Why Celery cannot use the broker URL `url`; null when it can.
Ref url_problem(PyObject* url) {
    Ref parse = require(PyImport_ImportModule("urllib.parse"));
    Ref parts;
    try {
        parts = call(attr(parse, s::urlsplit), url);
        Ref port = attr(parts, s::port);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
            throw;
        }
        return str(Ref::steal(PyErr_GetRaisedException()));
    }
    Ref pairs = call(attr(parse, s::parse_qsl), attr(parts, s::query));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), i), 0);
        const std::string name = utf8_of(key);
        if (std::ranges::find(own_parts, std::string_view{name}) != own_parts.end()) {
            return text(s::its_query_sets_, key, s::which_the_url_itself_gives);
        }
    }
    Ref path = attr(parts, s::path);
    const std::string database = utf8_of(path.get());
    const std::string_view digits = part(database, !database.empty() && database[0] == '/' ? 1 : 0);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
        return text(s::its_database_must_be_a_number_not_,
                    require(PyObject_Repr(text_of(digits).get())));
    }
    try {
        Ref connection = call(attr(require(PyImport_ImportModule("kombu")), s::Connection), url);
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref type_name = attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), s::dunder_name);
        return text(type_name, s::colon_blank, exc);
    }
    return {};
}

} // namespace

Ref masked_url(PyObject* url) {
    const std::string given = utf8_of(url);
    return text_of(without_passwords(given, given));
}

Ref broker_url_argument(PyObject* parser, PyObject* given, PyObject* option) {
    Ref url = Ref::borrow(given);
    if (PyUnicode_GET_LENGTH(given) > 0 && PyUnicode_READ_CHAR(given, 0) == '@') {
        Ref path = require(PyUnicode_Substring(given, 1, PY_SSIZE_T_MAX));
        url = method(option_file_text(parser, option, path.get(), s::readline), s::strip);
    }
    Ref parts = method(url, s::partition, s::scheme_separator);
    Ref scheme = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0));
    const bool has_scheme = PyUnicode_GET_LENGTH(PyTuple_GET_ITEM(parts.get(), 1)) > 0;
    const bool redis =
        has_scheme && (check(PyObject_RichCompareBool(scheme.get(), s::redis, Py_EQ)) ||
                       check(PyObject_RichCompareBool(scheme.get(), s::rediss, Py_EQ)));
    if (!redis) {
        Ref message = text(s::argument_, option, s::colon_not_a_redis_url);
        if (has_scheme) {
            message = text(message, s::colon_its_scheme_is_, require(PyObject_Repr(scheme.get())));
        }
        Ref ignored = method(parser, s::error, message);
        PyErr_SetString(PyExc_SystemError, "parser.error() returned");
        raise();
    }
    if (Ref problem = url_problem(url.get())) {
        const std::string given = utf8_of(url.get());
        Ref message =
            text(s::argument_, option, s::colon_not_a_usable_broker_url_, masked_url(url.get()),
                 s::colon_blank, text_of(without_passwords(utf8_of(problem.get()), given)));
        Ref ignored = method(parser, s::error, message);
        PyErr_SetString(PyExc_SystemError, "parser.error() returned");
        raise();
    }
    return url;
}

} // namespace remote
