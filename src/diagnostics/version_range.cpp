/*
 * Decides whether a version meets a requirement written as a Fabric-style comparator list or a
 * bracketed interval. The requirement is taken apart from the loosest binding inwards: "||"
 * alternatives, then an interval, then words that must all hold, then a single comparator. Pieces
 * go back through the same entry point, and versions are padded to three numbers before they are
 * compared. Text that cannot be read mostly yields Indeterminate rather than a refusal, and
 * combining verdicts keeps that doubt unless another piece settles the matter. A separate ordering
 * for NeoForge builds stands at the end.
 */
#include "diagnostics/version_range.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace kelvo::diagnostics {

namespace {

// Meant for the case where no alternative was satisfied: one unreadable alternative might have
// matched, so the answer stays open.
RangeVerdict any_of_verdicts(bool any_indeterminate) {
  return any_indeterminate ? RangeVerdict::Indeterminate : RangeVerdict::Unsatisfied;
}

// Four or more dot-separated parts made of ASCII digits and dots only, such
// as the Forge build 1.2.3.4, which no loose version can hold.
bool is_long_numeric(std::string_view s) {
  s = text::trim(s);
  if (s.empty()) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return false;
  return std::count(s.begin(), s.end(), '.') >= 3;
}

// A wildcard part's number: decimal u64, a leading "+" allowed.
std::optional<std::uint64_t> parse_wildcard_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return text::parse_ascii_u64(s);
}

bool is_wildcard(std::string_view part) { return part == "*" || part == "x" || part == "X"; }

// `req` must be trimmed and start with "(" or "["; `front` and `back` need it non-empty.
RangeVerdict match_bracket(std::string_view version, std::string_view req) {
  const char open = req.front();
  const char close = req.back();
  if (req.size() < 2 || (close != ')' && close != ']')) return RangeVerdict::Indeterminate;
  const std::string_view inner = req.substr(1, req.size() - 2);
  // A bracket inside means several intervals, as in "[1,2),[3,4)", which are not evaluated here.
  if (inner.find_first_of("()[]") != std::string_view::npos) return RangeVerdict::Indeterminate;
  const std::size_t comma = inner.find(',');
  if (comma == std::string_view::npos) {
    // "[1.0]" has no comma and goes back as the plain requirement "1.0", an exact match. "(1.0)"
    // has no such reading.
    if (open == '[' && close == ']') return version_range_matches(version, inner);
    return RangeVerdict::Indeterminate;
  }
  if (inner.find(',', comma + 1) != std::string_view::npos) return RangeVerdict::Indeterminate;
  const auto v = parse_loose_version(version);
  if (!v) return RangeVerdict::Indeterminate;
  const std::string_view lower = text::trim(inner.substr(0, comma));
  const std::string_view upper = text::trim(inner.substr(comma + 1));
  // An empty side is unbounded. For "[1.20,1.21)", version 1.20.4 passes both tests, while 1.21
  // equals the excluded upper bound and fails. A violated lower bound answers before the upper one
  // is parsed, so an unreadable upper bound then makes no difference.
  if (!lower.empty()) {
    const auto lo = parse_loose_version(lower);
    if (!lo) return RangeVerdict::Indeterminate;
    const bool violated = open == '[' ? (*v < *lo) : (*v <= *lo);
    if (violated) return RangeVerdict::Unsatisfied;
  }
  if (!upper.empty()) {
    const auto hi = parse_loose_version(upper);
    if (!hi) return RangeVerdict::Indeterminate;
    const bool violated = close == ']' ? (*v > *hi) : (*v >= *hi);
    if (violated) return RangeVerdict::Unsatisfied;
  }
  return RangeVerdict::Satisfied;
}

// An operator with nothing after it, as in the first word of ">= 1.0".
bool is_bare_operator(std::string_view word) {
  return word == ">=" || word == "<=" || word == ">" || word == "<" || word == "=" || word == "^" || word == "~";
}

