#include "run/under_way.h"

#include "console/safe_text.h"
#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace run {

using namespace interp;

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
    PyObject* key;
    // A strong reference, dropped by session_ended (the vector itself never touches Python: it
    // may be destroyed after the interpreter).
    PyObject* name;
    Clock::time_point began;
};

std::vector<Entry>& entries() {
    static std::vector<Entry> under_way;
    return under_way;
}

std::string clock_text(double seconds) {
    const long whole = seconds > 0 ? static_cast<long>(seconds) : 0;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                  whole % 60);
    return buffer;
}

} // namespace

void session_began(PyObject* key, PyObject* name) {
    Py_INCREF(name);
    entries().push_back(Entry{key, name, Clock::now()});
}

void session_ended(PyObject* key) {
    auto& all = entries();
    auto found = std::ranges::find(all, key, &Entry::key);
    if (found == all.end()) {
        return;
    }
    PyObject* name = found->name;
    all.erase(found);
    Py_DECREF(name);
}

SessionUnderWay::SessionUnderWay(PyObject* key, PyObject* name) : key_(key) {
    session_began(key, name);
}

SessionUnderWay::~SessionUnderWay() { session_ended(key_); }

Ref under_way_text(PyObject* lead, std::size_t most, bool markup) {
    // Kept in the order the sessions began: the longest under way come first.
    const std::vector<Entry>& longest = entries();
    if (longest.empty()) {
        return Ref::borrow(k::empty_str);
    }
    const auto now = Clock::now();
    Ref shown = Ref::borrow(lead);
    for (std::size_t i = 0; i < longest.size() && i < most; ++i) {
        const double seconds = std::chrono::duration<double>(now - longest[i].began).count();
        const std::string since = " (" + clock_text(seconds) + ")";
        Ref name = str(longest[i].name);
        Ref piece = text(markup ? console::safe_markup(name.get()) : console::safe_text(name.get()),
                         require(PyUnicode_FromStringAndSize(
                             since.data(), static_cast<Py_ssize_t>(since.size()))));
        shown = text(shown, i > 0 ? s::comma_blank : k::empty_str, piece);
    }
    return shown;
}

} // namespace run
