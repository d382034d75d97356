// The cheap check of an update archive: which manifest it is read from, the
// version and loader it names, and the comparison with the instance.
#include "modpack_updates/update_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::modpack_updates {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::ZipBuilder;

// Differs from `kCurse` in both version and loader, so the result tells which of the two manifests
// was read.
const std::string kOwn = R"({"formatVersion":1,"name":"Cog","version":"2","gameVersion":"1.20.1","loader":"Fabric"})";
// The primary loader stands second on purpose: a reader that simply took the first entry would
// answer quilt instead of Forge.
const std::string kCurse =
    R"({"minecraft":{"version":"1.19.2","modLoaders":[{"id":"quilt-0.1","primary":false},{"id":"Forge-43","primary":true}]},)"
    R"("name":"C","version":"1","files":[],"overrides":"overrides"})";

// Wraps raw JSON text in an otherwise fixed Modrinth index. `dependencies` has to be a complete
// JSON object, since it is pasted in unescaped.
std::string modrinth(std::string_view dependencies) {
  return std::string(R"({"formatVersion":1,"game":"minecraft","versionId":"1","name":"M","files":[],"dependencies":)") +
         std::string(dependencies) + "}";
}

TEST(UpdateArchiveManifest, ReadsTheFirstManifestFoundAtTheRoot) {
  ::kelvo::testing::TempDir dir;
  struct Case {
    // Also the file name of the archive, so it has to be usable as one and differ from the other
    // cases.
    std::string name;
    ZipBuilder zip;
    std::string version;  // empty: fails with `sentence`
    std::string loader;
    // Has a default so that the cases that succeed can leave it out.
    std::string sentence = {};
  };
  // In "own before CurseForge" the CurseForge manifest is added first, which shows that the choice
  // goes by name and not by position in the archive. A CurseForge loader id is cut at its hyphen,
  // so "Forge-47.2.0" gives "Forge". Without a primary entry the first one counts, and an empty
  // list means Vanilla. For Modrinth, neoforge wins over forge when both are listed, and a
  // Minecraft version alone means Vanilla.
  Case cases[] = {
      {"own", ZipBuilder().add("kelvo-pack.json", kOwn), "1.20.1", "Fabric"},
      {"own before CurseForge", ZipBuilder().add("manifest.json", kCurse).add("kelvo-pack.json", kOwn), "1.20.1", "Fabric"},
      {"CurseForge primary", ZipBuilder().add("manifest.json", kCurse), "1.19.2", "Forge"},
      {"CurseForge first",
       ZipBuilder().add("manifest.json",
                        R"({"minecraft":{"version":"1.20.1","modLoaders":[{"id":"Forge-47.2.0","primary":false}]},"name":"C","version":"1","files":[]})"),
       "1.20.1", "Forge"},
      {"CurseForge none",
       ZipBuilder().add("manifest.json", R"({"minecraft":{"version":"1.20.1","modLoaders":[]},"name":"C","version":"1","files":[]})"),
       "1.20.1", "Vanilla"},
      {"Modrinth NeoForge", ZipBuilder().add("modrinth.index.json", modrinth(R"({"forge":"47","neoforge":"20","minecraft":"1.20.1"})")),
       "1.20.1", "NeoForge"},
      {"Modrinth vanilla", ZipBuilder().add("modrinth.index.json", modrinth(R"({"minecraft":"1.21"})")), "1.21", "Vanilla"},
      {"Modrinth without Minecraft", ZipBuilder().add("modrinth.index.json", modrinth(R"({"fabric-loader":"0.15"})")), "", "",
       "The update does not specify Minecraft."},
      {"bad Modrinth", ZipBuilder().add("modrinth.index.json", "{}"), "", "", "Invalid Modrinth update manifest."},
      {"bad CurseForge", ZipBuilder().add("manifest.json", "[]"), "", "", "Invalid CurseForge update manifest."},
      {"bad own", ZipBuilder().add("kelvo-pack.json", "{"), "", "", "Invalid Kelvo update manifest."},
      {"own format 3",
       ZipBuilder().add("kelvo-pack.json", R"({"formatVersion":3,"name":"C","version":"","gameVersion":"1","loader":"x"})"),
       "", "", "Unsupported Kelvo archive version."},
      {"only in a folder", ZipBuilder().add("pack/kelvo-pack.json", kOwn), "", "",
       "This archive is not a supported Kelvo, Modrinth or CurseForge modpack."},
      {"other letter case", ZipBuilder().add("Manifest.json", kCurse), "", "",
       "This archive is not a supported Kelvo, Modrinth or CurseForge modpack."},
  };
  for (auto& c : cases) {
    const auto path = dir / (c.name + ".zip");
    c.zip.write(path);
    auto read = read_update_archive_manifest(path);
    // An empty version marks a case that has to fail. Both branches name the case, because the
    // path of the loop does not show in a failure.
    if (c.version.empty()) {
      EXPECT_THAT(read, FailsSaying(c.sentence)) << c.name;
    } else {
      ASSERT_THAT(read, HoldsValue()) << c.name;
      EXPECT_EQ(read->gameVersion, c.version) << c.name;
      EXPECT_EQ(read->loader, c.loader) << c.name;
    }
  }
}

