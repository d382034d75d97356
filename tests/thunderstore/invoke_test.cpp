// The list and prepare commands through the terminal door of the real
// binary (`kelvo-launcher invoke`), pointed at the loopback Thunderstore
// with the test network seam: each game's catalogue lists, and a profile
// with dependencies is prepared, then reused at once.
//
// `DISABLED_ServeTheFakesForATerminalDemo` keeps the same fakes up for a
// person at a terminal:
//   build/tests/kelvo_thunderstore_tests --gtest_also_run_disabled_tests \
//     --gtest_filter='*ServeTheFakesForATerminalDemo'
// prints the environment to export and the command lines to try, and stops
// when the file it names is created (or after ten minutes).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fake_https.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/temp_dir.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using ::kelvo::testing::InvokeRun;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeThunderstore;
using ::kelvo::testing::FakeTsPackage;


FakeTsPackage mod(std::string owner, std::string name, std::uint64_t downloads,
                  std::vector<std::string> dependencies = {}) {
  FakeTsPackage p;
  p.owner = std::move(owner);
  p.name = std::move(name);
  // Writes into the version that a new FakeTsPackage already has and leaves its number alone. The
  // tests count on that number being 1.0.0, in dependency names such as "Lib-Core-1.0.0" and in
  // archive names.
  p.versions[0].downloads = downloads;
  p.versions[0].dependencies = std::move(dependencies);
  return p;
}

// Gives each test its own home folder, server and scanner. Member order matters, since fake is
// built from server and scanner from home, so both sources must be declared first.
class ThunderstoreThroughTheTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a build without the launcher
    // reports skipped tests and not failures.
    if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
    // The launcher is a child process and cannot see the fixture's objects. It learns of the
    // server, its certificate authority and the scanner through these variables, which must be set
    // before the first invoke.
    env.set("KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port()));
    env.set("KELVO_TEST_CA_FILE", server.ca_file().string());
    env.set("KELVO_SCANNER_COMMAND", scanner.program().string());
  }

  InvokeRun invoke(const std::string& command, const ordered_json& args) {
    return ::kelvo::testing::invoke_launcher(command, args);
  }

  testing::TempHome home;
  testing::ScopedEnv env;
  FakeHttps server;
  FakeThunderstore fake{server};
  testing::StandInScanner scanner{home.root(), "exit 0"};
};

TEST_F(ThunderstoreThroughTheTerminal, EachGamesCatalogueLists) {
  // One game has two spellings: word goes into command names ("lethal_company") and community into
  // Thunderstore's own ("lethal-company"). The loader is the name of that community's BepInEx
  // pack.
  struct Game {
    std::string word, community, loader;
  };
  const std::vector<Game> games = {{"lethal_company", "lethal-company", "BepInExPack"},
                                   {"content_warning", "content-warning", "BepInExPack"},
                                   {"peak", "peak", "BepInExPack_PEAK"},
                                   {"repo", "repo", "BepInExPack"}};
  for (const auto& g : games) {
    // With 5000 downloads this one outranks the other two mods, so it could not go unnoticed in
    // the list if the "Modpacks" category were not filtered out.
    FakeTsPackage hidden = mod("Hidden", "Pack", 5000);
    hidden.categories = {"Modpacks"};
    // The game's word is used as the mod name, so an entry such as "Big-peak" can only come from
    // that game's community. Small is published before Big, against the order expected in the
    // answer.
    fake.publish(g.community, {mod("Small", g.word, 5), mod("Big", g.word, 500), hidden, testing::bepinex_pack(g.loader)},
                 2);
  }
  // Listing starts only once all four communities are published, so a command that read the wrong
  // one would find packages there and fail on their names.
  for (const auto& g : games) {
    SCOPED_TRACE(g.word);
    auto run = invoke("list_" + g.word + "_catalog", ordered_json::object());
    EXPECT_EQ(run.status, 0) << run.err;
    const auto* answer = run.answer();
    ASSERT_NE(answer, nullptr) << run.err;
    ASSERT_TRUE(answer->contains("result")) << answer->dump();
    const auto& items = (*answer)["result"];
    // Four packages were published and the modpack is left out, which makes three.
    ASSERT_EQ(items.size(), 3u) << items.dump();
    // The loader pack comes first, then the mods by downloads: Big with 500 before Small with 5.
    EXPECT_EQ(items[0]["fullName"], "BepInEx-" + g.loader);
    EXPECT_EQ(items[1]["fullName"], "Big-" + g.word);
    EXPECT_EQ(items[1]["downloadUrl"],
              "https://thunderstore.io/package/download/Big/" + g.word + "/1.0.0/");
    EXPECT_EQ(items[2]["fullName"], "Small-" + g.word);
  }
}

