// The freeplay resource's Lua scripts run by Debian's lua5.4 against stubbed
// FiveM natives (tests/fivem/freeplay/harness.lua): profiles and storage,
// shops, the garage, messages, and the client's menu checks.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::fivem {
namespace {

namespace stdfs = std::filesystem;

TEST(FiveMFreeplayScripts, BehaveAsThePlayersExpect) {
  const auto lua = platform::find_on_path("lua5.4");
  if (!lua) GTEST_SKIP() << "lua5.4 is not installed (scripts/install-deps.sh installs it)";
  kelvo::testing::TempDir scratch;
  platform::ProcessOptions options;
  options.program = *lua;
  options.args = {std::string(KELVO_SOURCE_DIR) + "/tests/fivem/freeplay/harness.lua",
                  std::string(KELVO_SOURCE_DIR) + "/src/fivem/assets/kelvo_freeplay", scratch.path().string()};
  options.stderr_mode = platform::Output::merge_into_stdout;
  auto run = platform::run_captured(options, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->out;
  EXPECT_NE(run->out.find("all freeplay checks passed"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace kelvo::fivem
