// The broker URL of `--broker` (the run's option and `netsweep worker`'s).
#pragma once

#include "interp/ref.h"

namespace remote {

// The URL `given` for `option` stands for, checked: "@FILE" is the first line of FILE (so that
// a password stays off the command line, where `ps` shows it); the URL must be redis:// or
// rediss://, and one that Celery can use (its port a number, its database a number, no query key
// that the URL itself gives, as kombu reads it). A bad one ends the command through
// parser.error (exit status 2) in one line, which shows the URL with each password as "**".
[[nodiscard]] interp::Ref broker_url_argument(PyObject* parser, PyObject* given, PyObject* option);

// The URL `url` as it may be shown, whatever its shape: the password before its host and those
// of its query (a key holding "password") as "**".
[[nodiscard]] interp::Ref masked_url(PyObject* url);

} // namespace remote
