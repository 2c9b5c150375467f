#include "devices/session_rules.h"

namespace devices {

namespace {

const SessionRules default_rules{};

// The rules of the run whose session this thread runs (owned by the run path). A plain
// pointer: nothing here touches the interpreter.
thread_local const SessionRules* current = &default_rules;

} // namespace

RulesInForce::RulesInForce(const SessionRules& rules) noexcept : previous_(current) {
    current = &rules;
}

RulesInForce::~RulesInForce() { current = previous_; }

const SessionRules& rules_in_force() noexcept { return *current; }

} // namespace devices
