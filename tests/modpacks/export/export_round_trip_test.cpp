// An instance leaves the launcher and comes back through the pack import,
// as two players' launchers would pass it on: an own pack archive saved to
// the computer, and a code snapshot whose content is fetched again from the
// providers' fakes (a CurseForge file no host serves comes from the player
// through the manual download queue). Each gives byte-identical files in
// what its format carries, with the instance record and the content records
// compared by key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "instances/content_metadata.hpp"
#include "modpack_updates/update_fixture.hpp"
#include "modpacks/install/install_manual_queue.hpp"
#include "modpacks/install/staging_folder.hpp"
#include "modpacks/pack_manifest.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::modpacks {
namespace {

using namespace ::kelvo::modpack_updates::update_testing;
using Json = ::kelvo::json::Json;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::IsEmpty;

constexpr const char* kFolders[] = {"mods", "config", "defaultconfigs", "resourcepacks", "shaderpacks"};

// The files under the named top-level folders only.
Files carried(const stdfs::path& instance, std::initializer_list<std::string_view> folders) {
  Files out;
  for (const auto& [path, bytes] : read_tree(instance, ""))
    for (std::string_view folder : folders)
      if (path.starts_with(std::string(folder) + "/")) out[path] = bytes;
  return out;
}

using Records = std::map<std::string, std::tuple<std::string, std::string, std::string, std::string>>;
Records records_of(const stdfs::path& instance) {
  Records out;
  for (const auto& item : instances::load_content_metadata(instance).items)
    out[item.section + "/" + item.fileName] = {item.name, item.source, item.projectId, item.releaseId};
  return out;
}

Json instance_record(const stdfs::path& instance) {
  const Json record = Json::parse(slurp(instance / "kelvo-instance.json"));
  Json out = Json::object();
  for (const char* key : {"name", "gameVersion", "loader", "loaderVersion"})
    if (record.contains(key)) out[key] = record[key];
  return out;
}

class ExportRoundTrip : public ::kelvo::testing::AppWorldTest {
 protected:
  void SetUp() override {
    env.set("CURSEFORGE_API_KEY", "test-curseforge-key");
    set_manual_request_lifetime_for_testing(app(), std::chrono::minutes(2));
  }

