/*
 * Parses and orders version texts. parse_semver cuts the text into core, pre-release and build,
 * checks each part and gives nothing at the first violation. The comparison goes through the
 * numbers, then the pre-release list, then the build list, with one helper for both lists.
 * Equality in the header rests on this ordering, so two versions are equal only when no step here
 * tells them apart.
 */
#include "core/semver.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelvo::core {

namespace {

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The flag is on for the pre-release and off for the build: 1.0.0-01 is refused, 1.0.0+01 is
// accepted.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  std::vector<std::string> out;
  for (std::string_view id : text::split(s, ".")) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
    if (numeric_no_leading_zero && text::is_ascii_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
  }
  return out;
}

// Numeric identifiers compare by value (leading zeros set aside, then by
// bytes so that only identical texts are equal); numeric sorts below
// alphanumeric; alphanumeric by bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = text::is_ascii_digits(a), bn = text::is_ascii_digits(b);
  if (an && bn) {
    std::string_view av(a), bv(b);
    while (av.size() > 1 && av[0] == '0') av.remove_prefix(1);
    while (bv.size() > 1 && bv[0] == '0') bv.remove_prefix(1);
    // Without leading zeros the longer number is the larger, so digits of any length compare
    // without overflow: 10 beats 9 by size, 12 beats 11 by bytes.
    if (av.size() != bv.size()) return av.size() <=> bv.size();
    if (auto c = av.compare(bv); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    // Same value, different zeros: 01 sorts below 1, because the byte '0' is below '1'.
    if (auto c = a.compare(b); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return std::strong_ordering::equal;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // After a common prefix the shorter list is lower: alpha sorts before alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  // A pre-release sorts before its release.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  return compare_lists(a.build, b.build);
}

std::optional<SemVer> parse_semver(std::string_view s) {
  SemVer out;
  std::string_view core = s;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // The plus is cut first because build identifiers may hold hyphens: in 1.0.0+a-b the hyphen
  // belongs to the build and starts no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first hyphen splits, so later ones stay in the pre-release: 1.0.0-a-b has the single
  // identifier a-b.
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto parts = text::split(core, ".");
  if (parts.size() != 3) return std::nullopt;
  std::uint64_t* fields[3] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    // A lone 0 passes, 01 does not.
    if (parts[i].size() > 1 && parts[i][0] == '0') return std::nullopt;
    const auto n = text::parse_ascii_u64(parts[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return std::nullopt;
    out.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::nullopt;
    out.build = std::move(*ids);
  }
  return out;
}

}  // namespace kelvo::core
