/*
 * Pins what redaction leaves of a log line: one with a credential marker is replaced whole, others
 * lose only their private words, and white space, control characters and length are then brought
 * into bounds.
 */
#include "diagnostics/redaction.hpp"

#include <gtest/gtest.h>

namespace kelvo::diagnostics {
namespace {

TEST(Redaction, LinesWithCredentialsAreReplacedWhole) {
  // Markers match in mixed case and inside longer words: "keyjoin" holds the letters "eyj", which
  // also start the token in the line before it.
  for (const char* line : {"Authorization: Bearer abc", "accessToken ACCESS_TOKEN=1", "refresh_token=xyz",
                           "user PassWord: hunter2", "sent BEARER x", "token eyJhbGciOiJIUzI1NiJ9.e30.sig",
                           "keyjoin happened"}) {
    EXPECT_EQ(redact_sensitive_log_line(line), "[Sensitive log line redacted]") << line;
  }
  // "bearer" needs its trailing space.
  EXPECT_EQ(redact_sensitive_log_line("bearerless line"), "bearerless line");
}

TEST(Redaction, PrivateWordsAreMaskedAndTheRestKept) {
  EXPECT_EQ(redact_sensitive_log_line("Loading C:\\Users\\alex\\mods\\a.jar for alex@example.com from "
                                      "https://cdn.example/x and /home/alex/.minecraft now"),
            "Loading [private data] for [private data] from [private data] and [private data] now");
  EXPECT_EQ(redact_sensitive_log_line("the MyToken value"), "the [private data] value");
  EXPECT_EQ(redact_sensitive_log_line("path/with/slash stays"), "path/with/slash stays");
  EXPECT_EQ(redact_sensitive_log_line("HTTP is fine, http is not"), "HTTP is fine, [private data] is not");
}

TEST(Redaction, CollapsesWhiteSpaceDropsControlsAndCuts) {
  EXPECT_EQ(redact_sensitive_log_line("  \tcaused   by:\u00a0\u2003error  "), "caused by: error");
  // U+0085 counts as white space and becomes a blank, while the other controls vanish. The literal
  // is split because a hex escape would take the following b or c as another digit.
  EXPECT_EQ(redact_sensitive_log_line("a\x01" "b\x7f" "c\u0085d\u009fe"), "abc de");
  EXPECT_EQ(redact_sensitive_log_line(std::string(500, 'x')), std::string(220, 'x'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(redact_sensitive_log_line(wide).size(), 440u);  // 220 characters of two bytes
  EXPECT_EQ(redact_sensitive_log_line(""), "");
}

}  // namespace
}  // namespace kelvo::diagnostics
