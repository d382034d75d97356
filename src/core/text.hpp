#pragma once
// Text helpers every feature shares.
//
// Two families, never mixed up:
//  - ASCII: case folding and white space as protocols and published metadata
//    define them (header names, URL schemes, file extensions, rule actions).
//    These never consult the locale: bytes outside ASCII pass unchanged.
//  - Unicode over UTF-8: the White_Space property, scalar values, validity
//    checks and full lower-casing, for text people wrote (logs, names, mod
//    metadata). Nothing here can loop or read past the end on ill-formed
//    input.
//
// UTF-8 input that is ill-formed is handled one of two documented ways:
// `lossy_utf8` replaces each maximal ill-formed subpart with one U+FFFD (the
// Unicode recommendation, for names shown to the player), while
// `next_scalar` and the helpers built on it count each ill-formed byte as one
// U+FFFD (for limits and matching, where every byte must be accounted for).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::text {

// ---- ASCII -------------------------------------------------------------

// `c` with an ASCII capital turned into its small letter; any other byte
// unchanged.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// `s` with every ASCII capital turned into its small letter.
std::string ascii_lower(std::string_view s);

// True when `a` and `b` are equal ignoring ASCII letter case.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// An ASCII hexadecimal digit, either case.
constexpr bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII white space: space, tab, line feed, vertical tab, form feed and
// carriage return.
constexpr bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without leading and trailing ASCII white space.
std::string_view trim_ascii(std::string_view s);

// True when `s` is one or more ASCII digits.
constexpr bool is_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// `s` as a decimal number when it is one or more ASCII digits (no sign, space
// or fraction; leading zeros allowed) and the value fits 64 bits.
std::optional<std::uint64_t> parse_ascii_u64(std::string_view s);

// ---- Pieces --------------------------------------------------------------

// Splits at every occurrence of `sep`, keeping empty pieces ("a::b" at ":"
// gives "a", "", "b"). An empty `sep` gives `s` as the only piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

// `text` with every occurrence of `from` replaced by `to`, left to right,
// never rescanning what was put in. An empty `from` changes nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// ---- Unicode over UTF-8 ----------------------------------------------------

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD
// (a truncated three-byte sequence is one replacement, not two).
std::string lossy_utf8(std::string_view bytes);

// Decodes the scalar value at `pos` (which must be inside `s`) and advances
// `pos` past it. An ill-formed sequence yields U+FFFD and advances by one
// byte.
char32_t next_scalar(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of the scalar value `c` to `out`.
void append_scalar(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view trim(std::string_view s);

// The words of `s`, split at runs of Unicode white space (no empty words).
std::vector<std::string_view> split_words(std::string_view s);

// The first `max_scalars` scalar values of `s` (whole when shorter); an
// ill-formed byte counts as one.
std::string cut_scalars(std::string_view s, std::size_t max_scalars);

// `s` whole when it has at most `max_bytes` bytes, else its longest start of
// at most `max_bytes` bytes that ends on a character boundary, with "…"
// added: for quoting outside text in a sentence without echoing all of it.
std::string shorten_for_quote(std::string_view s, std::size_t max_bytes);

// Full Unicode lower-casing of UTF-8 text; ill-formed bytes become U+FFFD
// one byte each, and NUL characters are kept.
std::string unicode_lower(std::string_view s);

}  // namespace kelvo::text
