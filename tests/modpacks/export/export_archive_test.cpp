// Export of an instance as an own pack archive: what goes in and what stays
// out, the request checks, and the archive that is only ever replaced by a
// complete one.
#include "modpacks/export/export_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/json.hpp"
#include "diagnostics/repair_guard.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Every entry of an archive: name → content ("/" for folder entries).
std::map<std::string, std::string> entries_of(const stdfs::path& archive) {
  std::map<std::string, std::string> out;
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (zip == nullptr) {
    ADD_FAILURE() << "cannot open " << archive;
    return out;
  }
  const zip_int64_t n = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
    if (name.ends_with("/")) {
      out[name] = "/";
      continue;
    }
    zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
    std::string content;
    char buffer[65536];
    zip_int64_t got = 0;
    while ((got = zip_fread(f, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(got));
    zip_fclose(f);
    out[name] = content;
  }
  zip_close(zip);
  return out;
}

class ModpackExport : public ::testing::Test {
 protected:
  ModpackExport() {
    app_.set_data_folder_resolver([this]() -> Result<stdfs::path> { return dir_.path() / "data"; });
  }
  ~ModpackExport() override { set_export_listed_hook_for_testing({}); }

  stdfs::path instance() const { return dir_.path() / "data/instances/cosy"; }
  stdfs::path out(std::string_view name = "pack.zip") const { return dir_.path() / "out" / name; }
  void make_out() const { stdfs::create_directories(dir_.path() / "out"); }

  ExportRequest request() const { return ExportRequest{"cosy", "Cosy Pack", "1.2", "1.20.1", "fabric"}; }

  Result<std::string> run(const ExportRequest& r, const stdfs::path& dest,
                          ExportAudience audience = ExportAudience::owner) {
    return export_modpack_archive(app_, r, dest.string(), audience);
  }

  ::kelvo::testing::TempDir dir_;
  AppHandle app_{1, 1};
};

TEST_F(ModpackExport, CarriesTheFiveFoldersAndTheContentListAndNothingElse) {
  put(instance() / "mods/sodium.jar", "jar bytes");
  put(instance() / "mods/sub/deeper/lib.jar", "nested");
  put(instance() / "mods/kelvo-bridge.json", "{\"secret\":1}");
  put(instance() / "mods/Kelvo-Bridge.json", "kept: letter case differs");
  put(instance() / "config/sodium-options.json", "{\"a\":1}");
  put(instance() / "config/nested/kelvo-bridge.json", "bridge at depth");
  put(instance() / "defaultconfigs/server.toml", "x=1");
  stdfs::create_directories(instance() / "resourcepacks");  // empty: an empty folder in the archive
  put(instance() / "shaderpacks/x.zip", "zip bytes");
  put(instance() / ".kelvo-content.json", "{\"version\":1,\"items\":[]}");
  put(instance() / "datapacks/d.zip", "left out");
  put(instance() / "saves/world/level.dat", "left out");
  put(instance() / "screenshots/a.png", "left out");
  put(instance() / "options.txt", "left out");
  put(instance() / "logs/latest.log", "left out");
  put(instance() / "kelvo-instance.json",
      R"({"name":"Cosy","version":"1.2","gameVersion":"1.20.1","loader":"Fabric","loaderVersion":"0.15.11","provider":"Kelvo"})");
  // Planted links and special files inside the exported folders: never
  // followed, never opened (a FIFO would block a reader forever).
  put(dir_.path() / "outside/secret.txt", "outside the instance");
  stdfs::create_symlink(dir_.path() / "outside/secret.txt", instance() / "mods/linked.jar");
  stdfs::create_directory_symlink(dir_.path() / "outside", instance() / "config/linked-folder");
  ASSERT_EQ(::mkfifo((instance() / "config/pipe.json").c_str(), 0644), 0);
  make_out();

  auto written = run(request(), out());
  ASSERT_THAT(written, HoldsValue());
  EXPECT_EQ(*written, out().string());

  const auto entries = entries_of(out());
  std::vector<std::string> names;
  for (const auto& [name, _] : entries) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("kelvo-pack.json", "overrides/", "overrides/.kelvo-content.json", "overrides/config/",
                                 "overrides/config/nested/", "overrides/config/sodium-options.json",
                                 "overrides/defaultconfigs/", "overrides/defaultconfigs/server.toml", "overrides/mods/",
                                 "overrides/mods/Kelvo-Bridge.json", "overrides/mods/sodium.jar", "overrides/mods/sub/",
                                 "overrides/mods/sub/deeper/", "overrides/mods/sub/deeper/lib.jar",
                                 "overrides/resourcepacks/", "overrides/shaderpacks/", "overrides/shaderpacks/x.zip"));
  EXPECT_EQ(entries.at("overrides/mods/sodium.jar"), "jar bytes");
  EXPECT_EQ(entries.at("overrides/mods/sub/deeper/lib.jar"), "nested");
  EXPECT_EQ(entries.at("overrides/.kelvo-content.json"), slurp(instance() / ".kelvo-content.json"));

  // Format 1, pretty, no files; the record's loader version, whose loader
  // differs from the request only in letter case.
  const std::string manifest = entries.at("kelvo-pack.json");
  EXPECT_EQ(manifest,
            "{\n  \"formatVersion\": 1,\n  \"name\": \"Cosy Pack\",\n  \"version\": \"1.2\",\n  \"gameVersion\": "
            "\"1.20.1\",\n  \"loader\": \"fabric\",\n  \"loaderVersion\": \"0.15.11\"\n}");
  // The instance itself is untouched.
  EXPECT_EQ(slurp(instance() / "mods/kelvo-bridge.json"), "{\"secret\":1}");
}

