// Profile preparation through the prepare commands, against the loopback
// Thunderstore: a profile built with its dependencies, reused when nothing
// changed, rebuilt when something did, the user's configuration kept, and
// failures that leave the old profile whole and no staging folder behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "support/app_world.hpp"
#include "support/suite_https.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/realdata.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/zip_builder.hpp"
#include "thunderstore/games.hpp"
#include "thunderstore/package_install.hpp"
#include "thunderstore/profile_folder.hpp"
#include "thunderstore/profile_prepare.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeThunderstore;
using ::kelvo::testing::FakeTsPackage;
using ::kelvo::testing::FakeTsVersion;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::kelvo::testing::tree;
using json::Json;

// Makes a package with one version, one DLL and one config file. The DLL holds the package's full
// name, so a test can tell from an installed file which package placed it, and the config holds
// "default", so a value kept from the user can be told from a fresh one.
FakeTsPackage mod(std::string owner, std::string name, std::string version = "1.0.0",
                  std::vector<std::string> dependencies = {}) {
  FakeTsPackage p;
  p.owner = std::move(owner);
  p.name = std::move(name);
  p.versions[0].number = std::move(version);
  p.versions[0].dependencies = std::move(dependencies);
  // Reads p.name rather than the name parameter, which was moved from above and no longer has a
  // reliable value.
  p.versions[0].files = {{"plugins/" + p.name + ".dll", p.full_name()}, {"config/" + p.name + ".cfg", "default"}};
  return p;
}

// Each test publishes packages to the fake Thunderstore, runs a prepare command in the app world,
// then looks at three things: the reply or error, the folder on disk, and the requests the server
// recorded. The game's folder name and the command name have to belong together, as "repo" and
// prepare_repo_modpack do; the defaults are for Lethal Company.
class PrepareProfile : public testing::SuiteHttpsTest<testing::AppWorldTest> {
 protected:
  void SetUp() override {
    SuiteHttpsTest::SetUp();
    // No scanner unless a test sets one.
    world().manage(std::make_shared<platform::ScanSettings>(no_scanner()));
  }
  void TearDown() override { world().shutdown(); }

  // Points the configured scanner at a path that does not exist. Preparations succeed with this
  // setting, unlike with a scanner that runs and exits with an error, so the tests that are not
  // about scanning need no scanner at all.
  static platform::ScanSettings no_scanner() {
    platform::ScanSettings s;
    s.configured = platform::ScannerOverride{"/nonexistent/scanner"};
    return s;
  }

  // The listing most tests use: a mod with a library, the loader pack.
  void publish_standard(std::string_view community = "lethal-company") {
    // Owner-Mod names Lib-Core as a dependency, but no mod here names the loader pack. When the
    // pack appears in a result, it was added by the resolution itself.
    fake.publish(community, {mod("Owner", "Mod", "1.0.0", {"Lib-Core-2.0.0"}), mod("Lib", "Core", "2.0.0"),
                             mod("Other", "Thing"), testing::bepinex_pack()});
  }
  // Goes through the command with JSON arguments, so argument checks and the reply's JSON form are
  // tested together with the preparation.
  Result<Json> prepare(const std::string& profile, const std::vector<std::string>& ids,
                       std::string_view command = "prepare_lethal_company_modpack") {
    return invoke(command, Json{{"profileId", profile}, {"packageIds", ids}});
  }
  stdfs::path profile_dir(const std::string& id, std::string_view game = "lethal-company") const {
    return data() / std::string(game) / "profiles" / id;
  }
  // Counts CDN downloads alone. A package is first asked for at the site under /package/download/,
  // a path that ends in a slash, and then redirected to a path ending in .zip, so one package adds
  // one here and not two.
  std::size_t archive_requests() const {
    std::size_t n = 0;
    for (const auto& r : server_->requests())
      if (r.path.ends_with(".zip")) ++n;
    return n;
  }
  // Staging folders are made beside the profile, so a leftover one shows up as an extra name in
  // this list.
  std::vector<std::string> profiles_folder_names(std::string_view game = "lethal-company") const {
    return testing::names_in(data() / std::string(game) / "profiles");
  }

  // Built with the fixture, before SetUp runs, so server_ must already point to a server at that
  // time.
  FakeThunderstore fake{*server_};
};

