// Pack install and import through the commands: a Modrinth pack from the
// catalogue and from the disk, own packs, the refusals before anything is
// made, and failures midway that leave neither a staging folder nor an
// instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/url.hpp"
#include "modpacks/install/install.hpp"
#include "modpacks/install/install_manual_queue.hpp"
#include "modpacks/install/staging_folder.hpp"
#include "support/app_world.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/fake_packs.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::ModrinthPackBuilder;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;

// Runs pack installs and imports inside the test process through `invoke`, with their requests
// answered by a fake HTTPS server. `sample_pack` builds an archive whose mods the catalogue
// serves; `install` fetches a pack from an address and `import` takes one from the disk.
// Afterwards the tests read the returned summary, the instance's two JSON files, the progress
// events stored under the download id, and the requests the server counted. The seam must be in
// place before a job starts, which the fixture's members see to. Jobs that fail midway are
// followed by `expect_nothing_left`.
class PackJobs : public ::kelvo::testing::AppWorldTest {
 protected:
  stdfs::path instances() const { return data() / "instances"; }

  Result<::kelvo::json::Json> install(const std::string& id, const std::string& address, const std::string& provider = "modrinth",
                             const std::string& download_id = "dl-1") {
    return invoke("install_modpack",
                  {{"instanceId", id}, {"provider", provider}, {"downloadUrl", address}, {"downloadId", download_id}});
  }
  // Sends no provider: an import's provider is worked out from the manifest in the archive, as
  // `Modrinth` or `Kelvo` in the tests below.
  Result<::kelvo::json::Json> import(const std::string& id, const stdfs::path& source, const std::string& download_id = "dl-1") {
    return invoke("import_modpack", {{"instanceId", id}, {"sourcePath", source.string()}, {"downloadId", download_id}});
  }

  // Nothing of a job is left in `instances`: no staging folder, no instance.
  void expect_nothing_left(const std::string& id) {
    // Both names are checked because a job builds under a staging name and the instance appears
    // under its id only at the end.
    for (const auto& name : names_in(instances())) {
      EXPECT_FALSE(is_staging_folder_name(name)) << name;
      EXPECT_NE(name, id);
    }
  }

  json record(const std::string& id) { return json::parse(slurp(instance(id) / "kelvo-instance.json")); }
  json metadata(const std::string& id) { return json::parse(slurp(instance(id) / ".kelvo-content.json")); }

  // A pack of two known mods (one in a subfolder of mods), a shader pack of
  // an unknown project, a server-only mod, a config override and a
  // client override that replaces a downloaded file.
  ModrinthPackBuilder sample_pack() {
    // The index lists four files and the archive adds two overrides. The server-only mod is not
    // installed, so three downloads plus two overrides give the count of 5 that the tests expect,
    // although `mods/OihdIimA.jar` is written twice. The second path's backslashes are read as
    // separators, giving `mods/extra/lithium.jar`.
    ModrinthPackBuilder pack(catalogue);
    pack.name("Cosy Pack", "2.1.0")
        .mod({.project_id = "AANobbMI", .version_id = "OihdIimA", .title = "Sodium",
              .icon_url = "https://cdn.modrinth.com/data/AANobbMI/icon.png"})
        .mod({.project_id = "gvQqBUqZ", .version_id = "ZouiUX7t", .path = "mods\\extra\\lithium.jar",
              .title = "Lithium", .client_env = "optional"})
        .mod({.project_id = "HVnmMxH1", .version_id = "k9Wsl1Mx", .path = "shaderpacks/comp-lementary_4.zip"})
        .mod({.project_id = "SRVONLY1", .version_id = "srvonly1", .client_env = "unsupported"})
        .override_file("config/sodium.json", R"({"quality":"fancy"})")
        .override_file("mods/OihdIimA.jar", "client build", true);
    return pack;
  }

  // Declaration order counts: the seam and the catalogue are both made from `server`, so it must
  // exist before them and is destroyed after them.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeCatalogue catalogue{server};
};

