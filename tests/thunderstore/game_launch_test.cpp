// Starting a Thunderstore game through the stand-in Proton of a fake Steam:
// the command line, environment and working folder the game gets, the
// bridge files while it runs and after, the "launch-status" events, and the
// profile kept from removal while the game runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_world.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/realdata.hpp"
#include "support/thunderstore_steam.hpp"
#include "thunderstore/launch.hpp"
#include "thunderstore/pages.hpp"
#include "thunderstore/profile_pages.hpp"
#include "thunderstore/profile_folder.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FakeSteam;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the form in which the game must receive a path: Wine maps the file system's root to drive
// Z:, so /a/b is expected as Z:\a\b.
std::string wine(const stdfs::path& p) {
  std::string out = "Z:";
  for (char c : p.string()) out += c == '/' ? '\\' : c;
  return out;
}

class ThunderstoreLaunch : public testing::AppWorldTest {
 protected:
  ThunderstoreLaunch() : steam(root() / "home" / ".local" / "share" / "Steam") {
    // A runner or an override set on the machine would change the command or the environment that
    // the tests compare, so these names start out unset.
    env.unset("KELVO_STEAM_ROOT");
    env.unset("KELVO_GAME_RUNNER");
    env.unset("WINEDLLOVERRIDES");
    steam.add_library(library);
    steam.add_proton(steam.root(), "Proton 9.0");
    kelvo::testing::install_thunderstore_games(steam, library, "21004550");
  }
  ~ThunderstoreLaunch() override {
    // A test that failed early may leave its game held. The hold is lifted before the shutdown so
    // that the game can end. The error_code overload is used because a destructor must not throw.
    std::error_code ec;
    stdfs::remove(steam.hold_file(), ec);
    world().shutdown();
  }

  stdfs::path game_dir(const ThunderstoreGame& game) const {
    return library / "steamapps" / "common" / std::string(game.steam_folder);
  }
  stdfs::path profile_dir(const ThunderstoreGame& game, const std::string& id) const {
    return data() / std::string(game.data_folder) / "profiles" / id;
  }

  // A loader file of a real pack where the real published files are, else a
  // stand-in of the same generation.
  static std::string doorstop_file(const std::string& pack, const std::string& name) {
    // With real files the pack's name selects the folder; without them it only decides the
    // configuration's section, [General] for a name containing "doorstop4" and [UnityDoorstop] for
    // others.
    if (testing::realdata_folder()) return slurp(testing::realdata_path("bepinex") / pack / name);
    if (name == ".doorstop_version") return "4.4.1PEAK";
    return pack.find("doorstop4") != std::string::npos ? "[General]\nenabled = true\n"
                                                        : "[UnityDoorstop]\nenabled=true\n";
  }

  // Stands for the preparation: a ready profile with PEAK's doorstop files
  // (or Doorstop 3's configuration), the count of packages asked for.
  ProfilePreparer preparer(bool doorstop4 = true) {
    // doorstop4 is captured by value because the lambda is called after preparer() has returned.
    // It also holds this, so it must not be used once the fixture is gone.
    return [this, doorstop4](AppHandle&, const ThunderstoreGame& game, const std::string& id,
                             const std::vector<std::string>& ids) -> Result<ThunderstorePrepareResult> {
      // Counts the calls, so that a test can prove that a launch was refused, or ran vanilla,
      // without any preparation.
      ++prepared;
      auto dir = profile_dir(game, id);
      put(dir / "winhttp.dll", "MZ doorstop proxy");
      put(dir / "BepInEx" / "core" / "BepInEx.Preloader.dll", "MZ preloader");
      put(dir / "doorstop_config.ini", doorstop_file(doorstop4 ? "peak-bepinex5-doorstop4" : "ror2-bepinex5-doorstop3",
                                                     "doorstop_config.ini"));
      // Doorstop 3 gets no marker, so its generation can only be told from the section name in
      // doorstop_config.ini.
      if (doorstop4) put(dir / ".doorstop_version", doorstop_file("peak-bepinex5-doorstop4", ".doorstop_version"));
      ThunderstorePrepareResult r;
      r.profileId = id;
      r.path = dir.string();
      r.directPackages = ids.size();
      // One more than was asked for, standing for the loader: a launch with {"Owner-Mod"} reports
      // 2 installed packages.
      r.installedPackages = ids.size() + 1;
      r.runtimeReady = true;
      return r;
    };
  }

  // The "launch-status" payloads of `game` until its end.
  std::vector<json::Json> statuses_until_end(const ThunderstoreGame& game) {
    // Either ending stops the wait, so a launch that fails is seen by the test's own checks and
    // need not be waited out. The instance id keeps another game's end from counting.
    events().wait_for([&](const testing::EventLog::Event& e) {
      return e.name == "launch-status" && e.payload["instanceId"] == std::string(game.game_id) &&
             (e.payload["status"] == "exited" || e.payload["status"] == "failed");
    });
    return events().payloads("launch-status");
  }

