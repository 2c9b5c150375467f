// As Python:
//
//     FILTERS = {"location": "location", "role": "role", "status": "status", "tag": "tags"}
//
//     def nautobot_hosts(source, cache_path):
//         url = source["url"].rstrip("/")
//         try:
//             token = resolve_secret(source.get("token"), "nautobot token")
//             devices = read_devices(source, url, token)
//         except SourceProblem as problem:            # cannot reach, refused, unexpected
//             if cache_path is None:
//                 return [], [str(problem)], None
//             try:
//                 cached = json.load(open(cache_path))   # {"nautobot": url, "written", "hosts"}
//             except (OSError, ValueError) as exc:
//                 return [], [str(problem), f"nautobot: the inventory cache {cache_path} cannot "
//                                           f"be read either: {words(exc)}"], None
//             return cached["hosts"], [], (f"{problem}: the devices come from the inventory "
//                                          f"cache {cache_path}, written {cached['written']}")
//         hosts, problems = [], []
//         for device in devices:
//             try: hosts.append(host_record(device, source))
//             except DeviceProblem as problem: problems.append(str(problem))
//         if not problems and cache_path is not None:
//             write_cache(cache_path, url, hosts)     # 0600, replaced whole
//         return hosts, problems, None
//
//     def read_devices(source, url, token):
//         api = pynautobot.api(url, token=token)
//         api.http_session.request = partial(api.http_session.request,
//                                            timeout=source.get("time_limit", 30))
//         filters = {"depth": 1} | {FILTERS[k]: v for k, v in source.get("filters", {}).items()}
//         return pynautobot.core.query.Request(base=api.dcim.devices.url, token=token,
//                                              http_session=api.http_session, filters=filters,
//                                              limit=source.get("page_size", 100)).get()
//
//     def host_record(device, source):
//         name = device["name"]
//         ip = device["primary_ip4"] or device["primary_ip6"]
//         platform = device["platform"]       # none, or no network driver: "device 'NAME': ..."
//         device_type = platform["network_driver_mappings"]["netmiko"]   # Nautobot's own mapping
//         groups = [*source.get("hosts", {}).get("groups", []),
//                   *(g for tag in device["tags"] for g in source["tag_groups"].get(tag["name"],
//                   [])), *source["role_groups"].get(device["role"]["name"], [])]
//         return {"hostname": ip["host"] if ip else name, "device_type": device_type,
//                 **source.get("hosts", {}), "groups": list(dict.fromkeys(groups))}
//
// The devices come as Nautobot's JSON (depth 1: platform, role, tags and primary IP inline), read
// page by page through pynautobot's own request, without building a Record for each: a fleet of
// thousands is read in the time of its pages. The token is never in a text this writes: any
// answer that quotes it has it replaced by "**".
#include "inventory/nautobot_source.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/os_error.h"
#include "interp/text.h"
#include "interp/with.h"
#include "inventory/secret_reference.h"

#include <array>
#include <exception>
#include <fcntl.h>
#include <string>