TEST_F(PrepareProfile, BuildsTheProfileWithItsDependenciesThenReusesItAtOnce) {
  publish_standard();
  // The same id twice counts as one direct package, as directPackages below shows.
  auto first = prepare("main", {"Owner-Mod", "Owner-Mod"});
  ASSERT_THAT(first, HoldsValue());
  const auto dir = profile_dir("main");
  EXPECT_EQ((*first)["profileId"], "main");
  EXPECT_EQ((*first)["path"], dir.string());
  EXPECT_EQ((*first)["directPackages"], 1);
  // Owner-Mod, its dependency Lib-Core, and the loader pack.
  EXPECT_EQ((*first)["installedPackages"], 3);
  EXPECT_EQ((*first)["runtimeReady"], true);
  // A package's plugins go into a folder named after its full name, while its config files go
  // straight into the BepInEx/config folder shared by the whole profile.
  EXPECT_EQ(slurp(dir / "BepInEx/plugins/Owner-Mod/Mod.dll"), "Owner-Mod");
  EXPECT_EQ(slurp(dir / "BepInEx/plugins/Lib-Core/Core.dll"), "Lib-Core");
  EXPECT_TRUE(stdfs::is_regular_file(dir / "winhttp.dll"));
  EXPECT_TRUE(stdfs::is_regular_file(dir / ".doorstop_version"));
  EXPECT_TRUE(stdfs::is_regular_file(dir / "BepInEx/core/BepInEx.Preloader.dll"));
  const auto manifest = load_profile_manifest(dir);
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->directPackageIds, std::vector<std::string>{"Owner-Mod"});
  // Dependencies come before the package that needs them, and the loader pack comes last because
  // no mod asked for it.
  EXPECT_EQ(manifest->installedPackageIds,
            (std::vector<std::string>{"Lib-Core-2.0.0", "Owner-Mod-1.0.0", "BepInEx-BepInExPack-5.4.2100"}));
  // Two mods' DLL and config each, and the pack's loader folder (6 files).
  EXPECT_EQ(manifest->installedFiles, 10u);
  EXPECT_EQ((*first)["installedFiles"], 10);
  EXPECT_EQ(archive_requests(), 3u);
  EXPECT_EQ(profiles_folder_names(), std::vector<std::string>{"main"}) << "a staging folder was left";

  // Again, in another order and with duplicates: the listing is read, no
  // archive fetched, nothing changed.
  put(dir / "BepInEx/plugins/mine.dll", "user file");
  server_->clear_requests();
  auto again = prepare("main", {"Owner-Mod"});
  ASSERT_THAT(again, HoldsValue());
  // The whole reply is compared, including installedFiles: it is still 10 although mine.dll was
  // added, so the reused profile's files are not counted anew.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(archive_requests(), 0u);
  // Reuse leaves foreign files in place. A rebuild drops them, which the next test shows, so this
  // file also proves that no rebuild took place.
  EXPECT_TRUE(stdfs::exists(dir / "BepInEx/plugins/mine.dll"));
}