  Json request(std::string id = "cosy") const {
    return {{"instanceId", id}, {"name", "Cosy"}, {"version", "2.1"}, {"gameVersion", "1.20.1"}, {"loader", "Fabric"}};
  }
  Result<Json> import_from(const std::string& id, const stdfs::path& archive) {
    return invoke("import_modpack",
                  {{"instanceId", id}, {"sourcePath", archive.string()}, {"downloadId", "import-" + id}});
  }
  std::future<Result<Json>> start_import(const std::string& id, const stdfs::path& archive) {
    return std::async(std::launch::async, [this, id, archive] { return import_from(id, archive); });
  }
  Json wait_for_request() {
    for (int i = 0; i < 600; ++i) {
      auto listed = invoke("list_curseforge_manual_downloads");
      if (listed.has_value() && !listed->empty()) return Json::parse(listed->dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "no manual download request appeared";
    return Json::array();
  }
  void expect_nothing_left(const std::string& id) {
    for (const auto& name : names_in(data() / "instances")) {
      EXPECT_FALSE(is_staging_folder_name(name)) << name;
      EXPECT_NE(name, id);
    }
  }
  // A CurseForge file CurseForge hands to no launcher, with no copy on
  // Modrinth: only the player can fetch it.
  void withhold(std::uint64_t mod, std::uint64_t file, const std::string& bytes) {
    catalogue.publish({.id = file, .mod_id = mod, .file_name = fmt::format("withheld-{}.jar", file),
                       .automatic_download = false, .file_bytes = bytes});
  }

  ::kelvo::testing::ScopedEnv env;
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeCatalogue catalogue{server};
};

TEST_F(ExportRoundTrip, AnExportedArchiveImportsAsTheSameFiveFoldersAndRecords) {
  const auto cosy = instance("cosy");
  put(cosy / "mods/sodium.jar", mod("sodium", "0.5"));
  put(cosy / "mods/lithium.jar.disabled", mod("lithium", "0.11"));
  put(cosy / "config/sodium-options.json", R"({"quality":2})");
  put(cosy / "config/deep/er/nested.toml", "a = 1\n");
  put(cosy / "defaultconfigs/server.toml", "s = 1");
  put(cosy / "resourcepacks/faithful.zip", std::string(70'000, 'r'));
  put(cosy / "shaderpacks/bsl.zip", "shader bytes");
  put(cosy / ".kelvo-content.json",
      R"({"version":1,"items":[{"section":"mods","fileName":"sodium.jar","name":"Sodium","version":"0.5",)"
      R"("source":"Modrinth","projectId":"AANobbMI","releaseId":"OihdIimA","iconUrl":null},)"
      R"({"section":"shaders","fileName":"bsl.zip","name":"BSL","version":"8.2","source":"Modrinth",)"
      R"("projectId":"Q1vvjJYV","releaseId":"bsl8","iconUrl":null}]})");
  put(cosy / "kelvo-instance.json",
      R"({"name":"Cosy","gameVersion":"1.20.1","loader":"Fabric","loaderVersion":"0.15.11","provider":"Kelvo"})");
  // What an archive never carries.
  put(cosy / "saves/World/level.dat", "world");
  put(cosy / "options.txt", "fov:90");
  put(cosy / "mods/kelvo-bridge.json", "{\"token\":\"secret\"}");
  const auto outside = put(root() / "elsewhere/private.txt", "not the instance's");
  stdfs::create_symlink(outside, cosy / "config/planted.txt");
  stdfs::create_directory_symlink(outside.parent_path(), cosy / "mods/planted-folder");
  ASSERT_EQ(::mkfifo((cosy / "config/pipe").c_str(), 0600), 0);

  const auto archive = root() / "Exports/Cosy.zip";
  stdfs::create_directories(archive.parent_path());
  Json args = request();
  args["destinationPath"] = archive.string();
  auto written = invoke("export_modpack", args);
  ASSERT_THAT(written, HoldsValue());
  EXPECT_EQ(written->dump(), Json(archive.string()).dump());

  auto summary = import_from("cosy-copy", archive);
  ASSERT_THAT(summary, HoldsValue());
  EXPECT_EQ(summary->at("name"), "Cosy");
  EXPECT_EQ(summary->at("version"), "2.1");
  EXPECT_EQ(summary->at("loaderVersion"), "0.15.11");
  const auto copy = instance("cosy-copy");

  Files expected = carried(cosy, {"mods", "config", "defaultconfigs", "resourcepacks", "shaderpacks"});
  expected.erase("mods/kelvo-bridge.json");
  expected.erase("config/planted.txt");  // read through the link here; the export skips it
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_EQ(carried(copy, {"mods", "config", "defaultconfigs", "resourcepacks", "shaderpacks"}), expected);
  for (const char* folder : kFolders) EXPECT_TRUE(stdfs::is_directory(copy / folder)) << folder;
  EXPECT_FALSE(stdfs::exists(copy / "saves/World"));
  EXPECT_FALSE(stdfs::exists(copy / "options.txt"));
  EXPECT_FALSE(stdfs::exists(copy / "mods/planted-folder"));
  ASSERT_EQ(records_of(cosy).size(), 2u);
  EXPECT_EQ(records_of(copy), records_of(cosy));
  EXPECT_EQ(instance_record(copy), instance_record(cosy));
  EXPECT_EQ(slurp(outside), "not the instance's");
}

TEST_F(ExportRoundTrip, ACodeSnapshotImportsAsThePinnedContentAndConfigsWithAWithheldFileSuppliedByHand) {
  const std::string sodium = mod("sodium", "0.5");
  const std::string pack = std::string(5'000, 'p');
  const std::string forge = mod("cog", "1.0");
  const std::string by_hand = mod("handmade", "3.0");
  catalogue.publish({.id = "OihdIimA", .project_id = "AANobbMI", .file_name = "sodium.jar", .file_bytes = sodium});
  catalogue.publish({.id = "RPv10000", .project_id = "RPproj01", .file_name = "r.zip", .file_bytes = pack});
  catalogue.publish({.id = 34, .mod_id = 12, .file_bytes = forge});
  withhold(400, 40, by_hand);

  const auto cosy = instance("cosy");
  put(cosy / "mods/sodium.jar", sodium);
  put(cosy / "mods/cog.jar.disabled", forge);
  put(cosy / "mods/handmade.jar", by_hand);
  put(cosy / "resourcepacks/r.zip", pack);
  put(cosy / "config/sodium-options.json", R"({"quality":2})");
  put(cosy / "config/deep/nested.toml", "a=1");
  put(cosy / "defaultconfigs/server.toml", "s=1");
  put(cosy / "config/accounts.json", "never travels");
  put(cosy / "saves/World/level.dat", "never travels");
  put(cosy / "kelvo-instance.json",
      R"({"name":"Cosy","gameVersion":"1.20.1","loader":"Fabric","loaderVersion":"0.15.11","provider":"Kelvo"})");
  put(cosy / ".kelvo-content.json",
      R"({"version":1,"items":[{"section":"mods","fileName":"cog.jar","name":"Cog","version":"1.0","source":"CurseForge",)"
      R"("projectId":"12","releaseId":"34","iconUrl":null},{"section":"mods","fileName":"handmade.jar","name":"Handmade",)"
      R"("version":"3.0","source":"CurseForge","projectId":"400","releaseId":"40","iconUrl":null}]})");

  Json args = request();
  args["jobId"] = "code-export-1";
  auto shared = invoke("export_modpack_code_snapshot", args);
  ASSERT_THAT(shared, HoldsValue());
  EXPECT_EQ(shared->at("referencedFiles"), 4);
  const stdfs::path snapshot = shared->at("sourcePath").get<std::string>();
  EXPECT_EQ(snapshot.parent_path(), data() / "chat-modpacks");

  auto job = start_import("cosy-code", snapshot);
  const Json requests = wait_for_request();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["downloadId"], "import-cosy-code");
  EXPECT_EQ(requests[0]["title"], "Cosy");
  ASSERT_EQ(requests[0]["files"].size(), 1u);
  EXPECT_EQ(requests[0]["files"][0]["fileName"], "handmade.jar");
  EXPECT_EQ(requests[0]["files"][0]["fileId"], 40);
  const std::string id = requests[0]["id"];
  ASSERT_THAT(invoke("provide_curseforge_manual_file",
                     {{"requestId", id}, {"fileId", 40}, {"sourcePath", put(root() / "Downloads/h.jar", by_hand).string()}}),
              HoldsValue());
  ASSERT_THAT(invoke("finish_curseforge_manual_downloads", {{"requestId", id}, {"cancel", false}}), HoldsValue());
  auto summary = job.get();
  ASSERT_THAT(summary, HoldsValue());
  EXPECT_EQ(summary->at("name"), "Cosy");
  EXPECT_EQ(summary->at("installedFiles"), 7);  // three configs, four pins
  const auto copy = instance("cosy-code");

  Files expected = carried(cosy, {"mods", "resourcepacks", "shaderpacks", "config", "defaultconfigs"});
  expected.erase("config/accounts.json");
  EXPECT_EQ(carried(copy, {"mods", "resourcepacks", "shaderpacks", "config", "defaultconfigs"}), expected);
  EXPECT_FALSE(stdfs::exists(copy / "saves/World"));
  for (const auto& name : names_in(copy)) EXPECT_FALSE(name.starts_with(".snapshot-manual-")) << name;
  EXPECT_EQ(instance_record(copy), instance_record(cosy));

  const Records records = records_of(copy);
  EXPECT_EQ(records.size(), 4u);
  EXPECT_EQ(records.at("mods/sodium.jar"), std::make_tuple("sodium", "Modrinth", "AANobbMI", "OihdIimA"));
  EXPECT_EQ(records.at("mods/cog.jar.disabled"), std::make_tuple("cog", "CurseForge", "12", "34"));
  EXPECT_EQ(records.at("mods/handmade.jar"), std::make_tuple("handmade", "CurseForge", "400", "40"));
  EXPECT_EQ(records.at("resourcepacks/r.zip"), std::make_tuple("r.zip", "Modrinth", "RPproj01", "RPv10000"));
}

// The queue checks a supplied file against CurseForge's size and SHA-1; the
// snapshot pins its SHA-512 as well, and a file that differs there is not
// taken, whatever CurseForge says.
TEST_F(ExportRoundTrip, AManualFileWhoseSha512DiffersFromThePinIsRefusedAndNothingIsLeft) {
  const std::string by_hand = mod("handmade", "3.0");
  withhold(400, 40, by_hand);
  KelvoPackManifest manifest;
  manifest.formatVersion = 2;
  manifest.name = "Cosy";
  manifest.version = "2.1";
  manifest.gameVersion = "1.20.1";
  manifest.loader = "fabric";
  SnapshotFile pin;
  pin.path = "mods/handmade.jar.disabled";
  pin.provider = "CurseForge";
  pin.projectId = "400";
  pin.releaseId = "40";
  pin.size = by_hand.size();
  pin.sha1 = hash::sha1_hex(by_hand);
  pin.sha512 = hash::sha512_hex("other bytes of the same size and SHA-1");
  manifest.files = {pin};
  const auto snapshot = root() / "code.zip";
  ::kelvo::testing::ZipBuilder()
      .add("kelvo-pack.json", write_kelvo_pack_manifest_compact(manifest))
      .add("overrides/config/a.toml", "a")
      .write(snapshot);

  auto job = start_import("tampered", snapshot);
  const Json requests = wait_for_request();
  if (requests.empty()) {
    auto ended = job.get();
    FAIL() << (ended.has_value() ? ended->dump() : ended.error().message);
  }
  // The queue asks for the file under its name without ".disabled".
  EXPECT_EQ(requests[0]["files"][0]["fileName"], "handmade.jar");
  const std::string id = requests[0]["id"];
  ASSERT_THAT(invoke("provide_curseforge_manual_file",
                     {{"requestId", id}, {"fileId", 40}, {"sourcePath", put(root() / "Downloads/h.jar", by_hand).string()}}),
              HoldsValue());
  ASSERT_THAT(invoke("finish_curseforge_manual_downloads", {{"requestId", id}, {"cancel", false}}), HoldsValue());
  EXPECT_THAT(job.get(), FailsSaying("The selected manual file differs from this snapshot."));
  expect_nothing_left("tampered");

  // With the pin's own digest the same file is installed under the pin's
  // path, ".disabled" and all.
  manifest.files[0].sha512 = hash::sha512_hex(by_hand);
  ::kelvo::testing::ZipBuilder()
      .add("kelvo-pack.json", write_kelvo_pack_manifest_compact(manifest))
      .add("overrides/config/a.toml", "a")
      .write(snapshot);
  job = start_import("honest", snapshot);
  const std::string again = wait_for_request()[0]["id"];
  ASSERT_THAT(invoke("provide_curseforge_manual_file",
                     {{"requestId", again}, {"fileId", 40}, {"sourcePath", (root() / "Downloads/h.jar").string()}}),
              HoldsValue());
  ASSERT_THAT(invoke("finish_curseforge_manual_downloads", {{"requestId", again}, {"cancel", false}}), HoldsValue());
  ASSERT_THAT(job.get(), HoldsValue());
  EXPECT_EQ(slurp(instance("honest") / "mods/handmade.jar.disabled"), by_hand);
  EXPECT_THAT(names_in(instance("honest") / "mods"), ::testing::ElementsAre("handmade.jar.disabled"));
}

}  // namespace
}  // namespace kelvo::modpacks