namespace inventory {

using namespace interp;

namespace {

// Gives an owned reference to an interned string, so repeated requests for the same word share one
// Python object. Where the result is used as name(...).get(), the temporary lives until the end of
// the full expression, long enough for the call that receives the pointer.
Ref name(const char* text) { return require(PyUnicode_InternFromString(text)); }

// mapping[key] for a text key, borrowed; null when absent (or `mapping` is no dict).
PyObject* get(PyObject* mapping, const char* key) {
    // Null and non-dict inputs give null, so lookups can be chained: for a device whose role is
    // JSON null, get(get(device, "role"), "name") is simply null. A key that is present with a
    // None value gives Py_None, not null, and callers have to tell the two apart.
    if (mapping == nullptr || !PyDict_Check(mapping)) {
        return nullptr;
    }
    Ref k = name(key);
    PyObject* found = PyDict_GetItemWithError(mapping, k.get());
    // Null alone means absent; null with an error set means the lookup itself failed, and that
    // must not pass for a missing key.
    if (found == nullptr && PyErr_Occurred()) {
        raise();
    }
    return found;
}

Ref import(const char* module) { return require(PyImport_ImportModule(module)); }

// Keys outside these lists are reported as problems, so a new setting has to be added here as well
// as where it is read.
constexpr std::array<const char*, 8> source_keys = {
    "url", "token", "filters", "page_size", "time_limit", "hosts", "tag_groups", "role_groups"};
// read_devices relies on this list: the filter keys it walks are text, and none of them can
// replace the "depth" it sets itself.
constexpr std::array<const char*, 4> filter_keys = {"location", "role", "status", "tag"};
// hostname and device_type are not here, which is why host_record can copy the defaults over a
// host without losing the values taken from the device.
constexpr std::array<const char*, 7> host_default_keys = {
    "username", "password", "secret", "groups", "port", "connection_options", "queue"};

template <std::size_t N> bool known(PyObject* key, const std::array<const char*, N>& keys) {
    // A YAML key may be a number or a boolean. It counts as unknown here, before the comparison
    // below, which needs a str object.
    if (!PyUnicode_Check(key)) {
        return false;
    }
    for (const char* k : keys) {
        if (PyUnicode_CompareWithASCIIString(key, k) == 0) {
            return true;
        }
    }
    return false;
}

// Joins the keys for a message: filter_keys gives "location, role, status, tag".
template <std::size_t N> Ref listed(const std::array<const char*, N>& keys) {
    std::string joined;
    for (const char* k : keys) {
        joined += joined.empty() ? "" : ", ";
        joined += k;
    }
    return require(PyUnicode_FromString(joined.c_str()));
}

// An empty list passes; a single item that is not text fails the whole list.
bool is_text_list(PyObject* value) {
    if (!PyList_Check(value)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        if (!PyUnicode_Check(PyList_GET_ITEM(value, i))) {
            return false;
        }
    }
    return true;
}

void add(PyObject* problems, const Ref& line) { check(PyList_Append(problems, line.get())); }

// Adds one line for each key not in `keys`. It looks at keys only, so the values need their own
// checks. `mapping` must already be known to be a dict, since PyDict_Next gives nothing for other
// objects and the check would pass silently.
template <std::size_t N>
void check_mapping_keys(PyObject* mapping, const std::array<const char*, N>& keys,
                        const char* place, PyObject* problems) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(mapping, &pos, &key, &value)) {
        if (!known(key, keys)) {
            add(problems, require(PyUnicode_FromFormat("%s: unknown key %R (the keys here: %U)",
                                                       place, key, listed(keys).get())));
        }
    }
}

// Once this has found nothing, the map is absent or a dict from text to lists of text.
// extend_groups depends on that: it looks names up in the map and extends a list with the value,
// without checking either again.
void check_group_map(PyObject* source, const char* key, PyObject* problems) {
    PyObject* map = get(source, key);
    if (map == nullptr) {
        return;
    }
    // A key written with no value in YAML arrives as None, not as absent, and is reported here.
    if (!PyDict_Check(map)) {
        add(problems, require(PyUnicode_FromFormat(
                          "nautobot: %s must be a mapping from names to lists of groups", key)));
        return;
    }
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(map, &pos, &k, &v)) {
        if (!PyUnicode_Check(k) || !is_text_list(v)) {
            add(problems, require(PyUnicode_FromFormat(
                              "nautobot: %s: %R must name a list of groups", key, k)));
        }
    }
}

bool positive_number(PyObject* value, bool integer) {
    // In Python bool is a subclass of int, so without this test True would pass as the number 1.
    if (PyBool_Check(value)) {
        return false;
    }
    if (PyLong_Check(value) || (!integer && PyFloat_Check(value))) {
        Ref zero = require(PyLong_FromLong(0));
        // The comparison is Python's own, so an integer of any size works. 0 and negative numbers
        // fail, and so does a NaN, which is not greater than anything.
        return check(PyObject_RichCompareBool(value, zero.get(), Py_GT)) == 1;
    }
    return false;
}