  testing::ScopedEnv env;
  FakeSteam steam;
  stdfs::path library = root() / "disk" / "SteamLibrary";
  int prepared = 0;
};

TEST_F(ThunderstoreLaunch, AModdedRunGetsTheOverrideDoorstopFlagsAndWinePathsThenCleansUp) {
  auto launched = launch_thunderstore_game(app(), kPeak, std::string("My-Profile"), {"Owner-Mod"}, preparer());
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  EXPECT_EQ(to_json(*launched).dump(),
            json::Json({{"pid", launched->pid}, {"versionId", "21004550"}, {"modded", true}, {"installedPackages", 2}})
                .dump());
  auto statuses = statuses_until_end(kPeak);

  auto core = profile_dir(kPeak, "My-Profile") / "BepInEx" / "core";
  auto exe = game_dir(kPeak) / "PEAK.exe";
  // The paths among the options are in Wine's form, while the executable handed to Proton keeps
  // its Unix path.
  EXPECT_THAT(steam.recorded_args(),
              ElementsAre("run", exe.string(), "--doorstop-enabled", "true", "--doorstop-target-assembly",
                          wine(core / "BepInEx.Preloader.dll"), "--doorstop-mono-dll-search-path-override",
                          wine(core), "--r2profile", "My-Profile"));
  auto env_seen = steam.recorded_env();
  // In Wine's notation n,b means native first, then builtin: the winhttp.dll lying in the game
  // folder is loaded ahead of Wine's own, and this is how the loader gets in.
  EXPECT_EQ(env_seen["WINEDLLOVERRIDES"], "winhttp=n,b");
  EXPECT_EQ(env_seen["SteamAppId"], "3527290");
  // The prefix belongs to the library that holds the game, here the second one, while the client
  // path below is Steam's own root.
  EXPECT_EQ(env_seen["STEAM_COMPAT_DATA_PATH"], (library / "steamapps" / "compatdata" / "3527290").string());
  EXPECT_EQ(env_seen["STEAM_COMPAT_CLIENT_INSTALL_PATH"], steam.root().string());
  auto lines = steam.recorded();
  EXPECT_THAT(lines, Contains("cwd=" + game_dir(kPeak).string()));
  // The bridge files were in the game folder while it ran, and are gone now.
  EXPECT_THAT(lines, Contains("present=winhttp.dll"));
  EXPECT_THAT(lines, Contains("present=doorstop_config.ini"));
  EXPECT_THAT(lines, Contains("present=.doorstop_version"));
  // This is looked at right after the "exited" event, so the bridge has to be taken away before
  // that event is sent.
  EXPECT_THAT(names_in(game_dir(kPeak)), ElementsAre("PEAK.exe"));

  ASSERT_EQ(statuses.size(), 3u);
  // The exit code is present as null until the game has ended, so the event's fields are the same
  // at each stage.
  EXPECT_EQ(statuses[0].dump(), R"({"instanceId":"peak","status":"preparing","detail":"Preparing the selected Thunderstore profile.","exitCode":null})");
  EXPECT_EQ(statuses[1].dump(), R"({"instanceId":"peak","status":"running","detail":"PEAK is running with the selected Kelvo profile.","exitCode":null})");
  EXPECT_EQ(statuses[2].dump(), R"({"instanceId":"peak","status":"exited","detail":"PEAK closed.","exitCode":0})");
}

TEST_F(ThunderstoreLaunch, DoorstopThreeGetsItsOwnFlagsAndAnExitCodeIsReported) {
  put(steam.exit_code_file(), "3");
  auto launched = launch_thunderstore_game(app(), kRepo, std::string("p"), {"A-B"}, preparer(/*doorstop4=*/false));
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  auto statuses = statuses_until_end(kRepo);
  // Item 0 is "run" and item 1 the executable, so the doorstop options begin at item 2, each name
  // followed by its value.
  auto args = steam.recorded_args();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[2], "--doorstop-enable");
  EXPECT_EQ(args[4], "--doorstop-target");
  EXPECT_EQ(statuses.back()["status"], "exited");
  EXPECT_EQ(statuses.back()["exitCode"], 3);
  EXPECT_EQ(statuses.back()["detail"], "R.E.P.O closed.");
}

TEST_F(ThunderstoreLaunch, WithoutPackagesOrProfileTheGameStartsVanilla) {
  struct Case {
    std::optional<std::string> profile;
    std::vector<std::string> packages;
  };
  // A profile without packages, then packages without a profile: a launch is modded only when both
  // are given.
  for (const auto& c : {Case{std::string("A1"), {}}, Case{std::nullopt, {"Owner-Mod"}}}) {
    // Without this, the second pass would also get the two payloads of the first, and the count of
    // 2 below would fail.
    events().clear();
    auto launched = launch_thunderstore_game(app(), kLethalCompany, c.profile, c.packages, preparer());
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    EXPECT_FALSE(launched->modded);
    EXPECT_EQ(launched->installedPackages, 0u);
    auto statuses = statuses_until_end(kLethalCompany);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0]["detail"], "Lethal Company is running without mods.");
    EXPECT_THAT(steam.recorded_args(), ElementsAre("run", (game_dir(kLethalCompany) / "Lethal Company.exe").string()));
    // The variable was unset by the fixture, so it could only have come from the launch itself.
    EXPECT_FALSE(steam.recorded_env().contains("WINEDLLOVERRIDES"));
  }
  EXPECT_EQ(prepared, 0);
}

