// The two actions the back end serves itself, against the real server: the
// profile's screenshots listed newest first, and the check of one screenshot
// before it is forwarded with the path the launcher chose.

#include "bridge/actions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/screenshots.hpp"
#include "bridge_test_kit.hpp"
#include "support/files.hpp"

namespace kelvo::bridge {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using testkit::Answer;
using testkit::BridgeWorld;

// Sets a file's (or a link's own) last-write time to `seconds` past the epoch.
void set_time(const stdfs::path& path, long seconds) {
  // Access and write time are both set. Without AT_SYMLINK_NOFOLLOW, timing a link would change
  // its target instead: shot-149.png would take the time meant for inside-link.png. A failed
  // assert leaves only this helper, not the test that called it.
  timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Takes the names in the order of the answer, which the order checks rely on. The answer must hold
// "images", since a const lookup of a missing key is not allowed.
std::vector<std::string> image_names(const Answer& answer) {
  std::vector<std::string> out;
  // Kept in a variable because json() returns a temporary; looping over a part of that temporary
  // could outlive it.
  const auto body = answer.json();
  for (const auto& image : body["images"]) out.push_back(image["name"].get<std::string>());
  return out;
}

// Each test gets its own running server and profile. The window counts as closed until a test
// calls answer_with, so tests that skip it also show what works without one.
class ScreenshotActions : public ::testing::Test {
 protected:
  BridgeWorld bridge;
  // Built from `bridge`, so it must be declared after it. This is only a path: the folder appears
  // when a test puts a file there.
  stdfs::path shots = bridge.world().instance("kelvo-1-20-1") / "screenshots";
  // A folder apart from the bridge's world, for links that lead out of the profile.
  testing::TempDir outside;

  Answer ask(const ordered_json& body) { return bridge.post(body.dump()); }
};

TEST_F(ScreenshotActions, TheListHoldsThe100NewestPngFilesThatAreNoLinksNewestFirst) {
  // 150 PNG files, a tenth of them with the extension in capitals, each a
  // second newer than the one before.
  for (int i = 0; i < 150; ++i) {
    const auto name = fmt::format("shot-{:03}.{}", i, i % 10 == 0 ? "PNG" : "png");
    // The time grows with i, so shot-149 is the newest and shot-000 the oldest.
    set_time(testing::put(shots / name, "png"), 1'700'000'000 + i);
  }
  // Newer than all of them, and none of them listed.
  set_time(testing::put(shots / "photo.jpg", "jpg"), 1'800'000'000);
  set_time(testing::put(shots / "photo.jpeg", "jpg"), 1'800'000'000);
  stdfs::create_directory(shots / "folder.png");
  set_time(shots / "folder.png", 1'800'000'000);
  stdfs::create_symlink(shots / "shot-149.png", shots / "inside-link.png");
  // Set after the link is made, and on the link itself, so it would come first if links were
  // listed.
  set_time(shots / "inside-link.png", 1'800'000'000);
  testing::put(outside.path() / "secret.png", "secret");
  stdfs::create_symlink(outside.path() / "secret.png", shots / "outside-link.png");
  set_time(shots / "outside-link.png", 1'800'000'000);

  const Answer answer = ask({{"action", "screenshots"}});
  ASSERT_EQ(answer.status, 200);
  std::vector<std::string> expected;
  // From 149 down to 50 is exactly 100 names; shot-000 to shot-049 fall off. The newer entries
  // above must be dropped before the cut to 100, or they would use up places and the list would
  // end before shot-050.
  for (int i = 149; i >= 50; --i) expected.push_back(fmt::format("shot-{:03}.{}", i, i % 10 == 0 ? "PNG" : "png"));
  EXPECT_EQ(image_names(answer), expected);
  // Nothing else in the answer: {"images":[{"name":…},…]}.
  EXPECT_EQ(answer.json().size(), 1u);
  // The exact text shows that an image carries its name alone, with no path or time.
  EXPECT_EQ(answer.json()["images"][0].dump(), R"({"name":"shot-149.png"})");
}

TEST_F(ScreenshotActions, AMissingFolderListsNothingAndTheListNeedsNoWindow) {
  // Makes sure the fixture has not created the folder, or the test would only show an empty one.
  ASSERT_FALSE(stdfs::exists(shots));
  const Answer answer = ask({{"action", "screenshots"}, {"payload", nullptr}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"images":[]})");
}

TEST_F(ScreenshotActions, OnlyAPngOfTheFolderItselfIsForwardedAndWithTheLaunchersOwnPath) {
  testing::put(shots / "good.png", "png");
  testing::put(shots / "Loud.PNG", "png");
  testing::put(shots / "photo.jpg", "jpg");
  testing::put(shots / "sub" / "deep.png", "png");
  stdfs::create_directory(shots / "folder.png");
  testing::put(bridge.world().instance("kelvo-1-20-1") / "above.png", "png");
  testing::put(outside.path() / "secret.png", "secret");
  stdfs::create_symlink(outside.path() / "secret.png", shots / "outside-link.png");
  stdfs::create_symlink(shots / "good.png", shots / "inside-link.png");

  // The listener runs on the server's thread while the test reads the list on its own, so both
  // take this lock.
  std::mutex mutex;
  std::vector<ordered_json> forwarded;
  bridge.answer_with([&](const ordered_json& event) {
    {
      // The lock ends with this block, before the request is completed: completing it lets the
      // answer go out, and the test thread may then want the list at once.
      std::lock_guard lock(mutex);
      forwarded.push_back(event);
    }
    // Each forwarded request needs this reply, or the client would be left waiting for the window.
    complete_client_bridge_request(bridge.state(), event["id"].get<std::string>(), ordered_json{{"data", ordered_json::object()}});
  });

  // One message for every refusal, so the answer does not tell a missing file from a link or a
  // folder.
  const std::string refused = "Choose a screenshot from this Minecraft profile.";
  const std::vector<std::pair<ordered_json, std::string>> names = {
      {"../above.png", "climbs to the parent folder"},
      {"sub/deep.png", "names a file of a subfolder"},
      {"sub\\deep.png", "names it with a backslash"},
      {"folder.png", "names a folder"},
      {"photo.jpg", "ends in another extension"},
      {"missing.png", "names no file"},
      {"outside-link.png", "is a link pointing outside"},
      {"inside-link.png", "is a link pointing inside"},
      {"", "is empty"},
      {42, "is no text"},
      {stdfs::absolute(shots / "good.png").string(), "is a whole path"},
  };
  for (const auto& [name, why] : names) {
    const Answer answer = ask({{"action", "screenshot"}, {"payload", {{"fileName", name}, {"friendshipId", "f1"}}}});
    EXPECT_EQ(answer.status, 400) << why;
    EXPECT_EQ(answer.error(), refused) << why;
  }
  // No payload at all is refused like a bad name.
  EXPECT_EQ(ask({{"action", "screenshot"}}).error(), refused);
  {
    std::lock_guard lock(mutex);
    // The refusals must come from the server alone; the window never hears of them.
    EXPECT_TRUE(forwarded.empty());
  }

  for (const std::string name : {"good.png", "Loud.PNG"}) {
    // The client sends a sourcePath of its own, which has to be replaced by the path the launcher
    // worked out and not passed on.
    const Answer answer = ask({{"action", "screenshot"},
                               {"payload", {{"fileName", name}, {"friendshipId", "f1"}, {"sourcePath", "/etc/passwd"}}}});
    EXPECT_EQ(answer.status, 200) << name;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(forwarded.size(), 2u);
  EXPECT_EQ(forwarded[0]["action"], "screenshot");
  // ordered_json compares the order of the keys too, so they stand here in the order in which they
  // arrive.
  EXPECT_EQ(forwarded[0]["payload"],
            (ordered_json{{"fileName", "good.png"}, {"friendshipId", "f1"}, {"sourcePath", (shots / "good.png").string()}}));
  EXPECT_EQ(forwarded[1]["payload"]["sourcePath"], (shots / "Loud.PNG").string());
}

// With no window set, the two statuses show the order of the checks: a bad name gives 400 although
// the window is closed, and only a good one gets as far as 503.
TEST_F(ScreenshotActions, AScreenshotIsCheckedBeforeTheClosedWindowIsNamed) {
  testing::put(shots / "good.png", "png");
  const Answer missing = ask({{"action", "screenshot"}, {"payload", {{"fileName", "missing.png"}}}});
  EXPECT_EQ(missing.status, 400);
  const Answer good = ask({{"action", "screenshot"}, {"payload", {{"fileName", "good.png"}}}});
  EXPECT_EQ(good.status, 503);
  EXPECT_EQ(good.error(), "Open Kelvo Launcher to connect Socials.");
}

TEST(BridgeActionDecision, APayloadOfNullBecomesAnEmptyObjectAndEveryNamedActionForwards) {
  // The folder does not exist, yet the forwarded actions below succeed, so they do not depend on
  // its contents.
  const auto data = [] { return Result<stdfs::path>(stdfs::path("/nonexistent-kelvo-data")); };
  for (const std::string action : {"snapshot", "messages", "send", "search", "request", "respond", "cancel",
                                   "removeFriend", "modpacks", "sendModpack", "openChat", "hostSnapshot",
                                   "hostSettings", "hostSave", "hostStart", "hostStop", "hostConsole",
                                   "hostCommand", "hostTunnel"}) {
    auto outcome = decide_bridge_action(ApiRequest{action, nullptr}, data);
    auto* forward = std::get_if<ForwardToWindow>(&outcome);
    ASSERT_NE(forward, nullptr) << action;
    EXPECT_EQ(forward->action, action);
    // A null payload reaches the window as {}, so the page can read fields from it without testing
    // for null.
    EXPECT_EQ(forward->payload, json::Json::object());
  }
  // Without a data folder the connection closes; the checks before it still answer.
  const auto no_data = [] { return Result<stdfs::path>(fail("no folder")); };
  // Listing needs the data folder, so its failure ends in a closed connection and not in an error
  // answer.
  EXPECT_TRUE(std::holds_alternative<CloseWithoutAnswer>(decide_bridge_action(ApiRequest{"screenshots", nullptr}, no_data)));
  // Names are matched by case: "snapshot" forwards, "Snapshot" is unknown. The 400 comes even
  // though the folder lookup would fail.
  auto unknown = decide_bridge_action(ApiRequest{"Snapshot", nullptr}, no_data);
  ASSERT_TRUE(std::holds_alternative<BridgeAnswer>(unknown));
  EXPECT_EQ(std::get<BridgeAnswer>(unknown).status, 400);
}

}  // namespace
}  // namespace kelvo::bridge