// A failure of the source as a whole (not reached, refused, unexpected): the cache may stand in.
struct SourceFailure : std::exception {
    explicit SourceFailure(Ref message) : text(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override {
        return "netsweep: the inventory source cannot be read";
    }
    Ref text;
};

Ref without_token(Ref message, PyObject* token) {
    // An empty token must be left out: replacing the empty string puts the stars around every
    // character, so "ab" would become "**a**b**". A null token means the source has none.
    if (token != nullptr && PyUnicode_Check(token) && PyUnicode_GET_LENGTH(token) > 0) {
        // The count of -1 replaces each occurrence, not just the first.
        return require(PyUnicode_Replace(message.get(), token, s::stars, -1));
    }
    return message;
}

// Why requests could not reach the source, in few words: "no answer within 20 s", the system's
// words for the connection's failure ("Connection refused"), or requests' own text, which
// otherwise nests urllib3's pool, the URL and the exception's representation.
Ref unreachable_words(PyObject* exc, PyObject* time_limit) {
    Ref timeout = attr(attr(import("requests"), name("exceptions").get()), name("Timeout").get());
    // Timeouts are told apart first, because their text would not say which limit applied. With
    // time_limit 20 the result is "no answer within 20 s"; without one it names 30, which must
    // stay equal to default_limit in read_devices.
    if (PyErr_GivenExceptionMatches(exc, timeout.get())) {
        Ref limit = time_limit != nullptr ? Ref::borrow(time_limit) : require(PyLong_FromLong(30));
        return require(PyUnicode_FromFormat("no answer within %S s", limit.get()));
    }
    Ref words = str(exc);
    // The group takes what follows the error number up to the first quote or parenthesis, where
    // the representation of the nested exception closes. From "[Errno 111] Connection refused'))"
    // it keeps "Connection refused". The optional minus sign admits negative numbers, as name
    // resolution errors have: "[Errno -2] Name or service not known".
    Ref pattern = require(PyUnicode_FromString(R"(\[Errno -?\d+\] ([^'"()]+))"));
    Ref found = call(attr(import("re"), name("search").get()), pattern, words);
    if (found.get() == Py_None) {
        return words;
    }
    return method(method(found, name("group").get(), k::one), name("strip").get());
}