TEST(UpdateArchiveManifest, PassesOverAManifestThatCannotBeOpened) {
  ::kelvo::testing::TempDir dir;
  // Both manifests are present, but one gets encrypted below. The archive still opens and still
  // lists kelvo-pack.json, while that entry cannot be read without the password.
  const auto path = dir / "encrypted.zip";
  ZipBuilder().add("kelvo-pack.json", kOwn).add("manifest.json", kCurse).write(path);
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), 0, &error);
  ASSERT_NE(zip, nullptr);
  // If the name were not found, the -1 of `zip_name_locate` would become an index far out of range
  // and the call would fail, so the assertion covers the lookup as well.
  ASSERT_EQ(zip_file_set_encryption(zip, static_cast<zip_uint64_t>(zip_name_locate(zip, "kelvo-pack.json", 0)),
                                    ZIP_EM_AES_256, "secret"),
            0);
  // libzip writes its changes on close, so the encrypted entry exists on disk only from here on.
  // The archive has to be closed before it is read.
  ASSERT_EQ(zip_close(zip), 0);
  auto read = read_update_archive_manifest(path);
  ASSERT_THAT(read, HoldsValue());
  // Forge comes from `kCurse`; the own manifest would have given Fabric. An entry that cannot be
  // opened is passed over, whereas one that opens but does not parse is an error, as in "bad own"
  // above.
  EXPECT_EQ(read->loader, "Forge");
}

TEST(UpdateArchiveManifest, RefusesWhatIsNotAnArchiveOfAtMost2GiB) {
  ::kelvo::testing::TempDir dir;
  EXPECT_THAT(read_update_archive_manifest(dir / "missing.zip"), FailsSaying("The selected archive is unavailable."));
  const auto big = dir.write("big.zip", "");
  // Exactly 2^31 bytes is still within the limit, so the file gets as far as being opened as a ZIP
  // and fails there, because it holds nothing but zeros. Growing the file by `resize_file` avoids
  // writing its content.
  stdfs::resize_file(big, 2'147'483'648);
  EXPECT_THAT(read_update_archive_manifest(big), FailsSaying("Choose a valid ZIP or MRPACK modpack."));
  // One byte more changes the sentence, which shows that the size is judged before the content.
  stdfs::resize_file(big, 2'147'483'649);
  EXPECT_THAT(read_update_archive_manifest(big), FailsSaying("The update archive exceeds 2 GB."));
  stdfs::remove(big);
  EXPECT_THAT(read_update_archive_manifest(dir.write("text.zip", "not a zip")),
              FailsSaying("Choose a valid ZIP or MRPACK modpack."));
}

TEST(UpdateCompatibility, MatchesTheVersionExactlyAndTheLoaderLoosely) {
  // White space around the loader and its letter case are ignored: " fabric " equals "Fabric".
  EXPECT_THAT(check_update_compatibility("1.20.1", "Fabric", "1.20.1", " fabric "), HoldsValue());
  // The version gets no such trimming, so one trailing space is a mismatch. The sentence quotes it
  // as given, hence the two spaces before the slash.
  EXPECT_THAT(check_update_compatibility("1.20.1", "Fabric", "1.20.1 ", "Fabric"),
              FailsSaying("Update rejected: this modpack uses 1.20.1 / Fabric, but the update uses 1.20.1  / Fabric. "
                          "Create a separate profile for that version."));
  EXPECT_THAT(check_update_compatibility("1.20.1", "Fabric", "1.20.1", "Quilt"), FailsSaying(
      "Update rejected: this modpack uses 1.20.1 / Fabric, but the update uses 1.20.1 / Quilt. Create a separate "
      "profile for that version."));
}

}  // namespace
}  // namespace kelvo::modpack_updates
