/*
 * Replaces the read_buffer of one SSH channel object with a C function that keeps its decoder
 * between reads. decode_across_reads builds that decoder once and binds it, with the channel and
 * netmiko's module, into the tuple that read_buffer unpacks on each call. Bytes go from
 * remote_conn through the decoder to the caller, so the decoder's state links one read to the
 * next.
 */
#include "devices/decoding_channel.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "interp/object_type.h"

namespace devices {

using namespace interp;

namespace {

// Creates the exception first and sets it under its own type, then raise() carries the pending
// Python error out as a C++ exception.
[[noreturn]] void read_failed(PyObject* netmiko_channel, PyObject* message) {
    Ref exception = call(attr(netmiko_channel, s::ReadException), message);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    raise();
}

// read_buffer(), bound to the tuple (channel, decoder, the module netmiko.channel).
PyObject* read_buffer(PyObject* bound, PyObject*) {
    return guarded([&] {
        PyObject* channel = PyTuple_GET_ITEM(bound, 0);
        PyObject* decoder = PyTuple_GET_ITEM(bound, 1);
        PyObject* netmiko_channel = PyTuple_GET_ITEM(bound, 2);
        Ref remote_conn = attr(channel, s::remote_conn);
        if (remote_conn.get() == Py_None) {
            read_failed(netmiko_channel, s::no_active_channel);
        }
        // Returns before recv, which could block with nothing waiting; bytes that the decoder
        // still holds stay there.
        if (!truthy(method(remote_conn, s::recv_ready))) {
            return Ref::borrow(k::empty_str);
        }
        Ref outbuf = method(remote_conn, s::recv, attr(netmiko_channel, s::MAX_BUFFER));
        const Py_ssize_t length = PyObject_Length(outbuf.get());
        if (length < 0) {
            raise();
        }
        if (length == 0) {
            read_failed(netmiko_channel, s::stream_closed);
        }
        // The call is not marked final, so an incomplete character waits: in UTF-8, C3 ending one
        // read gives no text, and A9 starting the next gives "é".
        return method(decoder, s::decode, outbuf);
    });
}

PyMethodDef read_buffer_def = {"read_buffer", read_buffer, METH_NOARGS, nullptr};

} // namespace

void decode_across_reads(PyObject* connection) {
    Ref channel = optional_attr(connection, s::channel);
    if (!channel) {
        return;
    }
    Ref netmiko_channel = require(PyImport_Import(s::netmiko_channel));
    if (check(PyObject_IsInstance(channel.get(), attr(netmiko_channel, s::SSHChannel).get())) ==
        0) {
        return;
    }
    Ref decoder_type = call(attr(require(PyImport_Import(s::codecs)), s::getincrementaldecoder),
                            attr(channel, s::encoding));
    Ref decoder = call(decoder_type, kw(s::errors, s::replace));
    Ref bound = require(PyTuple_Pack(3, channel.get(), decoder.get(), netmiko_channel.get()));
    // An attribute set on the instance hides the class's method and gets no self, which is why the
    // tuple carries the channel.
    check(PyObject_SetAttr(channel.get(), s::read_buffer,
                           require(PyCFunction_New(&read_buffer_def, bound.get())).get()));
}

} // namespace devices