TEST_F(ModpackExport, ARecordForAnotherGameVersionGivesNoLoaderVersionAndNoRecordIsFine) {
  stdfs::create_directories(instance());
  make_out();
  ASSERT_THAT(run(request(), out()), HoldsValue());
  EXPECT_EQ(entries_of(out()).at("kelvo-pack.json").find("loaderVersion"), std::string::npos);

  put(instance() / "kelvo-instance.json",
      R"({"name":"Cosy","gameVersion":"1.21","loader":"fabric","loaderVersion":"0.16.0","provider":"Kelvo"})");
  ASSERT_THAT(run(request(), out()), HoldsValue());
  EXPECT_EQ(entries_of(out()).at("kelvo-pack.json").find("loaderVersion"), std::string::npos);
  EXPECT_EQ(entries_of(out()).count("overrides/mods/"), 0u);  // no mods folder, none exported

  put(instance() / "kelvo-instance.json", "{not json");
  EXPECT_THAT(run(request(), out()), FailsSaying("The profile metadata is invalid."));
}

TEST_F(ModpackExport, AnArchiveForOtherPeopleLeavesOutSecretsAtEveryDepth) {
  for (const char* secret : {"config/tokens.json", "config/Accounts.JSON", "config/deep/credentials.json",
                             "config/id_rsa", "config/ssh/id_ed25519", "mods/server.key", "config/cert.PEM"})
    put(instance() / secret, "secret");
  put(instance() / "config/keys.txt", "kept");
  put(instance() / "mods/a.jar", "kept");

  auto shared = export_modpack_for_sharing(app_, request());
  ASSERT_THAT(shared, HoldsValue());
  const stdfs::path path(*shared);
  EXPECT_EQ(path.parent_path(), dir_.path() / "data/chat-modpacks");
  EXPECT_THAT(path.filename().string(),
              ::testing::MatchesRegex("modpack-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.zip"));
  const auto shared_entries = entries_of(path);
  for (const auto& [name, _] : shared_entries) EXPECT_EQ(name.find("secret"), std::string::npos);
  EXPECT_EQ(shared_entries.count("overrides/config/tokens.json"), 0u);
  EXPECT_EQ(shared_entries.count("overrides/config/deep/credentials.json"), 0u);
  EXPECT_EQ(shared_entries.count("overrides/config/cert.PEM"), 0u);
  EXPECT_EQ(shared_entries.count("overrides/config/keys.txt"), 1u);
  EXPECT_EQ(shared_entries.count("overrides/mods/a.jar"), 1u);

  // The owner's own export keeps them: it is a backup of their instance.
  make_out();
  ASSERT_THAT(run(request(), out()), HoldsValue());
  EXPECT_EQ(entries_of(out()).count("overrides/config/tokens.json"), 1u);
}

