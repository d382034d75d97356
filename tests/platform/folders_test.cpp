/*
 * Checks where the launcher's folders are found and how private ones are made. The lookups take an
 * XDG variable when it holds an absolute path and otherwise fall back to the home folder, without
 * touching the disk. Creating is a separate step that gives each new folder mode 0700 but leaves
 * an existing one as it is. Narrowing is the counterpart that tightens a folder already there.
 */
#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ios>

#include "support/temp_dir.hpp"

namespace kelvo::platform {
namespace {

using kelvo::testing::ScopedEnv;
using kelvo::testing::TempDir;

struct XdgCase {
  // Becomes the end of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* label;
  std::optional<std::string> data_home;    // nullopt: unset; "@" prefix: under the temp dir
  std::optional<std::string> config_home;
  std::string expected_data;               // relative to the temp dir
  std::string expected_config;
};

class XdgFolders : public ::testing::TestWithParam<XdgCase> {};

TEST_P(XdgFolders, FollowTheVariablesAndIgnoreRelativeOnes) {
  const auto& c = GetParam();
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", (dir / "home").string());
  // Applies one table cell. The table is built before the temporary folder exists, so "@xdg-data"
  // stands for a path that is completed here. An empty string sets the variable to empty, which is
  // a separate case from unsetting it.
  auto apply = [&](const char* name, const std::optional<std::string>& v) {
    if (!v) env.unset(name);
    else if (!v->empty() && (*v)[0] == '@') env.set(name, (dir / v->substr(1)).string());
    else env.set(name, *v);
  };
  apply("XDG_DATA_HOME", c.data_home);
  apply("XDG_CONFIG_HOME", c.config_home);

  auto data = launcher_data_folder();
  auto config = launcher_roaming_folder();
  ASSERT_TRUE(data.has_value()) << data.error().message;
  ASSERT_TRUE(config.has_value()) << config.error().message;
  // In the unset case this is home/.local/share/dev.kelvo.launcher below the temporary folder,
  // because HOME was pointed there first.
  EXPECT_EQ(*data, dir / c.expected_data / "dev.kelvo.launcher");
  EXPECT_EQ(*config, dir / c.expected_config / "dev.kelvo.launcher");
  EXPECT_FALSE(std::filesystem::exists(*data)) << "looking a folder up must not create it";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, XdgFolders,
    ::testing::Values(
        XdgCase{"set", "@xdg-data", "@xdg-config", "xdg-data", "xdg-config"},
        XdgCase{"unset", std::nullopt, std::nullopt, "home/.local/share", "home/.config"},
        XdgCase{"empty", "", "", "home/.local/share", "home/.config"},
        XdgCase{"relative", "relative/data", "./config", "home/.local/share", "home/.config"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HomeFolder, UsesHomeWhenAbsoluteElseTheUserDatabase) {
  ScopedEnv env;
  env.set("HOME", "/some/where");
  ASSERT_TRUE(home_folder().has_value());
  EXPECT_EQ(*home_folder(), "/some/where");

  // A relative HOME counts as no HOME, so this lookup and the one after the unset below must give
  // the same folder.
  env.set("HOME", "not/absolute");
  auto fallback = home_folder();
  ASSERT_TRUE(fallback.has_value()) << fallback.error().message;
  EXPECT_TRUE(fallback->is_absolute());
  env.unset("HOME");
  auto unset = home_folder();
  ASSERT_TRUE(unset.has_value());
  EXPECT_EQ(*unset, *fallback);
}

TEST(EnsurePrivateFolder, CreatesEveryMissingLevelOwnerOnly) {
  TempDir dir;
  auto target = dir / "a" / "b" / "c";
  ASSERT_TRUE(ensure_private_folder(target).has_value());
  // The outer levels are checked too, because a mode applied only to the last folder would leave
  // its new parents open to others.
  for (auto p : {dir / "a", dir / "a" / "b", target}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // st_mode also carries the file type; the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // Calling again is fine and leaves an existing folder's mode alone.
  ::chmod(target.c_str(), 0750);
  ASSERT_TRUE(ensure_private_folder(target).has_value());
  struct stat st{};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(EnsurePrivateFolder, RefusesAFileInTheWay) {
  TempDir dir;
  auto file = dir.write("taken", "x");
  auto r = ensure_private_folder(file / "below");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("is not a folder"), std::string::npos) << r.error().message;
  // The file itself is refused as a target, not only as a parent.
  EXPECT_FALSE(ensure_private_folder(file).has_value());
}

TEST(NarrowToPrivateFolder, TakesGroupAndOtherBitsOffAnExistingFolder) {
  TempDir dir;
  const auto target = dir / "data";
  std::filesystem::create_directories(target);
  // 0700 is in the list to show that an already private folder passes unchanged. The others lose
  // their group and other bits while the owner's stay.
  for (mode_t wide : {0755u, 0711u, 0770u, 0700u}) {
    ::chmod(target.c_str(), wide);
    ASSERT_TRUE(narrow_to_private_folder(target).has_value());
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << std::oct << wide;
  }
  // Narrowing does not create a folder; a missing one is an error.
  auto missing = narrow_to_private_folder(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("could not be made private"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::platform
