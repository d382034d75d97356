/*
 * Tests for provisioning the managed client profile: moving foreign mods aside, installing the
 * bundled client jar, recording it as a hidden item and reporting progress. The fixture points the
 * resource lookup at a folder under the test's root, so a test chooses which bytes are "shipped"
 * by writing that file before it calls `provision()`. Results are then judged from the returned
 * counts, the files on disk, the metadata and the collected events. The last test leaves the
 * fixture aside and opens the jar the build really packs.
 */
#include "instances/client_profile.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <csignal>
#include <mutex>

#include "core/json.hpp"
#include "instances/content_listing.hpp"
#include "instances/content_sections.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/obey_permissions.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::names_in;
using kelvo::testing::put;
using kelvo::testing::slurp;

// The literal is split because `\x04` directly followed by the "c" of "client" would be read as
// one longer hex escape.
const std::string kJar = std::string("PK\x03\x04", 4) + "client mod stand-in";

class ClientProfileTest : public kelvo::testing::AppWorldTest {
 protected:
  // Without a fallback, a test that spoils or removes the resource cannot be rescued by a jar from
  // the build tree.
  ClientProfileTest() {
    resources_ = root() / "app-resources";
    put(resources_ / kClientModResource, kJar);
    use_resources(resources_, std::nullopt);
    app().events().listen("download-progress", [this](const std::string& payload) {
      std::lock_guard lock(mutex_);
      progress_.push_back(payload);
    });
  }
  // The override lives outside the fixture, so it is cleared here or it would leak into the next
  // test.
  ~ClientProfileTest() override { set_client_mod_resource_folders_for_testing(std::nullopt); }

  // The folder is captured by value because the lookup runs later, inside `provision()`, when this
  // parameter is gone.
  void use_resources(stdfs::path folder, std::optional<stdfs::path> fallback) {
    set_client_mod_resource_folders_for_testing(ClientModResourceFolders{
        [folder]() -> Result<stdfs::path> { return folder; }, std::move(fallback)});
  }
  stdfs::path profile() const { return instance("kelvo-1-20-1"); }
  stdfs::path mods() const { return profile() / "mods"; }
  stdfs::path client() const { return mods() / kClientModFileName; }
  // Retired mods land in the data folder, outside the profile, so the game does not load them from
  // there.
  stdfs::path retired() const { return data() / "retired-kelvo-mods"; }
  std::vector<std::string> progress() {
    std::lock_guard lock(mutex_);
    return progress_;
  }
  Result<ClientProfileProvisionResult> provision(std::string_view id = "kelvo-1-20-1") {
    return provision_kelvo_profile(app(), id, "dl-7");
  }

  stdfs::path resources_;

 private:
  std::mutex mutex_;
  std::vector<std::string> progress_;
};

// The three ids differ from a managed one by case, by being unrelated and by a trailing space, so
// matching has to be exact.
TEST_F(ClientProfileTest, OtherIdsAreRefusedBeforeAnythingHappens) {
  for (auto id : {"Kelvo-1-20-1", "pack", "kelvo-1-20-1 "})
    EXPECT_THAT(provision(id), FailsSaying("This is not a managed Kelvo profile.")) << id;
  // Not even the data folder exists, which shows the id is checked before any folder is created.
  EXPECT_FALSE(stdfs::exists(data()));
  EXPECT_TRUE(progress().empty());
}

