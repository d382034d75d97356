// The version install against the fake Mojang and loader services: vanilla,
// Fabric, Forge and NeoForge; what is reused on a second install; what the
// Linux install leaves out; and the sentence of each step that can fail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "core/endpoints.hpp"
#include "core/hash.hpp"
#include "gamefiles/file_stamps.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/version_catalogue.hpp"
#include "gamefiles/version_install.hpp"
#include "support/app_world.hpp"
#include "core/fs.hpp"
#include "support/fake_https.hpp"
#include "support/fake_loaders.hpp"
#include "support/fake_mojang.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeLoaders;
using ::kelvo::testing::FakeMojang;
using ::kelvo::testing::FakeVersion;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::StandInJava;
using ::kelvo::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Installs game versions into a temporary data folder and compares the files, the requests, the
// progress events and the error sentences with what the fake services published. A test first
// publishes a version, and a loader where needed, and then calls install(), which builds a new
// context each time. The folder, the client and the fake server last for the whole test, so a
// repeated install meets what the earlier one left on disk. Tests clear the request log between
// installs to count just the requests of the next one, and replace routes to change what the
// services answer.
class VersionInstall : public ::testing::Test {
 protected:
  // The result refers to a version held by the fake. One test keeps the first reference while it
  // publishes a second version, so publishing must not move earlier versions.
  const FakeVersion& publish(std::string id = "1.20.1") {
    ::kelvo::testing::FakeVersionSpec wanted;
    wanted.id = std::move(id);
    wanted.asset_count = 30;
    return mojang.publish_version(wanted);
  }

  Result<PreparedVersion> install(std::string loader, std::string game = "1.20.1",
                                  std::optional<std::string> requested = std::nullopt) {
    VersionInstallContext context{data.path(), events, client, endpoints::current(),
                                  [this](std::uint32_t major) -> Result<stdfs::path> {
                                    installer_java_majors.push_back(major);
                                    return StandInJava::java();
                                  }};
    return install_minecraft_version(context, {"launch-survival", std::move(game), std::move(loader),
                                               std::move(requested)});
  }

  // Lists only `id` in the manifest, served as `bytes` with `sha1`.
  void publish_document(const std::string& id, const std::string& bytes, std::optional<std::string> sha1 = {}) {
    // The manifest route is replaced as a whole, so versions published earlier are no longer
    // listed afterwards. Without a given sha1 the entry carries the hash of `bytes` and the
    // document passes its integrity check; a test passes another hash to make that check fail.
    const std::string path = "/v1/packages/custom/" + id + ".json";
    server.route(std::string(::kelvo::testing::kMojangMetaHost), path, Answer::json(bytes));
    json manifest = {{"latest", {{"release", id}, {"snapshot", id}}},
                     {"versions",
                      json::array({{{"id", id},
                                    {"type", "release"},
                                    {"url", FakeHttps::url(::kelvo::testing::kMojangMetaHost, path)},
                                    {"sha1", sha1.value_or(hash::sha1_hex(bytes))},
                                    {"time", "2024-01-01T00:00:00+00:00"},
                                    {"releaseTime", "2024-01-01T00:00:00+00:00"}}})}};
    server.route(std::string(::kelvo::testing::kMojangMetaHost),
                 std::string(::kelvo::testing::kVersionManifestPath), Answer::json(manifest.dump()));
  }
  // A published version's document changed by `edit`, listed alone.
  void publish_changed(const FakeVersion& base, const std::function<void(json&)>& edit) {
    // Each edit starts from the document as first published, so changes from earlier calls do not
    // add up. The hash is taken from the new text when it is published.
    json doc = json::parse(base.json);
    edit(doc);
    publish_document(base.id, doc.dump());
  }

  stdfs::path root() const { return data / "minecraft"; }
  // Keeps the order in which the events were sent, which lets a test check that progress does not
  // step back.
  std::vector<int> percents() const {
    std::vector<int> out;
    for (auto& p : events.payloads("download-progress")) out.push_back(p["progress"].get<int>());
    return out;
  }
  std::vector<std::string> details() const {
    std::vector<std::string> out;
    for (auto& p : events.payloads("download-progress")) out.push_back(p["detail"].get<std::string>());
    return out;
  }

