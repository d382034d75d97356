// What a code snapshot of an instance would carry: content hashed and
// matched with its records, configuration read, and everything that must
// not travel refused or left out.
#include "modpacks/export/snapshot_inspect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/hash.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kLinked = "Linked files cannot be shared by code. Use a regular local modpack.";

std::string quoted(std::string_view path) {
  return "'" + std::string(path) + "' cannot be referenced by code. Use Save to PC for local folders or unsupported files.";
}

class SnapshotInspection_ : public ::testing::Test {
 protected:
  stdfs::path root() const { return dir_.path() / "inst"; }
  Result<SnapshotInspection> inspect() {
    stdfs::create_directories(root());
    return inspect_snapshot_instance(root(), [this] { ++hashed_; });
  }
  ::kelvo::testing::TempDir dir_;
  int hashed_ = 0;
};

TEST_F(SnapshotInspection_, AnInstanceWithoutAnyOfTheFoldersGivesTwoEmptyLists) {
  auto result = inspect();
  ASSERT_THAT(result, HoldsValue());
  EXPECT_THAT(result->files, IsEmpty());
  EXPECT_THAT(result->configs, IsEmpty());
  EXPECT_EQ(hashed_, 0);
}

TEST_F(SnapshotInspection_, HashesContentMatchesItsRecordsAndSortsBothLists) {
  put(root() / "mods/zeta.jar", "zeta");
  put(root() / "mods/x.jar.disabled", "disabled x");
  put(root() / "shaderpacks/x.zip", "shader");
  put(root() / "resourcepacks/r.zip", "pack");
  put(root() / "datapacks/d.zip", "data");
  put(root() / "mods/.cache", "hidden: skipped");
  put(root() / "mods/x.jar.part", "partial: skipped");
  put(root() / "mods/cert.pem", "key: skipped");
  put(root() / "config/b.toml", "b");
  put(root() / "config/a/deep.json", "a");
  put(root() / "defaultconfigs/server.toml", "s");
  put(root() / "config/.git/HEAD", "skipped");
  put(root() / "config/accounts.json", "skipped");
  put(root() / "config/Tokens.JSON", "skipped");
  put(root() / ".kelvo-content.json", R"({"version":1,"items":[
      7,
      {"section":"mods","fileName":"x.jar","source":"Modrinth","projectId":"P1","releaseId":"V1"},
      {"section":"mods","fileName":"x.jar","source":"Second","projectId":"P2","releaseId":"V2"},
      {"section":"shaderpacks","fileName":"x.zip","source":"Wrong"},
      {"section":"shaders","fileName":"x.zip.disabled","source":"CurseForge","projectId":12,"releaseId":"34"}]})");

  auto result = inspect();
  ASSERT_THAT(result, HoldsValue());
  std::vector<std::string> paths;
  for (const auto& f : result->files) paths.push_back(f.path);
  EXPECT_THAT(paths, ElementsAre("datapacks/d.zip", "mods/x.jar.disabled", "mods/zeta.jar", "resourcepacks/r.zip",
                                 "shaderpacks/x.zip"));
  EXPECT_EQ(hashed_, 5);
  const SnapshotFile& x = result->files[1];
  EXPECT_EQ(x.provider, "Modrinth");
  EXPECT_EQ(x.projectId, "P1");
  EXPECT_EQ(x.releaseId, "V1");
  EXPECT_EQ(x.size, 10u);
  EXPECT_EQ(x.sha512, hash::sha512_hex("disabled x"));
  EXPECT_EQ(x.sha1, hash::sha1_hex("disabled x"));
  EXPECT_EQ(result->files[2].provider, "");  // no record
  const SnapshotFile& shader = result->files[4];
  EXPECT_EQ(shader.provider, "CurseForge");
  EXPECT_EQ(shader.projectId, "");  // not a string
  EXPECT_EQ(shader.releaseId, "34");

  ASSERT_EQ(result->configs.size(), 3u);
  EXPECT_EQ(result->configs[0], (SnapshotConfigFile{"config/a/deep.json", "a"}));
  EXPECT_EQ(result->configs[1], (SnapshotConfigFile{"config/b.toml", "b"}));
  EXPECT_EQ(result->configs[2], (SnapshotConfigFile{"defaultconfigs/server.toml", "s"}));
}

