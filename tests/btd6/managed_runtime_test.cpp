// The managed mod runtime against the loopback fake of the code host: the
// install with its checks of the release, the download and the archive, the
// reuse of a ready runtime, and the activation of a modded start in the game
// folder with its cleanup.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "btd6/managed_runtime.hpp"
#include "btd6_world.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "support/files.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::btd6 {
namespace {

using ::kelvo::testing::FakeRuntimeRelease;
using ::kelvo::testing::mz_file;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::RawZipWriter;
using ::kelvo::testing::runtime_zip;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Fixture for ensure_managed_runtime() alone. No game is installed, and each test publishes the
// release it needs, so a test that publishes nothing sees a code host without one.
class ManagedRuntime : public testing::Btd6Test {
 protected:
  void SetUp() override { start_services(); }
  // The version is fixed here, so the releases, markers and folder names in these tests are all
  // measured against 0.7.2.
  Result<stdfs::path> ensure() { return ensure_managed_runtime(app(), "btd6", "0.7.2"); }
  // Nothing but finished runtimes in the game id's folder.
  std::vector<std::string> game_id_folder() const { return names_in(runtime_dir().parent_path()); }
};

TEST_F(ManagedRuntime, InstallsOnceWithItsMarkerAndThenReusesItWithoutAsking) {
  // Built once: an archive carries the time it was made.
  const std::string archive = runtime_zip();
  code_host->publish_runtime({.archive = archive});
  auto dir = ensure();
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  // The result is the final folder, not the staging one the archive was unpacked in.
  EXPECT_EQ(*dir, runtime_dir());
  EXPECT_THAT(names_in(*dir), UnorderedElementsAre("version.dll", "dobby.dll", "MelonLoader", "kelvo-runtime.json"));
  auto marker = json::Json::parse(slurp(*dir / "kelvo-runtime.json"));
  EXPECT_EQ(marker["version"], "0.7.2");
  EXPECT_EQ(marker["sourceUrl"], testing::FakeCodeHost::runtime_asset_url("v0.7.2"));
  // The marker holds the hash of the archive as downloaded, not of the unpacked files.
  EXPECT_EQ(marker["archiveSha256"], hash::sha256_hex(archive));
  EXPECT_TRUE(marker["installedAt"].is_number_unsigned());
  EXPECT_FALSE(slurp(*dir / "kelvo-runtime.json").ends_with("\n"));
  EXPECT_THAT(game_id_folder(), ElementsAre("melonloader-0.7.2"));
  // The archive and the unpacked files went through the scanner.
  EXPECT_GE(scanner.runs(), 2);
  const auto downloads = code_host->runtime_downloads();
  EXPECT_EQ(downloads, 1u);
  ASSERT_TRUE(ensure().has_value());
  // Still one lookup after two calls: a ready runtime is recognised from the disk alone, so it
  // also works without a network.
  EXPECT_EQ(code_host->release_lookups(), 1u);
}

TEST_F(ManagedRuntime, AStaleRuntimeIsDeletedAndInstalledAgain) {
  code_host->publish_runtime();
  ASSERT_TRUE(ensure().has_value());
  // Four ways for a runtime to stop being ready: a marker for another version, a marker that is no
  // JSON, a marker without installedAt, and a good marker whose MelonLoader folder is gone. The
  // last shows that the marker alone is not enough.
  const std::vector<std::function<void()>> spoil = {
      [&] { put(runtime_dir() / "kelvo-runtime.json", R"({"version":"0.7.3","sourceUrl":"u","archiveSha256":"a","installedAt":1})"); },
      [&] { put(runtime_dir() / "kelvo-runtime.json", "{not json"); },
      [&] { put(runtime_dir() / "kelvo-runtime.json", R"({"version":"0.7.2","sourceUrl":"u","archiveSha256":"a"})"); },
      [&] { stdfs::remove_all(runtime_dir() / "MelonLoader"); },
  };
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    spoil[i]();
    // A stray file tells a fresh install from one unpacked over the old folder, which would leave
    // it behind.
    put(runtime_dir() / "left-over", "x");
    ASSERT_TRUE(ensure().has_value()) << i;
    EXPECT_FALSE(stdfs::exists(runtime_dir() / "left-over")) << i;
    // The install before the loop was download 1, so round 0 makes 2 and round 3 makes 5.
    EXPECT_EQ(code_host->runtime_downloads(), i + 2);
  }
}