  TempDir data;
  // The order of these members matters: the seam needs the server, the two fakes hold on to the
  // server, and the client is made once the seam is in place. They are destroyed in reverse, so
  // the server outlives the members that use it.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeMojang mojang{server};
  FakeLoaders loaders{server};
  GameDownloadClient client = make_game_download_client();
  ::kelvo::testing::EventLog events;
  // One entry for each time an install asked for a Java; empty means that no loader installer
  // needed one.
  std::vector<std::uint32_t> installer_java_majors;
};

TEST_F(VersionInstall, VanillaBringsEverythingOntoTheDiskForThisPlatformOnly) {
  const auto& v = publish();
  auto got = install("vanilla");
  ASSERT_THAT(got, HoldsValue());

  EXPECT_EQ(got->version_name, "1.20.1");
  EXPECT_EQ(got->asset_index_id, v.asset_index_id);
  EXPECT_EQ(got->java_major_version, 17u);
  EXPECT_EQ(got->metadata.main_class, "net.minecraft.client.main.Main");
  EXPECT_EQ(data.read("minecraft/versions/1.20.1/1.20.1.json"), v.json);
  EXPECT_EQ(data.read("minecraft/versions/1.20.1/1.20.1.jar"), v.client);

  // Linux libraries in metadata order, then the client jar; nothing for Windows.
  std::vector<stdfs::path> expected;
  for (const char* p : {"com/example/core/1.0/core-1.0.jar", "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar",
                        "org/example/platform/2.0/platform-2.0.jar", "com/example/derived/1.0/derived-1.0.jar"})
    expected.push_back(root() / "libraries" / p);
  expected.push_back(root() / "versions/1.20.1/1.20.1.jar");
  // Compares the order as well as the content, since Java takes a class from the first class path
  // entry that has it.
  EXPECT_EQ(got->classpath, expected);
  // Looks at the requests and not just the disk, so a Windows file that was fetched and then
  // thrown away would fail here too.
  for (auto& r : server.requests()) {
    EXPECT_NE(r.host, "downloads.example.com");
    EXPECT_EQ(r.path.find("windows"), std::string::npos) << r.path;
  }
  EXPECT_FALSE(stdfs::exists(root() / "libraries/com/example/windows-only"));

  EXPECT_EQ(got->natives_dir, root() / "natives/1.20.1");
  for (const auto& [name, content] : v.native_files)
    EXPECT_EQ(data.read(stdfs::path("minecraft/natives/1.20.1") / name), content);

  EXPECT_EQ(got->logging_argument,
            "-Dlog4j.configurationFile=" + (root() / "log-configs" / v.logging_id).string());
  EXPECT_EQ(data.read(stdfs::path("minecraft/log-configs") / v.logging_id), v.logging);
  EXPECT_TRUE(stdfs::is_regular_file(root() / "assets/indexes" / (v.asset_index_id + ".json")));

  const auto p = percents();
  ASSERT_FALSE(p.empty());
  // The install covers the range from 5 to 86 and does not report 100 itself. Equal neighbours are
  // allowed, because is_sorted only rejects a step back.
  EXPECT_EQ(p.front(), 5);
  EXPECT_EQ(p.back(), 86);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  // The total is 4, the libraries meant for Linux; the client jar and the Windows library are not
  // counted.
  EXPECT_THAT(details(), Contains("Checking libraries 4 of 4"));
  EXPECT_THAT(details(), Contains("Preparing native libraries"));
}

TEST_F(VersionInstall, ASecondInstallFetchesOnlyMetadataAndRefillsTheNatives) {
  const auto& v = publish();
  ASSERT_THAT(install("vanilla"), HoldsValue());
  server.clear_requests();
  const stdfs::path stray = root() / "natives/1.20.1/stale.so";
  data.write("minecraft/natives/1.20.1/stale.so", "old");
  // This edit is what makes the install ask for the manifest once. With an untouched document no
  // manifest request is made, as the next test shows.
  data.write("minecraft/versions/1.20.1/1.20.1.json", "edited by hand");

  ASSERT_THAT(install("vanilla"), HoldsValue());
  // The client jar, libraries and assets are all reused, although the version document had to be
  // fetched again.
  EXPECT_THAT(mojang.file_requests(), ::testing::IsEmpty());
  EXPECT_EQ(server.requests_to(::kelvo::testing::kMojangMetaHost, ::kelvo::testing::kVersionManifestPath).size(), 1u);
  EXPECT_EQ(data.read("minecraft/versions/1.20.1/1.20.1.json"), v.json);
  // The natives folder is filled anew rather than added to, so a library from an earlier install
  // cannot linger and be loaded.
  EXPECT_FALSE(stdfs::exists(stray));
}

