// The seam between netmiko and the known_hosts index. As Python:
//
//     def connect(device):
//         if ConnectHandler is not netmiko.ConnectHandler:   # replaced by a host program or test
//             return ConnectHandler(**device)
//         if device["device_type"] not in netmiko.ssh_dispatcher.platforms:
//             return ConnectHandler(**device)                # its own ValueError
//         return host_keyed(ssh_dispatcher(device["device_type"]))(**device)
//
//     def host_keyed(cls):                                   # one subclass per class, kept
//         class Connection(cls):
//             def _build_ssh_client(self):
//                 wanted = self.system_host_keys
//                 self.system_host_keys = False              # netmiko would read the file here
//                 try:
//                     client = cls._build_ssh_client(self)
//                 finally:
//                     self.system_host_keys = wanted
//                 if wanted:
//                     client._system_host_keys = known_hosts()
//                 return client
//         Connection.__name__, Connection.__qualname__, Connection.__module__ = (
//             cls.__name__, cls.__qualname__, cls.__module__)
//         return Connection
//
// ConnectHandler is nothing but that dispatch (`platforms`, `ssh_dispatcher`); everything else
// stays netmiko's: its client class, alternate host keys, key policy and every message. The one
// private name is paramiko's SSHClient._system_host_keys, the HostKeys that
// load_system_host_keys fills and SSHClient.connect looks the server up in first (paramiko
// 2.x to 5.x); tests/test_known_hosts.py checks it against the installed paramiko.
#include "devices/connect.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/names.h"
#include "interp/object_type.h"
#include "inventory/known_hosts.h"

namespace devices {

using namespace interp;

namespace {

// Set by prepare_connect on the importing thread; kept for the life of the process.
PyObject* netmiko_connect_handler_ = nullptr;
PyObject* dispatcher_ = nullptr; // netmiko.ssh_dispatcher
PyObject* subclasses_ = nullptr; // {netmiko class: its host-keyed subclass}

// Connection._build_ssh_client(self): `original` is the class's own method.
PyObject* build_ssh_client(PyObject* original, PyObject* self) {
    return guarded([&] {
        Ref wanted = attr(self, s::system_host_keys);
        check(PyObject_SetAttr(self, s::system_host_keys, Py_False));
        Ref client;
        try {
            client = call(original, self);
        } catch (const Error&) {
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            check(PyObject_SetAttr(self, s::system_host_keys, wanted.get()));
            PyErr_SetRaisedException(raised.release());
            throw;
        }
        check(PyObject_SetAttr(self, s::system_host_keys, wanted.get()));
        if (truthy(wanted)) {
            PyObject* index = inventory::known_hosts();
            if (index != nullptr) {
                check(PyObject_SetAttr(client.get(), s::_system_host_keys, index));
            } else {
                Ref ignored = method(client, s::load_system_host_keys);
            }
        }
        return client;
    });
}

PyMethodDef build_ssh_client_def = {
    "_build_ssh_client",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build_ssh_client)), METH_O,
    "netmiko's SSH client, its system host keys taken from the known_hosts read at the start."};

Ref host_keyed(PyObject* cls) {
    PyObject* known = PyDict_GetItemWithError(subclasses_, cls);
    if (known != nullptr) {
        return Ref::borrow(known);
    }
    if (PyErr_Occurred()) {
        raise();
    }
    Ref original = attr(cls, s::_build_ssh_client);
    Ref function = require(PyCFunction_New(&build_ssh_client_def, original.get()));
    Ref namespace_ = require(PyDict_New());
    check(PyDict_SetItem(namespace_.get(), s::_build_ssh_client,
                         require(PyInstanceMethod_New(function.get())).get()));
    check(PyDict_SetItem(namespace_.get(), s::dunder_module, attr(cls, s::dunder_module).get()));
    check(
        PyDict_SetItem(namespace_.get(), s::dunder_qualname, attr(cls, s::dunder_qualname).get()));
    Ref bases = require(PyTuple_Pack(1, cls));
    Ref subclass = call(reinterpret_cast<PyObject*>(Py_TYPE(cls)), attr(cls, s::dunder_name), bases,
                        namespace_);
    // Two threads may get here at once for one class: the first subclass stays.
    PyObject* kept = PyDict_SetDefault(subclasses_, cls, subclass.get());
    if (kept == nullptr) {
        raise();
    }
    return Ref::borrow(kept);
}

} // namespace

void prepare_connect() {
    netmiko_connect_handler_ = global(s::ConnectHandler).release();
    dispatcher_ = require(PyImport_Import(s::netmiko_ssh_dispatcher)).release();
    subclasses_ = require(PyDict_New()).release();
}

Ref connect(PyObject* device) {
    Ref handler = global(s::ConnectHandler);
    if (handler.get() == netmiko_connect_handler_) {
        Ref device_type = item(device, s::device_type);
        if (check(PySequence_Contains(attr(dispatcher_, s::platforms).get(), device_type.get()))) {
            Ref cls = method(dispatcher_, s::ssh_dispatcher, device_type);
            handler = host_keyed(cls.get());
        }
    }
    return require(PyObject_Call(handler.get(), k::empty_tuple, device));
}

} // namespace devices
