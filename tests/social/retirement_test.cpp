// Retiring shared content: instances and imported worlds go to the trash
// after their place is checked, the shared-worlds cache goes for good, and
// each target fails on its own.

#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_world.hpp"

namespace kelvo::testing {
namespace {

namespace stdfs = std::filesystem;

// Runs the retire_shared_social_content command on an app world on disk and checks both its reply
// and what is left in the folders. The fixture sends the two lists, returns the reply's JSON and
// counts what arrived in the test's own trash. One test retires good targets and clears the cache;
// the other mixes bad names with links that lead outside and expects an error for each refused
// target.
class Retirement : public AppWorldTest {
 protected:
  json::Json retire(const json::Json& ids, const json::Json& worlds) {
    auto r = invoke("retire_shared_social_content", {{"modpackInstanceIds", ids}, {"importedWorlds", worlds}});
    // Refused targets are listed inside a successful reply, so a failure of the command itself is
    // always a test failure.
    EXPECT_TRUE(r.has_value()) << (r.has_value() ? "" : r.error().message);
    return r.has_value() ? *r : json::Json();
  }
  std::size_t trashed() const {
    std::error_code ec;
    std::size_t n = 0;
    // A trash folder that does not exist yet sets ec, which ends the loop at once and gives 0
    // instead of throwing.
    for (auto it = stdfs::directory_iterator(world_root() / "data" / "Trash" / "files", ec); !ec && it != stdfs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
  stdfs::path world_root() const { return root(); }
};

TEST_F(Retirement, InstancesAndWorldsGoToTheTrashAndTheCacheIsDeleted) {
  world().home().dir().write("data/dev.kelvo.launcher/instances/shared-pack/kelvo-instance.json", "{}");
  world().home().dir().write("data/dev.kelvo.launcher/instances/mine/saves/Their World/level.dat", "x");
  world().home().dir().write("data/dev.kelvo.launcher/instances/mine/saves/Own World/level.dat", "x");
  world().home().dir().write("data/dev.kelvo.launcher/shared-worlds/w1/level.dat", "x");
  auto out = retire({"shared-pack", "shared-pack", "never-there"},
                    {{{"instanceId", "mine"}, {"worldName", "Their World"}, {"extra", 1}}});
  // The repeated id and the one without a folder are reported as retired too, not as errors.
  EXPECT_EQ(out["retiredModpackIds"], json::Json({"shared-pack", "shared-pack", "never-there"}));
  EXPECT_EQ(out["retiredWorlds"], json::Json::parse(R"([{"instanceId":"mine","worldName":"Their World"}])"));
  EXPECT_EQ(out["errors"], json::Json::array());
  EXPECT_FALSE(stdfs::exists(instance("shared-pack")));
  EXPECT_FALSE(stdfs::exists(instance("mine") / "saves" / "Their World"));
  EXPECT_TRUE(stdfs::exists(instance("mine") / "saves" / "Own World" / "level.dat"));
  EXPECT_FALSE(stdfs::exists(data() / "shared-worlds"));
  // One entry for the pack and one for the world. The repeated id adds none, and the cache does
  // not pass through the trash.
  EXPECT_EQ(trashed(), 2u);
  // Both lists empty still clears a new cache.
  world().home().dir().write("data/dev.kelvo.launcher/shared-worlds/w2", "x");
  auto none = retire(json::Json::array(), json::Json::array());
  EXPECT_EQ(none, json::Json::parse(R"({"retiredModpackIds":[],"retiredWorlds":[],"errors":[]})"));
  EXPECT_FALSE(stdfs::exists(data() / "shared-worlds"));
}

TEST_F(Retirement, BadIdsNamesAndLinksOutOfTheRootAreRefusedOneByOne) {
  world().home().dir().write("outside/precious/file.txt", "keep");
  world().home().dir().write("data/dev.kelvo.launcher/instances/linked/saves/.keep", "");
  // The name "escape" is a valid id, so it takes the check of the resolved place to refuse it.
  stdfs::create_directory_symlink(root() / "outside" / "precious", instance("escape"));
  stdfs::create_directory_symlink(root() / "outside" / "precious", instance("linked") / "saves" / "Away");
  const std::string id81(81, 'a');
  std::string world120;
  // At three bytes a sign, 120 bytes are just 40 characters. The extra "x" makes 121 bytes and is
  // refused, so the limit counts bytes.
  for (int i = 0; i < 40; ++i) world120 += "\xe2\x82\xac";  // 40 euro signs, 120 bytes
  auto out = retire({"a/b", "a.b", "", id81, "escape"},
                    {{{"instanceId", "bad id"}, {"worldName", "."}},
                     {{"instanceId", "linked"}, {"worldName", ".."}},
                     {{"instanceId", "linked"}, {"worldName", "a\\b"}},
                     {{"instanceId", "linked"}, {"worldName", "   "}},
                     {{"instanceId", "linked"}, {"worldName", "tab\there"}},
                     {{"instanceId", "linked"}, {"worldName", world120 + "x"}},
                     {{"instanceId", "linked"}, {"worldName", world120}},
                     {{"instanceId", "linked"}, {"worldName", "Away"}}});
  const auto errors = out["errors"];
  // Five ids and eight worlds give thirteen targets, and the 120-byte name is the one that passes.
  // Errors come in order, ids first.
  ASSERT_EQ(errors.size(), 12u) << errors.dump();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(errors[i], "The instance identifier is invalid.");
  EXPECT_EQ(errors[4], "The retirement target is outside the Kelvo instance root.");
  // The world name "." is bad as well, but the id is judged first.
  EXPECT_EQ(errors[5], "The instance identifier is invalid.");
  for (int i = 6; i < 11; ++i) EXPECT_EQ(errors[i], "The world name is invalid.") << i;
  EXPECT_EQ(errors[11], "The retirement target is outside the Kelvo instance root.");
  // The 120-byte name passed its rule (nothing there to move).
  EXPECT_EQ(out["retiredWorlds"].size(), 1u);
  EXPECT_EQ(world().home().dir().read("outside/precious/file.txt"), "keep");
  EXPECT_TRUE(stdfs::is_symlink(instance("escape")));
}

}  // namespace
}  // namespace kelvo::testing
