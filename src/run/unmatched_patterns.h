// The patterns of a run of the `netsweep` command that choose nothing: a misspelled group, a
// hostname the inventory lacks, the names of a file that are not there any more. Each is named
// on standard error, with a close name where there is one, and the run goes on with the rest.
#pragma once

#include "interp/ref.h"

#include <vector>

namespace run {

struct Unmatched {
    // "netsweep: --limit group=acess matches no device: did you mean group=access?"
    interp::Ref line;
    // Whether the line has a close name ("did you mean").
    bool suggested = false;
};

// The patterns of one option (`option`, "--limit" or "--exclude") that match no host record of
// `hosts` (the inventory's, not those chosen: a pattern that --exclude overrides matched). The
// `patterns` are in main.choose_hosts's forms, `given` their texts as typed (an "@FILE" for a
// file's names), pairing by position. For a file, each of its names that matches no hostname has
// a line of its own, "netsweep: --limit @FILE: NAME matches no device ..."; past the tenth, one
// line counts the others. Names and patterns are quoted as the shell would need them.
[[nodiscard]] std::vector<Unmatched> unmatched_patterns(PyObject* hosts, PyObject* option,
                                                        PyObject* patterns, PyObject* given);

} // namespace run