// An installed document that still matches the manifest entry it was
// installed from is launched from without asking the metadata host; once
// the version list has seen the manifest name other content for it, the
// next install fetches the manifest and the new document.
TEST_F(VersionInstall, AnInstalledDocumentIsUsedWithoutTheManifestUntilTheVersionListSeesItChange) {
  const auto& v = publish();
  ASSERT_THAT(install("vanilla"), HoldsValue());
  server.clear_requests();
  ASSERT_THAT(install("vanilla"), HoldsValue());
  EXPECT_THAT(server.requests_to(::kelvo::testing::kMojangMetaHost, ::kelvo::testing::kVersionManifestPath),
              ::testing::IsEmpty());
  EXPECT_THAT(mojang.file_requests(), ::testing::IsEmpty());

  // The manifest now names a changed document for the same id.
  publish_changed(v, [](json& doc) { doc["mainClass"] = "net.minecraft.client.main.Changed"; });
  server.clear_requests();
  // The saved document still agrees with the entry it was installed from, so the change at the
  // service goes unnoticed and no request is made.
  ASSERT_THAT(install("vanilla"), HoldsValue());
  EXPECT_THAT(server.requests_to(::kelvo::testing::kMojangMetaHost, ::kelvo::testing::kVersionManifestPath),
              ::testing::IsEmpty());
  const stdfs::path versions = root() / "versions";
  // The versions folder is the optional third argument. With it, listing the versions also lets
  // later installs learn that the manifest names other content for an installed id; reading the
  // list is what ends the offline use of the old document.
  ASSERT_THAT(list_release_versions(client, FakeHttps::url(::kelvo::testing::kMojangMetaHost,
                                                           ::kelvo::testing::kVersionManifestPath),
                                    &versions),
              HoldsValue());
  server.clear_requests();
  auto changed = install("vanilla");
  ASSERT_THAT(changed, HoldsValue());
  EXPECT_EQ(changed->metadata.main_class, "net.minecraft.client.main.Changed");
  EXPECT_EQ(server.requests_to(::kelvo::testing::kMojangMetaHost, ::kelvo::testing::kVersionManifestPath).size(), 1u);
  EXPECT_THAT(data.read("minecraft/versions/1.20.1/1.20.1.json"), ::testing::HasSubstr("Changed"));

  // A kept entry the document no longer matches decides nothing.
  data.write("minecraft/versions/1.20.1/1.20.1.json", v.json);
  server.clear_requests();
  changed = install("vanilla");
  ASSERT_THAT(changed, HoldsValue());
  EXPECT_EQ(changed->metadata.main_class, "net.minecraft.client.main.Changed");
  EXPECT_EQ(server.requests_to(::kelvo::testing::kMojangMetaHost, ::kelvo::testing::kVersionManifestPath).size(), 1u);
}