TEST_F(PackJobs, AModrinthPackFromTheCatalogueBecomesAVerifiedInstance) {
  auto pack = sample_pack();
  const std::string address = ::kelvo::testing::serve_pack_archive(server, pack.build());

  auto summary = install("cosy", address, "Modrinth", "job-7");
  ASSERT_THAT(summary, HoldsValue());
  // The dumped texts are compared, so a missing, added or differently written member fails, not
  // only a wrong value.
  EXPECT_EQ(summary->dump(), ::kelvo::json::Json({{"name", "Cosy Pack"},
                                         {"version", "2.1.0"},
                                         {"gameVersion", "1.20.1"},
                                         {"loader", "Fabric"},
                                         {"loaderVersion", "0.15.11"},
                                         {"installedFiles", 5}})
                                 .dump());

  // ElementsAre wants the exact list: a leftover pack archive would fail it, and the folders the
  // pack has nothing for, such as `datapacks` and `saves`, must still be there.
  EXPECT_THAT(names_in(instance("cosy")),
              ElementsAre(".kelvo-content.json", "config", "datapacks", "kelvo-instance.json", "mods", "resourcepacks",
                          "saves", "screenshots", "shaderpacks"));
  EXPECT_EQ(slurp(instance("cosy") / "mods/OihdIimA.jar"), "client build") << "the client override wins";
  EXPECT_EQ(slurp(instance("cosy") / "mods/extra/lithium.jar"),
            catalogue.file_bytes(catalogue.modrinth_file_url("ZouiUX7t")));
  EXPECT_FALSE(stdfs::exists(instance("cosy") / "mods/srvonly1.jar")) << "a server-only file was installed";
  EXPECT_EQ(slurp(instance("cosy") / "config/sodium.json"), R"({"quality":"fancy"})");
  EXPECT_EQ(record("cosy")["provider"], "Modrinth") << "the provider is kept as the window sent it";
  EXPECT_EQ(record("cosy")["loaderVersion"], "0.15.11");
  // No instance is called `other`, so this only checks that no staging folder stayed behind after
  // a success.
  expect_nothing_left("other");

  const json items = metadata("cosy")["items"];
  // Only the three downloaded content files get an entry; the config override and the skipped
  // server-only mod do not.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], json({{"section", "mods"}, {"fileName", "OihdIimA.jar"}, {"name", "Sodium"},
                            {"version", "OihdIimA"}, {"source", "Modrinth"}, {"projectId", "AANobbMI"},
                            {"releaseId", "OihdIimA"}, {"iconUrl", "https://cdn.modrinth.com/data/AANobbMI/icon.png"},
                            {"hidden", false}}));
  EXPECT_EQ(items[1]["fileName"], "lithium.jar");
  EXPECT_EQ(items[1]["iconUrl"], nullptr);
  // The section is not the folder's name: files under `shaderpacks` are listed as `shaders`.
  EXPECT_EQ(items[2]["section"], "shaders");
  // The extension is dropped and `-` and `_` become spaces, so `comp-lementary_4.zip` gives `comp
  // lementary 4`.
  EXPECT_EQ(items[2]["name"], "comp lementary 4") << "an unknown project is named after its file";

  // After 2 and 12 the three files take equal steps of 26, reaching 41, 67 and 93. Index 3 below
  // is the event at 67, hence file 2 of 3; the server-only file is not counted.
  EXPECT_THAT(events().progress("job-7"), ElementsAre(2, 12, 41, 67, 93, 96, 100));
  EXPECT_EQ(events().progress_details("job-7")[3], "Installing file 2 of 3");
  // The projects were asked for once, sorted, in one request.
  const auto lookups = server.requests_to(::kelvo::testing::kModrinthApiHost, "/v2/projects");
  ASSERT_EQ(lookups.size(), 1u);
  // Uppercase letters sort before lowercase in byte order, which puts `gvQqBUqZ` last. The
  // server-only mod's project is asked for as well, though its file is not installed.
  EXPECT_EQ(url::percent_decode(lookups[0].target.substr(lookups[0].target.find('=') + 1)),
            R"(["AANobbMI","HVnmMxH1","SRVONLY1","gvQqBUqZ"])");
}