TEST_F(ThunderstoreThroughTheTerminal, AProfileWithDependenciesIsPreparedThenReusedAtOnce) {
  // Only Owner-Mod is asked for. Lib-Core comes in as its dependency, and the loader pack is
  // installed although neither mod names it, hence 1 direct and 3 installed packages below.
  fake.publish("lethal-company", {mod("Owner", "Mod", 1, {"Lib-Core-1.0.0"}), mod("Lib", "Core", 1),
                                  testing::bepinex_pack()});
  // The JSON library turns a list of pairs that start with a string into an object, while the
  // one-element inner list stays an array: {"profileId":"terminal","packageIds":["Owner-Mod"]}.
  const ordered_json args = {{"profileId", "terminal"}, {"packageIds", {"Owner-Mod"}}};
  auto first = invoke("prepare_lethal_company_modpack", args);
  EXPECT_EQ(first.status, 0) << first.err;
  ASSERT_NE(first.answer(), nullptr) << first.err;
  const auto& result = (*first.answer())["result"];
  const stdfs::path profile = home.launcher_data() / "lethal-company/profiles/terminal";
  EXPECT_EQ(result["path"], profile.string());
  EXPECT_EQ(result["directPackages"], 1);
  EXPECT_EQ(result["installedPackages"], 3);
  EXPECT_EQ(result["runtimeReady"], true);
  EXPECT_TRUE(stdfs::is_regular_file(profile / "BepInEx/plugins/Owner-Mod/Mod.dll"));
  EXPECT_TRUE(stdfs::is_regular_file(profile / "BepInEx/plugins/Lib-Core/Core.dll"));
  EXPECT_GE(scanner.runs(), 1);

  // Forgets the first run's downloads, so that the loop below sees only what the second run asked
  // for.
  server.clear_requests();
  auto again = invoke("prepare_lethal_company_modpack", args);
  EXPECT_EQ(again.status, 0) << again.err;
  ASSERT_NE(again.answer(), nullptr);
  EXPECT_EQ((*again.answer())["result"], result);
  // The second run may still ask the server for other things. Reuse means that it fetches no
  // archive again.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.path.ends_with(".zip")) << r.path;

  // A refusal still prints a JSON answer, with "error" in place of "result", and the exit status
  // is 1.
  auto refused = invoke("prepare_lethal_company_modpack", {{"profileId", "bad id"}, {"packageIds", {"Owner-Mod"}}});
  EXPECT_EQ(refused.status, 1);
  ASSERT_NE(refused.answer(), nullptr);
  EXPECT_EQ((*refused.answer())["error"], "The Thunderstore profile ID is invalid.");
}

