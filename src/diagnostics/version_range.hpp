#pragma once
// Versions and version requirements as mod authors write them: Fabric's
// operator predicates and space-separated comparator lists, Forge and
// NeoForge's Maven bracket ranges, "||" alternatives and ".x" wildcards.
// A requirement test answers in three values, because much of what appears in
// published metadata cannot be read with certainty, and a checker that turned
// "cannot tell" into "broken" or "fine" would mislead the player.

#include <optional>
#include <string_view>

#include "core/semver.hpp"

namespace kelvo::diagnostics {

// The answer of a requirement test. `Indeterminate`: the requirement or the
// version could not be read.
enum class RangeVerdict { Satisfied, Unsatisfied, Indeterminate };

// A version of one to three numeric parts, padded with ".0", keeping any
// "-pre"/"+build" suffix: "1.20" → 1.20.0, "0.15.11+build.3" stays. Leading
// zeros are refused ("1.05"), as are four parts ("1.2.3.4") and letters in
// the core ("1.20.1a"). Surrounding white space is trimmed.
std::optional<core::SemVer> parse_loose_version(std::string_view text);

// Tests `version` against one requirement text; see the .cpp for the exact
// grammar. Fabric's own readings hold where they differ from plain SemVer: a
// bound with a trailing "-" (">=1.20-") is the lowest pre-release of that
// version, and an operator standing alone (">= 1.0") makes the whole
// requirement unreadable, as Fabric refuses it. Never fails.
RangeVerdict version_range_matches(std::string_view version, std::string_view requirement);

// True when NeoForge build `a` sorts before `b`: betas ("-beta" suffix) first,
// then the dot-separated numbers (non-numbers count as 0), a prefix first.
bool compare_neoforge_builds(std::string_view a, std::string_view b);

}  // namespace kelvo::diagnostics