TEST_F(SnapshotInspection_, RefusesWhatCannotTravelByCode) {
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> plant;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"a text file among mods", [](auto& r) { put(r / "mods/readme.txt"); }, quoted("mods/readme.txt")},
      {"a capital disabled jar", [](auto& r) { put(r / "mods/X.JAR.DISABLED"); }, quoted("mods/X.JAR.DISABLED")},
      {"a folder among mods", [](auto& r) { stdfs::create_directories(r / "mods/libs"); }, quoted("mods/libs")},
      {"a FIFO among mods",
       [](auto& r) {
         stdfs::create_directories(r / "mods");
         ::mkfifo((r / "mods/pipe.jar").c_str(), 0644);
       },
       quoted("mods/pipe.jar")},
      {"a name that is not UTF-8", [](auto& r) { put(r / "mods/caf\xe9.jar"); }, quoted("mods/caf\xef\xbf\xbd.jar")},
      {"an empty resource pack", [](auto& r) { put(r / "resourcepacks/e.zip", ""); },
       "The content exceeds sharing safety limits or contains an empty file."},
      {"a linked mod",
       [](auto& r) {
         put(r.parent_path() / "elsewhere.jar");
         stdfs::create_directories(r / "mods");
         stdfs::create_symlink(r.parent_path() / "elsewhere.jar", r / "mods/a.jar");
       },
       kLinked},
      {"a linked mods folder",
       [](auto& r) {
         stdfs::create_directories(r.parent_path() / "shared-mods");
         stdfs::create_directory_symlink(r.parent_path() / "shared-mods", r / "mods");
       },
       kLinked},
      {"a linked config",
       [](auto& r) {
         put(r.parent_path() / "secret.txt");
         stdfs::create_directories(r / "config");
         stdfs::create_symlink(r.parent_path() / "secret.txt", r / "config/a.txt");
       },
       kLinked},
      {"a FIFO among configs",
       [](auto& r) {
         stdfs::create_directories(r / "config");
         ::mkfifo((r / "config/pipe.toml").c_str(), 0644);
       },
       "Unsupported config file type."},
      {"a config name that is not UTF-8", [](auto& r) { put(r / "config/caf\xe9.toml"); },
       "Unsupported config file type."},
      {"a device name", [](auto& r) { put(r / "config/con.txt"); }, "An unsafe config filename cannot be shared."},
      {"a trailing space", [](auto& r) { put(r / "config/a.txt "); }, "An unsafe config filename cannot be shared."},
      {"an oversized config", [](auto& r) { put(r / "config/big.bin", std::string(kSnapshotConfigFileLimit + 1, 'c')); },
       "Code sharing supports up to 12 MB of configs (4 MB per file). Use Save to PC for this pack."},
      {"a 13th folder level", [](auto& r) { stdfs::create_directories(r / "config/a/b/c/d/e/f/g/h/i/j/k/l/m"); },
       "Configuration folders are nested too deeply."},
      {"an oversized content list", [](auto& r) { put(r / ".kelvo-content.json", std::string(kSnapshotContentListLimit + 1, ' ')); },
       "Content metadata is too large."},
      {"a content list that is not JSON", [](auto& r) { put(r / ".kelvo-content.json", "{"); }, "Invalid content metadata."},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(root());
    stdfs::create_directories(root());
    c.plant(root());
    EXPECT_THAT(inspect_snapshot_instance(root()), FailsSaying(c.sentence)) << c.what;
  }
}

TEST_F(SnapshotInspection_, AcceptsEverythingUpToItsLimits) {
  put(root() / "config/a/b/c/d/e/f/g/h/i/j/k/l/file.txt", "12 levels");
  put(root() / "config/big.bin", std::string(kSnapshotConfigFileLimit, 'c'));
  put(root() / "defaultconfigs/big2.bin", std::string(kSnapshotConfigFileLimit, 'd'));
  put(root() / "defaultconfigs/big3.bin", std::string(kSnapshotConfigFileLimit - 9, 'e'));  // 12 MiB in all
  put(root() / ".kelvo-content.json", "[1,2,3]");  // no items: no matches
  put(root() / "mods/a.jar", "a");
  auto result = inspect();
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(result->configs.size(), 4u);
  EXPECT_EQ(result->files.at(0).provider, "");

  put(root() / "config/one-more.txt", "x");
  EXPECT_THAT(inspect(), FailsSaying("Code sharing supports up to 12 MB of configs (4 MB per file). Use Save to PC for this pack."));
}

TEST_F(SnapshotInspection_, CountsContentAndConfigsTogether) {
  for (int i = 0; i < 4999; ++i) put(root() / "config" / ("c" + std::to_string(i) + ".txt"), "c");
  put(root() / "mods/a.jar", "a");
  ASSERT_THAT(inspect(), HoldsValue());
  put(root() / "config/c4999.txt", "c");
  EXPECT_THAT(inspect(), FailsSaying("The snapshot has too many files."));
}

TEST(SnapshotHashing, StopsPastTheSharingLimitAndRefusesWhatItCannotOpen) {
  ::kelvo::testing::TempDir dir;
  const stdfs::path big = put(dir.path() / "big.jar", "");
  stdfs::resize_file(big, kSnapshotContentFileLimit + 1);  // sparse
  EXPECT_THAT(hash_snapshot_file(big), FailsSaying("A content file exceeds the 512 MB sharing limit. Use Save to PC."));
  EXPECT_THAT(hash_snapshot_file(dir.path() / "missing.jar"), FailsSaying("A content file cannot be read."));
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.jar").c_str(), 0644), 0);
  EXPECT_THAT(hash_snapshot_file(dir.path() / "pipe.jar"), FailsSaying("A content file cannot be read."));
}

}  // namespace
}  // namespace kelvo::modpacks