TEST_F(ManagedRuntime, OfflineAStaleRuntimeIsGoneAndTheCallSaysWhy) {
  // A runtime folder without a marker counts as stale, even though it holds a loader file.
  put(runtime_dir() / "version.dll", "MZ");
  auto r = ensure();  // nothing routed: the lookup answers 404
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("The official runtime release could not be read: ")) << r.error().message;
  // The stale folder is deleted although no replacement could be fetched, so a failed call leaves
  // no half-valid runtime for a later start to pick up.
  EXPECT_FALSE(stdfs::exists(runtime_dir()));
  // Now the connection drops before any answer. That is reported in other words than the 404
  // above, where the host did answer but had no release to give.
  server->route_prefix("api.github.com", "/", kelvo::testing::Answer{.drop_before_headers = true});
  r = ensure();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("The Kelvo mod runtime could not be checked: ")) << r.error().message;
  EXPECT_THAT(game_id_folder(), IsEmpty());
}

TEST_F(ManagedRuntime, EveryRefusalLeavesNoRuntimeAndNoStagingFolder) {
  const std::string good = runtime_zip();
  // Builds an archive from raw entry names, so that names a careful zip tool might reject, such as
  // ../evil.dll, reach the code under test unchanged.
  auto zip_of = [](std::vector<std::pair<std::string, std::string>> entries) {
    RawZipWriter w;
    for (auto& [n, d] : entries) w.add(n, d);
    return w.build();
  };
  std::vector<std::pair<std::string, std::string>> many;
  // One more than 4096 entries, f0 to f4096. Their contents are empty, so it is the number of
  // files and not their size that gets the archive refused.
  for (int i = 0; i < 4097; ++i) many.emplace_back("f" + std::to_string(i), "");
  struct Case {
    std::string what;
    FakeRuntimeRelease release;
    std::string error;
  };
  // The cases follow the path of an install: release, download, archive, unpacked files. The tag
  // v0.7.21 begins with v0.7.2, so comparing only the start would let it pass. The big size,
  // 134217729, is one byte over 128 MiB. The backslash case shows that Windows separators count
  // when looking for dot dot, and the no loader case has both DLLs but lacks the MelonLoader
  // folder.
  std::vector<Case> cases = {
      {"tag", {.tag = "v0.7.21"}, "Kelvo expected runtime v0.7.2, but GitHub returned v0.7.21."},
      {"asset", {.asset_name = "MelonLoader.x64.tar"}, "The official x64 runtime archive is missing from the release."},
      {"url", {.url = "https://github.com/Someone/MelonLoader/releases/download/v0.7.2/MelonLoader.x64.zip"},
       "The official runtime download URL did not match Kelvo's allowlist."},
      {"size 0", {.size = 0}, "The official runtime archive has an unsafe size."},
      {"size big", {.size = 134217729}, "The official runtime archive has an unsafe size."},
      {"no digest", {.digest = ""}, "The official release does not provide a SHA-256 digest. Kelvo refused the download."},
      {"null digest", {.digest = "null"},
       "The official release does not provide a SHA-256 digest. Kelvo refused the download."},
      {"upper prefix", {.digest = "SHA256:" + hash::sha256_hex(good)},
       "The official release does not provide a SHA-256 digest. Kelvo refused the download."},
      {"wrong digest", {.digest = "sha256:" + std::string(64, '0')}, "The downloaded runtime failed SHA-256 verification."},
      {"short body", {.size = good.size() + 1}, "The downloaded runtime archive size did not match the signed release metadata."},
      {"long body", {.size = good.size() - 1}, "The downloaded runtime archive size did not match the signed release metadata."},
      {"dot dot", {.archive = zip_of({{"version.dll", "MZ"}, {"../evil.dll", "MZ"}})}, "The runtime archive contains an unsafe path."},
      {"backslash dot dot", {.archive = zip_of({{"MelonLoader\\..\\..\\evil.dll", "MZ"}})}, "The runtime archive contains an unsafe path."},
      {"drive", {.archive = zip_of({{"C:/Windows/evil.dll", "MZ"}})}, "The runtime archive contains an unsafe path."},
      {"colon", {.archive = zip_of({{"a:b", "MZ"}})}, "The runtime archive contains an unsafe path."},
      {"absolute", {.archive = zip_of({{"/etc/evil", "MZ"}})}, "The runtime archive contains an unsafe path."},
      {"too many", {.archive = zip_of(many)}, "The runtime archive contains an unsafe number of files."},
      {"no loader", {.archive = zip_of({{"version.dll", "MZ"}, {"dobby.dll", "MZ"}})},
       "The official runtime archive did not contain the expected loader files."},
      {"link", {.archive = kelvo::testing::ZipBuilder().add("version.dll", "MZ").add_directory("MelonLoader")
                               .add_symlink("MelonLoader/escape", "/etc").build()},
       "The runtime contains an unsafe symbolic link."},
      {"threat", {.archive = runtime_zip(true, {{"MelonLoader/evil.dll", std::string("MZ ") + testing::kThreatWord}})},
       "Security scan blocked this file: "},
  };
  for (auto& c : cases) {
    // A case with an archive of its own and no digest set gets the true hash of that archive.
    // Without it the bad archives would be stopped at the digest check, and the checks of their
    // contents would go untested. A digest that a case sets itself is kept.
    if (!c.release.digest && c.release.archive != good) c.release.digest = "sha256:" + hash::sha256_hex(c.release.archive);
    code_host->publish_runtime(c.release);
    auto r = ensure();
    ASSERT_FALSE(r.has_value()) << c.what;
    // Compared by its beginning, because the scanner's refusal goes on with the file and the
    // threat it found.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.what << ": " << r.error().message;
    // An empty folder covers both the finished runtime and any staging folder next to it. It also
    // means that each case starts without leftovers from the one before.
    EXPECT_THAT(game_id_folder(), IsEmpty()) << c.what;
  }
}

