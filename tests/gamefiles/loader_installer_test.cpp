// The Forge and NeoForge installer flow against the fake mavens, with the
// stand-in installer run by the machine's Java 17: what is reused, what runs,
// what the installer must leave behind, and how its failures read.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "core/hash.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/loaders_forge.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_loaders.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeLoaders;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::LoaderRelease;
using ::kelvo::testing::StandInJava;
using ::kelvo::testing::TempDir;
using ::kelvo::testing::ZipBuilder;

constexpr const char* kGame = "1.20.1";

class LoaderInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { StandInJava::get(); }

  // Forge's profile id is known before the installer runs, so the request carries the one the
  // release declares.
  LoaderProfileRequest forge_request(const LoaderRelease& r) const {
    return {r.maven_version, r.profile_id, kGame, forge_maven_loader(endpoints::current()),
            root(),          root() / "versions", StandInJava::java(), "launch-test"};
  }
  // The id built here is only an assumption. For NeoForge the id in the installer's own
  // version.json decides, so a wrong one in the request does no harm.
  LoaderProfileRequest neoforge_request(const LoaderRelease& r, std::string game = kGame) const {
    return {r.maven_version, "neoforge-" + r.maven_version, game,
            neoforge_maven_loader(endpoints::current(), game), root(), root() / "versions",
            StandInJava::java(), "launch-test"};
  }
  stdfs::path root() const { return dir / "minecraft"; }
  // Takes the full paths that the tests build from root() and hands over the part below the
  // temporary folder.
  std::string read(const stdfs::path& p) const { return dir.read(stdfs::relative(p, dir.path())); }
  int installer_runs() const {
    std::error_code ec;
    if (!stdfs::exists(root() / "installer-runs.log", ec)) return 0;
    const std::string log = read(root() / "installer-runs.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  // Plants a profile where an earlier install would have left it, at versions/<id>/<id>.json, so
  // that a test can begin with a loader that looks installed.
  void write_profile(const std::string& id, nlohmann::json doc) const {
    dir.write(stdfs::path("minecraft/versions") / id / (id + ".json"), doc.dump());
  }
  Result<VersionMetadata> install(const LoaderProfileRequest& r) {
    return install_loader_profile(client, events, r);
  }
  // An installer that exits with `code` after printing, writing nothing.
  LoaderRelease failing(LoaderRelease base, int code, std::string out, std::string err) const {
    // The release is taken by value, so the caller's copy keeps its working jar and can serve as
    // the base for the next case.
    StandInJava::Installer i;
    i.exit_code = code;
    i.stdout_text = std::move(out);
    i.stderr_text = std::move(err);
    base.installer = StandInJava::get().installer_jar(i);
    return base;
  }

  TempDir dir;
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeLoaders loaders{server};
  GameDownloadClient client = make_game_download_client();
  ::kelvo::testing::EventLog events;
};

TEST_F(LoaderInstallerTest, ForgeInstallsOnceThenAnswersTheInstalledProfileWithoutFetching) {
  const auto release = loaders.forge_release(kGame, "47.2.0");
  loaders.serve_forge_installer(release);
  stdfs::create_directories(root());

  auto first = install(forge_request(release));
  ASSERT_THAT(first, HoldsValue());
  EXPECT_EQ(first->id, "1.20.1-forge-47.2.0");
  EXPECT_EQ(first->main_class, testing::kStandInForgeMain);
  EXPECT_EQ(read(root() / "launcher_profiles.json"), R"({"profiles":{},"settings":{},"version":3})");
  EXPECT_TRUE(stdfs::is_regular_file(root() / "libraries" / release.library_path));
  EXPECT_TRUE(stdfs::is_regular_file(root() / "installers/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar"));
  // Comparing the whole log proves two things at once: the installer ran exactly once, and it was
  // given the minecraft folder as its target.
  EXPECT_EQ(read(root() / "installer-runs.log"), "--installClient " + root().string() + "\n");

  std::vector<std::string> details;
  for (auto& p : events.payloads("download-progress")) details.push_back(p["detail"].get<std::string>());
  EXPECT_THAT(details, ::testing::ElementsAre("Downloading Forge 1.20.1-47.2.0", "Installing Forge 1.20.1-47.2.0"));

  // Without this the requests of the first install would be counted below. Zero means that Forge
  // does not even fetch the checksum again, unlike NeoForge.
  server.clear_requests();
  auto second = install(forge_request(release));
  ASSERT_THAT(second, HoldsValue());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(installer_runs(), 1);
}

// The same planted profile, with an empty main class, is enough for Forge but not for NeoForge.
// Making the two checks alike would break one half of this test.
TEST_F(LoaderInstallerTest, ForgeKeepsAnInstalledProfileWithoutMainClassButNeoForgeRunsItsInstaller) {
  const auto forge = loaders.forge_release(kGame, "47.2.0");
  loaders.serve_forge_installer(forge);
  write_profile(forge.profile_id, {{"id", forge.profile_id}, {"inheritsFrom", kGame}, {"mainClass", ""}});
  auto kept = install(forge_request(forge));
  ASSERT_THAT(kept, HoldsValue());
  // The empty main class shows that the planted profile itself came back, not one written by an
  // installer.
  EXPECT_EQ(kept->main_class, "");
  EXPECT_EQ(installer_runs(), 0);

  const auto neo = loaders.neoforge_release(kGame, "1.20.1-47.1.3");
  loaders.serve_neoforge_installer("forge", neo);
  write_profile(neo.profile_id, {{"id", neo.profile_id}, {"inheritsFrom", kGame}, {"mainClass", ""}});
  auto installed = install(neoforge_request(neo));
  ASSERT_THAT(installed, HoldsValue());
  EXPECT_EQ(installed->main_class, testing::kStandInNeoForgeMain);
  // The log is shared by both loaders. It stood at 0 after the Forge half, so this one run belongs
  // to NeoForge.
  EXPECT_EQ(installer_runs(), 1);
}

TEST_F(LoaderInstallerTest, ForgeRunsAgainWhenTheInstalledProfileNamesAnotherGame) {
  const auto release = loaders.forge_release(kGame, "47.2.0");
  loaders.serve_forge_installer(release);
  // The id and the main class are acceptable here, so the other game in inheritsFrom is the only
  // reason to install again.
  write_profile(release.profile_id, {{"id", release.profile_id}, {"inheritsFrom", "1.19.4"}, {"mainClass", "X"}});
  auto got = install(forge_request(release));
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(got->inherits_from, kGame);
  EXPECT_EQ(installer_runs(), 1);
}

TEST_F(LoaderInstallerTest, AnExistingLauncherProfilesFileIsLeftAlone) {
  const auto release = loaders.forge_release(kGame, "47.2.0");
  loaders.serve_forge_installer(release);
  // The file must survive byte for byte, and its content must not stop the install, so nothing may
  // depend on parsing it.
  dir.write("minecraft/launcher_profiles.json", "not even JSON");
  ASSERT_THAT(install(forge_request(release)), HoldsValue());
  EXPECT_EQ(read(root() / "launcher_profiles.json"), "not even JSON");
}

TEST_F(LoaderInstallerTest, InstallerFailuresReadAsTheirLastWords) {
  const auto base = loaders.forge_release(kGame, "47.2.0");
  struct Case {
    std::string out, err;
    std::string detail;
  };
  // In the first row the last line of standard error is blank, so the line before it is taken and
  // trimmed, and "Extracting" on standard output is ignored. The second row has no standard error
  // and falls back to standard output. The third has neither and gets a fixed sentence.
  const std::vector<Case> cases = {
      {"Downloading libraries\nExtracting", "Processor failed\n  Bad checksum for client.jar  \n \t ",
       "Bad checksum for client.jar"},
      {"Working\nlast words on standard output", "", "last words on standard output"},
      {"", "", "No installer details were returned."},
  };
  for (const auto& c : cases) {
    const auto release = failing(base, 1, c.out, c.err);
    // Each row serves a different jar for the same version. If the jar kept from the row before
    // were run again, the failure would show that row's words.
    loaders.serve_forge_installer(release);
    EXPECT_THAT(install(forge_request(release)), FailsWith("Forge installation failed: " + c.detail));
  }
  const auto neo = loaders.neoforge_release("1.21.1", "21.1.77");
  StandInJava::Installer broken;
  broken.exit_code = 2;
  broken.stderr_text = "java.lang.IllegalStateException: no";
  // NeoForge reads the profile out of the jar before it runs anything. Without this entry the
  // install would stop there, and the exit code would not be tested.
  broken.top_level["version.json"] = neo.profile_json;
  LoaderRelease neo_failing = neo;
  neo_failing.installer = StandInJava::get().installer_jar(broken);
  loaders.serve_neoforge_installer("neoforge", neo_failing);
  EXPECT_THAT(install(neoforge_request(neo_failing, "1.21.1")),
              FailsWith("NeoForge installation failed: java.lang.IllegalStateException: no"));
}

TEST_F(LoaderInstallerTest, WhatTheInstallerLeavesIsChecked) {
  const auto base = loaders.forge_release(kGame, "47.2.0");
  struct Case {
    std::map<std::string, std::string> payload;
    std::string sentence;
  };
  // Relative to the minecraft folder. This is the one place where the profile is looked for after
  // the run.
  const std::string file = "versions/" + base.profile_id + "/" + base.profile_id + ".json";
  // The rows are no profile at all, JSON cut off in the middle, a profile with another id, and one
  // with an empty main class. The last differs from a profile that is already installed, where
  // Forge accepts an empty main class: what an installer has just written is held to the stricter
  // rule.
  const std::vector<Case> cases = {
      {{}, "Forge installed without creating a launch profile."},
      {{{file, "{\"id\": "}}, "Forge created an invalid launch profile."},
      {{{file, nlohmann::json{{"id", "other"}, {"inheritsFrom", kGame}, {"mainClass", "M"}}.dump()}},
       "Forge created an incompatible launch profile."},
      {{{file, nlohmann::json{{"id", base.profile_id}, {"inheritsFrom", kGame}, {"mainClass", ""}}.dump()}},
       "Forge created an incompatible launch profile."},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the row before left. A leftover profile could otherwise be found and hide that
    // this installer wrote none.
    stdfs::remove_all(root() / "versions", ec);
    StandInJava::Installer i;
    i.payload = c.payload;
    LoaderRelease r = base;
    r.installer = StandInJava::get().installer_jar(i);
    loaders.serve_forge_installer(r);
    auto got = install(forge_request(r));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.sentence);
  }
}