// A launcher killed while a preparation downloads leaves its staging folder
// in the game's profiles folder; the next start takes every one away and
// leaves the profile itself.
TEST_F(ThunderstoreThroughTheTerminal, PreparationsKilledMidDownloadLeaveNothingAfterTheNextStart) {
  const auto big = mod("Owner", "Big", 1);
  fake.publish("lethal-company", {big, testing::bepinex_pack()});
  // The server sends 64 bytes of this archive and then pauses for 20 seconds, which leaves ample
  // time to kill the launcher while the download is unfinished.
  auto stalled = testing::Answer::text(testing::bepinex_pack_archive("BepInExPack"), 200, "application/zip");
  stalled.stall_after_body_bytes = 64;
  stalled.stall_for = std::chrono::seconds(20);
  server.route(std::string(testing::kThunderstoreCdnHost), "/live/repository/packages/Owner-Big-1.0.0.zip", stalled);
  const auto profiles = home.launcher_data() / "lethal-company/profiles";
  // Stands for a finished profile that the clean-up must not touch. The helper below skips the
  // name "main" for the same reason.
  const auto kept = testing::put(profiles / "main" / "kelvo-profile.json", "{}");
  // The runtime folder is open to its owner only, as the XDG rules demand, and the killed runs and
  // the next start share it.
  const auto run_dir = home.root() / "run";
  stdfs::create_directories(run_dir);
  stdfs::permissions(run_dir, stdfs::perms::owner_all);
  const testing::LauncherEnv launcher_env = {{"XDG_RUNTIME_DIR", run_dir.string()}};
  // Counts whatever lies beside "main". Before the first preparation the profiles folder may lack
  // other entries or fail to open, and the error code turns the latter into a count of 0 where an
  // exception would end the test.
  auto staging_count = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(profiles, ec))
      if (e.path().filename() != "main") ++n;
    return n;
  };
  auto downloading = [&] {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(profiles, ec))
      if (e.path().filename() != "main" && !stdfs::is_empty(e.path() / "packages", ec)) return true;
    return false;
  };
  for (int kill = 0; kill < 3; ++kill) {
    // A profile of its own each time: a preparation of the same profile
    // would itself take away what the killed one left.
    const ordered_json args = {{"profileId", "main" + std::to_string(kill)}, {"packageIds", {"Owner-Big"}}};
    // Folders from earlier rounds stay, so the kill waits for one more than there were: in the
    // third round, for a count above 2.
    const std::size_t before = staging_count();
    ASSERT_TRUE(testing::kill_invoke_when("prepare_lethal_company_modpack", args, launcher_env,
                                          [&] { return staging_count() > before && downloading(); }))
        << "kill " << kill;
  }
  // Shows that there is something to clean up. Without it, the wait for 0 below could succeed for
  // lack of any folder.
  ASSERT_EQ(staging_count(), 3u) << "each killed preparation left its staging folder";
  EXPECT_TRUE(testing::next_start_until(launcher_env, [&] { return staging_count() == 0; }))
      << "left after the next start: " << staging_count();
  EXPECT_TRUE(stdfs::exists(kept));
}

TEST_F(ThunderstoreThroughTheTerminal, DISABLED_ServeTheFakesForATerminalDemo) {
  // Every game is published before the commands are printed, so each printed line works as soon as
  // it can be read.
  for (const auto* game : kGames) {
    const std::string word(game->command_word);
    fake.publish(game->community_slug,
                 {mod("Demo", "Mod_" + word, 300, {"Demo-Library-1.0.0"}), mod("Demo", "Library", 200),
                  mod("Other", "Tool", 100), testing::bepinex_pack(game->loader_folder)},
                 3);
  }
  const stdfs::path stop = home.root() / "stop";
  // The other terminal does not inherit this process's environment, so all it needs is printed as
  // export lines, the temporary data folder included.
  std::printf("export KELVO_TEST_CONNECT_TO=127.0.0.1:%u\n", server.port());
  std::printf("export KELVO_TEST_CA_FILE=%s\n", server.ca_file().c_str());
  std::printf("export XDG_DATA_HOME=%s\n", home.data_home().c_str());
  std::printf("export KELVO_SCANNER_COMMAND=%s\n", scanner.program().c_str());
  for (const auto* game : kGames) {
    const std::string word(game->command_word);
    std::printf("%s invoke list_%s_catalog '{}'\n", KELVO_BINARY_PATH, word.c_str());
    // The JSON is in single quotes so that the shell leaves its double quotes alone. For the word
    // "peak" the line ends in '{"profileId":"demo","packageIds":["Demo-Mod_peak"]}'.
    std::printf("%s invoke prepare_%s_modpack '{\"profileId\":\"demo\",\"packageIds\":[\"Demo-Mod_%s\"]}'\n",
                KELVO_BINARY_PATH, word.c_str(), word.c_str());
  }
  std::printf("touch %s   # to stop\n", stop.c_str());
  // Output to a pipe is buffered, and the wait below can last ten minutes, so without the flush
  // the instructions might not appear until the end.
  std::fflush(stdout);
  // The steady clock keeps the limit at ten minutes even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!stdfs::exists(stop) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace kelvo::thunderstore