// Three tolerances in one install: dobby.dll is optional, the asset name matches in any letter
// case, and so do the hex digits of the digest. The sha256: prefix stays in lower case here, since
// the upper-case prefix is refused in the test above.
TEST_F(ManagedRuntime, ARuntimeWithoutDobbyIsAcceptedAndAnUpperCaseDigestMatches) {
  const std::string archive = runtime_zip(false);
  std::string upper = hash::sha256_hex(archive);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  code_host->publish_runtime({.archive = archive, .asset_name = "melonloader.X64.ZIP", .digest = "sha256:" + upper});
  ASSERT_TRUE(ensure().has_value());
  EXPECT_FALSE(stdfs::exists(runtime_dir() / "dobby.dll"));
}

TEST_F(ManagedRuntime, TheGameIdIsCheckedBeforeAnythingElse) {
  // The ID becomes a folder name, so capitals, an underscore and a path that climbs out are all
  // turned down before a path is built from them.
  for (const char* id : {"BTD6", "btd_6", "../x"})
    EXPECT_EQ(managed_runtime_dir(app(), id, "0.7.2").error().message, "The managed runtime game ID is invalid.") << id;
  // Game ID and version both go into the path, so games and versions never share a runtime folder.
  EXPECT_EQ(*managed_runtime_dir(app(), "sprocket", "0.7.3"),
            data() / "managed-runtimes" / "sprocket" / "melonloader-0.7.3");
}

class ModdedActivation : public testing::Btd6Test {
 protected:
  // The member runtime is declared further down but already has its value here, because member
  // initialisers run before the constructor's body.
  ModdedActivation() {
    install_game();
    put(runtime / "version.dll", mz_file("proxy"));
    put(runtime / "dobby.dll", mz_file("dobby"));
    stdfs::create_directories(runtime / "MelonLoader");
  }
  stdfs::path runtime = root() / "runtime";
};

