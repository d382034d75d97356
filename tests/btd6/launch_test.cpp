// Starting Bloons TD 6 through the stand-in Proton of a fake Steam: when a
// start is vanilla, the guard of a modded one, the Mod Helper brought up to
// date, the events, and the game folder after the game.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "btd6/launch.hpp"
#include "btd6/managed_runtime.hpp"
#include "btd6/mod_helper.hpp"
#include "btd6_world.hpp"
#include "core/hash.hpp"
#include "support/files.hpp"

namespace kelvo::btd6 {
namespace {

using ::kelvo::testing::mz_file;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixture for whole launches through the launch_btd6 command. The fake code host offers a good
// runtime and a good Mod Helper from the start, so a modded launch can succeed unless a test
// spoils something.
class Btd6Launch : public testing::Btd6Test {
 protected:
  void SetUp() override {
    install_game();
    start_services();
    code_host->publish_runtime();
    code_host->publish_mod_helper();
  }
  // Matches on the status alone, not on which launch the event belongs to, so a test that launches
  // more than once has to clear the events in between.
  json::Json wait_exited() {
    return events().wait_for([](const auto& e) { return e.name == "launch-status" && e.payload["status"] == "exited"; });
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : world().events().payloads("launch-status")) out.push_back(p["status"]);
    return out;
  }
};

// A modded start without the acknowledgement would be refused if a mod were enabled. Here neither
// entry counts: one has the .disabled suffix, the other is a folder that merely ends in .dll. The
// start therefore falls back to vanilla and succeeds.
TEST_F(Btd6Launch, WithoutEnabledModsTheStartIsVanillaWhateverWasAsked) {
  mod("Off.dll.disabled");
  stdfs::create_directories(mods_dir() / "Folder.dll");
  auto r = invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", false}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["modded"], false);
  EXPECT_EQ((*r)["loader"], "Vanilla");
  auto exited = wait_exited();
  EXPECT_EQ(exited["exitCode"], 0);
  EXPECT_THAT(statuses(), ElementsAre("running", "exited"));
  EXPECT_THAT(steam.recorded_args(), ElementsAre("run", (game_dir() / "BloonsTD6.exe").string()));
  // Wine reads WINEDLLOVERRIDES to choose between its own and a native DLL, so a vanilla start
  // must leave it unset.
  EXPECT_EQ(steam.recorded_env().count("WINEDLLOVERRIDES"), 0u);
  EXPECT_EQ(scanner.runs(), 0);
}

TEST_F(Btd6Launch, WithModsAndModdedFalseTheGameStartsVanillaWithoutScans) {
  mod("A.dll");
  put(steam.exit_code_file(), "3");
  auto r = invoke("launch_btd6", {{"modded", false}, {"riskAcknowledged", false}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(wait_exited(), json::Json({{"instanceId", "btd6"}, {"status", "exited"}, {"detail", "Bloons TD 6 closed."},
                                       {"exitCode", 3}}));
  EXPECT_EQ(events().payloads("launch-status")[0]["detail"], "Bloons TD 6 is running in vanilla mode.");
  EXPECT_EQ(scanner.runs(), 0);
  EXPECT_TRUE(stdfs::exists(mods_dir() / "A.dll"));
}

// A launcher that died during a modded game left the bridge in the game
// folder: a vanilla start takes it away first, so the game does not load
// the mod runtime.
TEST_F(Btd6Launch, AVanillaStartTakesAwayTheBridgeADeadModdedRunLeft) {
  const auto runtime = root() / "runtime";
  put(runtime / "version.dll", mz_file("proxy"));
  put(runtime / "dobby.dll", mz_file("dobby"));
  // The preparation runs in a child process so that its death can be real: SIGKILL cannot be
  // caught, so no destructor or cleanup gets to remove the bridge files.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The third argument is the folder where the bridge files are recorded. It has to be the one
    // the launch command looks in, or the vanilla start would find nothing to recover.
    auto activation = prepare_modded_launch(runtime, game_dir(), data() / "security");
    if (activation.has_value()) ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Only a child that got through the preparation dies by a signal. A failed preparation reaches
  // _exit(1) instead, which also keeps the child from running the rest of the test.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the modded preparation failed";
  ASSERT_TRUE(stdfs::exists(game_dir() / "version.dll"));

  auto r = invoke("launch_btd6", {{"modded", false}, {"riskAcknowledged", false}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["loader"], "Vanilla");
  EXPECT_FALSE(stdfs::exists(game_dir() / "version.dll"));
  EXPECT_FALSE(stdfs::exists(game_dir() / "dobby.dll"));
  wait_exited();
}

TEST_F(Btd6Launch, AModdedStartNeedsAFreshAcknowledgementBeforeAnyEventOrScan) {
  // The upper-case extension counts as an enabled mod too; otherwise this start would go vanilla
  // and succeed instead of being refused.
  mod("A.DLL");
  auto r = invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", false}});
  EXPECT_EQ(r.error().message, "A fresh ban/flag risk acknowledgement is required for every modded launch.");
  EXPECT_TRUE(events().payloads("launch-status").empty());
  EXPECT_EQ(scanner.runs(), 0);
}

TEST_F(Btd6Launch, AFailedScanEndsTheLaunchAfterPreparingWithNothingActivated) {
  mod("A.dll");
  mod("Bad.dll", testing::kThreatWord);
  auto r = invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Security scan blocked this file: ")) << r.error().message;
  EXPECT_THAT(statuses(), ElementsAre("preparing"));
  EXPECT_FALSE(stdfs::exists(game_dir() / "version.dll"));
  // The mods are scanned before the runtime is fetched, so a refused mod costs no download.
  EXPECT_EQ(code_host->runtime_downloads(), 0u);
  EXPECT_FALSE(stdfs::exists(steam.record()));
}

TEST_F(Btd6Launch, AModdedStartActivatesTheRuntimeAndTheWatcherTakesItAway) {
  mod("A.dll");
  put(steam.hold_file(), "");
  auto r = invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", true}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["modded"], true);
  events().wait_for([](const auto& e) { return e.name == "launch-status" && e.payload["status"] == "running"; });
  // While the game runs the bridge is in place and the mods are staged.
  EXPECT_TRUE(stdfs::exists(game_dir() / "version.dll"));
  // The test never added the helper: the launch installed it among the mods, so it is staged along
  // with A.dll.
  EXPECT_THAT(names_in(runtime_dir() / "Mods"), ElementsAre("A.dll", "Btd6ModHelper.dll"));
  stdfs::remove(steam.hold_file());
  wait_exited();
  EXPECT_THAT(statuses(), ElementsAre("preparing", "running", "exited"));
  // Checked only after the exited event, by which time the cleanup must be done. The player's own
  // Mods folder stays.
  EXPECT_THAT(names_in(game_dir()), ElementsAre("BloonsTD6.exe", "Mods"));
  EXPECT_FALSE(stdfs::exists(runtime_dir() / "Mods"));
}

TEST_F(Btd6Launch, TheHelperIsInstalledAgainWhenItsRecordNoLongerMatches) {
  mod("A.dll");
  ASSERT_TRUE(invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", true}}).has_value());
  wait_exited();
  EXPECT_EQ(code_host->helper_downloads(), 1u);
  const auto record = data() / "security" / "btd6-helper-build.json";
  const std::string digest = hash::sha256_hex(slurp(mods_dir() / "Btd6ModHelper.dll"));
  // The record is compared byte for byte, key order included. It ties the installed helper to both
  // the game build and the hash of the DLL.
  EXPECT_EQ(slurp(record), R"({"game_build_id":"15770385","sha256":")" + digest + R"("})");

  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Each text breaks the record in one way: another build, no build, the right hash in capitals,
  // and no JSON at all. The capitals fail because the record's digest is compared exactly.
  const std::vector<std::string> spoiled = {
      R"({"game_build_id":"1","sha256":")" + digest + R"("})",
      R"({"game_build_id":null,"sha256":")" + digest + R"("})",
      R"({"game_build_id":"15770385","sha256":")" + upper + R"("})",
      "not json",
  };
  std::size_t downloads = 1;
  for (const auto& text : spoiled) {
    put(record, text);
    // Without this the exited event of the previous launch could satisfy wait_exited() at once,
    // and the next round would spoil the record while a game still ran.
    events().clear();
    ASSERT_TRUE(invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", true}}).has_value()) << text;
    wait_exited();
    // Each spoiled record costs exactly one more download, so the count goes from 1 to 2, 3, 4 and
    // 5.
    EXPECT_EQ(code_host->helper_downloads(), ++downloads) << text;
  }
  EXPECT_EQ(code_host->runtime_downloads(), 1u);
}

TEST_F(Btd6Launch, AGameNeverStartedThroughSteamIsToldBeforeAnything) {
  // Steam keeps a game's Proton prefix under compatdata, in a folder named by app ID. Removing it
  // gives the state before the first start through Steam.
  stdfs::remove_all(library / "steamapps" / "compatdata" / "960090");
  mod("A.dll");
  auto r = invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("Proton prefix"));
  EXPECT_TRUE(events().payloads("launch-status").empty());
}

TEST_F(Btd6Launch, AMissingGameIsRefused) {
  stdfs::remove(game_dir() / "BloonsTD6.exe");
  EXPECT_EQ(invoke("launch_btd6", {{"modded", false}, {"riskAcknowledged", false}}).error().message,
            "Bloons TD 6 was not found. Install it through Steam, then refresh detection.");
}

TEST_F(Btd6Launch, ARepairReinstallsTheRuntimeAndTheHelperAndLeavesTheModsAlone) {
  mod("A.dll");
  // Leaves a runtime folder with a stray file and no marker. The repair has to replace the folder,
  // not unpack over it, for the stray file to go.
  put(runtime_dir() / "junk", "x");
  ASSERT_TRUE(invoke("repair_btd6_runtime").has_value());
  EXPECT_FALSE(stdfs::exists(runtime_dir() / "junk"));
  EXPECT_TRUE(stdfs::exists(runtime_dir() / "kelvo-runtime.json"));
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("A.dll", "Btd6ModHelper.dll"));
  // Nothing is wrong by now, yet both are downloaded again: unlike a launch, a repair does not
  // reuse a ready runtime.
  ASSERT_TRUE(invoke("repair_btd6_runtime").has_value());
  EXPECT_EQ(code_host->helper_downloads(), 2u);
  EXPECT_EQ(code_host->runtime_downloads(), 2u);
}

TEST_F(Btd6Launch, TheHelperReleaseIsCheckedBeforeTheGameFolderChanges) {
  const std::string dll = testing::mz_file("Btd6ModHelper stand-in 3.4.0");
  // Each case changes one part of a release that is otherwise good, so the expected error names
  // the check that caught it. The big size, 67108865, is one byte over 64 MiB. The upper prefix
  // case carries the right hash and is refused for the spelling of its prefix alone.
  struct Case {
    std::string what;
    kelvo::testing::FakeHelperRelease release;
    std::string error;
  } cases[] = {
      {"name", {.asset_name = "Other.dll"}, "The official release does not contain Btd6ModHelper.dll."},
      {"url", {.url = "https://github.com/someone/BTD-Mod-Helper/releases/download/1/Btd6ModHelper.dll"},
       "The official BTD6 Mod Helper asset failed Kelvo's allowlist checks."},
      {"size 0", {.size = 0}, "The official BTD6 Mod Helper asset failed Kelvo's allowlist checks."},
      {"size big", {.size = 67108865}, "The official BTD6 Mod Helper asset failed Kelvo's allowlist checks."},
      {"no digest", {.digest = ""}, "The official BTD6 Mod Helper release has no SHA-256 digest."},
      {"upper prefix", {.digest = "SHA256:" + hash::sha256_hex(dll)},
       "The official BTD6 Mod Helper release has no SHA-256 digest."},
      {"short", {.size = dll.size() + 1}, "The BTD6 Mod Helper download size did not match its release metadata."},
      {"long", {.size = dll.size() - 1}, "The BTD6 Mod Helper download size did not match its release metadata."},
      {"digest", {.digest = "sha256:" + std::string(64, 'a')}, "BTD6 Mod Helper failed SHA-256 verification."},
      {"threat", {.dll = testing::mz_file(testing::kThreatWord)}, "Security scan blocked this file: "},
  };
  for (auto& c : cases) {
    code_host->publish_mod_helper(c.release);
    auto r = install_btd6_mod_helper(app(), game_dir());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.what << ": " << r.error().message;
    // No mod was put here, so the folder itself must be missing: a refused helper does not get as
    // far as creating it.
    EXPECT_FALSE(stdfs::exists(mods_dir())) << c.what;
    EXPECT_THAT(names_in(quarantine()), IsEmpty()) << c.what;
  }
}

TEST_F(Btd6Launch, AHelperInstallOverwritesTheOldOneAndLeavesADisabledCopy) {
  mod("Btd6ModHelper.dll", "old helper");
  mod("Btd6ModHelper.dll.disabled", "disabled helper");
  // Writes the game's manifest again without a build ID, which is why the record below holds null.
  // The install still succeeds.
  steam.add_manifest(library, "960090", "BloonsTD6", std::nullopt);
  ASSERT_TRUE(install_btd6_mod_helper(app(), game_dir()).has_value());
  EXPECT_EQ(slurp(mods_dir() / "Btd6ModHelper.dll"), testing::mz_file("Btd6ModHelper stand-in 3.4.0"));
  EXPECT_EQ(slurp(mods_dir() / "Btd6ModHelper.dll.disabled"), testing::mz_file("disabled helper"));
  EXPECT_TRUE(slurp(data() / "security" / "btd6-helper-build.json").starts_with(R"({"game_build_id":null,)"));
}

}  // namespace
}  // namespace kelvo::btd6