TEST_F(ModpackExport, RefusesBadRequestsInOrderBeforeTouchingAnything) {
  stdfs::create_directories(instance());
  make_out();
  const auto with = [&](auto change) {
    ExportRequest r = request();
    change(r);
    return r;
  };
  struct Case {
    ExportRequest request;
    stdfs::path destination;
    const char* sentence;
  };
  const Case cases[] = {
      {with([](auto& r) { r.instanceId = "../cosy"; }), out(), "The instance folder name is invalid."},
      {with([](auto& r) { r.instanceId = ""; }), out(), "The instance folder name is invalid."},
      {with([](auto& r) { r.name = std::string(121, 'n'); }), out(), "The modpack export metadata is invalid."},
      {with([](auto& r) { r.name = "   \t"; }), out(), "The modpack export metadata is invalid."},
      {with([](auto& r) { r.version = std::string(81, 'v'); }), out(), "The modpack export metadata is invalid."},
      {with([](auto& r) { r.loader = std::string(41, 'l'); }), out(), "The modpack export metadata is invalid."},
      {with([](auto& r) { r.gameVersion = " "; }), out(), "The modpack export metadata is invalid."},
      {request(), out("pack.ZIP"), "Kelvo modpacks must be exported as a .zip file."},
      {request(), out("pack.Zip"), "Kelvo modpacks must be exported as a .zip file."},
      {request(), out("pack.zip.txt"), "Kelvo modpacks must be exported as a .zip file."},
      {request(), out(".zip"), "Kelvo modpacks must be exported as a .zip file."},
      {request(), out("pack"), "Kelvo modpacks must be exported as a .zip file."},
      {request(), "pack.zip", "The export destination folder is unavailable."},
      {request(), dir_.path() / "missing/pack.zip", "The export destination folder is unavailable."},
      {with([](auto& r) { r.instanceId = "other"; }), out(), "The instance folder is unavailable."},
  };
  for (const auto& c : cases) EXPECT_THAT(run(c.request, c.destination), FailsSaying(c.sentence)) << c.destination;
  EXPECT_THAT(::kelvo::testing::names_in(dir_.path() / "out"), IsEmpty());

  // At the limits, and a name of several dots.
  EXPECT_THAT(run(with([](auto& r) {
                r.name = std::string(120, 'n');
                r.version = "";
                r.loader = std::string(40, 'l');
              }),
              out("pack.tar.zip")),
              HoldsValue());
}

TEST_F(ModpackExport, ReplacesAnOldArchiveOnlyWithACompleteOne) {
  put(instance() / "mods/a.jar", "first");
  put(instance() / "mods/b.jar", "second");
  make_out();
  put(out(), "the old archive");

  ASSERT_THAT(run(request(), out()), HoldsValue());
  EXPECT_EQ(entries_of(out()).at("overrides/mods/a.jar"), "first");

  // A file that turns into a FIFO after it was listed fails the export
  // (without blocking on it); the archive from before stays as it was.
  const std::string before = slurp(out());
  set_export_listed_hook_for_testing([&] {
    stdfs::remove(instance() / "mods/b.jar");
    ASSERT_EQ(::mkfifo((instance() / "mods/b.jar").c_str(), 0644), 0);
  });
  EXPECT_THAT(run(request(), out()), FailsSaying("An instance file could not be read for export."));
  EXPECT_EQ(slurp(out()), before);
  EXPECT_THAT(::kelvo::testing::names_in(dir_.path() / "out"), ElementsAre("pack.zip"));
  set_export_listed_hook_for_testing({});

  // A folder at the destination is never replaced.
  stdfs::create_directories(out("folder.zip"));
  EXPECT_THAT(run(request(), out("folder.zip")), FailsSaying("The existing export file could not be replaced."));
  EXPECT_TRUE(stdfs::is_directory(out("folder.zip")));
  EXPECT_THAT(::kelvo::testing::names_in(dir_.path() / "out"), ElementsAre("folder.zip", "pack.zip"));
}

TEST_F(ModpackExport, StopsAtTheSizeLimitBeforeReadingAByte) {
  put(instance() / "config/a.txt", "a");
  // Sparse: 12 GiB and one byte that take no room on the disk.
  const stdfs::path big = instance() / "mods/big.jar";
  put(big, "");
  stdfs::resize_file(big, kExportByteLimit + 1);
  make_out();
  EXPECT_THAT(run(request(), out()), FailsSaying("The exported modpack exceeds the safety limit."));
  EXPECT_THAT(::kelvo::testing::names_in(dir_.path() / "out"), IsEmpty());
}

TEST_F(ModpackExport, IsRefusedWhileAModRepairRunsAndLeasesTheInstanceWhileItReads) {
  put(instance() / "mods/a.jar", "a");
  make_out();
  {
    auto repair = diagnostics::begin_instance_repair(stdfs::canonical(instance()));
    ASSERT_THAT(repair, HoldsValue());
    EXPECT_THAT(run(request(), out()), FailsSaying("Wait for the mod repair to finish before starting Minecraft."));
  }
  set_export_listed_hook_for_testing([&] {
    EXPECT_THAT(diagnostics::begin_instance_repair(stdfs::canonical(instance())),
                FailsSaying("Close Minecraft and stop its host server before repairing mods."));
  });
  EXPECT_THAT(run(request(), out()), HoldsValue());
  set_export_listed_hook_for_testing({});
  EXPECT_THAT(diagnostics::begin_instance_repair(stdfs::canonical(instance())), HoldsValue());
}

}  // namespace
}  // namespace kelvo::modpacks
