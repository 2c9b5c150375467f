/*
 * Carries Python objects over a byte stream as marshal payloads behind an 8-byte length: frame_of
 * builds both parts, write_frame sends them in order, and read_frame reverses this, returning an
 * empty Ref for a cut-off frame.
 */
#include "run/frames.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"

#include <cstdint>
#include <utility>

namespace run {

using namespace interp;

namespace {

constexpr Py_ssize_t header_size = 8;

Ref marshal() { return require(PyImport_ImportModule("marshal")); }

} // namespace

Frame frame_of(PyObject* message) {
    Ref payload = method(marshal(), s::dumps, message);
    const auto size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(payload.get()));
    Ref header = require(PyBytes_FromStringAndSize(nullptr, header_size));
    char* bytes = PyBytes_AS_STRING(header.get());
    // Lowest byte first on any machine, as read_frame expects: a payload of 300 bytes gives 44, 1
    // and six zeros.
    for (unsigned i = 0; i < header_size; ++i) {
        bytes[i] = static_cast<char>((size >> (8U * i)) & 0xffU);
    }
    return Frame{std::move(header), std::move(payload)};
}

Ref read_frame(PyObject* stream) {
    Ref header = method(stream, s::read, require(PyLong_FromSsize_t(header_size)));
    // At the end of the stream read gives fewer than 8 bytes, which is no Python error here.
    if (!PyBytes_Check(header.get()) || PyBytes_GET_SIZE(header.get()) != header_size) {
        return {};
    }
    std::uint64_t size = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(header.get()));
    for (unsigned i = 0; i < header_size; ++i) {
        size |= static_cast<std::uint64_t>(bytes[i]) << (8U * i);
    }
    // No bytes object can be longer than this, so such a size is refused before reading.
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        return {};
    }
    Ref payload = method(stream, s::read, require(PyLong_FromUnsignedLongLong(size)));
    if (!PyBytes_Check(payload.get()) ||
        static_cast<std::uint64_t>(PyBytes_GET_SIZE(payload.get())) != size) {
        return {};
    }
    return method(marshal(), s::loads, payload);
}

void write_frame(PyObject* stream, const Frame& frame) {
    Ref ignored = method(stream, s::write, frame.header);
    ignored = method(stream, s::write, frame.payload);
    // Without this a buffered stream could hold the frame back while its reader waits.
    ignored = method(stream, s::flush);
}

void write_frame(PyObject* stream, PyObject* message) { write_frame(stream, frame_of(message)); }

} // namespace run