TEST_F(PackJobs, AStopDuringTheDownloadsEndsTheInstallBeforeItsNextFile) {
  ModrinthPackBuilder pack(catalogue);
  pack.name("Two Mods", "1")
      .mod({.project_id = "AANobbMI", .version_id = "OihdIimA", .title = "Sodium"})
      .mod({.project_id = "gvQqBUqZ", .version_id = "ZouiUX7t", .title = "Lithium"});
  const std::string address = ::kelvo::testing::serve_pack_archive(server, pack.build());
  // The first file takes a moment to come, long enough to stop meanwhile.
  const auto path_of = [](const std::string& url) { return url.substr(url.find('/', std::string("https://").size())); };
  const std::string first = catalogue.modrinth_file_url("OihdIimA");
  // The slow answer carries the file's real bytes, so the install cannot fail on a digest instead
  // of on the stop.
  Answer slow{200, {}, catalogue.file_bytes(first)};
  slow.delay_before_headers = std::chrono::milliseconds(1500);
  server.route(std::string(::kelvo::testing::kModrinthCdnHost), path_of(first), slow);

  // The install blocks until it ends, so it runs on a second thread while this one issues the
  // stop. `job.get()` below waits for it before the captured locals go away.
  auto job = std::async(std::launch::async, [&] { return install("two", address); });
  // Waits at most 400 times 10 ms, about 4 seconds, for the first request to arrive; stopping
  // earlier would not test a stop during a download.
  for (int i = 0; i < 400 && server.requests_to(::kelvo::testing::kModrinthCdnHost, path_of(first)).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Closing the manual download queue is what stops the job, even for this Modrinth pack, whose
  // files the job fetches itself.
  close_manual_download_queue(app());
  EXPECT_THAT(job.get(), FailsSaying(std::string(kInstallCancelled)));
  EXPECT_TRUE(server.requests_to(::kelvo::testing::kModrinthCdnHost,
                                 path_of(catalogue.modrinth_file_url("ZouiUX7t")))
                  .empty())
      << "the pack's next file was fetched after the stop";
  expect_nothing_left("two");
}

TEST_F(PackJobs, AModrinthPackImportedFromTheDiskLeavesThePickedFileAsItWas) {
  const std::string bytes = sample_pack().build();
  // The mixed case of `.MrPack` shows that the extension is matched without regard to case.
  const auto picked = put(root() / "Downloads/Cosy.MrPack", bytes);

  auto summary = import("cosy", picked, "import-download-1");
  ASSERT_THAT(summary, HoldsValue());
  EXPECT_EQ((*summary)["installedFiles"], 5);
  EXPECT_EQ(slurp(picked), bytes);
  EXPECT_EQ(record("cosy")["provider"], "Modrinth");
  EXPECT_FALSE(stdfs::exists(instance("cosy") / std::string(kPackArchiveFile)));
  // An import starts at 4 instead of 2 and has no 96 step; the steps for the three files are the
  // same as in an install.
  EXPECT_THAT(events().progress("import-download-1"), ElementsAre(4, 12, 41, 67, 93, 100));
  EXPECT_EQ(events().progress_details("import-download-1").back(), "Imported successfully");
}

TEST_F(PackJobs, OwnPacksImportTheirOverridesAndOutrankOtherManifests) {
  ::kelvo::testing::ZipBuilder zip;
  // The archive holds two manifests. The own one decides: the summary gives 1.21.1 and `vanilla`,
  // not the Modrinth index's name and loader. An empty version is accepted.
  zip.add("kelvo-pack.json", json({{"formatVersion", 1}, {"name", "Mine"}, {"version", ""}, {"gameVersion", "1.21.1"},
                                   {"loader", "vanilla"}, {"files", json::array()}})
                                 .dump());
  zip.add("modrinth.index.json", sample_pack().index().dump());
  zip.add("overrides/options.txt", "fov:90");
  zip.add("overrides/saves/World/level.dat", "level");
  const auto picked = root() / "mine.zip";
  zip.write(picked);

  auto summary = import("mine", picked);
  ASSERT_THAT(summary, HoldsValue());
  // Without a loader version the summary carries null, while the instance record leaves the member
  // out.
  EXPECT_EQ(summary->dump(), ::kelvo::json::Json({{"name", "Mine"},
                                         {"version", ""},
                                         {"gameVersion", "1.21.1"},
                                         {"loader", "vanilla"},
                                         {"loaderVersion", nullptr},
                                         {"installedFiles", 2}})
                                 .dump());
  EXPECT_EQ(slurp(instance("mine") / "saves/World/level.dat"), "level");
  EXPECT_EQ(record("mine")["provider"], "Kelvo");
  EXPECT_FALSE(record("mine").contains("loaderVersion"));
  EXPECT_FALSE(stdfs::exists(instance("mine") / ".kelvo-content.json"));
  // The Modrinth index names downloads, so a count of zero also shows that it was never acted on.
  EXPECT_EQ(server.request_count(), 0u) << "an own pack fetched something";
}

// What an own pack's overrides may not write: the launcher's bookkeeping.
// Its content list may name the files it ships (that is how an exported
// instance keeps their names and sources), but the job writes the list
// itself: nothing hidden, no entry for a file that is not there, icons only
// from the content providers' picture hosts.
TEST_F(PackJobs, AnOwnPackCannotHideItsJarsOrWriteTheLaunchersFiles) {
  // Project and release ids are derived from the file name, `p-good.jar` for `good.jar`, so a kept
  // entry can be recognised by them.
  auto item = [](std::string file, bool hidden, std::optional<std::string> icon) {
    return json({{"section", "mods"}, {"fileName", file}, {"name", file}, {"version", "1"},
                 {"source", "Modrinth"}, {"projectId", "p-" + file}, {"releaseId", "r-" + file},
                 {"iconUrl", icon ? json(*icon) : json(nullptr)}, {"hidden", hidden}});
  };
  // The entries differ in what must change: `evil.jar` loses its hidden flag and icon, `good.jar`
  // stays as it is, `tracked.jar` loses its icon, and `absent.jar` is dropped because no such file
  // is shipped.
  const json list = {{"version", 1},
                     {"items", json::array({item("evil.jar", true, "kelvo-asset://localhost/instances/x/kelvo-bridge.json"),
                                            item("good.jar", false, "https://cdn.modrinth.com/data/good/icon.png"),
                                            item("tracked.jar", false, "https://tracker.example/pixel.png"),
                                            item("absent.jar", false, std::nullopt)})}};
  ::kelvo::testing::ZipBuilder zip;
  zip.add("kelvo-pack.json", json({{"formatVersion", 1}, {"name", "Mine"}, {"version", "1"}, {"gameVersion", "1.20.1"},
                                   {"loader", "Fabric"}, {"files", json::array()}})
                                 .dump());
  zip.add("overrides/mods/evil.jar", "evil");
  zip.add("overrides/mods/good.jar", "good");
  zip.add("overrides/mods/tracked.jar", "tracked");
  zip.add("overrides/.kelvo-content.json", list.dump());
  zip.add("overrides/kelvo-instance.json", R"({"name":"Forged","loader":"Forge","provider":"Elsewhere"})");
  zip.add("overrides/.kelvo-update-backups/00000000-0000-4000-8000-000000000000/record.json", "{}");
  zip.add("overrides/.kelvo-icon.png", "picture");
  zip.add("overrides/mods/good.jar.kelvo-tmp-0123456789abcdef.part", "a temporary's name");
  const auto picked = root() / "mine.zip";
  zip.write(picked);

  auto summary = import("mine", picked);
  ASSERT_THAT(summary, HoldsValue());
  // Eight overrides are packed and five are left out: the content list, the instance record, the
  // backup record, the icon and the `.part` file with a temporary's name.
  EXPECT_EQ((*summary)["installedFiles"].dump(), "3") << "only the three jars were taken from the overrides";
  EXPECT_THAT(names_in(instance("mine")), ElementsAre(".kelvo-content.json", "datapacks", "kelvo-instance.json", "mods",
                                                      "resourcepacks", "saves", "screenshots", "shaderpacks"));
  EXPECT_THAT(names_in(instance("mine") / "mods"), ElementsAre("evil.jar", "good.jar", "tracked.jar"));
  EXPECT_EQ(record("mine")["loader"], "Fabric");
  EXPECT_EQ(record("mine")["provider"], "Kelvo");

  const json items = metadata("mine")["items"];
  ASSERT_EQ(items.size(), 3u) << items.dump();
  for (const auto& entry : items) EXPECT_EQ(entry["hidden"], false) << entry.dump();
  EXPECT_EQ(items[0]["fileName"], "evil.jar");
  EXPECT_EQ(items[0]["iconUrl"], nullptr);
  EXPECT_EQ(items[1]["iconUrl"], "https://cdn.modrinth.com/data/good/icon.png");
  EXPECT_EQ(items[1]["projectId"], "p-good.jar") << "the pack's description of a file it ships is kept";
  EXPECT_EQ(items[2]["iconUrl"], nullptr);

  // The window lists every jar the game will load.
  auto listed = invoke("list_instance_content", {{"instanceId", "mine"}});
  ASSERT_THAT(listed, HoldsValue());
  EXPECT_NE(listed->dump().find("evil.jar"), std::string::npos) << listed->dump();
}

// A Modrinth pack's overrides cannot replace the content list the job wrote
// from the index, nor the instance record.
TEST_F(PackJobs, AModrinthPacksOverridesCannotRewriteTheLaunchersFiles) {
  auto pack = sample_pack();
  pack.override_file(".kelvo-content.json", R"({"version":1,"items":[]})")
      .override_file("kelvo-instance.json", R"({"name":"x","provider":"Elsewhere"})", true);
  const std::string address = ::kelvo::testing::serve_pack_archive(server, pack.build());
  ASSERT_THAT(install("cosy", address), HoldsValue());
  EXPECT_EQ(metadata("cosy")["items"].size(), 3u);
  EXPECT_EQ(record("cosy")["name"], "Cosy Pack");
}

TEST_F(PackJobs, RequestsAreRefusedBeforeAnythingIsMade) {
  const auto picked = put(root() / "pack.zip", sample_pack().build());
  put(root() / "pack.rar", "x");
  put(root() / "pack", "x");
  // A leading dot makes this a file name without an extension, so `.zip` is refused like `pack`.
  put(root() / ".zip", "x");
  stdfs::create_directories(root() / "folder.zip");
  // Anything with that name counts as an existing instance, even a plain file.
  put(instances() / "taken", "a file, not a folder");
  // `source_or_provider` is the path to import or, for installs, the provider's name.
  struct Case {
    std::string command;
    std::string id;
    std::string source_or_provider;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"import", "", picked, "The instance folder name is invalid."},
      {"import", "a.b", picked, "The instance folder name is invalid."},
      {"import", "a b", picked, "The instance folder name is invalid."},
      {"import", "caf\xc3\xa9", picked, "The instance folder name is invalid."},
      {"install", "../x", "modrinth", "The instance folder name is invalid."},
      {"install", "ok", "ftb", "This modpack provider is not supported."},
      {"import", "ok", (root() / "missing.zip").string(), "The selected modpack archive is unavailable."},
      {"import", "ok", (root() / "pack.rar").string(), "Choose a .mrpack or .zip archive smaller than 2 GB."},
      {"import", "ok", (root() / "pack").string(), "Choose a .mrpack or .zip archive smaller than 2 GB."},
      {"import", "ok", (root() / ".zip").string(), "Choose a .mrpack or .zip archive smaller than 2 GB."},
      {"import", "ok", (root() / "folder.zip").string(), "Choose a .mrpack or .zip archive smaller than 2 GB."},
      {"import", "taken", picked, "An instance with this folder name already exists."},
      {"install", "taken", "curseforge", "An instance with this folder name already exists."},
  };
  for (const auto& c : cases) {
    // The data folder's tree is taken before each request and must be equal afterwards, because a
    // refusal comes before any staging folder is made.
    const auto before = ::kelvo::testing::tree(data());
    auto answer = c.command == "import" ? import(c.id, c.source_or_provider)
                                        : install(c.id, "https://cdn.modrinth.com/x.mrpack", c.source_or_provider);
    EXPECT_THAT(answer, FailsSaying(c.sentence)) << c.command << " " << c.id << " " << c.source_or_provider;
    EXPECT_EQ(::kelvo::testing::tree(data()), before) << c.command << " " << c.id;
  }
  EXPECT_EQ(server.request_count(), 0u);
  // `dl-1` is the helpers' default id, so this one check covers all the cases above.
  EXPECT_TRUE(events().progress("dl-1").empty()) << "a refused job reported progress";
}