TEST_F(PrepareProfile, ARebuildKeepsTheUsersConfigAndDropsEverythingElse) {
  publish_standard();
  ASSERT_THAT(prepare("p", {"Owner-Mod"}), HoldsValue());
  const auto dir = profile_dir("p");
  // Three kinds of user change: a packaged config file edited, a config file of the user's own in
  // a subfolder, and a file outside the config folder. The first two must survive the rebuild and
  // the third must not.
  put(dir / "BepInEx/config/Mod.cfg", "changed by the user");
  put(dir / "BepInEx/config/Sub/Own.cfg", "the user's own");
  put(dir / "BepInEx/plugins/added.dll", "added by the user");

  // One more package changes the resolved set, so the existing profile can't be reused.
  auto rebuilt = prepare("p", {"Owner-Mod", "Other-Thing"});
  ASSERT_THAT(rebuilt, HoldsValue());
  // The kept config is laid over the packaged one, so the user's text wins over "default".
  // Thing.cfg had no earlier copy and keeps its packaged content.
  EXPECT_EQ(slurp(dir / "BepInEx/config/Mod.cfg"), "changed by the user");
  EXPECT_EQ(slurp(dir / "BepInEx/config/Sub/Own.cfg"), "the user's own");
  EXPECT_EQ(slurp(dir / "BepInEx/config/Thing.cfg"), "default");
  EXPECT_FALSE(stdfs::exists(dir / "BepInEx/plugins/added.dll"));
  EXPECT_EQ((*rebuilt)["directPackages"], 2);
  // Three mods with two files each and the pack's six make 12 placed files. The four carried over
  // are Mod.cfg, Core.cfg, BepInEx.cfg and Sub/Own.cfg. Three of these replace files just placed,
  // so the installedFiles total counts a path twice when it is written twice, and is higher than
  // the number of files on disk.
  EXPECT_EQ((*rebuilt)["installedPackages"], 4);
  // 12 placed plus the old profile's four config files carried over.
  EXPECT_EQ((*rebuilt)["installedFiles"], 16);
  EXPECT_EQ(profiles_folder_names(), std::vector<std::string>{"p"});

  // A newer version on Thunderstore changes what would be installed.
  fake.publish("lethal-company", {mod("Owner", "Mod", "1.1.0", {"Lib-Core-2.0.0"}), mod("Lib", "Core", "2.0.0"),
                                  mod("Other", "Thing"), testing::bepinex_pack()});
  server_->clear_requests();
  ASSERT_THAT(prepare("p", {"Owner-Mod", "Other-Thing"}), HoldsValue());
  // One package changed, yet all four archives are fetched: a rebuild takes nothing but the config
  // from the old profile.
  EXPECT_EQ(archive_requests(), 4u);
  // Index 2 fits picks that are sorted before resolving: Other-Thing, then Lib-Core, Owner-Mod and
  // the pack. In the order the test lists them, Owner-Mod would be at index 1.
  EXPECT_EQ(load_profile_manifest(dir)->installedPackageIds[2], "Owner-Mod-1.1.0");
}