TEST_F(ModdedActivation, StagesEnabledModsPlacesTheBridgeIsolatesTheLoaderAndUndoesItAll) {
  mod("A.dll");
  mod("B.DLL");
  // The next three entries must not be staged: a disabled mod, a file that is no DLL, and a folder
  // with a DLL's name.
  mod("C.dll.disabled");
  put(mods_dir() / "readme.txt", "x");
  stdfs::create_directories(mods_dir() / "Sub.dll");
  // A loader of the player's own would get in the way of the managed one, so the activation
  // renames its folder, and the cleanup must bring it back with its contents.
  put(game_dir() / "MelonLoader" / "own.txt", "the player's own loader");
  auto activation = prepare_modded_launch(runtime, game_dir());
  ASSERT_TRUE(activation.has_value()) << activation.error().message;
  EXPECT_THAT(names_in(runtime / "Mods"), UnorderedElementsAre("A.dll", "B.DLL"));
  EXPECT_EQ(slurp(game_dir() / "version.dll"), slurp(runtime / "version.dll"));
  EXPECT_TRUE(stdfs::exists(game_dir() / "dobby.dll"));
  EXPECT_FALSE(stdfs::exists(game_dir() / "MelonLoader"));
  ASSERT_TRUE(activation->isolated_loader_dir.has_value());
  // Only the beginning of the new name is fixed; callers find the folder through
  // isolated_loader_dir.
  EXPECT_TRUE(activation->isolated_loader_dir->filename().string().starts_with("MelonLoader.user-disabled-"));

  cleanup_modded_launch(*activation);
  EXPECT_FALSE(stdfs::exists(game_dir() / "version.dll"));
  EXPECT_FALSE(stdfs::exists(game_dir() / "dobby.dll"));
  EXPECT_EQ(slurp(game_dir() / "MelonLoader" / "own.txt"), "the player's own loader");
  EXPECT_FALSE(stdfs::exists(runtime / "Mods"));
}

TEST_F(ModdedActivation, AnIdenticalBridgeFileIsAcceptedAndLeftAChangedOneIsNotDeleted) {
  // The same bytes as the runtime's proxy, so the activation has no reason to refuse the file and
  // no need to copy it.
  put(game_dir() / "version.dll", mz_file("proxy"));
  auto activation = prepare_modded_launch(runtime, game_dir());
  ASSERT_TRUE(activation.has_value());
  // Entry 0 is version.dll and entry 1 is dobby.dll. The placed flag marks what this run put there
  // itself, and the cleanup leaves alone whatever was there before.
  EXPECT_FALSE(activation->bridge_files[0].placed);
  EXPECT_TRUE(activation->bridge_files[1].placed);
  // Having placed a file is not enough to delete it: its bytes must still be the ones that were
  // copied, or it may belong to somebody else by now.
  put(game_dir() / "dobby.dll", "MZ replaced while the game ran");
  cleanup_modded_launch(*activation);
  EXPECT_TRUE(stdfs::exists(game_dir() / "version.dll"));
  EXPECT_EQ(slurp(game_dir() / "dobby.dll"), "MZ replaced while the game ran");
}

TEST_F(ModdedActivation, ADifferentBridgeFileOrOneDifferingOnlyInCaseIsRefusedAndTheCallUndoesItself) {
  for (const std::string& foreign : {"dobby.dll", "DOBBY.dll", "Version.DLL"}) {
    // Version.DLL gets the very bytes of the runtime's proxy, so only its letter case can be the
    // reason for the refusal. Windows programs treat both spellings as one name, while a
    // case-sensitive Linux folder can hold both files side by side.
    put(game_dir() / foreign, foreign.starts_with("Version") ? mz_file("proxy") : "MZ another dobby");
    auto activation = prepare_modded_launch(runtime, game_dir());
    ASSERT_FALSE(activation.has_value()) << foreign;
    // The message names the bridge file in its own spelling, not the one found: Version.DLL is
    // reported as version.dll.
    const std::string which = text::ascii_lower(foreign) == "version.dll" ? "version.dll" : "dobby.dll";
    EXPECT_EQ(activation.error().message,
              "The game already contains a different " + which + ". Kelvo refused to overwrite a file it does not own.");
    // Only the foreign file is left: the bridge file placed before it is gone.
    EXPECT_THAT(names_in(game_dir()), UnorderedElementsAre("BloonsTD6.exe", foreign)) << foreign;
    EXPECT_FALSE(stdfs::exists(runtime / "Mods"));
    // The foreign file has to go, or the next round would be refused because of this one.
    stdfs::remove(game_dir() / foreign);
  }
}

