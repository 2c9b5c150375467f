// Calls through vectorcall, with positional arguments first and keyword arguments by name:
//
//     call(Table, kw(s::title, s::Available_Devices), kw(s::show_header, Py_True))
//     method(table, s::add_column, s::No, kw(s::style, s::dim), kw(s::width, k::six))
//
// read like the Python they perform. Arguments are borrowed pointers or `Ref`s.
#pragma once

#include "interp/error.h"
#include "interp/located.h"
#include "interp/ref.h"

#include <cstddef>
#include <type_traits>

namespace interp {

struct Kw {
    PyObject* name;
    PyObject* value;
};

inline Kw kw(PyObject* name, PyObject* value) { return Kw{name, value}; }
inline Kw kw(PyObject* name, const Ref& value) { return Kw{name, value.get()}; }

namespace detail {

template <class T> inline constexpr bool is_kw = std::is_same_v<std::remove_cvref_t<T>, Kw>;

template <class... A> constexpr bool positional_before_keywords() {
    bool seen_kw = false;
    bool ok = true;
    ((seen_kw = seen_kw || is_kw<A>, ok = ok && (is_kw<A> || !seen_kw)), ...);
    return ok;
}

// Places each argument: positional ones at argv[pos++], keyword values after them with their names
// in `names`.
struct Placer {
    PyObject** argv;
    PyObject** names;
    std::size_t pos;
    std::size_t kw_index;
    std::size_t kw_base;

    void put(const Kw& a) {
        argv[kw_base + kw_index] = a.value;
        names[kw_index++] = a.name;
    }
    void put(PyObject* a) { argv[pos++] = a; }
    void put(const Ref& a) { argv[pos++] = a.get(); }
};

Ref keyword_names(PyObject* const* names, std::size_t count);

template <class... A>
Ref vectorcall(PyObject* callable_or_name, PyObject* self, std::source_location where,
               const A&... args) {
    static_assert(positional_before_keywords<A...>(), "keyword arguments go last");
    constexpr std::size_t n_kw = (std::size_t{0} + ... + (is_kw<A> ? 1 : 0));
    constexpr std::size_t n_pos = sizeof...(A) - n_kw;
    // Slot 0 is scratch space for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET), slot 1 the self
    // of a method call.
    PyObject* argv[2 + sizeof...(A)];
    PyObject* names[n_kw + 1];
    argv[0] = nullptr;
    argv[1] = self;
    const std::size_t first = self != nullptr ? 1 : 2;
    [[maybe_unused]] Placer placer{argv, names, 2, 0, 2 + n_pos};
    (placer.put(args), ...);
    Ref kwnames;
    if constexpr (n_kw > 0) {
        kwnames = keyword_names(names, n_kw);
    }
    const std::size_t nargs = n_pos + (self != nullptr ? 1 : 0);
    PyObject* result;
    if (self != nullptr) {
        result = PyObject_VectorcallMethod(callable_or_name, argv + first,
                                           nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
    } else {
        result = PyObject_Vectorcall(callable_or_name, argv + first,
                                     nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get());
    }
    return require(result, where);
}

} // namespace detail

// callable(args...)
template <class... A> [[nodiscard]] Ref call(Located callable, const A&... args) {
    return detail::vectorcall(callable.obj, nullptr, callable.where, args...);
}

// obj.name(args...)
template <class... A> [[nodiscard]] Ref method(Located obj, PyObject* name, const A&... args) {
    return detail::vectorcall(name, obj.obj, obj.where, args...);
}

// obj.name
[[nodiscard]] Ref attr(PyObject* obj, PyObject* name,
                       std::source_location where = std::source_location::current());
inline Ref attr(const Ref& obj, PyObject* name,
                std::source_location where = std::source_location::current()) {
    return attr(obj.get(), name, where);
}

// getattr(obj, name, None): a null Ref when obj has no attribute `name`.
[[nodiscard]] Ref optional_attr(PyObject* obj, PyObject* name,
                                std::source_location where = std::source_location::current());

// obj[key]
[[nodiscard]] Ref item(PyObject* obj, PyObject* key,
                       std::source_location where = std::source_location::current());
inline Ref item(const Ref& obj, PyObject* key,
                std::source_location where = std::source_location::current()) {
    return item(obj.get(), key, where);
}

// The interpreter's truth test.
bool truthy(PyObject* obj, std::source_location where = std::source_location::current());
inline bool truthy(const Ref& obj, std::source_location where = std::source_location::current()) {
    return truthy(obj.get(), where);
}

} // namespace interp
