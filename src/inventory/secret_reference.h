// Secrets by reference: wherever the inventory holds a password, a secret, a passphrase or a
// token, it may hold instead a one-key mapping that says where the value lives:
//
//     {env: NAME}          the environment variable NAME
//     {file: PATH}         the file PATH (readable by its owner alone), its last line end dropped
//     {credential: NAME}   the file NAME in $CREDENTIALS_DIRECTORY (systemd's LoadCredential)
//
// A reference is resolved where the value is used (the session, on whichever machine runs it),
// so the inventory, what crosses a broker and every record hold the reference, never the value.
// An error names the key and the reference's own name (the variable, the file), never a value.
#pragma once

#include "interp/ref.h"

namespace inventory {

// Whether `value` is a reference (a one-key mapping with env, file or credential).
bool is_secret_reference(PyObject* value);

// The value that `value` stands for: `value` itself when it is no reference. A reference that
// cannot be resolved raises ValueError "KEY: <why>", `key` being the inventory key it stands
// under ("password"); a mapping that is no reference is passed back as it is.
[[nodiscard]] interp::Ref resolve_secret(PyObject* value, PyObject* key);

// Why the reference `value` cannot be resolved here (a text in the words of resolve_secret), or
// null when it can (or `value` is no reference). The value itself is dropped at once.
[[nodiscard]] interp::Ref secret_problem(PyObject* value, PyObject* key);

// Whether `value` is a mapping that looks meant as a reference but is none (several keys, an
// unknown kind): a text saying what is wrong, null otherwise.
[[nodiscard]] interp::Ref malformed_reference(PyObject* value);

} // namespace inventory
