/*
 * Scans, trims, splits, validates and re-encodes strings, with ASCII work done byte by byte and
 * UTF-8 work built on one classifier, sequence_at. is_valid_utf8 and lossy_utf8 step by the length
 * it reports, while next_scalar steps one byte past anything ill-formed, and trim, split_words,
 * cut_scalars and unicode_lower inherit that. Both ways advance at least one byte, so the loops
 * end on any input. Functions that return a string_view point into the caller's text, which must
 * outlive the result.
 */
#include "core/text.hpp"

#include <glib.h>

#include <cstdint>

namespace kelvo::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

// What stands at one position of UTF-8 text: a well-formed sequence of
// `length` bytes, or the maximal ill-formed subpart to replace (at least one
// byte) with `well_formed` false.
struct Sequence {
  std::size_t length;
  bool well_formed;
};

// Table 3-7 of the Unicode standard: the second byte's range depends on the
// first, which is what keeps out overlong forms, surrogates and values above
// U+10FFFF.
Sequence sequence_at(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return {1, true};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 0x80 to 0xBF is a continuation byte with no lead, 0xC0 and 0xC1 could only start overlong
    // forms, and 0xF5 up would pass U+10FFFF.
    return {1, false};
  }
  // A failure at byte k reports the k bytes before it, leaving the offending byte to start the
  // next sequence: E2 82 41 gives length 2, and 41 is then read as 'A'.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false};
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {k, false};
  }
  return {need + 1, true};
}

// The scalar value of a well-formed sequence of `length` bytes at `i`.
char32_t decode(std::string_view s, std::size_t i, std::size_t length) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (length == 1) return b0;
  // Requires a sequence that sequence_at accepted, since nothing is checked here. The mask drops
  // the lead byte's length bits and each continuation adds six bits: E2 82 AC gives 2, then 0x82,
  // then 0x20AC.
  char32_t cp = b0 & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_ascii_u64(std::string_view s) {
  if (!is_ascii_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: after 1844674407370955161 a final 5 gives the
    // largest 64-bit value and passes, while a 6 fails.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  if (sep.empty()) return {s};
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is kept even when empty, so a trailing separator yields a last empty piece and an
      // empty text yields one.
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Skipping the inserted text keeps this finite when `to` contains `from`: replacing "a" with
    // "aa" in "aba" gives "aabaa".
    pos += to.size();
  }
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = sequence_at(bytes, i);
    if (!seq.well_formed) return false;
    i += seq.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Sequence seq = sequence_at(bytes, i);
    if (seq.well_formed) out.append(bytes.substr(i, seq.length));
    else out.append(kReplacementUtf8);
    i += seq.length;
  }
  return out;
}

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const Sequence seq = sequence_at(s, pos);
  if (!seq.well_formed) {
    // One byte, not seq.length: a cut-off E2 82 yields two U+FFFD here but one in lossy_utf8.
    ++pos;
    return kReplacement;
  }
  const char32_t cp = decode(s, pos, seq.length);
  pos += seq.length;
  return cp;
}

void append_scalar(std::string& out, char32_t c) {
  // Expects a scalar value: surrogates and values above U+10FFFF are not checked for and would
  // come out as ill-formed bytes. U+20AC takes the three-byte branch and becomes E2 82 AC.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t pos = 0;
  // s.size() means that no visible character has been seen yet; a real start is always smaller.
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(s, pos);
    if (!is_white_space(c)) {
      if (begin == s.size()) begin = start;
      // Moves on with each non-space character, so inner white space stays and only what follows
      // the last one is cut.
      end = pos;
    }
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(s, pos);
    if (is_white_space(c)) {
      if (word_start != std::string_view::npos) {
        words.push_back(s.substr(word_start, start - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(s.substr(word_start));
  return words;
}

std::string cut_scalars(std::string_view s, std::size_t max_scalars) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < s.size() && count < max_scalars) {
    (void)next_scalar(s, pos);
    ++count;
  }
  return std::string(s.substr(0, pos));
}

std::string shorten_for_quote(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // The ellipsis added below takes three bytes beyond max_bytes. With a limit of 2, "héllo" would
  // be cut inside the two-byte é, so end backs up to 1 and the result is "h…".
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "\u2026";
}

std::string unicode_lower(std::string_view s) {
  // glib wants well-formed UTF-8; make it so first (bad bytes → U+FFFD).
  std::string valid;
  valid.reserve(s.size());
  std::size_t pos = 0;
  bool ascii_only = true;
  while (pos < s.size()) {
    const char32_t c = next_scalar(s, pos);
    // A replaced bad byte clears ascii_only too, since U+FFFD is above 0x7F.
    if (c >= 0x80) ascii_only = false;
    append_scalar(valid, c);
  }
  if (ascii_only) {
    for (char& c : valid) c = ascii_lower(c);
    return valid;
  }
  // glib's result is NUL-terminated, so lower each NUL-free piece on its own.
  std::string out;
  out.reserve(valid.size());
  std::size_t start = 0;
  while (start <= valid.size()) {
    std::size_t nul = valid.find('\0', start);
    if (nul == std::string::npos) nul = valid.size();
    if (nul > start) {
      gchar* lowered = g_utf8_strdown(valid.data() + start, static_cast<gssize>(nul - start));
      if (lowered != nullptr) {
        out += lowered;
        g_free(lowered);
      } else {
        out.append(valid, start, nul - start);
      }
    }
    if (nul == valid.size()) break;
    // Puts back the NUL that ended the piece: "A", NUL, "B" comes out as "a", NUL, "b".
    out.push_back('\0');
    start = nul + 1;
  }
  return out;
}

}  // namespace kelvo::text
