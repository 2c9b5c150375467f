// Comparing the outputs of two runs, as their results CSV files recorded them.
#pragma once

#include "interp/ref.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace changes {

enum class PairState : std::uint8_t { changed, unchanged, added, gone, failed };

// One (hostname, command) pair of either run.
struct Pair {
    interp::Ref hostname;
    interp::Ref command;
    PairState state;
    // changed: the unified diff's lines (without line ends), the "---" and "+++" lines first.
    interp::Ref diff_lines;
    // failed: which runs recorded a failure: " (failed in the old run)", "... new run",
    // " (failed in both runs)".
    interp::Ref failed_in;
    // With the runs' parsed records on both sides (changes/parsed_changes.h): the change as
    // fields, one line each ("HOST  COMMAND  KEY  FIELD: OLD → NEW"); null otherwise.
    interp::Ref field_changes;
};

struct Comparison {
    interp::Ref old_label;
    interp::Ref new_label;
    // Every pair of either run, sorted by hostname, then command.
    std::vector<Pair> pairs;
    // Hostnames with a changed, new or gone pair, sorted.
    interp::Ref changed_devices;

    [[nodiscard]] std::size_t count(PairState state) const;
    // Whether the outputs differ, as diff(1) means it: a changed, new or gone pair.
    [[nodiscard]] bool differs() const;
};

// The noise filters: `by_command` maps a command to its inventory patterns, `everywhere` holds
// the patterns for every command (compiled re patterns both).
struct Filters {
    interp::Ref by_command;
    interp::Ref everywhere;
};

// The patterns of `filters` that apply to `command`: its own, then those for every command.
[[nodiscard]] interp::Ref patterns_for(const Filters& filters, PyObject* command);

// The lines of `output` compared: without line ends ("\n" or "\r\n", and one at the very end),
// less those that a pattern of `patterns` (a list) finds.
[[nodiscard]] interp::Ref kept_lines(PyObject* output, PyObject* patterns);

// Compares the runs recorded in the CSV files `old_path` and `new_path` (read with their
// manifests as records::read_run_records reads them, whose errors propagate). A pair is failed
// when either run failed it or the device of either failed without recording it; gone or new
// when only one run has it, succeeded or failed; a header holding a control character is
// quoted as git quotes such a path. Lines that a pattern of the command's
// filters finds (re.search) are left out on both sides; line ends ("\n" or "\r\n", and one at
// the very end) are not compared.
Comparison compare_runs(PyObject* old_path, PyObject* new_path, const Filters& filters);

} // namespace changes