// `v` against the bound `r`. `lowest` means the bound was written with a
// trailing "-" ("1.20-"): Fabric reads that as an empty pre-release, which
// sorts below every pre-release of 1.20.0, so every 1.20.0 build, its
// snapshots and pre-releases included, lies above it.
std::strong_ordering compare_to_bound(const core::SemVer& v, const core::SemVer& r, bool lowest) {
  if (!lowest) return v <=> r;
  if (v.major != r.major) return v.major <=> r.major;
  if (v.minor != r.minor) return v.minor <=> r.minor;
  if (v.patch != r.patch) return v.patch <=> r.patch;
  // With equal numbers the version counts as above the bound, so 1.20-pre1 meets ">=1.20-" but not
  // "<1.20-". This comparison never answers equal.
  return std::strong_ordering::greater;
}

RangeVerdict match_comparator(std::string_view version, std::string_view req) {
  std::string_view op;
  // Two-character operators are tried first; otherwise ">=1.0" would be read as ">" followed by
  // "=1.0".
  if (req.starts_with(">=") || req.starts_with("<=")) {
    op = req.substr(0, 2);
  } else if (!req.empty() && std::string_view("<=>^~").find(req[0]) != std::string_view::npos) {
    op = req.substr(0, 1);
  }
  const std::string_view rest = req.substr(op.size());
  const bool equality = op.empty() || op == "=";

  const auto parts = text::split(rest, ".");
  const auto first_wild = std::find_if(parts.begin(), parts.end(), is_wildcard);
  if (first_wild != parts.end()) {
    if (!equality) return RangeVerdict::Indeterminate;
    // Once a wildcard appears, the parts after it must be wildcards too: "1.x.x" is readable,
    // "1.x.3" is not.
    if (!std::all_of(first_wild, parts.end(), is_wildcard)) return RangeVerdict::Indeterminate;
    const auto v = parse_loose_version(version);
    if (!v) return RangeVerdict::Indeterminate;
    // A leading wildcard accepts any version that could be parsed.
    if (first_wild == parts.begin()) return RangeVerdict::Satisfied;
    std::vector<std::uint64_t> numbers;
    for (auto it = parts.begin(); it != first_wild; ++it) {
      const auto n = parse_wildcard_number(*it);
      if (!n) return RangeVerdict::Indeterminate;
      numbers.push_back(*n);
    }
    const std::uint64_t have[3] = {v->major, v->minor, v->patch};
    // Only the numbers before the wildcard are compared, so "1.20.x" accepts 1.20.4 and also
    // 1.20-pre1, whose suffix is ignored. A difference in the first three numbers refuses even a
    // longer pattern; if those agree, "1.2.3.4.x" stays undecided because a loose version has no
    // fourth number.
    for (std::size_t i = 0; i < numbers.size() && i < 3; ++i) {
      if (numbers[i] != have[i]) return RangeVerdict::Unsatisfied;
    }
    return numbers.size() <= 3 ? RangeVerdict::Satisfied : RangeVerdict::Indeterminate;
  }

  if (equality && version == rest) return RangeVerdict::Satisfied;

  // "1.20-": the numbers alone, read as the lowest pre-release of 1.20.0.
  std::string_view bound = rest;
  bool lowest = false;
  // The "-" must be the first "-" or "+" in the text as well as its last character, so "1.20-pre-"
  // keeps its suffix and is parsed as it stands.
  if (bound.size() > 1 && bound.ends_with('-') && bound.find_first_of("-+") == bound.size() - 1) {
    bound.remove_suffix(1);
    lowest = true;
  }
  const auto v = parse_loose_version(version);
  const auto r = parse_loose_version(bound);
  if (!v || !r) {
    // For equality, differing text with an unreadable side counts as a mismatch, except for long
    // numeric builds, which may be valid versions beyond this parser. Ordering needs both sides
    // parsed.
    if (equality) {
      return (is_long_numeric(version) || is_long_numeric(rest)) ? RangeVerdict::Indeterminate
                                                                  : RangeVerdict::Unsatisfied;
    }
    return RangeVerdict::Indeterminate;
  }
  const std::strong_ordering order = compare_to_bound(*v, *r, lowest);
  bool holds = false;
  if (equality) {
    holds = order == 0;
  } else if (op == "<") {
    holds = order < 0;
  } else if (op == "<=") {
    holds = order <= 0;
  } else if (op == ">") {
    holds = order > 0;
  } else if (op == ">=") {
    holds = order >= 0;
  } else if (op == "^") {
    // The major number is pinned even at zero: "^1.2" accepts 1.9.0 but not 2.0.0, and "^0.2"
    // accepts 0.3.0.
    holds = order >= 0 && v->major == r->major;
  } else if (op == "~") {
    holds = order >= 0 && v->major == r->major;
    // "~1.20.1" accepts 1.20.4 but not 1.21.0. With one part, as in "~1", only the major number is
    // pinned.
    if (holds && parts.size() != 1) holds = v->minor == r->minor;
  }
  return holds ? RangeVerdict::Satisfied : RangeVerdict::Unsatisfied;
}

}  // namespace