// The devices as Nautobot's JSON, or SourceFailure.
Ref read_devices(PyObject* source, PyObject* url, PyObject* token) {
    // Both are borrowed from `source`, which has to outlive this call; null means that the default
    // below applies.
    PyObject* time_limit = get(source, "time_limit");
    PyObject* page_size = get(source, "page_size");
    Ref default_limit = require(PyLong_FromLong(30));
    Ref default_page = require(PyLong_FromLong(100));
    try {
        Ref pynautobot = import("pynautobot");
        Ref query = import("pynautobot.core.query");
        Ref api = call(attr(pynautobot, name("api").get()), url,
                       kw(name("token").get(), token != nullptr ? token : Py_None));
        Ref session = attr(api, name("http_session").get());
        Ref partial = attr(import("functools"), name("partial").get());
        // requests sets no time limit of its own, so a silent server could hold the run for good.
        // Session.get and its siblings go through self.request, so replacing that attribute on
        // this one session puts the limit on each page's request. The limit holds for a single
        // request, not for the whole read: a fleet of many pages may take longer in total.
        Ref timed = call(
            partial, attr(session, name("request").get()),
            kw(name("timeout").get(), time_limit != nullptr ? time_limit : default_limit.get()));
        check(PyObject_SetAttr(session.get(), name("request").get(), timed.get()));
        Ref filters = require(PyDict_New());
        // Depth 1 makes the answer carry related objects inline. host_record needs that: it reads
        // the platform's driver mappings and the names of role and tags straight from the device.
        check(PyDict_SetItem(filters.get(), name("depth").get(), k::one));
        if (PyObject* given = get(source, "filters")) {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(given, &pos, &key, &value)) {
                // The configuration says "tag" where Nautobot's query parameter is "tags"; the
                // other filter names go through unchanged. A list as value is passed on as a list.
                const bool tag = PyUnicode_CompareWithASCIIString(key, "tag") == 0;
                check(PyDict_SetItem(filters.get(), tag ? name("tags").get() : key, value));
            }
        }
        Ref base =
            attr(attr(attr(api, name("dcim").get()), name("devices").get()), name("url").get());
        Ref request =
            call(attr(query, name("Request").get()), kw(name("base").get(), base),
                 kw(name("token").get(), token != nullptr ? token : Py_None),
                 kw(name("http_session").get(), session), kw(name("filters").get(), filters),
                 kw(name("limit").get(), page_size != nullptr ? page_size : default_page.get()));
        Ref devices = method(request, name("get").get());
        // An answer may be well-formed JSON and still be no list. The exception thrown here is not
        // an Error, so the handler below does not catch it and the message reaches nautobot_hosts
        // as it is.
        if (!PyList_Check(devices.get())) {
            throw SourceFailure(require(PyUnicode_FromFormat(
                "nautobot: %U answered something unexpected: no list of devices but %s", url,
                Py_TYPE(devices.get())->tp_name)));
        }
        return devices;
    } catch (const Error&) {
        // KeyboardInterrupt and SystemExit are no subclasses of Exception. They go on to the
        // caller, so that an interrupted run stops instead of falling back to the cache.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw;
        }
        // This takes the error and clears the indicator, which has to happen before the imports
        // and attribute lookups below: Python calls must not run with an exception pending.
        Ref exc = Ref::steal(PyErr_GetRaisedException());
        Ref requests_error = attr(attr(import("requests"), name("exceptions").get()),
                                  name("RequestException").get());
        Ref request_error = attr(import("pynautobot.core.query"), name("RequestError").get());
        Ref content_error = attr(import("pynautobot.core.query"), name("ContentError").get());
        Ref message;
        if (PyErr_GivenExceptionMatches(exc.get(), requests_error.get())) {
            message = require(PyUnicode_FromFormat("nautobot: cannot reach %U: %U", url,
                                                   unreachable_words(exc.get(), time_limit).get()));
        } else if (PyErr_GivenExceptionMatches(exc.get(), request_error.get())) {
            message = require(
                PyUnicode_FromFormat("nautobot: %U refused the request: %S", url, exc.get()));
        } else if (PyErr_GivenExceptionMatches(exc.get(), content_error.get())) {
            message = require(
                PyUnicode_FromFormat("nautobot: %U answered something that is not JSON", url));
        } else {
            message =
                require(PyUnicode_FromFormat("nautobot: %U answered something unexpected: %s: %S",
                                             url, Py_TYPE(exc.get())->tp_name, exc.get()));
        }
        // The replacement runs over the finished message, so it also covers a token quoted in the
        // text of the exception, for example by a server that echoes the request.
        throw SourceFailure(without_token(std::move(message), token));
    }
}

// The device's name for a message: its name, else its id.
Ref device_name(PyObject* device) {
    for (const char* key : {"name", "display", "id"}) {
        PyObject* value = get(device, key);
        // Nautobot permits devices without a name; their "name" is null in the JSON, and the
        // message then falls back to the display text or the id.
        if (value != nullptr && PyUnicode_Check(value) && PyUnicode_GET_LENGTH(value) > 0) {
            return Ref::borrow(value);
        }
    }
    return require(PyUnicode_FromString("(unnamed)"));
}

// Appends map[key] to `groups`, or does nothing when there is no map, no text key or no entry. A
// tag or role that the configuration does not mention is therefore no error.
void extend_groups(PyObject* groups, PyObject* map, PyObject* key) {
    if (map == nullptr || key == nullptr || !PyUnicode_Check(key)) {
        return;
    }
    PyObject* more = PyDict_GetItemWithError(map, key);
    if (more == nullptr) {
        if (PyErr_Occurred()) {
            raise();
        }
        return;
    }
    Ref ignored = method(groups, s::extend, more);
}

