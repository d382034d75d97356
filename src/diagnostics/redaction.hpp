#pragma once
// Makes one log line safe to show and store as crash-help evidence: lines
// that carry credentials are replaced whole; in the others, words that look
// like paths, addresses, tokens or e-mail addresses are masked, white space
// collapses and control characters go, and the line is cut to 220 characters.

#include <string>
#include <string_view>

namespace kelvo::diagnostics {

inline constexpr std::string_view kRedactedLine = "[Sensitive log line redacted]";
inline constexpr std::string_view kPrivateWord = "[private data]";
inline constexpr std::size_t kMaxEvidenceChars = 220;

// A line whose lower-cased form holds "access_token", "refresh_token",
// "authorization", "password", "bearer " or "eyj" (the start of an encoded
// JSON web token) becomes `kRedactedLine`. Otherwise each white-space word
// holding ":\", starting with "/", holding "http", holding "token" in any
// case, or holding "@" becomes `kPrivateWord`; words join with one space;
// characters below U+0020 and U+007F–U+009F are dropped; at most 220
// characters are kept.
std::string redact_sensitive_log_line(std::string_view line);

}  // namespace kelvo::diagnostics
