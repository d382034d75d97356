// Bloons TD 6 through the terminal door of the real binary (`kelvo-launcher
// invoke`), in a private home with a fake Steam and its stand-in Proton, the
// stand-in virus scanner, and the code host and signed storage on the
// loopback fake: the game is detected, a clean mod is imported and a threat
// refused, a modded launch installs the Mod Helper and the runtime, starts
// the stand-in runner with the loader's override and base folder and leaves
// the game folder as it was, a community mod installs from a signed address
// and a submission uploads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "support/invoke_run.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_https.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/temp_dir.hpp"
#include "btd6_world.hpp"

namespace kelvo::btd6 {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using ::kelvo::testing::mz_file;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Contains;

// The answer's result, or its error sentence.
nlohmann::ordered_json result_of(const kelvo::testing::InvokeRun& run) {
  // A run without an answer gives a null pointer, and the function then returns a null value.
  // Looking up a key in that yields null again, so the checks below fail with a message instead of
  // crashing.
  const auto* answer = run.answer();
  return answer != nullptr && answer->contains("result") ? (*answer)["result"] : nlohmann::ordered_json();
}
std::string error_of(const kelvo::testing::InvokeRun& run) {
  const auto* answer = run.answer();
  // An empty string means that no error was reported, so it can also be streamed into failure
  // messages after a good run.
  return answer != nullptr && answer->contains("error") ? (*answer)["error"].get<std::string>() : std::string();
}

// Gives the path as a Windows program sees it under Wine, where drive Z: is the root of the file
// system: /a/b becomes Z:\a\b. The path has to be absolute.
std::string wine(const stdfs::path& p) {
  std::string out = "Z:";
  for (char c : p.string()) out += c == '/' ? '\\' : c;
  return out;
}

// Sets up a whole private machine for the launcher binary, which runs as a separate process and
// learns of the fakes only through environment variables and files. The order of the members
// matters: home comes first because steam, library and scanner take their paths from it, and
// server comes before code_host and storage, which are built on it.
class Btd6ThroughTheTerminal : public ::testing::Test {
 protected:
  Btd6ThroughTheTerminal()
      : steam(home.root() / "home" / ".local" / "share" / "Steam"),
        scanner(home.root(), testing::threat_scanner_body()) {
    // Settings from the developer's own shell would be inherited by the launcher and could lead it
    // to another Steam, runner or host, so they are cleared before the test's own values are set.
    for (const char* name : {"KELVO_STEAM_ROOT", "KELVO_GAME_RUNNER", "WINEDLLOVERRIDES", "KELVO_CODE_HOST_API",
                             "KELVO_CODE_HOST_SITE", "KELVO_CODE_HOST_DOWNLOAD_HOSTS", "KELVO_MELONLOADER_OWNER",
                             "KELVO_MELONLOADER_REPOSITORY", "KELVO_BTD6_MOD_HELPER_OWNER", "KELVO_SCANNER_ARGS",
                             "KELVO_SCANNER_NAME"})
      env.unset(name);
    // The game lies in a library outside the Steam root while Proton lies inside it, so the
    // launcher has to look in both places.
    steam.add_library(library);
    steam.add_proton(steam.root(), "Proton 9.0");
    steam.add_manifest(library, "960090", "BloonsTD6", "15770385");
    steam.add_game(library, "BloonsTD6", "BloonsTD6.exe");
    steam.add_compat_data(library, "960090");
    // Sends the launcher's connections to the loopback server, whose certificates are accepted
    // through the CA file set next.
    env.set("KELVO_TEST_CONNECT_TO", "127.0.0.1:" + std::to_string(server.port()));
    env.set("KELVO_TEST_CA_FILE", server.ca_file().string());
    env.set("KELVO_SCANNER_COMMAND", scanner.program().string());
    // Both releases must be published before a modded launch, which downloads them on its first
    // run.
    code_host.publish_runtime();
    code_host.publish_mod_helper();
  }
  void SetUp() override {
    // The path is fixed when the tests are built, but the binary may not be there yet. Skipping in
    // SetUp also keeps the test body from running.
    if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  }

