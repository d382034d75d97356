#pragma once
// Semantic Versioning 2.0.0 versions: strict parsing and precedence.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::core {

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

}  // namespace kelvo::core
