#pragma once

#include "interp/ref.h"

namespace run {

// choose_hosts(hosts, limit=None, exclude=None) (module function): the host records of `hosts`
// that match any pattern of `limit` (every one when it is None) and none of `exclude`, in the
// order of `hosts`, each record once. A pattern is
//   "GLOB"        the hostname, shell-style wildcards, case-insensitive;
//   "group=GLOB"  any of the host's groups;
//   "type=GLOB"   its device type;
//   a list of hostnames (a file of names, read by the caller): one of them, case-insensitive.
[[nodiscard]] interp::Ref choose_hosts(PyObject* hosts, PyObject* limit, PyObject* exclude);

// Whether the host record `host` matches `pattern`, one pattern of the forms above;
// `fnmatchcase` is fnmatch.fnmatchcase.
[[nodiscard]] bool host_matches(PyObject* fnmatchcase, PyObject* host, PyObject* pattern);

} // namespace run
