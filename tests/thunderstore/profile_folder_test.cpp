// The profile folder: id rule, where a profile lives, the manifest's strict
// reading and its written form, the runtime check and the package folder name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "thunderstore/profile_folder.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;

// Checks the rules of a profile folder from its id to the result reported to the caller. An id is
// validated and turned into a path, a manifest is written and read back strictly, and the result
// combines the manifest's counts with a look at the loader files on disk. Only the manifest and
// result tests touch the disk, each in a temporary folder of its own.
TEST(ProfileId, AcceptsOneToEightyLettersDigitsHyphensAndUnderscores) {
  EXPECT_TRUE(is_valid_profile_id("a"));
  EXPECT_TRUE(is_valid_profile_id(std::string(80, 'Z')));
  EXPECT_TRUE(is_valid_profile_id("My-Profile_2"));
  // Besides the two lengths just outside the range, this refuses dots and slashes, so an id can
  // never be ".." or lead out of the profiles folder. Letters means ASCII letters only.
  for (std::string bad : {std::string(), std::string(81, 'a'), std::string("a b"), std::string("a.b"),
                          std::string("a/b"), std::string("..") , std::string("caf\xC3\xA9")})
    EXPECT_FALSE(is_valid_profile_id(bad)) << bad;
}

TEST(ProfileDir, LiesUnderTheGamesDataFolderAndChecksTheIdFirst) {
  const stdfs::path data = "/data/kelvo";
  // The path is only put together, so "/data/kelvo" need not exist.
  auto dir = profile_dir_in(data, kLethalCompany, "A1");
  ASSERT_THAT(dir, HoldsValue());
  EXPECT_EQ(*dir, data / "lethal-company" / "profiles" / "A1");
  EXPECT_THAT(profile_dir_in(data, kPeak, "a.b"), FailsWith("The Thunderstore profile ID is invalid."));

  AppHandle app(1, 1);
  bool asked = false;
  app.set_data_folder_resolver([&]() -> Result<stdfs::path> {
    asked = true;
    return fail("no data folder");
  });
  // The resolver would fail with a message of its own, so getting the id's message, with asked
  // still false, shows that the id is checked before the data folder is looked up.
  EXPECT_THAT(resolve_thunderstore_profile_dir(app, kRepo, ""), FailsWith("The Thunderstore profile ID is invalid."));
  EXPECT_FALSE(asked);
  // With a valid id the resolver is reached, and its error is passed on unchanged.
  EXPECT_THAT(resolve_thunderstore_profile_dir(app, kRepo, "x"), FailsWith("no data folder"));
  app.shutdown();
}

TEST(ProfileManifest, RoundTripsInItsWrittenFormAndIgnoresUnknownMembers) {
  testing::TempDir dir;
  ProfileManifest m;
  m.profileId = "p1";
  m.directPackageIds = {"Owner-Mod"};
  m.installedPackageIds = {"Owner-Mod-1.0.0", "BepInEx-BepInExPack-5.4.2100"};
  m.installedFiles = 42;
  ASSERT_THAT(store_profile_manifest(dir.path(), m), HoldsValue());
  // The written form is fixed to the byte: member order, two-space indent and no newline at the
  // end. The version 1 comes from the struct's default, as the test never sets it.
  EXPECT_EQ(slurp(dir / "kelvo-profile.json"),
            "{\n  \"formatVersion\": 1,\n  \"profileId\": \"p1\",\n  \"directPackageIds\": [\n    \"Owner-Mod\"\n  ],\n"
            "  \"installedPackageIds\": [\n    \"Owner-Mod-1.0.0\",\n    \"BepInEx-BepInExPack-5.4.2100\"\n  ],\n"
            "  \"installedFiles\": 42\n}");
  EXPECT_EQ(load_profile_manifest(dir.path()), m);

  // A different format version is still read and handed back as it is, so deciding what to do with
  // it is left to the caller.
  put(dir / "kelvo-profile.json",
      R"({"formatVersion":2,"profileId":"p","directPackageIds":[],"installedPackageIds":[],"installedFiles":0,"extra":true})");
  auto read = load_profile_manifest(dir.path());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->formatVersion, 2);
}