// The host record of one device; a text saying what is wrong with the device otherwise.
Ref host_record(PyObject* device, PyObject* source, Ref& problem, PyObject* url) {
    if (!PyDict_Check(device)) {
        throw SourceFailure(require(
            PyUnicode_FromFormat("nautobot: %U answered something unexpected: a device that is %s",
                                 url, Py_TYPE(device)->tp_name)));
    }
    Ref shown = device_name(device);
    PyObject* platform = get(device, "platform");
    if (platform == nullptr || !PyDict_Check(platform)) {
        problem = require(PyUnicode_FromFormat(
            "nautobot: device '%U' has no platform: give it a platform with a network driver "
            "in Nautobot",
            shown.get()));
        return {};
    }
    PyObject* platform_name = get(platform, "name");
    PyObject* driver = get(platform, "network_driver");
    if (driver == nullptr || !PyUnicode_Check(driver) || PyUnicode_GET_LENGTH(driver) == 0) {
        problem = require(PyUnicode_FromFormat(
            "nautobot: device '%U': its platform '%S' has no network driver: set the platform's "
            "network driver in Nautobot (cisco_ios, arista_eos, ...)",
            shown.get(), platform_name != nullptr ? platform_name : Py_None));
        return {};
    }
    // The inner get may give null when the platform has no mappings, and the outer one then gives
    // null too. Mappings of {"netmiko": "cisco_ios"} give the device type "cisco_ios".
    PyObject* device_type = get(get(platform, "network_driver_mappings"), "netmiko");
    if (device_type == nullptr || !PyUnicode_Check(device_type) ||
        PyUnicode_GET_LENGTH(device_type) == 0) {
        problem = require(PyUnicode_FromFormat(
            "nautobot: device '%U': the network driver '%U' of its platform '%S' has no netmiko "
            "device type",
            shown.get(), driver, platform_name != nullptr ? platform_name : Py_None));
        return {};
    }
    PyObject* ip = get(device, "primary_ip4");
    // Nautobot sends null for an address that is not set, so both absence and None lead to IPv6.
    // If that is None as well, the lookups in `ip` below find nothing and the device's name is
    // used.
    if (ip == nullptr || ip == Py_None) {
        ip = get(device, "primary_ip6");
    }
    Ref hostname;
    if (PyObject* host = get(ip, "host"); host != nullptr && PyUnicode_Check(host)) {
        hostname = Ref::borrow(host);
    } else if (PyObject* address = get(ip, "address");
               address != nullptr && PyUnicode_Check(address)) {
        Ref slash = require(PyUnicode_FromString("/"));
        hostname = item(method(address, name("split").get(), slash), k::zero);
    } else if (PyObject* device_name_ = get(device, "name");
               device_name_ != nullptr && PyUnicode_Check(device_name_) &&
               PyUnicode_GET_LENGTH(device_name_) > 0) {
        hostname = Ref::borrow(device_name_);
    } else {
        problem = require(PyUnicode_FromFormat(
            "nautobot: device '%U' has neither a primary IP address nor a name", shown.get()));
        return {};
    }
    Ref host = require(PyDict_New());
    check(PyDict_SetItem(host.get(), s::hostname, hostname.get()));
    check(PyDict_SetItem(host.get(), s::device_type, device_type));
    PyObject* defaults = get(source, "hosts");
    Ref groups = require(PyList_New(0));
    if (defaults != nullptr && PyDict_Check(defaults)) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        // The keys are text from host_default_keys, as nautobot_key_problems has checked; the
        // comparison below needs a str object.
        while (PyDict_Next(defaults, &pos, &key, &value)) {
            if (PyUnicode_CompareWithASCIIString(key, "groups") == 0) {
                // Default groups are gathered with those from tags and role instead of being set
                // on the host, so a device has the union of them all.
                Ref ignored = method(groups, s::extend, value);
            } else {
                // Each host its own copy: nothing a session does to one reaches another.
                Ref copied = call(attr(import("copy"), name("deepcopy").get()), value);
                check(PyDict_SetItem(host.get(), key, copied.get()));
            }
        }
    }
    PyObject* tag_groups = get(source, "tag_groups");
    if (PyObject* tags = get(device, "tags"); tags != nullptr && PyList_Check(tags)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(tags); ++i) {
            extend_groups(groups.get(), tag_groups, get(PyList_GET_ITEM(tags, i), "name"));
        }
    }
    extend_groups(groups.get(), get(source, "role_groups"), get(get(device, "role"), "name"));
    // dict.fromkeys drops repeats and keeps the first place of each. Defaults ["all"], a tag
    // giving ["core", "all"] and a role giving ["routers"] end as ["all", "core", "routers"].
    Ref distinct = method(reinterpret_cast<PyObject*>(&PyDict_Type), s::fromkeys, groups);
    check(PyDict_SetItem(host.get(), s::groups, require(PySequence_List(distinct.get())).get()));
    return host;
}