std::optional<core::SemVer> parse_loose_version(std::string_view raw) {
  const std::string_view s = text::trim(raw);
  // The suffix is set aside so that padding lands before it: "1.20-pre1" becomes "1.20.0-pre1".
  const std::size_t cut = s.find_first_of("-+");
  const std::string_view core = cut == std::string_view::npos ? s : s.substr(0, cut);
  const std::string_view suffix = cut == std::string_view::npos ? std::string_view{} : s.substr(cut);
  const auto parts = text::split(core, ".");
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  for (std::string_view p : parts)
    if (!text::is_ascii_digits(p)) return std::nullopt;
  std::string padded(core);
  for (std::size_t i = parts.size(); i < 3; ++i) padded += ".0";
  padded += suffix;
  return core::parse_semver(padded);
}

RangeVerdict version_range_matches(std::string_view version, std::string_view requirement) {
  const std::string_view req = text::trim(requirement);
  // No restriction is satisfied by any version, even one that cannot be parsed.
  if (req.empty() || req == "*") return RangeVerdict::Satisfied;

  // Split before anything else, so that in ">=1.20 <1.21 || 1.19.x" the two words on the left stay
  // together as one alternative.
  if (req.find("||") != std::string_view::npos) {
    bool indeterminate = false;
    for (std::string_view piece : text::split(req, "||")) {
      const RangeVerdict v = version_range_matches(version, piece);
      if (v == RangeVerdict::Satisfied) return RangeVerdict::Satisfied;
      if (v == RangeVerdict::Indeterminate) indeterminate = true;
    }
    return any_of_verdicts(indeterminate);
  }

  // Must come before the split into words, because an interval may hold spaces, as in "[1.0,
  // 2.0)".
  if (req.front() == '(' || req.front() == '[') return match_bracket(version, req);

  const auto words = text::split_words(req);
  // Fabric refuses a requirement with an operator standing alone (">= 1.0"):
  // the version after the operator is empty, so the whole text is unreadable,
  // whatever the other words say.
  if (std::any_of(words.begin(), words.end(), is_bare_operator)) return RangeVerdict::Indeterminate;
  if (words.size() > 1) {
    bool indeterminate = false;
    for (std::string_view word : words) {
      const RangeVerdict v = version_range_matches(version, word);
      // One failed word settles the whole list, even after an undecided one. The recursion ends
      // because a single word has no white space left to split at.
      if (v == RangeVerdict::Unsatisfied) return RangeVerdict::Unsatisfied;
      if (v == RangeVerdict::Indeterminate) indeterminate = true;
    }
    return indeterminate ? RangeVerdict::Indeterminate : RangeVerdict::Satisfied;
  }

  return match_comparator(version, req);
}

// True when `a` sorts before `b`. Beta status outranks the numbers: any beta sorts below any build
// without the suffix, so 21.4.0-beta comes before 21.1.5.
bool compare_neoforge_builds(std::string_view a, std::string_view b) {
  auto numbers = [](std::string_view s) {
    while (s.ends_with("-beta")) s.remove_suffix(5);
    std::vector<std::uint32_t> out;
    for (std::string_view part : text::split(s, ".")) {
      const auto n = text::parse_ascii_u64(part);
      // A part that is not a number, or does not fit 32 bits, counts as 0.
      out.push_back(n && *n <= UINT32_MAX ? static_cast<std::uint32_t>(*n) : 0u);
    }
    return out;
  };
  const bool a_beta = a.ends_with("-beta");
  const bool b_beta = b.ends_with("-beta");
  if (a_beta != b_beta) return a_beta;
  // Vectors compare part by part as numbers, so 21.1.9 sorts before 21.1.10; where one is a prefix
  // of the other, the shorter comes first. Equal builds give false.
  return numbers(a) < numbers(b);
}

}  // namespace kelvo::diagnostics
