/*
 * Accepts or refuses a name for display to others. The text is decoded once into scalars with
 * their byte offsets, the white space at both ends is left out of the range, and the length,
 * character and word checks then run over what remains. The first broken rule refuses the whole
 * name; nothing but the trimming ever alters it.
 */
#include "discord_presence/names.hpp"

#include <vector>

#include "core/text.hpp"
#include "discord_presence/icu_library.hpp"

namespace kelvo::discord_presence {

namespace {

constexpr std::size_t kMaxNameScalars = 64;
constexpr std::size_t kMaxFullStops = 2;
constexpr std::size_t kShareCodeBytes = 8;

bool is_white_space(char32_t c) { return icu_has_binary_property(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }
bool is_alphabetic(char32_t c) { return icu_has_binary_property(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

// The offsets let the trimmed name and its words be cut from the original bytes without encoding
// them again.
struct Scalar {
  char32_t value;
  std::size_t begin;  // byte offsets in the text
  std::size_t end;
};

bool looks_like_share_code(std::string_view word) {
  if (word.size() != kShareCodeBytes) return false;
  for (char c : word)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

std::optional<std::string> sanitize_presence_name(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  std::vector<Scalar> scalars;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = text::next_scalar(text, pos);
    scalars.push_back({c, begin, pos});
  }

  // 1. Trim; nothing left is no name.
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && is_white_space(scalars[first].value)) ++first;
  while (last > first && is_white_space(scalars[last - 1].value)) --last;
  // Empty and all-white text both end here, which also keeps the index last - 1 below within the
  // vector.
  if (first == last) return std::nullopt;
  const std::string_view trimmed = text.substr(scalars[first].begin, scalars[last - 1].end - scalars[first].begin);

  // 2. Length in characters.
  if (last - first > kMaxNameScalars) return std::nullopt;

  // 3.–5. Characters no name needs.
  std::size_t full_stops = 0;
  for (std::size_t i = first; i < last; ++i) {
    const char32_t c = scalars[i].value;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    if (c == U'/' || c == U':' || c == U'@' || c == U'\\') return std::nullopt;
    if (c == U'.') ++full_stops;
  }
  // Counted over the whole name, not by word: "1.20.1" uses up both stops, so "1.20.1 2.0" is
  // refused.
  if (full_stops > kMaxFullStops) return std::nullopt;

  // 6.–7. Words that look like a share code or an address.
  for (std::size_t i = first; i < last;) {
    while (i < last && is_white_space(scalars[i].value)) ++i;
    if (i == last) break;
    const std::size_t word_begin = i;
    bool has_stop = false;
    bool has_letter = false;
    for (; i < last && !is_white_space(scalars[i].value); ++i) {
      has_stop = has_stop || scalars[i].value == U'.';
      has_letter = has_letter || is_alphabetic(scalars[i].value);
    }
    const std::string_view word =
        text.substr(scalars[word_begin].begin, scalars[i - 1].end - scalars[word_begin].begin);
    // Plain capitals are enough: "SKYBLOCK" is refused, while "SkyBlock" passes.
    if (looks_like_share_code(word)) return std::nullopt;
    // One letter beside a stop is enough, so "v1.20" is refused although "1.20" passes.
    if (has_stop && has_letter) return std::nullopt;
  }
  return std::string(trimmed);
}

}  // namespace kelvo::discord_presence