// Stores the hosts with the url they came from and the local time to the second. read_cache looks
// for the same three keys, so the two functions have to change together.
void write_cache(PyObject* cache_path, PyObject* url, PyObject* hosts) {
    Ref json = import("json");
    Ref os = import("os");
    Ref document = require(PyDict_New());
    check(PyDict_SetItem(document.get(), name("nautobot").get(), url));
    Ref now = method(attr(import("datetime"), name("datetime").get()), name("now").get());
    Ref written = method(now, name("isoformat").get(), kw(name("timespec").get(), name("seconds")));
    check(PyDict_SetItem(document.get(), name("written").get(), written.get()));
    check(PyDict_SetItem(document.get(), s::hosts, hosts));
    // The document is turned into text before any file is opened: a value that JSON cannot hold
    // raises here and leaves the disk untouched.
    Ref text = call(attr(json, name("dumps").get()), document);
    // Written beside the cache, then put in its place: a reader never sees half of it.
    Ref partial = require(PyUnicode_FromFormat("%S.partial", cache_path));
    Ref flags = require(PyLong_FromLong(O_WRONLY | O_CREAT | O_TRUNC));
    // The records can carry the password from the "hosts" defaults, so the file is created for its
    // owner alone.
    Ref mode = require(PyLong_FromLong(0600));
    Ref fd = call(attr(os, name("open").get()), partial, flags, mode);
    // The file object takes over the descriptor and closes it at the end of the block. The text is
    // then flushed, which must come before the rename below, or an incomplete file could take the
    // cache's place.
    with(call(attr(import("builtins"), s::open), fd, s::w, kw(s::encoding, s::utf_8)),
         [&](PyObject* file) { Ref ignored = method(file, s::write, text); });
    // The partial file is in the same directory as the cache, so this is a rename within one file
    // system, which replaces an existing cache in one step. If anything fails earlier, the old
    // cache stays as it was.
    Ref ignored = call(attr(os, name("replace").get()), partial, cache_path);
}

// The hosts of the cache's last answer from `url`; its time in `written`.
Ref read_cache(PyObject* cache_path, PyObject* url, Ref& written) {
    Ref document;
    with(call(attr(import("builtins"), s::open), cache_path, kw(s::encoding, s::utf_8)),
         [&](PyObject* file) { document = call(attr(import("json"), name("load").get()), file); });
    PyObject* hosts = get(document.get(), "hosts");
    PyObject* source = get(document.get(), "nautobot");
    PyObject* when = get(document.get(), "written");
    // The url has to match, so that after a change of server the devices of the old one are not
    // taken for those of the new. Both sides have been through source_url, and a slash at the end
    // makes no difference.
    if (hosts == nullptr || !PyList_Check(hosts) || source == nullptr || when == nullptr ||
        check(PyObject_RichCompareBool(source, url, Py_EQ)) != 1) {
        PyErr_Format(PyExc_ValueError, "it is no answer of %U", url);
        raise();
    }
    written = Ref::borrow(when);
    return Ref::borrow(hosts);
}