TEST_F(ClientProfileTest, ForeignModsAreRetiredAndTheClientModInstalledAndHidden) {
  put(mods() / "sodium.jar", "sodium");
  put(mods() / "extra" / "inner.txt");
  put(profile() / "resourcepacks" / "x.zip");
  // Both files get a recorded item, so the test can tell that retiring a mod drops its item while
  // the resource pack keeps its own.
  ASSERT_THAT(record_installed_content(
                  profile(), {{.section = "mods", .fileName = "sodium.jar", .name = "Sodium",
                               .version = "1", .source = "Modrinth", .projectId = "AANobbMI",
                               .releaseId = "r"},
                              {.section = "resourcepacks", .fileName = "x.zip", .name = "X",
                               .version = "1", .source = "Modrinth", .projectId = "x",
                               .releaseId = "r"}}),
              HoldsValue());

  auto result = provision();
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(to_json(*result).dump(), R"({"installedFiles":1,"systemFiles":1,"alreadyReady":false})");

  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"kelvo-client-1.20.1.jar"});
  EXPECT_EQ(slurp(client()), kJar);
  auto backups = names_in(retired());
  ASSERT_EQ(backups.size(), 1u);
  // 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(backups[0].size(), 36u) << "a UUID folder";
  // Folders inside mods are moved whole, along with the jars.
  EXPECT_EQ(names_in(retired() / backups[0]), (std::vector<std::string>{"extra", "sodium.jar"}));
  EXPECT_EQ(slurp(retired() / backups[0] / "sodium.jar"), "sodium");

  auto doc = load_content_metadata(profile());
  ASSERT_EQ(doc.items.size(), 2u);
  EXPECT_EQ(doc.items[0].section, "resourcepacks");
  EXPECT_EQ(doc.items[1], client_mod_metadata());
  EXPECT_TRUE(doc.items[1].hidden);

  // The listing leaves the client mod out.
  auto listed = list_instance_content(app(), "kelvo-1-20-1");
  ASSERT_THAT(listed, HoldsValue());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "resourcepacks:x.zip");

  EXPECT_EQ(progress(),
            (std::vector<std::string>{
                R"({"id":"dl-7","progress":1,"detail":"Preparing Kelvo Client","speed":null,"remaining":null})",
                R"({"id":"dl-7","progress":100,"detail":"Kelvo Client ready","speed":null,"remaining":null})"}));
}

// `installedFiles` counts what this run wrote and so falls to 0, while `systemFiles` stays 1
// because the jar is still in place.
TEST_F(ClientProfileTest, ASecondProvisioningIsAlreadyReadyAndMakesNoBackup) {
  ASSERT_THAT(provision(), HoldsValue());
  auto again = provision();
  ASSERT_THAT(again, HoldsValue());
  EXPECT_EQ(again->installedFiles, 0u);
  EXPECT_EQ(again->systemFiles, 1u);
  EXPECT_TRUE(again->alreadyReady);
  EXPECT_FALSE(stdfs::exists(retired()));
}

// The bytes equal the shipped jar, but the name does not, and the name decides: the disabled copy
// leaves the folder and a new one is written.
TEST_F(ClientProfileTest, ADisabledClientModIsRetiredAndAFreshCopyWritten) {
  put(mods() / "kelvo-client-1.20.1.jar.disabled", kJar);
  auto result = provision();
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(result->installedFiles, 1u);
  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"kelvo-client-1.20.1.jar"});
}

// The old file starts with "PK" too, so looking like a jar is not enough to be kept when the
// shipped bytes differ and can be written.
TEST_F(ClientProfileTest, AnOutdatedClientModIsReplaced) {
  put(client(), "PK old build");
  auto result = provision();
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(result->installedFiles, 1u);
  EXPECT_FALSE(result->alreadyReady);
  EXPECT_EQ(slurp(client()), kJar);
  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"kelvo-client-1.20.1.jar"});
}

TEST_F(ClientProfileTest, InvalidResourceFailsAfterForeignModsWereMoved) {
  put(mods() / "sodium.jar");
  // One resource is cut off after three bytes, the other is long enough but has the wrong start.
  // Only the first pass finds a foreign mod to move.
  for (std::string bad : {std::string("PK\x03", 3), std::string("ZIP!not a jar")}) {
    put(resources_ / kClientModResource, bad);
    EXPECT_THAT(provision(), FailsSaying("The bundled Kelvo Client component is invalid.")) << bad;
  }
  EXPECT_FALSE(stdfs::exists(mods() / "sodium.jar"));
  EXPECT_FALSE(stdfs::exists(client()));
  // Each failed run sends its opening event and never the one with progress 100, so two runs give
  // two events.
  EXPECT_EQ(progress().size(), 2u) << "only the two starts were reported";
}

