/*
 * Decodes, encodes, trims, splits and lower-cases UTF-8 text. The scanning helpers walk the bytes
 * through one decoder, which moves forward on each call even over bad input, so their loops end.
 * Trimming, splitting and cutting return the original bytes, ill-formed ones included, while
 * lower-casing rebuilds the text and replaces them. The views returned point into the caller's
 * text and must not outlive it.
 */
#include "diagnostics/text_util.hpp"

#include <glib.h>

namespace kelvo::diagnostics::text {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

// Continuation bytes have the bit form 10xxxxxx.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }
}  // namespace

// `pos` must be below `s.size()`, as the first byte is read unchecked.
char32_t next_scalar(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte gives the length, its payload bits and the smallest value that length may
  // encode. C0 and C1 are left out because they could only start overlong forms. For E2 82 AC the
  // payload is 2, then 0x82, then 0x20AC, the euro sign.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  // A sequence cut off by the end of the text must not be read further.
  if (pos + len > s.size()) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(b)) {
      // Only the lead byte is skipped, so the byte that broke the sequence is decoded afresh: E2
      // 41 42 gives U+FFFD, "A", "B".
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead byte cannot show: overlong forms (E0 80 80 decodes to 0, below 0x800),
  // surrogates, and values above U+10FFFF such as F4 90 80 80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

// Does not check the range of `c`; the caller must pass a scalar value.
void append_scalar(std::string& out, char32_t c) {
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
  // `begin` equal to the size means that no visible character has been seen yet.
  std::size_t begin = s.size();
  std::size_t end = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(s, pos);
    if (!is_white_space(c)) {
      if (begin == s.size()) begin = start;
      // Moves past each visible character, so inner white space stays and only the trailing run is
      // left out.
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
  // `pos` stands just after a decoded character, so the cut never splits a well-formed sequence.
  return std::string(s.substr(0, pos));
}

std::string unicode_lower(std::string_view s) {
  // glib wants well-formed UTF-8; make it so first (bad bytes → U+FFFD).
  std::string valid;
  // Only a first guess at the size: a bad byte grows from one byte to the three of U+FFFD.
  valid.reserve(s.size());
  std::size_t pos = 0;
  bool ascii_only = true;
  while (pos < s.size()) {
    const char32_t c = next_scalar(s, pos);
    if (c >= 0x80) ascii_only = false;
    append_scalar(valid, c);
  }
  // Plain ASCII needs no glib call and keeps its length.
  if (ascii_only) {
    for (char& c : valid)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return valid;
  }
  // glib's result is NUL-terminated, so lower each NUL-free piece on its own.
  std::string out;
  out.reserve(valid.size());
  std::size_t start = 0;
  // "É", NUL, "B" is lowered as two pieces with the NUL put back between them. When the text ends
  // in a NUL, `start` equals the size and the last, empty piece ends the loop.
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
    out.push_back('\0');
    start = nul + 1;
  }
  return out;
}

// `sep` must not be empty, or `start` would never advance. "a..b" split at "." gives "a", "" and
// "b"; an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace kelvo::diagnostics::text
