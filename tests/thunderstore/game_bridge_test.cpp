// The BepInEx bridge: digests, copying the doorstop files into a game folder
// and taking them away, and the doorstop options for the real loader files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/hash.hpp"
#include "support/files.hpp"
#include "support/realdata.hpp"
#include "support/temp_dir.hpp"
#include "thunderstore/bridge.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Sha256File, DigestsOrTheSystemsText) {
  testing::TempDir dir;
  // An empty file is valid input: the expected text is the SHA-256 of zero bytes, so a read that
  // yields nothing must still end in a digest.
  EXPECT_EQ(sha256_file(dir.write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Larger than one piece of 64 KiB.
  std::string big(200000, 'a');
  // 200000 bytes are three full pieces of 65536 (196608) and a rest of 3392, so joining the pieces
  // and a short last one are both covered. The digest of the same string in memory is the
  // reference.
  EXPECT_EQ(sha256_file(dir.write("big", big)).value(), hash::sha256_hex(big));
  // The folder exists, so this is the case of a path that is there but whose bytes cannot be read.
  EXPECT_FALSE(sha256_file(dir.path()).has_value());
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

// Gives each test a profile holding two doorstop files and a game folder holding just the
// executable. A test changes one side and then checks the game folder's full list of names, so a
// leftover file fails it as surely as a missing one.
class Bridge : public ::testing::Test {
 protected:
  Bridge() {
    put(profile / "winhttp.dll", "MZ proxy");
    put(profile / "doorstop_config.ini", "[General]\nenabled = true\n");
    stdfs::create_directories(game);
    put(game / "PEAK.exe", "MZ");
  }
  // Members are initialised in the order they are declared, so dir has to stay above the two paths
  // built from it. All three are ready before the constructor body writes into them.
  testing::TempDir dir;
  stdfs::path profile = dir / "profile";
  stdfs::path game = dir / "game";
};

TEST_F(Bridge, CopiesWhatIsMissingAndRemovesOnlyWhatItPlaced) {
  put(game / "winhttp.dll", "MZ proxy");  // the same file, already there
  auto files = activate_bepinex_bridge(profile, game);
  ASSERT_TRUE(files.has_value()) << files.error().message;
  ASSERT_EQ(files->size(), 2u);  // no .doorstop_version in the profile
  // The entries follow the order of copying: winhttp.dll, then doorstop_config.ini. A file that
  // already had the same bytes is accepted but not marked as placed, which is what keeps it
  // through the deactivation below.
  EXPECT_FALSE((*files)[0].placed);
  EXPECT_TRUE((*files)[1].placed);
  EXPECT_EQ(slurp(game / "doorstop_config.ini"), slurp(profile / "doorstop_config.ini"));
  deactivate_bepinex_bridge(*files);
  EXPECT_THAT(names_in(game), ElementsAre("PEAK.exe", "winhttp.dll"));
}

TEST_F(Bridge, AFileChangedDuringTheRunStays) {
  auto files = activate_bepinex_bridge(profile, game);
  ASSERT_TRUE(files.has_value());
  // The new text differs from what the activation copied, so the deactivation cannot go by the
  // placed mark alone; it has to compare the content too. The untouched winhttp.dll is still
  // removed.
  put(game / "doorstop_config.ini", "[General]\nenabled = false\n");
  deactivate_bepinex_bridge(*files);
  EXPECT_THAT(names_in(game), ElementsAre("PEAK.exe", "doorstop_config.ini"));
}

TEST_F(Bridge, ADifferentFileInTheGameFolderRefusesAndLeavesNothingBehind) {
  // Only the value differs from the profile's file, true there and false here: the decision rests
  // on content, not on the name.
  put(game / "doorstop_config.ini", "[General]\nenabled = false\n");
  auto files = activate_bepinex_bridge(profile, game);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message,
            "The game folder already contains a different doorstop_config.ini. Disable the other mod "
            "manager/runtime before launching with Kelvo.");
  // winhttp.dll was copied first; the failed activation took it away again.
  EXPECT_THAT(names_in(game), ElementsAre("PEAK.exe", "doorstop_config.ini"));
}

TEST_F(Bridge, AProfileWithoutTheProxyIsRefusedAndCleanedUp) {
  // doorstop_config.ini is still in the profile, so the refusal comes from the missing DLL alone
  // and not from an empty profile.
  stdfs::remove(profile / "winhttp.dll");
  auto files = activate_bepinex_bridge(profile, game);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message, "The selected profile has no BepInEx bootstrap DLL.");
  EXPECT_THAT(names_in(game), ElementsAre("PEAK.exe"));
}