TEST_F(ThunderstoreLaunch, TheProfileCannotBeRemovedWhileTheGameRuns) {
  // The hold has to be in place before the launch, or the game could end before the removal is
  // tried.
  put(steam.hold_file(), "");
  auto launched = launch_thunderstore_game(app(), kContentWarning, std::string("p1"), {"A-B"}, preparer());
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  events().wait_for([](const testing::EventLog::Event& e) { return e.payload["status"] == "running"; });
  auto refused = remove_thunderstore_profile(app(), kContentWarning, "p1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "Content Warning is running with this profile. Close the game before removing the profile.");
  EXPECT_TRUE(stdfs::exists(profile_dir(kContentWarning, "p1")));
  // Another profile of the same game is not in use.
  EXPECT_TRUE(remove_thunderstore_profile(app(), kContentWarning, "p2").has_value());

  stdfs::remove(steam.hold_file());
  // The profile is let go by the time the end is reported, so the removal right after it must
  // succeed without another wait.
  statuses_until_end(kContentWarning);
  EXPECT_TRUE(remove_thunderstore_profile(app(), kContentWarning, "p1").has_value());
  EXPECT_FALSE(stdfs::exists(profile_dir(kContentWarning, "p1")));
}

TEST_F(ThunderstoreLaunch, FailuresBeforeTheStartSayWhatIsMissingAndLeaveNothing) {
  // No Proton prefix: refused before anything is prepared or copied.
  stdfs::remove_all(library / "steamapps" / "compatdata" / "3527290");
  auto no_prefix = launch_thunderstore_game(app(), kPeak, std::string("p"), {"A-B"}, preparer());
  ASSERT_FALSE(no_prefix.has_value());
  EXPECT_THAT(no_prefix.error().message, HasSubstr("Start PEAK once through Steam"));
  // The prefix is checked before the preparer is called, so a launch that cannot work does not
  // change the profile.
  EXPECT_EQ(prepared, 0);

  // A game that is not installed.
  stdfs::remove(game_dir(kRepo) / "REPO.exe");
  auto missing = launch_thunderstore_game(app(), kRepo, std::nullopt, {}, preparer());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "R.E.P.O was not found. Install it through Steam, then refresh detection.");

  // A different doorstop file of another mod manager in the game folder.
  put(game_dir(kLethalCompany) / "doorstop_config.ini", "[General]\nenabled = true\n# theirs\n");
  auto clash = launch_thunderstore_game(app(), kLethalCompany, std::string("p"), {"A-B"}, preparer());
  ASSERT_FALSE(clash.has_value());
  EXPECT_THAT(clash.error().message, HasSubstr("already contains a different doorstop_config.ini"));
  // The other manager's file is kept, and the winhttp.dll copied ahead of the clash is gone again.
  EXPECT_THAT(names_in(game_dir(kLethalCompany)), ElementsAre("Lethal Company.exe", "doorstop_config.ini"));
  // Checked once for the three launches: none of them got as far as running Proton.
  EXPECT_FALSE(stdfs::exists(steam.record()));
}

TEST_F(ThunderstoreLaunch, AStartThatFailsTakesTheBridgeAwayAgain) {
  // The runner is a path that does not exist, so the failure comes at the very last step, after
  // the profile has been prepared and the bridge files copied.
  env.set("KELVO_GAME_RUNNER", (root() / "no-such-runner").string());
  auto launched = launch_thunderstore_game(app(), kPeak, std::string("p"), {"A-B"}, preparer());
  ASSERT_FALSE(launched.has_value());
  EXPECT_THAT(launched.error().message, ::testing::StartsWith("PEAK could not start: "));
  EXPECT_THAT(names_in(game_dir(kPeak)), ElementsAre("PEAK.exe"));
  // The hold on the profile must be given back as well, or it would count as in use with no game
  // running.
  EXPECT_FALSE(is_profile_in_use(profile_dir(kPeak, "p")));
}

TEST_F(ThunderstoreLaunch, TheVanillaCommandAnswersTheLaunchResult) {
  auto r = invoke("launch_repo", json::Json{{"profileId", nullptr}, {"packageIds", json::Json::array()}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["versionId"], "21004550");
  EXPECT_EQ((*r)["modded"], false);
  // Lets the first game end before the command is used again, so that no run is left over for the
  // next call.
  statuses_until_end(kRepo);
  // The packages are the array [1]: a number where a text is expected. The refusal has to name the
  // field at fault.
  auto refused = invoke("launch_repo", json::Json{{"profileId", "x"}, {"packageIds", json::Json{1}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("packageIds"));
}

}  // namespace
}  // namespace kelvo::thunderstore