TEST_F(ClientProfileTest, ResourceIsLookedUpInTheFallbackFolderThenReportedMissing) {
  auto fallback = root() / "build-tree";
  put(fallback / kClientModResource, kJar + "from the build tree");
  use_resources(root() / "empty", fallback);
  ASSERT_THAT(provision(), HoldsValue());
  EXPECT_EQ(slurp(client()), kJar + "from the build tree");

  // A usable client jar is already installed from the step above, yet a missing resource is still
  // an error.
  use_resources(root() / "empty", root() / "also-empty");
  EXPECT_THAT(provision(), FailsSaying("The bundled Kelvo Client component is missing."));
  use_resources(root() / "empty", std::nullopt);
  EXPECT_THAT(provision(), FailsSaying("The bundled Kelvo Client component is missing."));

  // A lookup that fails is reported differently from one that succeeds but leads to a folder
  // without the jar.
  set_client_mod_resource_folders_for_testing(ClientModResourceFolders{
      []() -> Result<stdfs::path> { return fail("no resource folder"); }, std::nullopt});
  EXPECT_THAT(provision(), FailsSaying("The bundled Kelvo Client path is unavailable."));
}

// Following the link would move files that belong to another folder, so the run must stop before
// it retires anything.
TEST_F(ClientProfileTest, LinkedModsFolderIsRefusedAndNothingMoves) {
  auto elsewhere = root() / "elsewhere-mods";
  put(elsewhere / "someone-elses.jar", "keep");
  stdfs::create_directories(profile());
  stdfs::create_directory_symlink(elsewhere, mods());
  EXPECT_THAT(provision(), FailsSaying("The Kelvo mods folder must be inside its own profile."));
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"someone-elses.jar"});
  EXPECT_FALSE(stdfs::exists(retired()));
}

// Here only the entry is a link, not the mods folder. The link itself is moved, and the file it
// points to keeps its place and content.
TEST_F(ClientProfileTest, LinkedForeignModIsMovedAsALink) {
  auto outside = put(root() / "outside.jar", "keep");
  stdfs::create_directories(mods());
  stdfs::create_symlink(outside, mods() / "linked.jar");
  ASSERT_THAT(provision(), HoldsValue());
  auto backups = names_in(retired());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(stdfs::is_symlink(retired() / backups[0] / "linked.jar"));
  EXPECT_EQ(slurp(outside), "keep");
}

TEST_F(ClientProfileTest, LockedTargetKeepsAValidClientModOrFails) {
  kelvo::testing::ObeyPermissions obey;  // root too
  // The folders are made first, since nothing can be created in mods once it is read-only.
  ASSERT_THAT(create_instance_structure(app(), "kelvo-1-20-1"), HoldsValue());
  put(client(), "PK an older but valid jar");
  ::chmod(mods().c_str(), 0555);
  // Write permission returns before the assertions, because a failing ASSERT leaves the test at
  // once and would keep the folder locked.
  auto kept = provision();
  ::chmod(mods().c_str(), 0755);
  ASSERT_THAT(kept, HoldsValue());
  EXPECT_EQ(kept->installedFiles, 0u);
  EXPECT_EQ(slurp(client()), "PK an older but valid jar");
  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"kelvo-client-1.20.1.jar"}) << "a temporary stayed";

  // Without the "PK" start the existing file cannot serve as a substitute, so the same lock now
  // makes the run fail.
  put(client(), "garbage");
  ::chmod(mods().c_str(), 0555);
  auto failed = provision();
  ::chmod(mods().c_str(), 0755);
  EXPECT_THAT(failed, FailsSaying("The Kelvo Client component could not be installed."));
}

