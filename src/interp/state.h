// Process-wide state, written only by the module's create and exec steps on the importing thread.
//
// Plain pointers on purpose: nothing here has a destructor, because static destructors run after
// the interpreter is gone.
#pragma once

#include "interp/ref.h"

#include <cstdint>

namespace interp::state {

// ID of the first interpreter that created the module; -1 until then.
inline std::int64_t interpreter_id = -1;
// Strong reference to the module whose exec step has begun; null before and after a failed one.
inline PyObject* module = nullptr;
// The namespace of the module whose exec step began last (strong reference); kept after a
// failed exec step, whose published functions still read their globals from it.
inline PyObject* globals = nullptr;
// The builtins module (strong reference).
inline PyObject* builtins = nullptr;
// Set once the prepared constants exist.
inline bool constants_ready = false;
// The three built-ins cached at exec.
inline PyObject* open = nullptr;
inline PyObject* enumerate = nullptr;
inline PyObject* ValueError = nullptr;

} // namespace interp::state
