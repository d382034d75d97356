#include "social/stack/stack_env.hpp"

#include <gtest/gtest.h>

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

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SocialStackEnvironment);

}  // namespace

SocialGateway& social_stack() {
  if (!g_stack) throw std::runtime_error("the social test stack did not start");
  return *g_stack;
}

std::string social_url(std::string_view path) { return social_stack().base_url() + std::string(path); }

}  // namespace kelvo::testing
