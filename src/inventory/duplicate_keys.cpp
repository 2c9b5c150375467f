// As Python:
//
//     def load_noting_duplicates(stream, duplicates):
//         class DuplicateKeyLoader(yaml.SafeLoader):
//             def construct_mapping(self, node, deep=False):
//                 first = {}
//                 for key_node, _ in node.value:
//                     if key_node.tag == "tag:yaml.org,2002:merge":
//                         continue
//                     key = self.construct_object(key_node, deep=deep)
//                     try:
//                         seen = first.setdefault(key, key_node)
//                     except TypeError:
//                         continue  # unhashable: SafeLoader's own error follows
//                     if seen is not key_node:
//                         duplicates.append((key, place(seen), place(key_node)))
//                 return yaml.SafeLoader.construct_mapping(self, node, deep=deep)
//         return yaml.load(stream, Loader=DuplicateKeyLoader)
//
// (on yaml.CSafeLoader rather than SafeLoader where the text allows: inventory/load_config.h;
// the duplicates noted on a read that fails there are dropped before SafeLoader's read)
//
// where place(node) is (node.start_mark.line + 1, node.start_mark.column + 1).
//
// A key is constructed once: the loader keeps what it has constructed, so SafeLoader's own pass
// finds it made.
#include "inventory/duplicate_keys.h"

#include "interp/call.h"
#include "interp/constants.h"
#include "interp/error.h"
#include "inventory/load_config.h"

namespace inventory {

using namespace interp;

namespace {

// Where `node` starts: (line, column), each counted from 1.
Ref place_of(PyObject* node) {
    Ref mark = attr(node, s::start_mark);
    Ref line = require(PyNumber_Add(attr(mark, s::line).get(), k::one));
    Ref column = require(PyNumber_Add(attr(mark, s::column).get(), k::one));
    return require(PyTuple_Pack(2, line.get(), column.get()));
}

void note_duplicates(PyObject* loader, PyObject* node, PyObject* deep, PyObject* duplicates) {
    Ref pairs = attr(node, s::value);
    if (!PyList_Check(pairs.get())) {
        return; // not a mapping node: SafeLoader's own error follows
    }
    Ref first = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            continue;
        }
        PyObject* key_node = PyTuple_GET_ITEM(pair, 0);
        Ref tag = attr(key_node, s::tag);
        if (PyUnicode_Check(tag.get()) && PyUnicode_Compare(tag.get(), s::yaml_merge_tag) == 0) {
            continue;
        }
        Ref key = method(loader, s::construct_object, key_node, kw(s::deep, deep));
        if (PyObject_Hash(key.get()) == -1) {
            PyErr_Clear();
            continue;
        }
        PyObject* seen = PyDict_SetDefault(first.get(), key.get(), key_node);
        if (seen == nullptr) {
            raise();
        }
        if (seen != key_node) {
            Ref noted =
                require(PyTuple_Pack(3, key.get(), place_of(seen).get(), place_of(key_node).get()));
            check(PyList_Append(duplicates, noted.get()));
        }
    }
}

// construct_mapping(self, node, deep=False), its `self` (the function's) the list of duplicates.
PyObject* construct_mapping(PyObject* duplicates, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
    try {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nargs < 2 || nargs + nkw > 3 ||
            (nkw == 1 && PyUnicode_Compare(PyTuple_GET_ITEM(kwnames, 0), s::deep) != 0)) {
            PyErr_SetString(PyExc_TypeError,
                            "construct_mapping() takes self, node and an optional deep");
            return nullptr;
        }
        PyObject* deep = nargs + nkw == 3 ? args[2] : Py_False;
        PyObject* loader = args[0];
        PyObject* node = args[1];
        note_duplicates(loader, node, deep, duplicates);
        Ref safe_loader = attr(require(PyImport_ImportModule("yaml")), s::SafeLoader);
        return call(attr(safe_loader, s::construct_mapping), loader, node, kw(s::deep, deep))
            .release();
    } catch (...) {
        error_from_current_exception();
        return nullptr;
    }
}

// Not const: the interpreter takes the definition by non-const pointer.
PyMethodDef construct_mapping_definition = {
    "construct_mapping",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&construct_mapping)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

} // namespace

Ref load_noting_duplicates(PyObject* stream, PyObject* duplicates) {
    Ref yaml = require(PyImport_ImportModule("yaml"));
    Ref function = require(PyCFunction_NewEx(&construct_mapping_definition, duplicates, nullptr));
    // A plain function is not a descriptor: this makes it one, so that loader.construct_mapping
    // passes the loader as its first argument.
    Ref as_method = require(PyInstanceMethod_New(function.get()));
    const auto loader_on = [&](PyObject* base) {
        Ref namespace_dict = require(PyDict_New());
        check(PyDict_SetItem(namespace_dict.get(), s::construct_mapping, as_method.get()));
        Ref bases = require(PyTuple_Pack(1, base));
        return require(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                    s::DuplicateKeyLoader, bases.get(),
                                                    namespace_dict.get(), nullptr));
    };
    // On libyaml's parser where it reads the text as PyYAML's own does (a fleet-size inventory
    // several times faster: inventory/load_config.h), else on SafeLoader's, from a clean list.
    Ref fast;
    if (Ref c_loader = optional_attr(yaml.get(), s::CSafeLoader);
        c_loader && c_loader.get() != Py_None) {
        fast = loader_on(c_loader.get());
    }
    return fast_yaml_document(stream, yaml.get(), fast.get(), [&] {
        check(PySequence_DelSlice(duplicates, 0, PY_SSIZE_T_MAX));
        return call(attr(yaml, s::load), stream,
                    kw(s::Loader, loader_on(attr(yaml, s::SafeLoader).get())));
    });
}

} // namespace inventory
