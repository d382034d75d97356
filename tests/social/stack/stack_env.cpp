/*
 * Holds the one SocialGateway that the social tests share. GoogleTest builds it in SetUp and
 * destroys it in TearDown, so social_stack() throws outside that span instead of dereferencing a
 * null pointer. social_url and configure_social_backend go through social_stack() and need it
 * running too, while uri_encoded depends on no shared state.
 */
#include "social/stack/stack_env.hpp"

#include "core/fs.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>
#include <memory>

namespace kelvo::testing {

namespace {

std::unique_ptr<SocialGateway> g_stack;

class SocialStackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    SocialGatewayOptions options;
    // Without Deno the tests of the functions say so and skip; the rest runs.
    options.functions = SocialGateway::functions_available();
    g_stack = std::make_unique<SocialGateway>(options);
  }
  void TearDown() override { g_stack.reset(); }
};

// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SocialStackEnvironment);

}  // namespace

SocialGateway& social_stack() {
  if (!g_stack) throw std::runtime_error("the social test stack did not start");
  return *g_stack;
}

std::string social_url(std::string_view path) { return social_stack().base_url() + std::string(path); }

void configure_social_backend(const std::filesystem::path& data_folder) {
  std::filesystem::create_directories(data_folder);
  auto written = fs::write_atomic(data_folder / "kelvo-settings.json",
                                  nlohmann::json{{"socialBackendUrl", social_stack().base_url() + "/"}}.dump());
  if (!written.has_value()) throw std::runtime_error("the launcher settings could not be written: " + written.error().message);
}

std::string uri_encoded(std::string_view text) {
  static constexpr std::string_view kept = "-_.!~*'();/?:@&=+$,#";
  std::string out;
  for (unsigned char c : text) {
    // isalnum follows the locale and might accept bytes from 0x80 up, so the range check keeps
    // UTF-8 bytes encoded: é (C3 A9) becomes %C3%A9.
    if (std::isalnum(c) && c < 0x80) out.push_back(static_cast<char>(c));
    else if (kept.find(static_cast<char>(c)) != std::string_view::npos) out.push_back(static_cast<char>(c));
    else {
      static constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace kelvo::testing