// Needs a source that passed nautobot_key_problems, since `url` is used without a test for null.
// Stripping the slashes gives requests, messages and the cache one and the same spelling.
Ref source_url(PyObject* source) {
    PyObject* url = get(source, "url");
    Ref slash = require(PyUnicode_FromString("/"));
    return method(url, name("rstrip").get(), slash);
}

} // namespace

// Gathers the problems of all settings instead of stopping at the first, so that a user can mend
// them in one go. An empty list is what the functions above count on when they use the settings
// without testing their types again. Nothing here contacts the server or resolves the token.
Ref nautobot_key_problems(PyObject* source) {
    Ref problems = require(PyList_New(0));
    if (!PyDict_Check(source)) {
        add(problems.get(), require(PyUnicode_FromString(
                                "nautobot: must be a mapping with url, token and filters")));
        return problems;
    }
    check_mapping_keys(source, source_keys, "nautobot", problems.get());
    PyObject* url = get(source, "url");
    // A direction of -1 makes PyUnicode_Tailmatch compare the start of the text, not its end. The
    // test for text comes first because the match needs a str object.
    if (url == nullptr || !PyUnicode_Check(url) ||
        !(PyUnicode_Tailmatch(url, name("http://").get(), 0, PY_SSIZE_T_MAX, -1) == 1 ||
          PyUnicode_Tailmatch(url, name("https://").get(), 0, PY_SSIZE_T_MAX, -1) == 1)) {
        add(problems.get(), require(PyUnicode_FromString(
                                "nautobot: url must be the Nautobot's address, http://... or "
                                "https://...")));
    }
    if (PyObject* token = get(source, "token")) {
        // A reference with a fault in its form gets its own words; the branch after it is for
        // values that are neither text nor a reference, such as a number.
        if (Ref malformed = malformed_reference(token)) {
            add(problems.get(),
                require(PyUnicode_FromFormat("nautobot: token %U", malformed.get())));
        } else if (!PyUnicode_Check(token) && !is_secret_reference(token)) {
            add(problems.get(),
                require(PyUnicode_FromString("nautobot: token must be text or a reference such as "
                                             "{env: NAUTOBOT_TOKEN}")));
        }
    }
    if (PyObject* filters = get(source, "filters")) {
        if (!PyDict_Check(filters)) {
            add(problems.get(),
                require(PyUnicode_FromString("nautobot: filters must be a mapping")));
        } else {
            check_mapping_keys(filters, filter_keys, "nautobot: filters", problems.get());
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            while (PyDict_Next(filters, &pos, &key, &value)) {
                // One name or several are accepted, as both can go into the query. A filter with
                // no value is None and is reported, instead of being sent as an empty condition.
                if (!PyUnicode_Check(value) && !is_text_list(value)) {
                    add(problems.get(), require(PyUnicode_FromFormat(
                                            "nautobot: filters: %R must be a name or a list of "
                                            "names",
                                            key)));
                }
            }
        }
    }
    if (PyObject* page_size = get(source, "page_size");
        page_size != nullptr && !positive_number(page_size, true)) {
        add(problems.get(),
            require(PyUnicode_FromString("nautobot: page_size must be a whole number above 0")));
    }
    if (PyObject* limit = get(source, "time_limit");
        limit != nullptr && !positive_number(limit, false)) {
        add(problems.get(), require(PyUnicode_FromString(
                                "nautobot: time_limit must be a number of seconds above 0")));
    }
    if (PyObject* hosts = get(source, "hosts")) {
        if (!PyDict_Check(hosts)) {
            add(problems.get(), require(PyUnicode_FromString(
                                    "nautobot: hosts must be a mapping of what every device "
                                    "gets (username, password, groups, ...)")));
        } else {
            check_mapping_keys(hosts, host_default_keys, "nautobot: hosts", problems.get());
            PyObject* groups = get(hosts, "groups");
            // Groups need this check of their own because extending a list with a bare text would
            // add its characters one by one: "core" would become the groups c, o, r and e.
            if (groups != nullptr && !is_text_list(groups)) {
                add(problems.get(), require(PyUnicode_FromString(
                                        "nautobot: hosts: groups must be a list of group names")));
            }
        }
    }
    check_group_map(source, "tag_groups", problems.get());
    check_group_map(source, "role_groups", problems.get());
    return problems;
}