TEST(ProfileManifest, AnythingButTheFiveTypedMembersCountsAsNoManifest) {
  testing::TempDir dir;
  EXPECT_FALSE(load_profile_manifest(dir.path()).has_value());  // missing
  // Holds three valid members, so a text that uses it can only be refused for what comes before.
  const std::string good_tail = R"("directPackageIds":[],"installedPackageIds":[],"installedFiles":0})";
  // In turn: a member is missing, one appears twice, the version is 256 and no longer fits in
  // eight bits, the id is null, a list holds a number, the count is negative, and the text is not
  // JSON.
  for (std::string text : {
           std::string(R"({"formatVersion":1,"profileId":"p","directPackageIds":[],"installedPackageIds":[]})"),
           std::string(R"({"formatVersion":1,"profileId":"p","profileId":"q",)") + good_tail,
           std::string(R"({"formatVersion":256,"profileId":"p",)") + good_tail,
           std::string(R"({"formatVersion":1,"profileId":null,)") + good_tail,
           std::string(R"({"formatVersion":1,"profileId":"p","directPackageIds":[1],"installedPackageIds":[],"installedFiles":0})"),
           std::string(R"({"formatVersion":1,"profileId":"p","directPackageIds":[],"installedPackageIds":[],"installedFiles":-1})"),
           std::string("not json"),
       }) {
    put(dir / "kelvo-profile.json", text);
    EXPECT_FALSE(load_profile_manifest(dir.path()).has_value()) << text;
  }
  stdfs::remove(dir / "kelvo-profile.json");
  // The target is a complete, valid manifest, so the link is the only reason left for refusing it.
  put(dir / "elsewhere.json",
      R"({"formatVersion":1,"profileId":"p","directPackageIds":[],"installedPackageIds":[],"installedFiles":0})");
  stdfs::create_symlink(dir / "elsewhere.json", dir / "kelvo-profile.json");
  EXPECT_FALSE(load_profile_manifest(dir.path()).has_value()) << "a link is not the manifest";
}

TEST(ProfileResult, RuntimeIsReadyWithoutPackagesOrWithBothLoaderFilesAsRegularFiles) {
  testing::TempDir dir;
  ProfileManifest m;
  m.installedFiles = 3;
  // No loader file exists yet, but a profile without packages needs none.
  auto r = build_profile_result("id", dir.path(), m);
  EXPECT_TRUE(r.runtimeReady);
  m.directPackageIds = {"A-B"};
  m.installedPackageIds = {"A-B-1.0.0", "BepInEx-BepInExPack-5.4.0"};
  EXPECT_FALSE(build_profile_result("id", dir.path(), m).runtimeReady);
  put(dir / "winhttp.dll");
  // One of the two loader files is not enough.
  EXPECT_FALSE(build_profile_result("id", dir.path(), m).runtimeReady);
  put(dir / "elsewhere.dll");
  stdfs::create_directories(dir / "BepInEx/core");
  // The link leads to an existing regular file, which shows that the check does not follow links.
  stdfs::create_symlink(dir / "elsewhere.dll", dir / "BepInEx/core/BepInEx.Preloader.dll");
  EXPECT_FALSE(build_profile_result("id", dir.path(), m).runtimeReady);
  // The link has to go first, so that a regular file is created under this name.
  stdfs::remove(dir / "BepInEx/core/BepInEx.Preloader.dll");
  put(dir / "BepInEx/core/BepInEx.Preloader.dll");
  r = build_profile_result("id", dir.path(), m);
  EXPECT_TRUE(r.runtimeReady);
  // Both package numbers are the lengths of the manifest's lists, 1 and 2, while the file count is
  // taken over as stored.
  EXPECT_EQ(to_json(r).dump(), R"({"profileId":"id","path":")" + dir.path().string() +
                                   R"(","directPackages":1,"installedPackages":2,"installedFiles":3,"runtimeReady":true})");
  EXPECT_EQ(to_json(ThunderstoreLaunchResult{41, "Steam", false, 0}).dump(),
            R"({"pid":41,"versionId":"Steam","modded":false,"installedPackages":0})");
}

TEST(PackageFolderName, KeepsSafeBytesAndGivesOneUnderscorePerCharacter) {
  EXPECT_EQ(sanitize_package_folder_name("Owner-Mod_1.2"), "Owner-Mod_1.2");
  // Characters are replaced, not bytes: the accented letter (two bytes), the space and the emoji
  // (four bytes) give the three underscores at the end.
  EXPECT_EQ(sanitize_package_folder_name("My Owner-Caf\xC3\xA9 \xF0\x9F\x98\x80"), "My_Owner-Caf___");
  // A byte that is not valid UTF-8 counts as one character. The literal is split because "b" would
  // otherwise be read as a further hex digit of the escape.
  EXPECT_EQ(sanitize_package_folder_name("a\xFF" "b/c"), "a_b_c");
}

}  // namespace
}  // namespace kelvo::thunderstore