TEST_F(PackJobs, AFailureMidwayLeavesNeitherAStagingFolderNorAnInstance) {
  auto broken_file = [&](ModrinthPackBuilder& pack) {
    // The body `bad` is 3 bytes long and matches `fileSize`, so only the SHA-1 of forty `a`s can
    // fail. The entry comes after the sample's files, so the failure strikes a job that has
    // already installed some.
    pack.raw_file({{"path", "mods/b.jar"},
                   {"hashes", {{"sha1", std::string(40, 'a')}}},
                   {"downloads", {::kelvo::testing::FakeHttps::url(::kelvo::testing::kModrinthCdnHost,
                                                                   "/data/BBBB/versions/bbbb/b.jar")}},
                   {"fileSize", 3}});
    server.route(std::string(::kelvo::testing::kModrinthCdnHost), "/data/BBBB/versions/bbbb/b.jar", Answer::text("bad"));
  };
  // Every case starts from a new sample pack, so a change made for one cannot reach the next.
  auto pack_with = [&](const std::function<void(ModrinthPackBuilder&)>& change) {
    auto pack = sample_pack();
    change(pack);
    return pack.build();
  };
  auto own = [](json manifest) { return ::kelvo::testing::own_pack(manifest, {{"options.txt", "x"}}); };
  struct Case {
    std::string what;
    std::string archive;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"a digest mismatch after good files", pack_with(broken_file), "A downloaded modpack file failed its integrity check."},
      {"an unsafe path", pack_with([](ModrinthPackBuilder& p) {
         p.raw_file({{"path", "../escape.jar"}, {"hashes", json::object()}, {"downloads", {"https://cdn.modrinth.com/x"}},
                     {"fileSize", 1}});
       }),
       "The Modrinth pack contains an unsafe file path."},
      {"a download standing in for the content list", pack_with([](ModrinthPackBuilder& p) {
         p.raw_file({{"path", ".kelvo-content.json"}, {"hashes", json::object()},
                     {"downloads", {"https://cdn.modrinth.com/x"}}, {"fileSize", 1}});
       }),
       "The Modrinth pack contains an unsafe file path."},
      {"no download address", pack_with([](ModrinthPackBuilder& p) {
         p.raw_file({{"path", "mods/x.jar"}, {"hashes", json::object()}, {"downloads", json::array()}, {"fileSize", 1}});
       }),
       "A required Modrinth file has no download URL."},
      {"beyond 12 GiB", pack_with([](ModrinthPackBuilder& p) {
         // 12 GiB is 12 × 1024³ = 12,884,901,888 bytes, so this file alone declares one byte too
         // many. The declared size is enough for the refusal; nothing that large is served.
         p.raw_file({{"path", "mods/huge.jar"}, {"hashes", json::object()},
                     {"downloads", {"https://cdn.modrinth.com/huge"}}, {"fileSize", 12'884'901'889ull}});
       }),
       "The installed modpack exceeds the 12 GB safety limit."},
      {"an index of the wrong shape",
       ::kelvo::testing::ZipBuilder().add("modrinth.index.json", R"({"name":"x","versionId":"1","files":[]})").build(),
       "The Modrinth pack index is invalid."},
      {"no pack manifest", ::kelvo::testing::ZipBuilder().add("readme.txt", "hi").build(),
       "This archive is not a supported Kelvo, Modrinth or CurseForge modpack."},
      {"not an archive", "plain text", "This archive is not a supported Kelvo, Modrinth or CurseForge modpack."},
      {"an own pack of format 3",
       own({{"formatVersion", 3}, {"name", "a"}, {"version", "1"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}}),
       "This Kelvo pack version is not supported."},
      {"an own pack with a blank loader",
       own({{"formatVersion", 1}, {"name", "a"}, {"version", "1"}, {"gameVersion", "1.20.1"}, {"loader", " \t"}}),
       "This Kelvo pack version is not supported."},
      {"an own manifest that is not one", own({{"formatVersion", "1"}}), "The Kelvo pack manifest is invalid."},
  };
  for (const auto& c : cases) {
    // Every round overwrites the same file and reuses the id `broken`. An instance left by one
    // round would make the next fail with the sentence for an existing one.
    const auto picked = put(root() / "picked.mrpack", c.archive);
    EXPECT_THAT(import("broken", picked), FailsSaying(c.sentence)) << c.what;
    expect_nothing_left("broken");
  }
  // An untrusted address fails only after the staging folder was made.
  EXPECT_THAT(install("broken", "https://example.com/pack.mrpack"),
              FailsSaying("A modpack file uses an untrusted download host."));
  expect_nothing_left("broken");
  // Imports share this download id but begin at 4, so the 2 can only come from the install: it had
  // started its work before the address was refused.
  EXPECT_THAT(events().progress("dl-1"), ::testing::Contains(2));
}

TEST_F(PackJobs, AModrinthPackWithoutAMinecraftVersionIsRefused) {
  ModrinthPackBuilder pack(catalogue);
  pack.mod({.project_id = "AANobbMI", .version_id = "OihdIimA"});
  // The index is edited and zipped by hand here, since `minecraft` is removed after the builder
  // has made it.
  auto index = pack.index();
  index["dependencies"].erase("minecraft");
  const auto picked = put(root() / "p.mrpack", ::kelvo::testing::ZipBuilder().add("modrinth.index.json", index.dump()).build());
  EXPECT_THAT(import("p", picked), FailsSaying("The modpack does not declare a Minecraft version."));
  expect_nothing_left("p");
}

TEST_F(PackJobs, ProjectLookupsGoFiftyAtATimeAndAFailedOneOnlyCostsTheNames) {
  ModrinthPackBuilder pack(catalogue);
  // 51 is one more than a batch holds, which makes two requests: fifty ids and then one.
  for (int i = 0; i < 51; ++i)
    pack.mod({.project_id = fmt::format("P{:03}", i), .version_id = fmt::format("v{:03}", i),
              .path = fmt::format("mods/example-mod_{}.jar", i), .title = fmt::format("Mod {}", i)});
  // This replaces the catalogue's project answer, so both lookups fail with status 500 and the
  // titles `Mod 0` onwards never arrive.
  server.route(std::string(::kelvo::testing::kModrinthApiHost), "/v2/projects", Answer::text("down", 500));
  const auto picked = put(root() / "p.mrpack", pack.build());
  ASSERT_THAT(import("p", picked), HoldsValue());
  // Two requests in all: the first failure does not stop the second batch, and neither is tried
  // again.
  EXPECT_EQ(server.requests_to(::kelvo::testing::kModrinthApiHost, "/v2/projects").size(), 2u);
  const json items = metadata("p")["items"];
  ASSERT_EQ(items.size(), 51u);
  // `example-mod_7.jar` gives the name. Position 7 also shows that the list follows the index:
  // sorted by file name, `example-mod_15.jar` would be there.
  EXPECT_EQ(items[7]["name"], "example mod 7");
  EXPECT_EQ(items[7]["iconUrl"], nullptr);
}

}  // namespace
}  // namespace kelvo::modpacks