TEST_F(Bridge, ALinkInTheGameFolderIsNeverWrittenThrough) {
  auto outside = put(dir / "outside.ini", "keep");
  // Opening the link for writing would reach outside.ini, so its unchanged text proves that no
  // copy followed it. The link stays in the list of names, while winhttp.dll does not.
  stdfs::create_symlink(outside, game / "doorstop_config.ini");
  auto files = activate_bepinex_bridge(profile, game);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_THAT(names_in(game), ElementsAre("PEAK.exe", "doorstop_config.ini"));
}

TEST_F(Bridge, ADigestThatFailsAfterCopiesRemovesThem) {
  put(profile / ".doorstop_version", "4.4.1");
  // A folder stands where the marker file would go. Digesting it fails, and since the marker comes
  // after the other two files, both copies have been made by then and must be undone.
  stdfs::create_directories(game / ".doorstop_version");
  auto files = activate_bepinex_bridge(profile, game);
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message, "Is a directory");
  EXPECT_THAT(names_in(game), ElementsAre(".doorstop_version", "PEAK.exe"));
}

TEST_F(Bridge, ACopyThatFailsNamesTheCause) {
  // The "game folder" is a regular file here, so a path below it cannot be created and the
  // system's reason is appended to the bridge's own text.
  auto files = activate_bepinex_bridge(profile, game / "PEAK.exe");
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().message, "Could not activate the BepInEx bridge: Not a directory");
}

TEST(DoorstopVersion, RealLoaderFilesGiveTheirGeneration) {
  KELVO_REQUIRE_REALDATA();
  // Each folder of real loader files is read where it is, as a profile root.
  auto bepinex = testing::realdata_path("bepinex");
  EXPECT_EQ(doorstop_major_version(bepinex / "peak-bepinex5-doorstop4"), 4);  // "4.4.1PEAK", no newline
  EXPECT_EQ(doorstop_major_version(bepinex / "ror2-bepinex5-doorstop3"), 3);  // [UnityDoorstop], no marker
  EXPECT_EQ(doorstop_major_version(bepinex / "vrising-bepinex6-il2cpp"), 4);  // [General], no marker
  // An exact comparison, which also holds the real marker to having no newline and keeping its
  // suffix. The first case above has to get 4 out of just this text.
  EXPECT_EQ(slurp(bepinex / "peak-bepinex5-doorstop4" / ".doorstop_version"), "4.4.1PEAK");
}

TEST(DoorstopVersion, OptionsFollowTheGeneration) {
  testing::TempDir dir;
  // The space in the name checks that each path stays one argument and is neither split nor
  // quoted.
  auto profile = dir / "My Profile";
  stdfs::create_directories(profile);
  // Reads the options anew at each call, because the marker file in the profile changes between
  // the checks.
  auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& a : doorstop_arguments(profile, "A1")) out.push_back(a.text);
    return out;
  };
  auto core = (profile / "BepInEx" / "core").string();
  // With neither a marker nor a configuration in the profile, the Doorstop 3 names are the
  // fallback.
  EXPECT_THAT(texts(), ElementsAre("--doorstop-enable", "true", "--doorstop-target", core + "/BepInEx.Preloader.dll",
                                   "--doorstop-dll-search-override", core, "--r2profile", "A1"));
  put(profile / ".doorstop_version", "4.4.1PEAK");
  EXPECT_THAT(texts(),
              ElementsAre("--doorstop-enabled", "true", "--doorstop-target-assembly", core + "/BepInEx.Preloader.dll",
                          "--doorstop-mono-dll-search-path-override", core, "--r2profile", "A1"));
  auto args = doorstop_arguments(profile, "A1");
  // Items 3 and 5 are the values for the preloader and the core folder. They are marked as paths
  // so that a launch can turn them into Wine paths; item 7, the profile id "A1", must pass
  // unchanged.
  EXPECT_TRUE(args[3].is_path);
  EXPECT_TRUE(args[5].is_path);
  EXPECT_FALSE(args[7].is_path);
  // A trailing newline does not disturb the reading, and replacing the marker brings the older
  // names back.
  put(profile / ".doorstop_version", "3.4.0\n");
  EXPECT_EQ(texts()[0], "--doorstop-enable");
}

}  // namespace
}  // namespace kelvo::thunderstore