// The answer has hosts, problems and a note. Problems stand for something the user has to mend;
// the note accompanies hosts that can be used, and says that they come from the cache or that the
// cache could not be written.
SourceAnswer nautobot_hosts(PyObject* source, PyObject* cache_path) {
    SourceAnswer answer{require(PyList_New(0)), nautobot_key_problems(source), {}};
    if (PyList_GET_SIZE(answer.problems.get()) > 0) {
        return answer;
    }
    // A null pointer and Python's None both mean that no cache is wanted.
    const bool cached = cache_path != nullptr && cache_path != Py_None;
    Ref url = source_url(source);
    Ref token;
    if (PyObject* given = get(source, "token")) {
        try {
            token = resolve_secret(given, name("nautobot token").get());
        } catch (const Error&) {
            // A ValueError from resolving the token is reported as a problem and ends the call
            // there, without a look at the cache. Other exceptions go to the caller unchanged.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            add(answer.problems.get(), require(PyUnicode_FromFormat("nautobot: %S", exc.get())));
            return answer;
        }
    }
    Ref devices;
    // The loop is inside the try as well, because host_record throws SourceFailure too when an
    // entry of the list is no device at all.
    try {
        devices = read_devices(source, url.get(), token.get());
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(devices.get()); ++i) {
            Ref problem;
            Ref host = host_record(PyList_GET_ITEM(devices.get(), i), source, problem, url.get());
            if (problem) {
                add(answer.problems.get(), problem);
            } else {
                check(PyList_Append(answer.hosts.get(), host.get()));
            }
        }
    } catch (SourceFailure& failure) {
        if (!cached) {
            add(answer.problems.get(), failure.text);
            return answer;
        }
        try {
            Ref written;
            // The cached hosts replace whatever the loop had appended before the failure, so
            // records from the server and from the cache are not mixed.
            answer.hosts = read_cache(cache_path, url.get(), written);
            answer.note = require(
                PyUnicode_FromFormat("%U: the devices come from the inventory cache %S, written %S",
                                     failure.text.get(), cache_path, written.get()));
        } catch (const Error&) {
            // As in read_devices, an interrupt passes through; a cache that is missing, unreadable
            // or from another url is handled below.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            // Both reasons are reported, the server's first: it is the cause, and the cache
            // matters only because of it.
            add(answer.problems.get(), failure.text);
            add(answer.problems.get(),
                require(PyUnicode_FromFormat(
                    "nautobot: the inventory cache %S cannot be read either: %U", cache_path,
                    failure_words(exc.get()).get())));
            answer.hosts = require(PyList_New(0));
        }
        return answer;
    }
    // One device with a problem empties the list: with 499 good devices and one without a
    // platform, the caller gets no hosts and one problem. The cache is not written either, so it
    // keeps the last complete answer.
    if (PyList_GET_SIZE(answer.problems.get()) > 0) {
        answer.hosts = require(PyList_New(0));
    } else if (cached) {
        try {
            write_cache(cache_path, url.get(), answer.hosts.get());
        } catch (const Error&) {
            // A full disk or a missing directory does not cost the caller the hosts just read:
            // they are returned, and the note says why the cache was not written. Errors of
            // another kind, such as a value JSON cannot hold, are passed on.
            if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                throw;
            }
            Ref exc = Ref::steal(PyErr_GetRaisedException());
            answer.note = require(
                PyUnicode_FromFormat("nautobot: the inventory cache %S cannot be written: %U",
                                     cache_path, failure_words(exc.get()).get()));
        }
    }
    return answer;
}

} // namespace inventory
