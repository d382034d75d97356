/*
 * Masks one log line in two stages. The lower-cased line is first searched for credential markers,
 * and one hit replaces all of it, neighbouring words included. Otherwise the line is rebuilt word
 * by word with private words masked, then filtered and cut scalar by scalar.
 */
#include "diagnostics/redaction.hpp"

#include <array>

#include "core/text.hpp"

namespace kelvo::diagnostics {

namespace {

// Needles must be lower case, because they are searched for in the lower-cased line.
constexpr std::array<std::string_view, 6> kSensitive = {"access_token", "refresh_token", "authorization",
                                                        "password",     "bearer ",       "eyj"};

bool is_private_word(std::string_view word) {
  return word.find(":\\") != std::string_view::npos || word.starts_with('/') ||
         word.find("http") != std::string_view::npos ||
         text::unicode_lower(word).find("token") != std::string::npos || word.find('@') != std::string_view::npos;
}

}  // namespace

std::string redact_sensitive_log_line(std::string_view line) {
  const std::string lower = text::unicode_lower(line);
  for (std::string_view needle : kSensitive) {
    if (lower.find(needle) != std::string::npos) return std::string(kRedactedLine);
  }

  std::string joined;
  for (std::string_view word : text::split_words(line)) {
    if (!joined.empty()) joined.push_back(' ');
    if (is_private_word(word)) {
      joined += kPrivateWord;
    } else {
      joined += word;
    }
  }

  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // The limit counts characters that are kept, so dropped control characters use up none of it,
  // while the mask text does.
  while (pos < joined.size() && kept < kMaxEvidenceChars) {
    const char32_t c = text::next_scalar(joined, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    text::append_scalar(out, c);
    ++kept;
  }
  return out;
}

}  // namespace kelvo::diagnostics