  kelvo::testing::InvokeRun invoke(const std::string& command, const ordered_json& args = ordered_json::object()) {
    return kelvo::testing::invoke_launcher(command, args);
  }

  stdfs::path game_dir() const { return library / "steamapps" / "common" / "BloonsTD6"; }
  stdfs::path data() const { return home.launcher_data(); }

  kelvo::testing::TempHome home;
  kelvo::testing::ScopedEnv env;
  kelvo::testing::FakeSteam steam;
  stdfs::path library = home.root() / "disk" / "SteamLibrary";
  kelvo::testing::StandInScanner scanner;
  kelvo::testing::FakeHttps server;
  kelvo::testing::FakeCodeHost code_host{server};
  kelvo::testing::FakeSignedStorage storage{server};
};

// A launcher killed while the scanner looks at an import's quarantined copy
// leaves that copy (gigabytes after a few dozen); the next start takes them
// all away, and nothing reached the Mods folder.
TEST_F(Btd6ThroughTheTerminal, ImportsKilledDuringTheirScanLeaveNothingAfterTheNextStart) {
  const auto slow_folder = home.root() / "slow-scanner";
  // The long sleep keeps the scan open, so the kill falls while the quarantined copy exists. This
  // scanner has a folder of its own, which keeps its log apart from the fixture's.
  kelvo::testing::StandInScanner slow(slow_folder, "sleep 10\nexit 0");
  const auto run_dir = home.root() / "run";
  stdfs::create_directories(run_dir);
  // A runtime directory is expected to be accessible to its owner alone.
  stdfs::permissions(run_dir, stdfs::perms::owner_all);
  const kelvo::testing::LauncherEnv launcher_env = {{"KELVO_SCANNER_COMMAND", slow.program().string()},
                                                    {"XDG_RUNTIME_DIR", run_dir.string()}};
  const auto quarantine = data() / "security" / "quarantine";
  // Called again and again while the launcher creates and deletes files, so it uses the error_code
  // forms: a missing folder counts as zero and a failure ends the count instead of throwing.
  auto copies = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(quarantine, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  const auto source = put(home.root() / "Downloads" / "Big.dll", mz_file(std::string(1 << 20, 'b')));
  // (Each import first takes away the copies no import holds any more, so
  // one copy is left whatever the number of kills.)
  for (int kill = 0; kill < 3; ++kill) {
    // Waits for both signs: the copy shows that the import reached quarantine, and the log that
    // the scanner has started. Killing earlier would not test an interrupted scan.
    ASSERT_TRUE(kelvo::testing::kill_invoke_when(
        "import_btd6_mod", {{"sourcePath", source.string()}, {"enabled", true}}, launcher_env,
        [&] { return copies() > 0 && stdfs::exists(slow_folder / "scanner.log"); }))
        << "kill " << kill;
    // Without this the old log, together with the copy left by the last kill, would meet the next
    // round's condition before its scanner had started.
    stdfs::remove(slow_folder / "scanner.log");
  }
  // Without a leftover copy the check for zero below would pass without proving anything.
  ASSERT_GE(copies(), 1u) << "the killed import left its copy";
  EXPECT_TRUE(kelvo::testing::next_start_until(launcher_env, [&] { return copies() == 0; }))
      << "left after the next start: " << copies();
  // The scan never finished, so the mod may not have reached the game.
  EXPECT_FALSE(stdfs::exists(game_dir() / "Mods" / "Big.dll"));
}

TEST_F(Btd6ThroughTheTerminal, DetectsImportsLaunchesModdedAndRestoresTheGameFolder) {
  auto detected = invoke("detect_btd6_installation");
  ASSERT_EQ(detected.status, 0) << detected.err;
  EXPECT_EQ(result_of(detected)["installed"], true);
  // The build id is the one written into the manifest by the constructor.
  EXPECT_EQ(result_of(detected)["buildId"], "15770385");
  EXPECT_EQ(result_of(detected)["securityScannerAvailable"], true);

  auto clean = put(home.root() / "Downloads" / "Tower.dll", mz_file("a clean tower mod"));
  auto imported = invoke("import_btd6_mod", {{"sourcePath", clean.string()}, {"enabled", true}});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(result_of(imported), "Tower.dll");
  auto threat = put(home.root() / "Downloads" / "Evil.dll", mz_file(testing::kThreatWord));
  auto refused = invoke("import_btd6_mod", {{"sourcePath", threat.string()}, {"enabled", true}});
  // A refusal shows in the exit status as well as in the error sentence, so scripts can rely on
  // either.
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(error_of(refused), ::testing::StartsWith("Security scan blocked this file: "));
  // The clean mod stays where it was, and the refused one left nothing beside it.
  EXPECT_THAT(names_in(game_dir() / "Mods"), ElementsAre("Tower.dll"));

  // The player's own loader folder is set aside for the run and comes back.
  put(game_dir() / "MelonLoader" / "mine.txt", "own loader");
  auto unacknowledged = invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", false}});
  EXPECT_EQ(error_of(unacknowledged), "A fresh ban/flag risk acknowledgement is required for every modded launch.");
  // The refusal comes before any preparation starts, so no status line may have been printed.
  EXPECT_FALSE(unacknowledged.status_line("preparing"));

  auto run = invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", true}});
  ASSERT_EQ(run.status, 0) << run.err << error_of(run);
  // status_line gives the position of the line if there is one. The assertion below has to come
  // before the positions are dereferenced and compared.
  auto preparing = run.status_line("preparing");
  auto running = run.status_line("running");
  auto exited = run.status_line("exited");
  ASSERT_TRUE(preparing && running && exited) << run.err;
  EXPECT_LT(*preparing, *running);
  EXPECT_LT(*running, *exited);
  EXPECT_EQ(result_of(run)["modded"], true);
  EXPECT_EQ(result_of(run)["loader"], "Kelvo managed MelonLoader 0.7.2");
  EXPECT_EQ(run.lines[*running]["payload"]["detail"], "Bloons TD 6 is running with scanned mods.");
  // The whole payload is compared, so an added or missing field fails too.
  EXPECT_EQ(run.lines[*exited]["payload"],
            ordered_json({{"instanceId", "btd6"}, {"status", "exited"}, {"detail", "Bloons TD 6 closed."}, {"exitCode", 0}}));

  const auto runtime = data() / "managed-runtimes" / "btd6" / "melonloader-0.7.2";
  // The runner gets the program as a Unix path, but the loader reads its base folder inside Wine
  // and needs the Z: form. The base folder is the managed runtime, not the game folder.
  EXPECT_THAT(steam.recorded_args(),
              ElementsAre("run", (game_dir() / "BloonsTD6.exe").string(), "--melonloader.basedir=" + wine(runtime),
                          "--melonloader.hideconsole", "--melonloader.disablestartscreen", "--modhelper.offline"));
  // "n,b" tells Wine to try the native DLL before its builtin one, so that the version.dll placed
  // in the game folder is loaded.
  EXPECT_EQ(steam.recorded_env()["WINEDLLOVERRIDES"], "version=n,b");
  EXPECT_THAT(steam.recorded(), IsSupersetOf({"cwd=" + game_dir().string(), std::string("present=version.dll"),
                                              std::string("present=dobby.dll")}));
  // The player's own folder must be out of the way while the game runs, or two loaders would be
  // present together.
  EXPECT_THAT(steam.recorded(), Not(Contains("present=MelonLoader")));
  // After the game: the bridge files are gone, the own loader is back, the
  // helper is installed with its build record.
  EXPECT_THAT(names_in(game_dir()), ElementsAre("BloonsTD6.exe", "MelonLoader", "Mods"));
  EXPECT_EQ(slurp(game_dir() / "MelonLoader" / "mine.txt"), "own loader");
  EXPECT_THAT(names_in(game_dir() / "Mods"), ElementsAre("Btd6ModHelper.dll", "Tower.dll"));
  auto stamp = ordered_json::parse(slurp(data() / "security" / "btd6-helper-build.json"));
  // The record ties the installed helper to the game build it was installed for.
  EXPECT_EQ(stamp["game_build_id"], "15770385");
  // Mods belong in the game folder; the runtime may keep no Mods folder after the run.
  EXPECT_FALSE(stdfs::exists(runtime / "Mods"));

  // A second modded start reuses the runtime and the current helper.
  auto again = invoke("launch_btd6", {{"modded", true}, {"riskAcknowledged", true}});
  ASSERT_EQ(again.status, 0) << again.err;
  // The counts cover both launches, so one download each means that the second launch fetched
  // nothing.
  EXPECT_EQ(code_host.runtime_downloads(), 1u);
  EXPECT_EQ(code_host.helper_downloads(), 1u);
}

TEST_F(Btd6ThroughTheTerminal, ACommunityModInstallsFromASignedAddressAndASubmissionUploads) {
  const std::string shared = mz_file("community tower");
  const std::string address = storage.put_object("abc/Shared.dll", shared);
  // Installed as disabled, so the file must appear with the ".disabled" suffix and the bytes that
  // were served.
  auto installed = invoke("install_btd6_community_mod", {{"signedUrl", address},
                                                         {"fileName", "Shared.dll"},
                                                         {"expectedSha256", hash::sha256_hex(shared)},
                                                         {"enabled", false}});
  ASSERT_EQ(installed.status, 0) << installed.err << error_of(installed);
  EXPECT_EQ(slurp(game_dir() / "Mods" / "Shared.dll.disabled"), shared);

  // The word WebClient is there to raise a risk signal. The preparation still succeeds, since
  // signals are only reported, while a threat found by the scanner is refused.
  auto own = put(home.root() / "Work" / "MyTower.DLL", mz_file("my own tower WebClient"));
  auto prepared = invoke("prepare_btd6_mod_upload", {{"sourcePath", own.string()}});
  ASSERT_EQ(prepared.status, 0) << prepared.err << error_of(prepared);
  const auto preparation = result_of(prepared);
  EXPECT_EQ(preparation["displayName"], "MyTower");
  EXPECT_EQ(preparation["riskSignals"], ordered_json({"Network download reference"}));
  // The upload takes the path and digest from the preparation's answer, so prepare has to come
  // first and its result must be passed on unchanged.
  auto uploaded = invoke("upload_btd6_mod_submission", {{"stagedPath", preparation["stagedPath"]},
                                                        {"expectedSha256", preparation["sha256"]},
                                                        {"signedUrl", storage.upload_url("me/MyTower.dll")},
                                                        {"apiKey", "public-key"},
                                                        {"accessToken", "session-token"}});
  ASSERT_EQ(uploaded.status, 0) << uploaded.err << error_of(uploaded);
  auto uploads = storage.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].method, "PUT");
  // Compared with the player's own file, to show that staging did not alter the bytes.
  EXPECT_EQ(uploads[0].body, slurp(own));
  EXPECT_EQ(uploads[0].header("apikey"), "public-key");
  EXPECT_EQ(uploads[0].header("authorization"), "Bearer session-token");
  EXPECT_EQ(uploads[0].header("content-type"), "application/x-msdownload");
  // With upsert off the storage refuses to overwrite an object that already exists under that
  // name.
  EXPECT_EQ(uploads[0].header("x-upsert"), "false");
  // The staged copy is removed once the upload has succeeded; the player's own file is a separate
  // one.
  EXPECT_FALSE(stdfs::exists(preparation["stagedPath"].get<std::string>()));
}

}  // namespace
}  // namespace kelvo::btd6