TEST_F(ModdedActivation, AnIsolatedLoaderKeepsItsNameWhenANewOneAppeared) {
  put(game_dir() / "MelonLoader" / "a", "old");
  auto activation = prepare_modded_launch(runtime, game_dir());
  ASSERT_TRUE(activation.has_value());
  // Stands for a loader folder that turned up while the game ran. Renaming the old one back would
  // overwrite or mix the two, so both stay where they are.
  put(game_dir() / "MelonLoader" / "b", "new");
  cleanup_modded_launch(*activation);
  EXPECT_TRUE(stdfs::exists(*activation->isolated_loader_dir / "a"));
  EXPECT_TRUE(stdfs::exists(game_dir() / "MelonLoader" / "b"));
}

// The launcher can die while a modded game runs; its bridge files were
// recorded in the data folder before they were copied, so the next start
// takes them away (only while they still hold the runtime's bytes), and a
// live run's files stay however often another process looks.
TEST_F(ModdedActivation, BridgeFilesOfARunWhoseLauncherDiedGoNextTimeAndALiveRunKeepsItsOwn) {
  const auto security = data() / "security";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto activation = prepare_modded_launch(runtime, game_dir(), security);
    // SIGKILL leaves no chance for a cleanup, so the bridge files and their record stay behind as
    // after a crash. The exit code path is taken only when the preparation failed.
    if (activation.has_value()) ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the modded preparation failed";
  ASSERT_TRUE(stdfs::exists(game_dir() / "version.dll"));
  ASSERT_TRUE(stdfs::exists(game_dir() / "dobby.dll"));
  // The player put a dobby of their own there since.
  put(game_dir() / "dobby.dll", "MZ the player's own dobby");

  // Recovery decides file by file: version.dll still has the recorded bytes and goes, the changed
  // dobby.dll stays. The record is dropped either way, so the player's file is not looked at
  // again.
  recover_bridge_files(security);
  EXPECT_FALSE(stdfs::exists(game_dir() / "version.dll"));
  EXPECT_EQ(slurp(game_dir() / "dobby.dll"), "MZ the player's own dobby");
  EXPECT_FALSE(stdfs::exists(security / std::string(kBridgeRecordFile)));
  // The player's dobby would make the next activation refuse, as a different bridge file.
  stdfs::remove(game_dir() / "dobby.dll");

  auto live = prepare_modded_launch(runtime, game_dir(), security);
  ASSERT_TRUE(live.has_value()) << live.error().message;
  // The record exists again, but its run is still alive, so this call must take nothing away.
  recover_bridge_files(security);
  EXPECT_TRUE(stdfs::exists(game_dir() / "version.dll")) << "a live run's bridge went";
  EXPECT_TRUE(stdfs::exists(game_dir() / "dobby.dll"));
  // A second activation is refused while the first is held. The files in the game folder are
  // identical to the runtime's, so without this check it would be accepted and share them with the
  // live run.
  auto second = prepare_modded_launch(runtime, game_dir(), security);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "Bloons TD 6 is already running with mods.");
  cleanup_modded_launch(*live);
  EXPECT_THAT(names_in(game_dir()), UnorderedElementsAre("BloonsTD6.exe"));
  // A normal cleanup removes the record along with the files, leaving nothing for a later
  // recovery.
  EXPECT_FALSE(stdfs::exists(security / std::string(kBridgeRecordFile)));
}

// Only a bridge file's name is ever taken, whatever a record says.
TEST_F(ModdedActivation, ARecordNamingAnyOtherFileRemovesNothing) {
  const auto security = data() / "security";
  const auto victim = put(root() / "precious.sav", "MZ proxy");
  // The path exists and the hash is right, so the file's name is the only thing left that can stop
  // the removal.
  put(security / std::string(kBridgeRecordFile),
      json::to_pretty(json::Json{{"files", json::Json::array({json::Json{
                                               {"path", victim.string()},
                                               {"sha256", hash::sha256_hex("MZ proxy")}}})}}));
  recover_bridge_files(security);
  EXPECT_EQ(slurp(victim), "MZ proxy");
}

}  // namespace
}  // namespace kelvo::btd6