TEST_F(LoaderInstallerTest, ThePublishedChecksumGuardsTheInstaller) {
  const auto release = loaders.forge_release(kGame, "47.2.0");
  // Well formed but not the checksum of this jar, so it passes the parser and fails only when the
  // download is compared with it.
  loaders.serve_forge_installer(release, "0000000000000000000000000000000000000000");
  auto wrong = install(forge_request(release));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(installer_runs(), 0);
  // The rejected jar must not stay under its final name, where a later install would look for it.
  EXPECT_FALSE(stdfs::exists(root() / "installers/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar"));

  // This text fails while it is being parsed, which gives a sentence of its own.
  loaders.serve_forge_installer(release, "not a checksum");
  EXPECT_THAT(install(forge_request(release)), FailsWith("Forge returned an invalid installer checksum."));

  // Upper case and a trailing file name are how some mirrors publish it.
  std::string upper = hash::sha1_hex(release.installer);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the first word counts, and the case of its letters does not matter. The install has to
  // run to its end, so the comparison with the jar is covered as well as the parsing.
  loaders.serve_forge_installer(release, upper + "  forge-installer.jar\n");
  EXPECT_THAT(install(forge_request(release)), HoldsValue());
}

TEST_F(LoaderInstallerTest, TwoLaunchesRunOneInstallerOnce) {
  const auto release = loaders.forge_release(kGame, "47.2.0");
  loaders.serve_forge_installer(release);
  // Both start as failures, so a thread that never stored its result would fail the checks below.
  Result<VersionMetadata> a = fail("not run"), b = fail("not run");
  {
    // The inner block ends the life of both jthreads, which joins them. The results are therefore
    // read only after both installs are done, and each thread writes a variable of its own.
    std::jthread t1([&] { a = install(forge_request(release)); });
    std::jthread t2([&] { b = install(forge_request(release)); });
  }
  EXPECT_THAT(a, HoldsValue());
  EXPECT_THAT(b, HoldsValue());
  // The launch that comes second must wait and then find the profile that the first one installed.
  EXPECT_EQ(installer_runs(), 1);
}

