/*
 * Checks which addresses and paths are handed to the system's opener, and that trashing a file
 * never loses it. The fixture swaps the opener for one that records each address, so its tests
 * compare the recorded list and launch nothing. The log test works without that fixture and reads
 * back a file named by an environment variable. The trash test runs against a temporary home.
 */
#include "platform/desktop.hpp"

#include <gtest/gtest.h>
#include <glib.h>

#include "support/temp_dir.hpp"

namespace kelvo::platform {
namespace {

using kelvo::testing::ScopedEnv;
using kelvo::testing::TempDir;
using kelvo::testing::TempHome;

class Opened : public ::testing::Test {
 protected:
  void SetUp() override {
    set_opener_for_testing([this](const std::string& uri) {
      uris.push_back(uri);
      return ok();
    });
  }
  // The opener captures this fixture, so it must be removed before the fixture is destroyed; a
  // later call would otherwise use a dangling pointer.
  void TearDown() override { set_opener_for_testing(nullptr); }
  std::vector<std::string> uris;
};

TEST_F(Opened, OnlyWebAddressesOpen) {
  EXPECT_TRUE(open_url("https://example.org/page?q=1").has_value());
  EXPECT_TRUE(open_url("HTTP://example.org/").has_value());
  for (auto bad : {"file:///etc/passwd", "javascript:alert(1)", "kelvo://x", "ftp://example.org/",
                   "https://", "https://exa mple.org/", "https://example.org/\n", "", "example.org",
                   "/usr/bin/xterm"}) {
    auto r = open_url(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  // Comparing the whole list also proves that no refused address reached the opener. The scheme
  // matches in either case, yet the address is passed on unchanged.
  EXPECT_EQ(uris, (std::vector<std::string>{"https://example.org/page?q=1", "HTTP://example.org/"}));
}

TEST_F(Opened, SteamStorePagesOpenOnlyForDecimalAppIds) {
  EXPECT_TRUE(open_steam_store_page("3241660").has_value());
  // The id becomes part of the store address, so anything but digits could alter its path. The
  // last value is all digits but, at 21 of them, too long.
  for (auto bad : {"", "12a", "1/../x", "960090 ", "123456789012345678901"})
    EXPECT_FALSE(open_steam_store_page(bad).has_value()) << bad;
  EXPECT_EQ(uris, (std::vector<std::string>{"steam://store/3241660"}));
}

TEST_F(Opened, PathsOpenAsFileAddressesWhenTheyExist) {
  TempDir dir;
  auto file = dir.write("with space #1.txt", "x");
  ASSERT_TRUE(open_path(file).has_value());
  ASSERT_TRUE(open_path(dir.path()).has_value());
  EXPECT_FALSE(open_path(dir / "missing").has_value());
  ASSERT_EQ(uris.size(), 2u);
  // An unescaped # would start a fragment and cut the file name short, so it becomes %23, and the
  // space %20.
  EXPECT_EQ(uris[0], "file://" + dir.path().string() + "/with%20space%20%231.txt");
  EXPECT_EQ(uris[1], "file://" + dir.path().string());
}

TEST(OpenLog, AppendsEachAddressInTestBuilds) {
  TempDir dir;
  ScopedEnv env;
  env.set("KELVO_TEST_OPEN_LOG", (dir / "opened.log").string());
  ASSERT_TRUE(open_url("https://example.org/a").has_value());
  ASSERT_TRUE(open_url("https://example.org/b").has_value());
  EXPECT_EQ(dir.read("opened.log"), "https://example.org/a\nhttps://example.org/b\n");
}

TEST(Trash, MovesIntoTheUsersTrashAndNeverDeletes) {
  TempHome home;
  // GLib reads XDG_DATA_HOME once per process; never trash into the real
  // user's trash when something earlier in this process fixed it.
  if (std::filesystem::path(g_get_user_data_dir()) != home.data_home())
    GTEST_SKIP() << "the user data folder was fixed before this test";
  EXPECT_FALSE(move_to_trash(home.root() / "missing").has_value());
  auto file = home.dir().write("victim.txt", "keep me");
  auto r = move_to_trash(file);
  // Trashing may fail on some systems, so both outcomes are accepted. On failure the file must
  // still be there with its content.
  if (!r.has_value()) {
    EXPECT_TRUE(std::filesystem::exists(file)) << r.error().message;
    EXPECT_EQ(home.dir().read("victim.txt"), "keep me");
  } else {
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(std::filesystem::exists(home.data_home() / "Trash" / "files" / "victim.txt"));
  }
}

}  // namespace
}  // namespace kelvo::platform
