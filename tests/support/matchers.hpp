#pragma once
// GoogleMock matchers for result values (`Result<T>`, `Status`, and the HTTP
// and download results):
//   EXPECT_THAT(f(), HoldsValue());
//   EXPECT_THAT(f(), FailsWith("could not be read"));   // substring of the message
//   EXPECT_THAT(f(), FailsWithCode("invalid_grant"));   // kelvo::Error::code
//   EXPECT_THAT(get(), FailsAs(http::Failure::truncated));  // error().kind
// A failed match prints the error, so a broken test says why.

#include <gmock/gmock.h>

#include <string>
#include <string_view>

namespace kelvo::testing {

// The text of an error: its message when it has one, else describe().
template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { e.message; }) {
    std::string out = e.message;
    if constexpr (requires { e.code; }) {
      if (!e.code.empty()) out += " [code " + e.code + "]";
    }
    return out;
  } else if constexpr (requires { e.describe(); }) {
    return e.describe();
  } else {
    return "(an error)";
  }
}

MATCHER(HoldsValue, "holds a value") {
  if (arg.has_value()) return true;
  *result_listener << "fails with: " << ::kelvo::testing::error_text(arg.error());
  return false;
}

MATCHER_P(FailsWith, substring,
          std::string("fails with a message containing \"") + std::string(substring) + "\"") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  const std::string text = ::kelvo::testing::error_text(arg.error());
  *result_listener << "fails with: " << text;
  if constexpr (requires { arg.error().message; }) {
    return arg.error().message.find(std::string_view(substring)) != std::string::npos;
  } else {
    return text.find(std::string_view(substring)) != std::string::npos;
  }
}

// Fails with exactly `sentence`.
MATCHER_P(FailsSaying, sentence, std::string("fails with \"") + std::string(sentence) + "\"") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "fails with: " << arg.error().message;
  return arg.error().message == std::string(sentence);
}

MATCHER_P(FailsWithCode, code, std::string("fails with code \"") + std::string(code) + "\"") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "fails with: " << ::kelvo::testing::error_text(arg.error());
  return arg.error().code == code;
}

MATCHER_P(FailsAs, kind, "fails as the expected kind") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  *result_listener << "fails as kind " << static_cast<int>(arg.error().kind) << ": "
                   << ::kelvo::testing::error_text(arg.error());
  return arg.error().kind == kind;
}

}  // namespace kelvo::testing
