/*
 * Fills the null pointers that the headers declare in `s`, `p` and `k` with Python objects, once,
 * so that later code can pass them as borrowed arguments without creating them again. The texts
 * come from a table that the preprocessor builds from the two text lists, and the other objects
 * are created one by one. Everything goes through keep(), which leaves a filled slot alone, so a
 * call repeated after a failure goes on where the first one ended. prepare_constants() has to run
 * before prepare_argument_tuples(), which packs two of its objects. Both call the Python C API and
 * so need a running interpreter and its lock.
 */
#include "interp/constants.h"

#include "interp/error.h"
#include "parse/texts.h"

namespace interp {

namespace {

// Pairs the address of a constant's pointer with its text, so that one loop can fill pointers that
// are separate variables.
struct TextSlot {
    PyObject** slot;
    // UTF-8 and ended by a NUL, as PyUnicode_InternFromString reads it: a text with a NUL inside
    // would be cut there.
    const char* text;
};

// Each list entry becomes one row: X(sys, "sys") gives {&s::sys, "sys"}. The table holds
// addresses, not the pointers' values, so it can be a compile-time constant while every slot is
// still null.
constexpr TextSlot text_slots[] = {
#define NETSWEEP_TEXT_SLOT(id, text) {&s::id, text},
    NETSWEEP_TEXTS(NETSWEEP_TEXT_SLOT)
#undef NETSWEEP_TEXT_SLOT
#define NETSWEEP_PARSE_TEXT_SLOT(id, text) {&p::id, text},
        NETSWEEP_PARSE_TEXTS(NETSWEEP_PARSE_TEXT_SLOT)
#undef NETSWEEP_PARSE_TEXT_SLOT
};

// The constants live until the process ends, so they are deliberately never released.
void keep(PyObject** slot, Ref value) {
    // A filled slot keeps its object, since borrowed pointers to it may already be in use; the new
    // value is then released as `value` goes out of scope.
    if (*slot == nullptr) {
        *slot = value.release();
    }
}

} // namespace

// The argument of each keep() is created before the slot is tested, so a repeated call makes the
// objects again and drops them. When require() throws, the slots filled so far stay filled and the
// later ones stay null.
void prepare_constants() {
    keep(&k::empty_tuple, require(PyTuple_New(0)));
    keep(&k::empty_bytes, require(PyBytes_FromStringAndSize(nullptr, 0)));
    keep(&k::empty_str, require(PyUnicode_New(0, 0)));
    for (const TextSlot& entry : text_slots) {
        // Interning gives equal texts one object: s::comma_blank and s::comma_blank_sep, both ",
        // ", end up as the same pointer, with a reference held for each slot.
        keep(entry.slot, require(PyUnicode_InternFromString(entry.text)));
    }
    keep(&k::zero, require(PyLong_FromLong(0)));
    keep(&k::one, require(PyLong_FromLong(1)));
    keep(&k::two, require(PyLong_FromLong(2)));
    keep(&k::three, require(PyLong_FromLong(3)));
    keep(&k::six, require(PyLong_FromLong(6)));
    keep(&k::eight, require(PyLong_FromLong(8)));
    keep(&k::ten, require(PyLong_FromLong(10)));
    // None already exists, so nothing is created here; Ref::borrow supplies the reference that
    // keep() then leaves in the slot.
    keep(&k::none, Ref::borrow(Py_None));
    keep(&k::twenty, require(PyLong_FromLong(20)));
    keep(&k::thirty, require(PyFloat_FromDouble(30.0)));
    // Made from its code point, because the text table would read "\0" as a text of length zero.
    keep(&k::nul, require(PyUnicode_FromOrdinal(0)));
}

// PyTuple_Pack takes its own references to the items and does not accept null ones, so
// s::config_yaml and k::one must have been filled by prepare_constants() first.
void prepare_argument_tuples() {
    keep(&k::config_yaml_args, require(PyTuple_Pack(1, s::config_yaml)));
    keep(&k::one_args, require(PyTuple_Pack(1, k::one)));
}

} // namespace interp
