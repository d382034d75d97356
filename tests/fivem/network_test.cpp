// Join addresses, the Tailscale and LAN addresses, and the pages handed to
// the desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fivem/network.hpp"
#include "fivem_world.hpp"
#include "platform/desktop.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::fivem::testing {
namespace {

using ::testing::ElementsAre;

// Catches what the launcher would hand to the desktop. The opener is one setting for the whole
// process and its lambda holds a pointer to this fixture, so the destructor must take it out
// again, or a later test would call into a destroyed object.
class FiveMNetworkTest : public FiveMTest {
 protected:
  FiveMNetworkTest() {
    platform::set_opener_for_testing([this](const std::string& uri) {
      // The address is recorded and success returned, so the commands go on as if the desktop had
      // opened it.
      opened.push_back(uri);
      return ok();
    });
  }
  ~FiveMNetworkTest() override { platform::set_opener_for_testing(nullptr); }
  // Holds the addresses in the order they were opened. It keeps growing until a test clears it.
  std::vector<std::string> opened;
};

TEST_F(FiveMNetworkTest, JoinHandsValidAddressesToTheClientUnchanged) {
  const std::string refusal = "Enter host:port or cfx.re/join/code.";
  struct Case {
    std::string address;
    std::string handed;  // empty: refused
  };
  // Outer blanks are trimmed, but the rest is passed on as typed, so "+30120" keeps its sign.
  // Ports 0 and 65536 are refused, as is a sign without digits. A join code of 32 characters
  // passes, while one of 33, one of three and one with a dash do not. In host names a leading or
  // trailing dash, an underscore, and the characters / @ ? # that would change the meaning of a
  // link are refused.
  const std::vector<Case> cases = {
      {"  192.168.1.20:30120  ", "fivem://connect/192.168.1.20:30120"},
      {"play.example.net:+30120", "fivem://connect/play.example.net:+30120"},
      {"cfx.re/join/AbC123", "fivem://connect/cfx.re/join/AbC123"},
      {"cfx.re/join/" + std::string(32, 'z'), "fivem://connect/cfx.re/join/" + std::string(32, 'z')},
      {"cfx.re/join/abc", ""},
      {"cfx.re/join/ab-cd", ""},
      {"cfx.re/join/" + std::string(33, 'z'), ""},
      {"host:0", ""},
      {"host", ""},
      {":30120", ""},
      {"-host:30120", ""},
      {"host-:30120", ""},
      {"ho/st:30120", ""},
      {"a@host:30120", ""},
      {"host?:30120", ""},
      {"ho#st:30120", ""},
      {"ho st:30120", ""},
      {"host:+", ""},
      {"host:65536", ""},
      {"my_host:30120", ""},
      {std::string(241, 'a') + ":1", ""},
  };
  for (const auto& c : cases) {
    // The opener's record spans all cases, so it is emptied for the checks below to see this one
    // alone.
    opened.clear();
    auto answer = invoke("join_fivem_server", {{"address", c.address}});
    if (c.handed.empty()) {
      ASSERT_FALSE(answer.has_value()) << c.address;
      EXPECT_EQ(answer.error().message, refusal) << c.address;
      EXPECT_TRUE(opened.empty());
    } else {
      ASSERT_TRUE(answer.has_value()) << c.address << ": " << answer.error().message;
      EXPECT_THAT(opened, ElementsAre(c.handed));
    }
  }
}

TEST_F(FiveMNetworkTest, TailscaleCountsOnlyWithExactlyOneAddressAndSuccess) {
  struct Case {
    int code;
    std::string out;
    std::optional<std::string> address;
  };
  // A valid address counts only with exit code 0, and the line break after it is optional. Two
  // lines are refused instead of taking the first, since the choice would be a guess. An IPv6
  // address and a first number of four digits are no usable IPv4 address.
  const std::vector<Case> cases = {
      {0, "100.64.0.7\n", "100.64.0.7"},
      {0, "100.64.0.7", "100.64.0.7"},
      {1, "100.64.0.7\n", std::nullopt},
      {0, "100.64.0.7\n100.64.0.8\n", std::nullopt},
      {0, "fd7a::1\n", std::nullopt},
      {0, "", std::nullopt},
      {0, "1000.1.1.1", std::nullopt},
  };
  for (const auto& c : cases) {
    tailscale_answers(c.code, c.out);
    EXPECT_EQ(detect_tailscale_address(state->tuning), c.address) << c.out;
  }
  // A program that cannot be started means the same as one without an answer: no address, and no
  // error for the caller to handle.
  FiveMTuning missing;
  missing.tailscale_program = (root() / "no-such-tailscale").string();
  EXPECT_EQ(detect_tailscale_address(missing), std::nullopt);
}

TEST_F(FiveMNetworkTest, TheLanAddressFallsBackToLoopback) {
  EXPECT_EQ(detect_fivem_lan_address(state->tuning), "127.0.0.1");
  // A target that is no address makes the probe itself fail, and the answer must still be usable,
  // so it falls back to 127.0.0.1.
  FiveMTuning unroutable;
  unroutable.lan_probe_target = "not an address";
  EXPECT_EQ(detect_fivem_lan_address(unroutable), "127.0.0.1");
  // Nothing is saved or started in this test, so the answer shows the defaults: the pid is null
  // and not 0, and the LAN address is the fallback joined with port 30120.
  auto status = invoke("get_fivem_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE((*status)["pid"].is_null());
  EXPECT_EQ((*status)["port"], 30120);
  EXPECT_EQ((*status)["lanAddress"], "127.0.0.1:30120");
  EXPECT_EQ((*status)["installed"], false);
  EXPECT_EQ((*status)["scannerName"], "StandIn");
  EXPECT_EQ((*status)["trashName"], "Trash");
}

// The download command depends on whether the client is found. Without one it opens the web page,
// and with one it opens the client itself. Both halves use the same command, and only the
// environment and a planted file change between them.
TEST_F(FiveMNetworkTest, ThePagesAndTheClient) {
  kelvo::testing::ScopedEnv env;
  // Without this variable there is no folder in which to look for the client, so the result does
  // not depend on the machine that runs the test.
  env.unset("LOCALAPPDATA");
  ASSERT_TRUE(invoke("open_fivem_download").has_value());
  ASSERT_TRUE(invoke("open_fivem_key_portal").has_value());
  ASSERT_TRUE(invoke("open_fivem_tailscale_setup").has_value());
  EXPECT_THAT(opened, ElementsAre("https://fivem.net/", "https://portal.cfx.re/servers/registration-keys",
                                  "https://tailscale.com/docs/use-cases/personal-or-at-home-use/share-private-game-server"));
  EXPECT_EQ((*invoke("get_fivem_status"))["clientInstalled"], false);

  opened.clear();
  const auto local = root() / "AppData" / "Local";
  put(local / "FiveM for GTAV Enhanced" / "FiveM.exe", "MZ");
  env.set("LOCALAPPDATA", local.string());
  ASSERT_TRUE(invoke("open_fivem_download").has_value());
  ASSERT_EQ(opened.size(), 1u);
  // Only the two ends are compared, because the middle is the temporary folder's path in its link
  // form.
  EXPECT_TRUE(opened[0].starts_with("file://"));
  EXPECT_TRUE(opened[0].ends_with("FiveM.exe"));
  EXPECT_EQ((*invoke("get_fivem_status"))["clientInstalled"], true);
}

}  // namespace
}  // namespace kelvo::fivem::testing