TEST_F(LoaderInstallerTest, NeoForgeTakesTheProfileIdFromItsInstaller) {
  auto release = loaders.neoforge_release("1.21.1", "21.1.77");
  loaders.serve_neoforge_installer("neoforge", release);
  auto request = neoforge_request(release, "1.21.1");
  // A wrong id on purpose: the result must carry the one from the installer's version.json.
  request.profile_id = "neoforge-placeholder";
  auto got = install(request);
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(got->id, "neoforge-21.1.77");
  // Installed now: the next call fetches the checksum and keeps the installer, but runs nothing.
  ASSERT_THAT(install(request), HoldsValue());
  EXPECT_EQ(installer_runs(), 1);
}

TEST_F(LoaderInstallerTest, NeoForgeInstallerProfileIsCheckedBeforeAnythingRuns) {
  // The accepted profile. The cases below change one field at a time, so each refusal has a single
  // cause.
  const nlohmann::json good = {{"id", "neoforge-21.1.77"}, {"inheritsFrom", "1.21.1"}, {"mainClass", "M"}};
  // Every call writes the same probe.jar again, so a returned path is good only until the next
  // call. Each expectation below builds its jar and reads it in one statement.
  auto jar_with = [&](std::map<std::string, std::string> entries) {
    ZipBuilder z;
    for (auto& [n, b] : entries) z.add(n, b);
    const stdfs::path p = dir / "probe.jar";
    z.write(p);
    return p;
  };
  auto with_profile = [&](nlohmann::json doc) { return jar_with({{"version.json", doc.dump()}}); };
  auto changed = [&](const char* key, nlohmann::json value) {
    auto d = good;
    d[key] = std::move(value);
    return d;
  };

  EXPECT_THAT(read_neoforge_installer_profile(with_profile(good), "1.21.1"), HoldsValue());
  // The id becomes a folder and file name below versions, so a separator, a space, a parent
  // reference and an empty id are all refused.
  for (const char* id : {"neoforge/21", "neo forge", "..", ""}) {
    EXPECT_THAT(read_neoforge_installer_profile(with_profile(changed("id", id)), "1.21.1"),
                FailsWith("NeoForge supplied an incompatible launch profile."))
        << id;
  }
  EXPECT_THAT(read_neoforge_installer_profile(with_profile(changed("inheritsFrom", "1.21")), "1.21.1"),
              FailsWith("NeoForge supplied an incompatible launch profile."));
  EXPECT_THAT(read_neoforge_installer_profile(with_profile(changed("mainClass", "")), "1.21.1"),
              FailsWith("NeoForge supplied an incompatible launch profile."));
  // Only an entry at the top of the archive counts, not one of the same name in a folder.
  EXPECT_THAT(read_neoforge_installer_profile(jar_with({{"data/version.json", good.dump()}}), "1.21.1"),
              FailsWith("The NeoForge installer has no launch profile."));
  EXPECT_THAT(read_neoforge_installer_profile(jar_with({{"version.json", "[1, 2"}}), "1.21.1"),
              FailsWith("The NeoForge launch profile is invalid."));
  // The limit is 16 MiB and this entry is 16777217 bytes, one more. Spaces alone are no JSON
  // either, so this sentence also shows that the size is checked before the text is parsed.
  EXPECT_THAT(read_neoforge_installer_profile(
                  jar_with({{"version.json", std::string(16u * 1024u * 1024u + 1u, ' ')}}), "1.21.1"),
              FailsWith("The NeoForge launch profile is too large."));
  dir.write("not-a-zip.jar", "plain text");
  EXPECT_THAT(read_neoforge_installer_profile(dir / "not-a-zip.jar", "1.21.1"),
              FailsWith("The NeoForge installer is not a valid archive."));
  EXPECT_THAT(read_neoforge_installer_profile(dir / "missing.jar", "1.21.1"),
              FailsWith("The NeoForge installer is unavailable."));
}

// The console program is taken only when it exists, so the same call is made before and after
// java.exe is written and gives javaw.exe first, then java.exe. On Linux the chosen java is
// returned unchanged.
TEST(InstallerJava, PrefersTheConsoleJavaBesideTheChosenOne) {
  TempDir dir;
  const auto javaw = dir.write("jdk/bin/javaw.exe", "");
  EXPECT_EQ(installer_java(javaw, platform::windows_descriptor()), javaw);
  const auto console = dir.write("jdk/bin/java.exe", "");
  EXPECT_EQ(installer_java(javaw, platform::windows_descriptor()), console);
  const auto linux_java = dir.write("jre/bin/java", "");
  EXPECT_EQ(installer_java(linux_java, platform::linux_descriptor()), linux_java);
}

}  // namespace
}  // namespace kelvo::gamefiles