// Whatever stops provisioning between the jar and its hidden item (here the
// item cannot be saved; a kill does the same), the jar never shows up as the
// player's own local mod.
TEST_F(ClientProfileTest, TheClientJarIsNeverListedAsLocalWhenItsItemWasNotRecorded) {
  ASSERT_THAT(create_instance_structure(app(), "kelvo-1-20-1"), HoldsValue());
  // A non-empty folder under the metadata file's name cannot be replaced by a file, not even by
  // root, so saving the item fails.
  stdfs::create_directories(profile() / ".kelvo-content.json" / "held");
  EXPECT_THAT(provision(), FailsSaying("The installed content metadata could not be finalized."));
  // With the obstacle gone the listing finds no recorded item and has to recognise the jar without
  // one.
  stdfs::remove_all(profile() / ".kelvo-content.json");
  auto listed = list_instance_content(app(), "kelvo-1-20-1");
  ASSERT_THAT(listed, HoldsValue());
  for (const auto& e : *listed) EXPECT_NE(e.fileName, kClientModFileName) << "listed as " << e.source;
}

TEST_F(ClientProfileTest, AStaleClientJarThatCannotBeReplacedIsNeverReady) {
  // A shipped jar larger than the file-size limit set below cannot be written
  // (the limit holds even for root); the small metadata file still can.
  const std::string shipped = kJar + std::string(64 * 1024, 'x');
  // 23 bytes of `kJar` plus 65536 make 65559, well over the 16384 allowed below.
  put(resources_ / kClientModResource, shipped);
  ASSERT_THAT(provision(), HoldsValue());  // the item is recorded
  put(client(), "PK an older but valid jar");
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process; ignored, it lets the oversized write return an error that
  // provisioning can handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit drops, so it can be raised again without privileges.
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto kept = provision();
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_THAT(kept, HoldsValue());
  EXPECT_EQ(kept->installedFiles, 0u);
  EXPECT_FALSE(kept->alreadyReady) << "the shipped bytes are not in place";
  EXPECT_EQ(slurp(client()), "PK an older but valid jar");
  // With the limit lifted the same call replaces the stale jar, so the earlier failure left
  // nothing that blocks a retry.
  auto ready = provision();
  ASSERT_THAT(ready, HoldsValue());
  EXPECT_EQ(ready->installedFiles, 1u);
  EXPECT_EQ(slurp(client()), shipped);
}

// The jar the build packs is what a real profile receives: a zip whose
// fabric.mod.json names the client mod.
TEST(BundledClientMod, BuildPacksAFabricJarForKelvoClient) {
  // A plain TEST, so the default folders are read here and not the fixture's override.
  auto folders = default_client_mod_resource_folders();
  ASSERT_TRUE(folders.fallback_folder.has_value()) << "the build sets its resource folder";
  auto jar = *folders.fallback_folder / kClientModResource;
  ASSERT_TRUE(stdfs::is_regular_file(jar)) << jar;

  int error = 0;
  zip_t* archive = zip_open(jar.c_str(), ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  zip_stat_t st;
  ASSERT_EQ(zip_stat(archive, "fabric.mod.json", 0, &st), 0);
  std::string text(st.size, '\0');
  zip_file_t* f = zip_fopen(archive, "fabric.mod.json", 0);
  ASSERT_NE(f, nullptr);
  // A short read would leave zero bytes at the end of `text`, so the full size is required before
  // parsing.
  ASSERT_EQ(zip_fread(f, text.data(), st.size), static_cast<zip_int64_t>(st.size));
  zip_fclose(f);
  zip_close(archive);

  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value());
  auto rec = doc->root().as_record();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(*rec->req_u64("schemaVersion"), 1u);
  EXPECT_EQ(*rec->req_string("id"), "kelvo-client");
  // The version inside the jar must match the one provisioning records, so both have to be raised
  // together.
  EXPECT_EQ(*rec->req_string("version"), client_mod_metadata().version);
  EXPECT_EQ(*rec->req_string("environment"), "client");
}

}  // namespace
}  // namespace kelvo::instances