TEST_F(VersionInstall, AFileChangedAfterItWasVerifiedIsFetchedAgain) {
  const auto& v = publish();
  ASSERT_THAT(install("vanilla"), HoldsValue());
  // The second install hashes what the first fetched and records it.
  ASSERT_THAT(install("vanilla"), HoldsValue());
  // These bindings refer into the published version, which has to stay alive while the cases run.
  // Which object and library come first does not matter, as each case damages one file of its own.
  const auto& [object_hash, object_bytes] = *v.objects.begin();
  const auto& [library_path, library_bytes] = *v.linux_libraries.begin();
  // `change` damages `file`, and `content` is what the next install must put back.
  struct Case {
    const char* name;
    stdfs::path file;
    std::string content;
    std::function<void(const stdfs::path&)> change;
  };
  // Each case gives the file away by something else: the first leaves size and modification time
  // as they were, the second changes the size, and the third puts a different file under the same
  // name.
  const Case cases[] = {
      {"one byte changed, size and modification time put back", root() / "versions/1.20.1/1.20.1.jar", v.client,
       [](const stdfs::path& p) {
         struct stat st {};
         ASSERT_EQ(::stat(p.c_str(), &st), 0);
         std::string bytes = ::kelvo::testing::slurp(p);
         // Flipping one bit in the middle changes the hash but keeps the length.
         bytes[bytes.size() / 2] ^= 1;
         ::kelvo::testing::put(p, bytes);
         // Restores the modification time and leaves the access time alone. The change time cannot
         // be set this way, so it still shows that the file was written.
         const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"truncated", root() / "libraries" / library_path, library_bytes,
       [](const stdfs::path& p) { stdfs::resize_file(p, 1); }},
      {"replaced", root() / "assets/objects" / object_hash.substr(0, 2) / object_hash, object_bytes,
       [](const stdfs::path& p) {
         // The new content is written beside the object and renamed over it, so the path leads to
         // a new inode instead of the old file with new bytes.
         stdfs::rename(::kelvo::testing::put(p.string() + ".new", "not the object"), p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every record well older than its index: none is racy.
    const auto later = std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(5);
    // Sets the index about five seconds ahead, cut to whole seconds, and leaves its access time
    // alone. A record about as old as the index could be hashed again in any case, and then the
    // test would not show that the recorded stamps notice the change. This is repeated for each
    // case because the install before it may have written the index anew.
    const struct timespec times[2] = {
        {0, UTIME_OMIT},
        {std::chrono::duration_cast<std::chrono::seconds>(later).count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root() / kVerifiedFilesIndex).c_str(), times, 0), 0);
    c.change(c.file);
    server.clear_requests();
    ASSERT_THAT(install("vanilla"), HoldsValue());
    // Exactly one request: the damaged file is fetched and everything else is reused.
    EXPECT_EQ(mojang.file_requests().size(), 1u);
    EXPECT_EQ(::kelvo::testing::slurp(c.file), c.content);
  }
}

// The saved version document is looked at while the manifest is fetched;
// when the manifest names other content, that look is dropped and the
// document the manifest names decides which objects are checked.
TEST_F(VersionInstall, ASavedDocumentTheManifestDoesNotNameDecidesNothing) {
  const auto& v = publish("1.20.1");
  const auto& other = publish("1.20.2");
  // Each version is installed twice, as the first install fetches the files and the second one
  // hashes and records them.
  for (const char* game : {"1.20.1", "1.20.2", "1.20.1", "1.20.2"}) ASSERT_THAT(install("vanilla", game), HoldsValue());
  // Every record well older than its index: none is racy.
  const auto later = std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(5);
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {std::chrono::duration_cast<std::chrono::seconds>(later).count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / kVerifiedFilesIndex).c_str(), times, 0), 0);

  // The saved file is now a valid document, but that of 1.20.2. Only its hash against the manifest
  // shows that it is in the wrong place.
  data.write("minecraft/versions/1.20.1/1.20.1.json", other.json);
  const auto& [hash, bytes] = *v.objects.begin();
  const auto object = root() / "assets/objects" / hash.substr(0, 2) / hash;
  ::kelvo::testing::put(object, "damaged");
  server.clear_requests();
  ASSERT_THAT(install("vanilla"), HoldsValue());
  EXPECT_EQ(data.read("minecraft/versions/1.20.1/1.20.1.json"), v.json);
  EXPECT_EQ(::kelvo::testing::slurp(object), bytes);
  // The one file fetched is the damaged object. The restored version document does not count,
  // since file_requests leaves metadata out.
  EXPECT_EQ(mojang.file_requests().size(), 1u);
}

// A link planted anywhere in the game folders fails the install before
// anything is written through it, and is never taken as an installed file.
TEST_F(VersionInstall, LinksPlantedInTheGameFoldersFailTheInstallAsUnsafe) {
  const auto& v = publish();
  const std::string object_prefix = v.objects.begin()->first.substr(0, 2);
  const std::string library_folder = stdfs::path(v.linux_libraries.begin()->first).parent_path().string();
  // The places range from folders deep in the tree up to the game folder itself, so checking just
  // the last part of a path would not be enough.
  const std::vector<std::string> planted = {
      "minecraft/versions/1.20.1",
      "minecraft/assets/objects/" + object_prefix,
      "minecraft/libraries/" + library_folder,
      "minecraft/natives",
      "minecraft",
  };
  for (const auto& place : planted) {
    SCOPED_TRACE(place);
    // remove_all deletes a link itself and does not follow it, so the link from the round before
    // goes away here while its target has to be cleared separately.
    stdfs::remove_all(data / "minecraft");
    const auto outside = data / "elsewhere";
    stdfs::remove_all(outside);
    stdfs::create_directories(outside);
    // Only the folders above the link are made for real. The link then takes the place of the
    // folder that the install would create or reuse.
    stdfs::create_directories((data / place).parent_path());
    stdfs::create_directory_symlink(outside, data / place);
    EXPECT_THAT(install("vanilla"), FailsWith("A game file path is unsafe."));
    EXPECT_TRUE(stdfs::is_empty(outside)) << "written through the link";
  }
}

TEST_F(VersionInstall, TheNextInstallRemovesTheTemporariesAKilledOneLeft) {
  publish();
  const auto client = root() / "versions/1.20.1/1.20.1.jar";
  // The names come from the same helper that the cleanup has to recognise. write() takes paths
  // relative to the data folder, hence the conversion.
  const auto left = data.write(fs::unique_sibling(client, "part").lexically_relative(data.path()), "half a jar");
  const auto staging = fs::unique_sibling(root() / "natives/1.20.1", "staging");
  data.write((staging / "lib.so").lexically_relative(data.path()), "so");
  ASSERT_THAT(install("vanilla"), HoldsValue());
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_FALSE(stdfs::exists(staging));
  // Checks every name in both folders, so a temporary that the new install itself left behind
  // would fail as well.
  for (const auto& folder : {root() / "versions/1.20.1", root() / "natives"})
    for (const auto& e : stdfs::directory_iterator(folder))
      EXPECT_FALSE(fs::is_temporary_name(e.path().filename().string())) << e.path();
}

TEST_F(VersionInstall, LoaderNamesIgnoreCaseAndUnknownOnesFailAfterTheClient) {
  publish();
  loaders.publish_fabric("1.20.1", {{"0.15.11", true}});
  EXPECT_THAT(install("FaBrIc"), HoldsValue());

  auto quilt = install("Quilt");
  ASSERT_FALSE(quilt.has_value());
  EXPECT_EQ(quilt.error().message,
            "Quilt launching is not ready yet. Use Vanilla, Fabric, Forge or NeoForge for this build.");
  EXPECT_TRUE(stdfs::is_regular_file(root() / "versions/1.20.1/1.20.1.jar"));
}

TEST_F(VersionInstall, FabricLaysItsProfileOverVanilla) {
  publish();
  // Expected is 0.15.11: the beta ahead of it is flagged false, and 0.15.10 comes later in the
  // list even though the install asks for it.
  loaders.publish_fabric("1.20.1", {{"0.16.0-beta.1", false}, {"0.15.11", true}, {"0.15.10", true}});
  auto got = install("fabric", "1.20.1", "0.15.10");  // the record's wish is not Fabric's rule
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(got->version_name, "fabric-loader-0.15.11-1.20.1");
  EXPECT_EQ(got->metadata.main_class, testing::kStandInFabricMain);
  // Guards the lookups from the end: with fewer than three entries, size() - 3 would wrap round to
  // a huge index.
  ASSERT_GE(got->classpath.size(), 3u);
  EXPECT_EQ(got->classpath[got->classpath.size() - 3], root() / "libraries/net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar");
  EXPECT_EQ(got->classpath[got->classpath.size() - 2], root() / "libraries/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar");
  EXPECT_EQ(got->classpath.back(), root() / "versions/1.20.1/1.20.1.jar");
  EXPECT_EQ(got->java_major_version, 17u);
  EXPECT_THAT(details(), Contains("Resolving Fabric Loader"));
  // Fabric is set up from its profile without running an installer, so no Java is asked for.
  EXPECT_TRUE(installer_java_majors.empty());
}

// Online the loader is chosen afresh at every install; with the Fabric
// service offline (no answer at all) the profile last resolved starts the
// game; a service that answers with an error still fails.
TEST_F(VersionInstall, FabricStartsFromItsLastProfileWhileItsServiceIsOffline) {
  publish();
  loaders.publish_fabric("1.20.1", {{"0.15.11", true}});
  ASSERT_THAT(install("fabric"), HoldsValue());

  Answer gone;
  // The connection ends without any answer, which counts as offline. The 503 further down is an
  // answer and must not fall back to the saved profile.
  gone.drop_before_headers = true;
  const std::string list = "/v2/versions/loader/1.20.1";
  server.route(std::string(testing::kFabricMetaHost), list, gone);
  auto offline = install("fabric");
  ASSERT_THAT(offline, HoldsValue());
  EXPECT_EQ(offline->version_name, "fabric-loader-0.15.11-1.20.1");
  EXPECT_EQ(offline->metadata.main_class, testing::kStandInFabricMain);

  server.route(std::string(testing::kFabricMetaHost), list, Answer::empty(503));
  EXPECT_THAT(install("fabric"), FailsWith("Minecraft rejected a download (HTTP 503)."));

  // Publishing again replaces the failing route. The saved 0.15.11 profile is still on disk, but
  // the service answers again and so 0.15.12 is chosen.
  loaders.publish_fabric("1.20.1", {{"0.15.12", true}, {"0.15.11", true}});
  auto newer = install("fabric");
  ASSERT_THAT(newer, HoldsValue());
  EXPECT_EQ(newer->version_name, "fabric-loader-0.15.12-1.20.1");
}

TEST_F(VersionInstall, FabricWithoutLoadersForTheVersion) {
  publish();
  loaders.publish_fabric("1.20.1", {});
  EXPECT_THAT(install("fabric"), FailsWith("Fabric does not support this Minecraft version."));
  // Here the list is not empty, but the version is a number instead of a string. That is reported
  // as bad metadata and not as a missing loader.
  server.route(std::string(::kelvo::testing::kFabricMetaHost), "/v2/versions/loader/1.20.1",
               Answer::json(R"([{"loader": {"version": 3}}])"));
  EXPECT_THAT(install("fabric"), FailsWith("Minecraft returned invalid metadata."));
}

TEST_F(VersionInstall, ForgeTakesTheLastListedReleaseAndKeepsTheClientJar) {
  publish();
  // For 1.20.1 the list holds 47.1.0, 47.2.0 and 47.3.0-beta. The beta is passed over and the
  // entry for 1.19.4 belongs to another game version, which leaves 47.2.0 as the last release.
  loaders.publish_forge_versions({"1.20.1-47.1.0", "1.19.4-45.0.1", "1.20.1-47.2.0", "1.20.1-47.3.0-beta"});
  // Only the installer of 47.2.0 is served. The install asks for 47.1.0, so following that wish
  // would not lead to the expected version name.
  loaders.serve_forge_installer(loaders.forge_release("1.20.1", "47.2.0"));
  auto got = install("forge", "1.20.1", "47.1.0");
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(got->version_name, "1.20.1-forge-47.2.0");
  EXPECT_EQ(installer_java_majors, std::vector<std::uint32_t>{17});
  EXPECT_EQ(got->classpath.back(), root() / "versions/1.20.1/1.20.1.jar");
  EXPECT_THAT(got->classpath, Contains(root() / "libraries/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-client.jar"));

  const auto d = details();
  // Gives the position of the first matching text, or the size of the list when there is none. A
  // missing text on the left of a comparison therefore fails it.
  const auto at = [&](const std::string& text) { return std::find(d.begin(), d.end(), text) - d.begin(); };
  EXPECT_LT(at("Checking Minecraft client"), at("Resolving Forge"));
  EXPECT_LT(at("Resolving Forge"), at("Downloading Forge 1.20.1-47.2.0"));
  EXPECT_LT(at("Installing Forge 1.20.1-47.2.0"), at("Preparing native libraries"));
}

TEST_F(VersionInstall, ABootstrapMainClassKeepsTheClientJarOffTheClassPath) {
  publish();
  loaders.publish_forge_versions({"1.20.1-47.2.0"});
  // The main class is the only thing set apart from the ordinary Forge release, and it alone
  // decides that the client jar stays off the class path.
  loaders.serve_forge_installer(loaders.forge_release("1.20.1", "47.2.0", std::string(kBootstrapLauncherClass)));
  auto got = install("forge");
  ASSERT_THAT(got, HoldsValue());
  EXPECT_THAT(got->classpath, Not(Contains(root() / "versions/1.20.1/1.20.1.jar")));
}

TEST_F(VersionInstall, ForgeWithoutAReleaseForTheGame) {
  publish();
  loaders.publish_forge_versions({"1.19.4-45.0.1"});
  EXPECT_THAT(install("forge"), FailsWith("Forge does not support Minecraft 1.20.1."));
  // The byte 0xFF cannot occur in UTF-8, so the answer is rejected as a whole instead of being
  // read as a list without a fitting release.
  server.route(std::string(::kelvo::testing::kForgeMavenHost), "/net/minecraftforge/forge/maven-metadata.xml",
               Answer::text("<version>1.20.1-\xFF</version>"));
  EXPECT_THAT(install("forge"), FailsWith("Forge returned invalid version metadata."));
}

TEST_F(VersionInstall, NeoForgeOnOneTwentyOneUsesTheForgeArtifactAndHonoursTheRecord) {
  publish();
  // These versions carry the game version in front, while the install asks for plain 47.1.3. The
  // request has to match with the prefix added, and it wins over 47.1.99, which is listed last.
  loaders.publish_neoforge_versions("forge", {"1.20.1-47.1.3", "1.20.1-47.1.99"});
  loaders.serve_neoforge_installer("forge", loaders.neoforge_release("1.20.1", "1.20.1-47.1.3"));
  auto got = install("NeoForge", "1.20.1", "47.1.3");
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(got->version_name, "neoforge-1.20.1-47.1.3");
  EXPECT_EQ(got->metadata.main_class, testing::kStandInNeoForgeMain);
  EXPECT_THAT(got->classpath, Not(Contains(root() / "versions/1.20.1/1.20.1.jar")));
  EXPECT_EQ(server.requests_to(::kelvo::testing::kNeoForgeMavenHost,
                               "/releases/net/neoforged/neoforge/maven-metadata.xml").size(), 0u);

  // A requested version that is not listed fails by name; the install does not fall back to one of
  // the two that are.
  EXPECT_THAT(install("neoforge", "1.20.1", "47.0.1"),
              FailsWith("This pack requires NeoForge 47.0.1, which is unavailable for Minecraft 1.20.1."));
}

TEST_F(VersionInstall, NeoForgeOnANewerGameUsesItsOwnArtifact) {
  publish("1.21.1");
  // Minecraft 1.21.1 takes versions that start with 21.1. The beta is passed over and 21.1.77 is
  // chosen; compared as text, 21.1.9 would have come out higher.
  loaders.publish_neoforge_versions("neoforge", {"21.1.9", "21.1.77", "21.1.100-beta"});
  loaders.serve_neoforge_installer("neoforge", loaders.neoforge_release("1.21.1", "21.1.77"));
  auto got = install("neoforge", "1.21.1");
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(got->version_name, "neoforge-21.1.77");
  // 20.4.1 belongs to another game version, so the list is not empty but still offers nothing for
  // 1.21.1.
  loaders.publish_neoforge_versions("neoforge", {"20.4.1"});
  EXPECT_THAT(install("neoforge", "1.21.1"), FailsWith("NeoForge does not support Minecraft 1.21.1."));
}

TEST_F(VersionInstall, MetadataFaultsEachHaveTheirSentence) {
  const auto& v = publish();
  EXPECT_THAT(install("vanilla", "1.99"), FailsWith("Minecraft version 1.99 was not found."));
  // An id that is not in the manifest leaves no folder behind.
  EXPECT_FALSE(stdfs::exists(root() / "versions/1.99"));

  // The manifest names the hash of other content, so the document is refused before it is saved.
  publish_document("1.20.1", v.json, hash::sha1_hex("something else"));
  EXPECT_THAT(install("vanilla"), FailsWith("Minecraft version metadata failed its integrity check."));
  EXPECT_FALSE(stdfs::exists(root() / "versions/1.20.1/1.20.1.json"));

  // This document has the right hash but the wrong shape, as `libraries` is a number. It passes
  // the integrity check and is written to disk before reading it fails, which is why the file is
  // there after the error.
  publish_document("1.20.1", R"({"id": "1.20.1", "libraries": 7})");
  EXPECT_THAT(install("vanilla"), FailsWith("Minecraft version metadata is invalid."));
  EXPECT_EQ(data.read("minecraft/versions/1.20.1/1.20.1.json"), R"({"id": "1.20.1", "libraries": 7})");

  publish_changed(v, [](json& d) { d.erase("downloads"); });
  EXPECT_THAT(install("vanilla"), FailsWith("Minecraft client download metadata is missing."));
  publish_changed(v, [](json& d) { d.erase("assetIndex"); });
  EXPECT_THAT(install("vanilla"), FailsWith("Minecraft asset metadata is missing."));

  // `versions` is an object where a list is expected, so the fault lies in the manifest itself and
  // not in a version document.
  server.route(std::string(::kelvo::testing::kMojangMetaHost), std::string(::kelvo::testing::kVersionManifestPath),
               Answer::json(R"({"versions": {"id": 1}})"));
  EXPECT_THAT(install("vanilla"), FailsWith("Minecraft returned invalid metadata."));
}

TEST_F(VersionInstall, IdsFromMetadataNeverLeadOutOfTheirFolders) {
  const auto& v = publish();
  // The id is listed and its document is served with a matching hash, so only its form can be the
  // reason for refusing it.
  publish_document("../escape", v.json);
  EXPECT_THAT(install("vanilla", "../escape"), FailsWith("Minecraft version ../escape was not found."));
  EXPECT_FALSE(stdfs::exists(data / "escape"));

  // From the log-configs folder, two steps up lead out of the game folder into the data folder,
  // where outside.xml would have landed.
  publish_changed(v, [](json& d) { d["logging"]["client"]["file"]["id"] = "../../outside.xml"; });
  EXPECT_THAT(install("vanilla"), FailsWith("A game file path is unsafe."));
  EXPECT_FALSE(stdfs::exists(data / "outside.xml"));
}

TEST_F(VersionInstall, WithoutLoggingThereIsNoLoggingArgument) {
  ::kelvo::testing::FakeVersionSpec wanted;
  wanted.with_logging = false;
  mojang.publish_version(wanted);
  auto got = install("vanilla");
  ASSERT_THAT(got, HoldsValue());
  EXPECT_EQ(got->logging_argument, std::nullopt);
  // The folder is made even when there is nothing to put in it; is_empty would throw if it did not
  // exist.
  EXPECT_TRUE(stdfs::is_empty(root() / "log-configs"));
}

TEST_F(VersionInstall, LoggingPathFillsEveryPlaceholder) {
  const auto& v = publish();
  // Two placeholders, because replacing just the first one would still pass with the usual
  // argument.
  publish_changed(v, [](json& d) { d["logging"]["client"]["argument"] = "-Da=${path} -Db=${path}"; });
  auto got = install("vanilla");
  ASSERT_THAT(got, HoldsValue());
  const std::string path = (root() / "log-configs" / v.logging_id).string();
  EXPECT_EQ(got->logging_argument, "-Da=" + path + " -Db=" + path);
}

TEST_F(VersionInstall, ALoaderInstallerWithoutAFittingJavaGetsTheMojangRuntimeFirst) {
  // No Java 16 is installed anywhere (it is long out of support), so the
  // runtime comes from the fake; its `java` is a script that only answers
  // -version, so the installer it runs leaves no profile behind.
  ::kelvo::testing::FakeVersionSpec wanted;
  // Raises the Java the game asks for from 17 to 16's own runtime, which the fake publishes below
  // under the name java-runtime-alpha.
  wanted.java_major = 16;
  mojang.publish_version(wanted);
  mojang.publish_runtime(FakeMojang::standard_runtime(16, "java-runtime-alpha"));
  loaders.publish_forge_versions({"1.20.1-47.2.0"});
  loaders.serve_forge_installer(loaders.forge_release("1.20.1", "47.2.0"));

  AppHandle app(1, 1);
  app.set_data_folder_resolver([this]() -> Result<stdfs::path> { return data.path(); });
  events.attach(app);
  auto got = install_minecraft_version(app, client, {"launch-x", "1.20.1", "forge", std::nullopt});
  const auto seen = details();
  EXPECT_THAT(got, FailsWith("Forge installed without creating a launch profile."));
  // Matches by the start of the text, since a detail may go on after it. As above, a text that was
  // not seen gives the size of the list.
  const auto at = [&](std::string_view prefix) {
    return std::find_if(seen.begin(), seen.end(), [&](const std::string& d) { return d.starts_with(prefix); }) -
           seen.begin();
  };
  EXPECT_LT(at("Resolving Forge"), at("Downloading Mojang Java 16 runtime"));
  EXPECT_LT(at("Downloading Mojang Java 16 runtime"), at("Downloading Forge 1.20.1-47.2.0"));
  // Being before the end of the list proves that the installer download was reported at all; the
  // comparison above it would also hold if it were missing.
  EXPECT_LT(at("Downloading Forge 1.20.1-47.2.0"), static_cast<long>(seen.size()));
  // The runtime stays installed although the loader step failed after it.
  EXPECT_TRUE(stdfs::is_regular_file(root() / "runtime/java-runtime-alpha/bin/java"));
}

}  // namespace
}  // namespace kelvo::gamefiles
