#pragma once
// Unicode text helpers the diagnostics need beyond ASCII: scalar-value
// counting and cutting, the White_Space property, and full lower-casing.
// Input is UTF-8; an ill-formed byte counts as one U+FFFD so that nothing
// here can loop or read past the end on bad input.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::diagnostics::text {

// Decodes the scalar value at `pos` and advances `pos` past it. An ill-formed
// sequence yields U+FFFD and advances by one byte.
char32_t next_scalar(std::string_view s, std::size_t& pos);

// Appends the UTF-8 encoding of `c` to `out`.
void append_scalar(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing white space.
std::string_view trim(std::string_view s);

// The words of `s`, split at runs of white space (no empty words).
std::vector<std::string_view> split_words(std::string_view s);

// The first `max_scalars` scalar values of `s` (whole when shorter).
std::string cut_scalars(std::string_view s, std::size_t max_scalars);

// Full Unicode lower-casing of UTF-8 text (ill-formed bytes become U+FFFD).
std::string unicode_lower(std::string_view s);

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> split(std::string_view s, std::string_view sep);

}  // namespace kelvo::diagnostics::text