TEST_F(PrepareProfile, FailuresLeaveTheOldProfileWholeAndNoStagingFolder) {
  publish_standard();
  ASSERT_THAT(prepare("keep", {"Owner-Mod"}), HoldsValue());
  const auto dir = profile_dir("keep");
  put(dir / "BepInEx/config/Mod.cfg", "mine");
  // tree() gives path names without contents, so the edited config file is read separately after
  // each failure.
  const auto before = tree(dir);

  // damage changes what the server answers for Other-Thing, and sentence is the error that must
  // follow from it.
  struct Case {
    std::string what;
    std::function<void()> damage;
    std::string sentence;
  };
  const auto other = mod("Other", "Thing");
  const std::string cdn_path = "/live/repository/packages/Other-Thing-1.0.0.zip";
  const std::vector<Case> cases = {
      {"archive gone", [&] { fake.serve_chunk(cdn_path, Answer::empty(404)); }, "Other-Thing-1.0.0 returned HTTP 404."},
      {"traversal", [&] { fake.serve_chunk(cdn_path, Answer::text(testing::RawZipWriter().add("../x.dll", "x").build())); },
       "A Thunderstore package contains an unsafe path."},
      {"cut short",
       [&] {
         // Stored rather than compressed: 100000 equal bytes would deflate to a few hundred at
         // most, and the body would end before the cut at 1000 bytes was reached.
         Answer a = Answer::text(testing::ZipBuilder().add("a.dll", std::string(100000, 'a'), testing::ZipMethod::stored).build());
         a.drop_after_body_bytes = 1000;
         fake.serve_chunk(cdn_path, a);
       },
       "Other-Thing-1.0.0 download was interrupted."},
      {"served by the site itself",
       [&] {
         // The site answers with the bytes itself instead of redirecting. That is refused too,
         // since an archive has to come from the CDN.
         server_->route(std::string(testing::kThunderstoreHost), "/package/download/Other/Thing/1.0.0/",
                        Answer::text("zip bytes"));
       },
       "Other-Thing-1.0.0 redirected outside Thunderstore's package CDN."},
      {"redirected elsewhere",
       [&] {
         // The path is the same as on the CDN and only the host differs, so this case fails on the
         // host check alone.
         server_->route(std::string(testing::kThunderstoreHost), "/package/download/Other/Thing/1.0.0/",
                        Answer::redirect("https://example.com/live/repository/packages/Other-Thing-1.0.0.zip"));
       },
       "Other-Thing-1.0.0 redirected outside Thunderstore's package CDN."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Published anew for each case, with the damage applied afterwards; the other way round,
    // publishing could overwrite the damaged answer.
    publish_standard();
    c.damage();
    // Other-Thing is not in the kept profile, so asking for it forces a rebuild. With Owner-Mod
    // alone the profile would be reused and the damaged archive never fetched.
    EXPECT_THAT(prepare("keep", {"Owner-Mod", "Other-Thing"}), FailsWith(c.sentence));
    EXPECT_EQ(tree(dir), before);
    EXPECT_EQ(slurp(dir / "BepInEx/config/Mod.cfg"), "mine");
    EXPECT_EQ(profiles_folder_names(), std::vector<std::string>{"keep"});
  }
}

// The archives come several at a time, each through the site's redirect to
// the CDN, over connections kept for the whole preparation instead of two
// new ones per package; the profile is assembled in resolution order all
// the same.
TEST_F(PrepareProfile, ArchivesComeSeveralAtATimeOverKeptConnections) {
  std::vector<FakeTsPackage> packages = {testing::bepinex_pack()};
  std::vector<std::string> wanted;
  // Numbers start at 10 so that every name has two digits and text order equals number order,
  // Mod10 to Mod25. The package meant to be installed last then stays last even when ids are
  // sorted.
  for (int i = 0; i < 16; ++i) {
    packages.push_back(mod("Many", "Mod" + std::to_string(10 + i)));
    wanted.push_back(packages.back().full_name());
  }
  // The last package overwrites a file the first one placed: the order of
  // installation still decides.
  packages.back().versions[0].files.push_back({"config/Mod10.cfg", "from the last"});
  fake.publish("lethal-company", packages);
  // Starts at 1 because index 0 is the loader pack, which keeps its normal answer.
  for (std::size_t i = 1; i < packages.size(); ++i) {
    const auto& p = packages[i];
    Answer slow = Answer::redirect(testing::archive_url(p, p.versions[0]));
    // The delay holds each request open long enough for others to overlap it. With instant
    // answers, the peak could stay at 1 even when fetching in parallel.
    slow.delay_before_headers = std::chrono::milliseconds(50);
    server_->route(std::string(testing::kThunderstoreHost), "/package/download/Many/" + p.name + "/1.0.0/", slow);
  }
  server_->clear_requests();
  server_->reset_peaks();
  // The count of accepted connections runs on across the server's life, so the test compares a
  // difference.
  const std::size_t connections_before = server_->connections_accepted();
  auto built = prepare("kept", wanted);
  ASSERT_THAT(built, HoldsValue());
  EXPECT_EQ((*built)["installedPackages"], 17);
  // Mod10 and Mod25 both write this file. It holds Mod25's text whichever archive arrived first,
  // so files are placed in resolution order and not in order of arrival.
  EXPECT_EQ(slurp(profile_dir("kept") / "BepInEx/config/Mod10.cfg"), "from the last");
  EXPECT_EQ(archive_requests(), packages.size());
  EXPECT_GT(server_->peak_in_flight(), 1u) << "the archives were fetched one after another";
  // With 17 packages, a new connection to the site and another to the CDN for each would make 34.
  // Fewer than 17 is possible only when connections serve several packages.
  EXPECT_LT(server_->connections_accepted() - connections_before, packages.size())
      << "the connections were not kept between packages";
}

// The archives travel several at a time. The first that fails stops the
// batch: the ones not yet started are never asked for, and the old profile
// and the profiles folder stay as they were.
TEST_F(PrepareProfile, AFailingPackageStopsTheOthersAndLeavesNoStaging) {
  std::vector<FakeTsPackage> packages = {testing::bepinex_pack()};
  std::vector<std::string> wanted;
  for (int i = 0; i < 24; ++i) {
    packages.push_back(mod("Many", "Mod" + std::to_string(10 + i)));
    wanted.push_back(packages.back().full_name());
  }
  fake.publish("lethal-company", packages);
  // Builds the old profile first, while the answers are still quick and complete, so there is
  // something for the failure to leave untouched.
  ASSERT_THAT(prepare("many", wanted), HoldsValue());
  const auto dir = profile_dir("many");
  put(dir / "BepInEx/config/Mod10.cfg", "mine");
  const auto before = tree(dir);

  // A newer version of the first package makes a rebuild; its archive is
  // refused at once while every other one is slow to come.
  packages[1].versions[0].number = "1.1.0";
  fake.publish("lethal-company", packages);
  // Starts at 2, leaving out the pack at index 0 and the failing package at index 1. The failure
  // then arrives while the slow requests are still waiting for their headers.
  for (std::size_t i = 2; i < packages.size(); ++i) {
    const auto& p = packages[i];
    Answer slow = Answer::redirect(testing::archive_url(p, p.versions[0]));
    slow.delay_before_headers = std::chrono::milliseconds(300);
    server_->route(std::string(testing::kThunderstoreHost),
                   "/package/download/Many/" + p.name + "/" + p.versions[0].number + "/", slow);
  }
  fake.serve_chunk("/live/repository/packages/Many-Mod10-1.1.0.zip", Answer::empty(404));
  server_->clear_requests();
  EXPECT_THAT(prepare("many", wanted), FailsWith("Many-Mod10-1.1.0 returned HTTP 404."));
  // Counts the first step at the site, not the .zip requests, because a package counts as started
  // even if its archive is never reached.
  std::size_t asked = 0;
  for (const auto& r : server_->requests())
    if (r.path.starts_with("/package/download/")) ++asked;
  // The batch has 25 packages. Asking for all 25 would mean the failure did not stop those still
  // waiting; how many were already under way is left open.
  EXPECT_LT(asked, packages.size()) << "packages after the failure were still fetched";
  EXPECT_EQ(tree(dir), before);
  EXPECT_EQ(slurp(dir / "BepInEx/config/Mod10.cfg"), "mine");
  EXPECT_EQ(profiles_folder_names(), std::vector<std::string>{"many"}) << "a staging folder was left";
}

// Each archive is capped at 256 MiB (a longer declared length is refused
// before its body), and all archives of one preparation together at the
// profile cap: exactly the cap is accepted, one byte less refused.
TEST_F(PrepareProfile, TheArchiveAndProfileCapsHold) {
  publish_standard();
  // The body is two bytes and only the declared length is one byte over the cap, so the limit is
  // tested without sending 256 MiB.
  Answer huge = Answer::text("PK");
  huge.declared_length = kMaxPackageArchiveBytes + 1;
  fake.serve_chunk("/live/repository/packages/Other-Thing-1.0.0.zip", huge);
  EXPECT_THAT(prepare("caps", {"Owner-Mod", "Other-Thing"}), FailsWith("Other-Thing-1.0.0 exceeds the package size limit."));
  // There was no earlier profile named "caps", so after the failure the profiles folder must be
  // empty.
  EXPECT_EQ(profiles_folder_names(), std::vector<std::string>{});

  std::vector<FakeTsPackage> packages = {mod("Owner", "Mod", "1.0.0", {"Lib-Core-2.0.0"}), mod("Lib", "Core", "2.0.0"),
                                         testing::bepinex_pack()};
  // The profile cap is compared with the sum of the archive sizes as downloaded, not with the
  // unpacked files.
  std::uint64_t total = 0;
  for (auto& p : packages) {
    auto& v = p.versions[0];
    // A package that already carries an archive keeps it; for the others it is built here and
    // stored in the version, so the size added up belongs to the very bytes that are published.
    if (v.archive.empty()) {
      testing::ZipBuilder zip;
      for (const auto& [name, content] : v.files) zip.add(name, content);
      v.archive = zip.build();
    }
    total += v.archive.size();
  }
  fake.publish("lethal-company", packages);
  // Calls the function directly because the command's arguments have no place for a cap. The scan
  // setting must then be passed in the options as well.
  PrepareOptions options;
  options.scan = no_scanner();
  options.max_profile_bytes = total - 1;
  EXPECT_THAT(prepare_thunderstore_profile(world().app(), kLethalCompany, "caps", {"Owner-Mod"}, options),
              FailsWith("The resolved modpack exceeds Kelvo's profile size limit."));
  EXPECT_EQ(profiles_folder_names(), std::vector<std::string>{});
  // The same request with one byte more room succeeds, so the refusal above came from the cap and
  // nothing else.
  options.max_profile_bytes = total;
  EXPECT_THAT(prepare_thunderstore_profile(world().app(), kLethalCompany, "caps", {"Owner-Mod"}, options),
              HoldsValue());
}

TEST_F(PrepareProfile, AFailedSwapPutsTheOldProfileBackWithTheUsersConfig) {
  publish_standard();
  ASSERT_THAT(prepare("swap", {"Owner-Mod"}), HoldsValue());
  const auto dir = profile_dir("swap");
  put(dir / "BepInEx/config/Mod.cfg", "the user's settings");
  const auto before = tree(dir);
  // Makes the last step fail, after download and staging have worked, when the new folder is to
  // take the old one's place.
  fail_profile_swap_for_testing(true);
  // The result is kept and checked only after the switch is off again, so that no later
  // preparation runs with it on.
  auto failed = prepare("swap", {"Owner-Mod", "Other-Thing"});
  fail_profile_swap_for_testing(false);
  // The expected text stops at the colon; the cause that follows is left unchecked.
  EXPECT_THAT(failed, FailsWith("Could not activate the Lethal Company profile: "));
  EXPECT_EQ(tree(dir), before);
  EXPECT_EQ(slurp(dir / "BepInEx/config/Mod.cfg"), "the user's settings");
  EXPECT_EQ(profiles_folder_names(), std::vector<std::string>{"swap"});
}

TEST_F(PrepareProfile, WhatAKilledPreparationLeftGoesWithTheNextOne) {
  publish_standard();
  const auto dir = profile_dir("swept");
  // Sets up what a killed run leaves: a staging folder beside a profile that does not exist yet,
  // with a half-filled profile inside. The next preparation of the same profile id must remove it.
  const auto left = fs::unique_sibling(dir, "staging");
  put(left / "profile/BepInEx/plugins/half.dll", "half a profile");
  ASSERT_THAT(prepare("swept", {"Owner-Mod"}), HoldsValue());
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_EQ(profiles_folder_names(), std::vector<std::string>{"swept"});
}

TEST_F(PrepareProfile, ArgumentsAndIdsAreCheckedBeforeAnyRequest) {
  publish_standard();
  // Empty, 81 characters long, a dot, a space, and a letter outside ASCII. The id becomes a folder
  // name, so it is checked before any path or request is made from it.
  for (const std::string& id : {std::string(), std::string(81, 'a'), std::string("a.b"), std::string("a b"),
                                std::string("\xC3\xA9")})
    EXPECT_THAT(prepare(id, {"Owner-Mod"}), FailsWith("The Thunderstore profile ID is invalid.")) << id;
  EXPECT_EQ(server_->request_count(), 0u);
  // A null id and a number among the package ids are refused with an error that names the
  // argument.
  EXPECT_THAT(invoke("prepare_peak_modpack", Json{{"profileId", nullptr}, {"packageIds", Json::array()}}),
              FailsWith("profileId"));
  EXPECT_THAT(invoke("prepare_peak_modpack", Json{{"profileId", "a"}, {"packageIds", Json::array({1})}}),
              FailsWith("packageIds"));
  // Finding out that a package is unknown takes the listing, so this check comes after the one for
  // zero requests. The profile folder must still not be created.
  EXPECT_THAT(prepare("x", {"Nobody-Here"}), FailsWith("Thunderstore package Nobody-Here is unavailable."));
  EXPECT_FALSE(stdfs::exists(profile_dir("x")));
}

TEST_F(PrepareProfile, WithoutPackagesNothingIsFetchedAndOnlyTheConfigStays) {
  publish_standard();
  ASSERT_THAT(prepare("cfg", {"Owner-Mod"}), HoldsValue());
  server_->clear_requests();
  auto empty = prepare("cfg", {});
  ASSERT_THAT(empty, HoldsValue());
  // Not even the listing is requested when there is nothing to resolve.
  EXPECT_EQ(server_->request_count(), 0u);
  // True although the tree below holds no loader files: a profile without packages is not held to
  // the runtime check.
  EXPECT_EQ((*empty)["runtimeReady"], true);
  EXPECT_EQ((*empty)["installedPackages"], 0);
  // Config files from Owner-Mod, Lib-Core and the pack stay although their packages are gone.
  // Plugins, loader files and their folders are dropped, and a new manifest is written.
  EXPECT_EQ(tree(profile_dir("cfg")), (std::vector<std::string>{"BepInEx", "BepInEx/config", "BepInEx/config/BepInEx.cfg",
                                                                "BepInEx/config/Core.cfg", "BepInEx/config/Mod.cfg",
                                                                "kelvo-profile.json"}));
  // Again: the empty profile is reused as it is.
  const auto written = stdfs::last_write_time(profile_dir("cfg") / "kelvo-profile.json");
  ASSERT_THAT(prepare("cfg", {}), HoldsValue());
  // An unchanged write time shows that the manifest was not written again, not even with the same
  // content.
  EXPECT_EQ(stdfs::last_write_time(profile_dir("cfg") / "kelvo-profile.json"), written);
}

TEST_F(PrepareProfile, AProfileWithoutTheRuntimeIsRefusedAndABrokenOneRebuilt) {
  FakeTsPackage hollow = testing::bepinex_pack();
  // The pack keeps its usual name, so resolution accepts it; the missing loader files come to
  // light only in the profile assembled from it.
  hollow.versions[0].archive = testing::ZipBuilder().add("BepInExPack/readme.txt", "no runtime").build();
  fake.publish("repo", {mod("Owner", "Mod"), hollow});
  EXPECT_THAT(prepare("r", {"Owner-Mod"}, "prepare_repo_modpack"),
              FailsWith("The resolved profile did not contain a complete BepInEx runtime."));
  EXPECT_FALSE(stdfs::exists(profile_dir("r", "repo")));

  publish_standard("repo");
  ASSERT_THAT(prepare("r", {"Owner-Mod"}, "prepare_repo_modpack"), HoldsValue());
  // The package list and the manifest still match the request. Reuse must therefore also check
  // that the loader files are there, or the profile would be handed back without winhttp.dll.
  stdfs::remove(profile_dir("r", "repo") / "winhttp.dll");
  server_->clear_requests();
  auto rebuilt = prepare("r", {"Owner-Mod"}, "prepare_repo_modpack");
  ASSERT_THAT(rebuilt, HoldsValue());
  // All three archives are fetched again; the missing file is not repaired on its own.
  EXPECT_EQ(archive_requests(), 3u);
  EXPECT_TRUE(stdfs::exists(profile_dir("r", "repo") / "winhttp.dll"));
}

TEST_F(PrepareProfile, TheScannerChecksTheStagedProfileAndAThreatOrABrokenScannerBlocksIt) {
  publish_standard("content-warning");
  testing::StandInScanner threat(root(), "echo 'Found: Trojan.Test'; exit 1");
  // Replaces the settings that SetUp installed, and each part of this test replaces them again.
  world().manage(std::make_shared<platform::ScanSettings>(threat.settings()));
  EXPECT_THAT(prepare("s", {"Owner-Mod"}, "prepare_content_warning_modpack"),
              FailsWith("Security scan blocked this file:"));
  EXPECT_FALSE(stdfs::exists(profile_dir("s", "content-warning")));
  EXPECT_GE(threat.runs(), 1);
  EXPECT_EQ(profiles_folder_names("content-warning"), std::vector<std::string>{});

  // A ClamAV without its signature database says so, and what to do, in the
  // platform scanner's own sentence.
  testing::StandInScanner no_database(
      root() / "nodb", "echo 'LibClamAV Error: cli_loaddbdir: No supported database files found in /var/lib/clamav' >&2; exit 2");
  world().manage(std::make_shared<platform::ScanSettings>(no_database.settings()));
  EXPECT_THAT(prepare("s", {"Owner-Mod"}, "prepare_content_warning_modpack"),
              FailsSaying("StandIn could not complete the mod scan: it has no virus signature database; download it "
                          "with \"sudo freshclam\" (the clamav-freshclam package keeps it current), then try again."));
  EXPECT_FALSE(stdfs::exists(profile_dir("s", "content-warning")));

  // The same package and profile id pass once the scanner reports nothing, so the two refusals
  // above were due to the scanner alone.
  testing::StandInScanner clean(root() / "clean", "exit 0");
  world().manage(std::make_shared<platform::ScanSettings>(clean.settings()));
  ASSERT_THAT(prepare("s", {"Owner-Mod"}, "prepare_content_warning_modpack"), HoldsValue());
  EXPECT_GE(clean.runs(), 1);
}

// The real published BepInEx files and Thunderstore manifests, as packages:
// the pack carries PEAK's doorstop files and BepInEx configuration, each mod
// its real manifest with its real dependency strings, which name two
// versions of PEAK's pack.
TEST_F(PrepareProfile, RealBepInExFilesAndThunderstoreManifestsMakeAProfile) {
  // Has to come before the next line, which dereferences the folder without checking that it
  // exists.
  KELVO_REQUIRE_REALDATA();
  const auto real = *testing::realdata_folder();
  const auto doorstop = real / "bepinex/peak-bepinex5-doorstop4";
  FakeTsPackage pack = testing::bepinex_pack("BepInExPack_PEAK", "5.4.75301");
  // The two DLLs are short placeholders, while the ini, version and config files are the real ones
  // and are compared byte for byte below.
  pack.versions[0].archive = testing::ZipBuilder()
                                 .add("BepInExPack_PEAK/winhttp.dll", "doorstop proxy")
                                 .add("BepInExPack_PEAK/doorstop_config.ini", slurp(doorstop / "doorstop_config.ini"))
                                 .add("BepInExPack_PEAK/.doorstop_version", slurp(doorstop / ".doorstop_version"))
                                 .add("BepInExPack_PEAK/BepInEx/core/BepInEx.Preloader.dll", "preloader")
                                 .add("BepInExPack_PEAK/BepInEx/config/BepInEx.cfg", slurp(doorstop / "BepInEx.cfg"))
                                 .build();
  // Both versions carry the same archive, so the installed files can't show which one was chosen.
  // Only the id in the manifest does.
  pack.versions.push_back(pack.versions[0]);
  pack.versions[1].number = "5.4.2403";
  std::vector<FakeTsPackage> packages = {pack};
  std::vector<std::string> wanted;
  for (const char* name : {"Bub-EaglesEye", "HUDBuddy-HUDBuddy", "Roose-Piggyback", "glarmer-PEAK_Unlimited",
                           "nickklmao-EasyBackpack"}) {
    const std::string text = slurp(real / "thunderstore/manifests" / (std::string(name) + ".manifest.json"));
    auto doc = json::parse(text);
    ASSERT_THAT(doc, HoldsValue()) << name;
    auto rec = doc->root().as_record();
    ASSERT_THAT(rec, HoldsValue());
    const std::string full(name);
    FakeTsPackage p;
    p.owner = full.substr(0, full.find('-'));
    // The name comes from the manifest and the owner from the file name up to its first dash,
    // since the owner is not read from the manifest.
    p.name = *rec->req_string("name");
    p.versions[0].number = *rec->req_string("version_number");
    p.versions[0].description = *rec->req_string("description");
    p.versions[0].dependencies = *rec->req_string_array("dependencies");
    // Both files lie at the archive's root. The DLL must still end up in the package's own plugins
    // folder, and manifest.json must not be installed.
    p.versions[0].files = {{"manifest.json", text}, {p.name + ".dll", full}};
    packages.push_back(p);
    wanted.push_back(p.full_name());
  }
  fake.publish("peak", packages, 3);
  // Piggyback wants the newer pack, the others the older one.
  EXPECT_THAT(prepare("real", wanted, "prepare_peak_modpack"),
              FailsWith("Conflicting versions of BepInEx-BepInExPack_PEAK are required (5.4.2403 and 5.4.75301)."));
  // Without Piggyback the remaining mods agree on 5.4.2403, and the same profile id can be
  // prepared after the refusal.
  std::erase(wanted, "Roose-Piggyback");
  auto prepared = prepare("real", wanted, "prepare_peak_modpack");
  ASSERT_THAT(prepared, HoldsValue());
  const auto dir = profile_dir("real", "peak");
  EXPECT_EQ(slurp(dir / ".doorstop_version"), slurp(doorstop / ".doorstop_version"));
  EXPECT_EQ(slurp(dir / "doorstop_config.ini"), slurp(doorstop / "doorstop_config.ini"));
  EXPECT_EQ(slurp(dir / "BepInEx/config/BepInEx.cfg"), slurp(doorstop / "BepInEx.cfg"));
  EXPECT_TRUE(stdfs::is_regular_file(dir / "BepInEx/plugins/Bub-EaglesEye/EaglesEye.dll"));
  EXPECT_FALSE(stdfs::exists(dir / "BepInEx/plugins/Bub-EaglesEye/manifest.json"));
  // The pack is first because the mods name it as a dependency, and it is the older version they
  // ask for, although 5.4.75301 is listed ahead of it.
  EXPECT_EQ(load_profile_manifest(dir)->installedPackageIds.front(), "BepInEx-BepInExPack_PEAK-5.4.2403");
  EXPECT_EQ((*prepared)["installedPackages"], 5);
  EXPECT_EQ((*prepared)["runtimeReady"], true);
}

}  // namespace
}  // namespace kelvo::thunderstore
