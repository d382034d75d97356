#pragma once
// Versions and version requirements as mod authors write them: Fabric's
// operator predicates and space-separated comparator lists, Forge and
// NeoForge's Maven bracket ranges, "||" alternatives and ".x" wildcards.
// A requirement test answers in three values, because much of what appears in
// published metadata cannot be read with certainty, and a checker that turned
// "cannot tell" into "broken" or "fine" would mislead the player.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::diagnostics {

// The answer of a requirement test. `Indeterminate`: the requirement or the
// version could not be read.
enum class RangeVerdict { Satisfied, Unsatisfied, Indeterminate };

// A Semantic Versioning 2.0.0 version. Ordering is SemVer precedence with
// the build metadata as the final tie-break; equality includes the build
// metadata, so 1.0.0+a != 1.0.0+b.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty for a release
  std::vector<std::string> build;  // build identifiers

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Strict SemVer 2.0.0: three numeric parts without leading zeros, optional
// "-pre" and "+build" with non-empty identifiers of [0-9A-Za-z-].
std::optional<SemVer> parse_semver(std::string_view text);

// A version of one to three numeric parts, padded with ".0", keeping any
// "-pre"/"+build" suffix: "1.20" → 1.20.0, "0.15.11+build.3" stays. Leading
// zeros are refused ("1.05"), as are four parts ("1.2.3.4") and letters in
// the core ("1.20.1a"). Surrounding white space is trimmed.
std::optional<SemVer> parse_loose_version(std::string_view text);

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
