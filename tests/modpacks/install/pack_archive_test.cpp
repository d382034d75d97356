// Pack archives are read with libzip: the manifest entry as text, the
// override folders written into the staging folder with containment and
// size limits, and hostile archives refused with nothing written outside
// the staging folder and no staging folder left behind.
#include "modpacks/install/pack_archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "modpacks/install/staging_folder.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::RawZipWriter;
using ::kelvo::testing::TempDir;
using ::kelvo::testing::ZipBuilder;
using ::kelvo::testing::ZipMethod;

// The whole sentence shared by the path refusals, so a case that fails for another reason, such as
// a folder that cannot be made, does not pass by accident.
constexpr const char* kUnsafe = "The modpack archive could not be processed: The archive contains an unsafe path.";

// Every path below `root`, relative, except what lies below `skip`.
std::set<std::string> tree(const stdfs::path& root, const stdfs::path& skip = {}) {
  std::set<std::string> out;
  // With its default options the iterator lists a link to a folder but does not enter it, so a
  // planted link cannot pull other folders into the listing. The result holds names and no
  // contents.
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    out.insert(stdfs::relative(it->path(), root).string());
  }
  return out;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception. The stream buffer iterators keep whitespace and NUL bytes.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// An instances folder with a staging folder holding the archive as a job
// keeps it, and a folder outside that must stay untouched.
class PackArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(instances());
    // The folder is a sibling of instances, two levels above the inside of a staging folder. That
    // is why "../../outside" in a staging folder, or "../../../outside" one folder deeper, would
    // reach it if a link were followed.
    dir.write("outside/keep.txt", "the player's");
  }
  stdfs::path instances() const { return dir / "instances"; }

  // The folder lives as long as the returned object, so the caller has to keep it in a variable
  // for as long as the files are needed.
  StagingFolder stage() {
    auto staging = StagingFolder::create(instances(), "pack", StagingKind::importing);
    EXPECT_THAT(staging, HoldsValue());
    return std::move(*staging);
  }

  TempDir dir;
};

TEST_F(PackArchiveTest, ReadsTheManifestEntryByItsExactName) {
  const auto archive = dir / "pack.zip";
  // The UTF-16 entry is a two-byte mark and two little-endian characters. Its length of 6 is
  // passed explicitly, since the string would otherwise end at the first NUL. The Latin-1 entry
  // ends in a lone E9 byte, which is not valid UTF-8.
  ZipBuilder()
      .add("modrinth.index.json", "{\"name\":\"caf\xc3\xa9\"}")
      .add("bom.json", "\xEF\xBB\xBF{}")
      .add("utf16.json", std::string("\xFF\xFE{\0}\0", 6))
      .add("latin.json", "caf\xe9")
      .write(archive);
  auto opened = PackArchive::open(archive);
  ASSERT_THAT(opened, HoldsValue());
  EXPECT_EQ(opened->read_entry_text("modrinth.index.json").value(), "{\"name\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(opened->read_entry_text("bom.json").value(), "{}");
  EXPECT_EQ(opened->read_entry_text("utf16.json").value(), "{}");
  // A byte that is not UTF-8 does not fail the read. It becomes the replacement character U+FFFD,
  // whose UTF-8 bytes are EF BF BD.
  EXPECT_EQ(opened->read_entry_text("latin.json").value(), "caf\xef\xbf\xbd");
  // The lookup does not fold letter case: the capital M makes this a different, missing entry.
  EXPECT_THAT(opened->read_entry_text("Modrinth.index.json"),
              FailsSaying("The modpack archive could not be processed: Required entry 'Modrinth.index.json' is "
                          "missing."));
  EXPECT_THAT(opened->read_entry_text("kelvo-pack.json"), FailsWith("Required entry 'kelvo-pack.json' is missing."));
}

TEST_F(PackArchiveTest, TheManifestMayHoldSixteenMebibytesAndNoMore) {
  const auto archive = dir / "big.zip";
  const std::string exact(kManifestEntryLimit, ' ');
  // The limit is inclusive. The first entry fills it exactly and is read; one more space is
  // refused.
  ZipBuilder().add("exact.json", exact).add("over.json", exact + " ").write(archive);
  // A small entry that claims to be larger is refused on its claim.
  RawZipWriter().add({"manifest.json", "{}", std::nullopt, std::uint32_t(kManifestEntryLimit + 1), std::nullopt})
      .write(dir / "claims.zip");
  auto opened = PackArchive::open(archive);
  ASSERT_THAT(opened, HoldsValue());
  EXPECT_EQ(opened->read_entry_text("exact.json").value().size(), kManifestEntryLimit);
  const char* large = "The modpack archive could not be processed: The manifest is unexpectedly large.";
  EXPECT_THAT(opened->read_entry_text("over.json"), FailsSaying(large));
  auto claims = PackArchive::open(dir / "claims.zip");
  // Opening such an archive succeeds. The declared size is judged when the entry is asked for, so
  // other entries of the archive are not affected by it.
  ASSERT_THAT(claims, HoldsValue());
  EXPECT_THAT(claims->read_entry_text("manifest.json"), FailsSaying(large));
}

TEST_F(PackArchiveTest, ExtractsOneFolderInArchiveOrderOverwritingWhatIsThere) {
  auto staging = stage();
  // The archive lies inside the very folder it is extracted into, as in a real job, so extraction
  // must not disturb the file it is reading from.
  const auto archive = staging.path() / kPackArchiveFile;
  // Four file entries lie below the folder: 3 bytes, 15 with backslashes in the name, 3 whose name
  // resolves to mods/x.jar, and 10 for mods/x.jar again. Entries are written in archive order, so
  // the last one decides what mods/x.jar holds.
  ZipBuilder()
      .add("manifest.json", "{}")
      .add_directory("overrides/")
      .add_directory("overrides/config/empty/")
      .add("overrides/config/a.toml", "a=1")
      .add("overrides\\config\\windows.toml", "made on Windows", ZipMethod::stored)
      .add("overrides/mods/./sub/../x.jar", "jar")
      .add("overrides-extra/no.txt", "sibling folder")
      .add("Overrides/no.txt", "other case")
      .add("overrides/mods/x.jar", "later wins")
      .write(archive);
  // Stands for a file that was there before the overrides are applied. The archive's version must
  // replace it.
  dir.write(staging.path() / "mods/x.jar", "downloaded");
  auto opened = PackArchive::open(archive);
  ASSERT_THAT(opened, HoldsValue());
  PackSizeTotal total;
  // The total starts at 100, as if other files of the install had been counted already, to show
  // that extraction adds to it and does not reset it.
  ASSERT_THAT(total.add(100), HoldsValue());

  // Slashes and backslashes around the folder name are ignored, so the three spellings select the
  // same entries. Each pass writes over the files of the one before.
  for (std::string prefix : {"overrides", "/overrides/", "\\overrides\\"}) {
    auto extracted = opened->extract_prefix(staging.path(), prefix, total);
    ASSERT_THAT(extracted, HoldsValue()) << prefix;
    // Entries are counted, not resulting files: four are written onto three paths, since two of
    // them share mods/x.jar.
    EXPECT_EQ(extracted->files, 4u);
    EXPECT_EQ(extracted->bytes, 3u + 15 + 3 + 10);
  }
  // Overwritten bytes are counted again. Each pass adds 3 + 15 + 3 + 10 = 31, so three passes on
  // top of 100 give 193.
  EXPECT_EQ(total.bytes(), 100u + 3 * 31);
  EXPECT_EQ(read(staging.path() / "config/a.toml"), "a=1");
  EXPECT_EQ(read(staging.path() / "config/windows.toml"), "made on Windows");
  EXPECT_EQ(read(staging.path() / "mods/x.jar"), "later wins");
  // Directory entries create nothing by themselves; a folder appears when a file needs it.
  EXPECT_FALSE(stdfs::exists(staging.path() / "config/empty"));
  // The prefix has to match a whole path segment in its exact case, so neither "overrides-extra"
  // nor "Overrides" is taken for "overrides".
  EXPECT_FALSE(stdfs::exists(staging.path() / "no.txt"));
  EXPECT_EQ(read(archive).substr(0, 2), "PK") << "the archive being read stays whole";
}

TEST_F(PackArchiveTest, ALinkOrDeviceEntryIsWrittenAsARegularFile) {
  auto staging = stage();
  const auto archive = staging.path() / kPackArchiveFile;
  ZipBuilder()
      .add_symlink("overrides/config/link", "../../../outside/keep.txt")
      .add_with_mode("overrides/config/device", "bytes", S_IFCHR | 0644)
      .write(archive);
  auto opened = PackArchive::open(archive);
  ASSERT_THAT(opened, HoldsValue());
  PackSizeTotal total;
  ASSERT_THAT(opened->extract_prefix(staging.path(), "overrides", total), HoldsValue());
  // symlink_status looks at the entry itself. Plain status would follow a link and report the
  // regular file behind it, hiding the very thing this checks.
  const auto link = stdfs::symlink_status(staging.path() / "config/link");
  EXPECT_EQ(link.type(), stdfs::file_type::regular);
  // A zip stores a link's target as the entry's data, so the file ends up holding that target as
  // plain text.
  EXPECT_EQ(read(staging.path() / "config/link"), "../../../outside/keep.txt");
  EXPECT_EQ(stdfs::symlink_status(staging.path() / "config/device").type(), stdfs::file_type::regular);
  EXPECT_EQ(read(dir / "outside/keep.txt"), "the player's");
}

TEST_F(PackArchiveTest, TheFolderLimitAndTheInstallsTotalAreCheckedBeforeAFileIsWritten) {
  auto staging = stage();
  const auto archive = staging.path() / kPackArchiveFile;
  // Together the two files hold 101 bytes, 100 and then 1, which lets the totals below end exactly
  // on the limit or one byte past it.
  ZipBuilder().add("overrides/a.txt", std::string(100, 'a')).add("overrides/b.txt", "b").write(archive);
  auto opened = PackArchive::open(archive);
  ASSERT_THAT(opened, HoldsValue());

  PackSizeTotal exact;
  // 101 bytes are left, just enough for both files. Reaching the limit exactly is allowed.
  ASSERT_THAT(exact.add(kPackSizeLimit - 101), HoldsValue());
  EXPECT_THAT(opened->extract_prefix(staging.path(), "overrides", exact), HoldsValue());
  EXPECT_EQ(exact.bytes(), kPackSizeLimit);

  PackSizeTotal over;
  // Now 100 bytes are left: a.txt fills them and the single byte of b.txt crosses the limit.
  ASSERT_THAT(over.add(kPackSizeLimit - 100), HoldsValue());
  // The pass above already wrote b.txt. It has to go first, or its presence afterwards would say
  // nothing about this pass.
  stdfs::remove(staging.path() / "b.txt");
  EXPECT_THAT(opened->extract_prefix(staging.path(), "overrides", over),
              FailsSaying("The installed modpack exceeds the 12 GB safety limit."));
  EXPECT_FALSE(stdfs::exists(staging.path() / "b.txt")) << "the crossing file was written";
}

// The hostile archives: each is refused with its sentence, nothing lands
// outside the staging folder, the archive being read stays whole, and the
// job's staging folder is gone once the job gives up.
TEST_F(PackArchiveTest, HostileArchivesAreRefusedWithNothingWrittenOutside) {
  const std::string bomb(1'000'000, '\0');
  // build writes the archive to the path it is given. plant is optional and runs after that,
  // before the archive is opened, to change the staging folder itself.
  struct Case {
    const char* what;
    std::function<void(const stdfs::path&)> build;
    std::string sentence;
    std::function<void(const stdfs::path& staging)> plant = {};
  };
  // Paths are judged after the prefix is cut off, so "overrides//tmp/evil.txt" leaves an absolute
  // "/tmp/evil.txt", and "overrides/a/.." leaves the folder itself. The NUL name is given its full
  // length of 31, 16 + 1 + 14, so that the part after the NUL reaches the archive. The job's own
  // archive name is refused in any letter case and also when reached through "..".
  const std::vector<Case> cases = {
      {"climbs out", [](auto& a) { RawZipWriter().add("overrides/../evil.txt", "x").write(a); }, kUnsafe},
      {"climbs far", [](auto& a) { RawZipWriter().add("overrides/a/../../../evil.txt", "x").write(a); }, kUnsafe},
      {"climbs with backslashes",
       [](auto& a) { RawZipWriter().add("overrides\\..\\..\\evil.txt", "x").write(a); }, kUnsafe},
      {"absolute", [](auto& a) { RawZipWriter().add("overrides//tmp/evil.txt", "x").write(a); }, kUnsafe},
      {"drive letter", [](auto& a) { RawZipWriter().add("overrides/C:/evil.txt", "x").write(a); }, kUnsafe},
      {"drive-relative", [](auto& a) { RawZipWriter().add("overrides/C:evil.txt", "x").write(a); }, kUnsafe},
      {"NUL in the name",
       [](auto& a) { RawZipWriter().add(std::string("overrides/ok.txt\0../../evil.txt", 31), "x").write(a); },
       kUnsafe},
      {"the folder itself", [](auto& a) { RawZipWriter().add("overrides/a/..", "x").write(a); }, kUnsafe},
      {"over the job's archive",
       [](auto& a) { RawZipWriter().add("overrides/.kelvo-modpack-download", "x").write(a); }, kUnsafe},
      {"over the job's archive in other letters",
       [](auto& a) { RawZipWriter().add("overrides/mods/../.KELVO-MODPACK-DOWNLOAD", "x").write(a); }, kUnsafe},
      {"through a link in the staging folder",
       [](auto& a) { RawZipWriter().add("overrides/config/evil.txt", "x").write(a); }, kUnsafe,
       [](const stdfs::path& staging) { stdfs::create_directory_symlink("../../outside", staging / "config"); }},
      {"into a link entry written before",
       [](auto& a) {
         // The first entry is written as a regular file named config, so the second finds a file
         // where it needs a folder. The refusal is therefore about creating the folder, unlike the
         // case above, where a real link stands in the way.
         ZipBuilder().add_symlink("overrides/config", "../../outside").add("overrides/config/evil.txt", "x").write(a);
       },
       "The modpack archive could not be processed: The folder of \"config/evil.txt\" could not be created."},
      {"two entries of one name",
       [](auto& a) { RawZipWriter().add("manifest.json", "{}").add("manifest.json", "[]").write(a); },
       "The modpack archive could not be processed: The archive holds two entries named \"manifest.json\"."},
      {"a bomb that inflates 1,000 times what it declares",
       [&](auto& a) {
         // The entry declares 1,000 bytes and holds 1,000,000, so a size check on the declared
         // number alone would let it through. The data has to be counted as it is unpacked.
         RawZipWriter().add({"overrides/bomb.bin", bomb, std::nullopt, 1000u, std::nullopt, true}).write(a);
       },
       "The modpack archive could not be processed: The entry \"overrides/bomb.bin\" holds more data than it "
       "declares."},
      {"a stored entry that claims more than it holds",
       [](auto& a) {
         // A good entry comes first, so the failure strikes in the middle of an extraction. The
         // second entry holds 4 bytes and claims 4096.
         RawZipWriter().add("overrides/first.txt", "ok").add({"overrides/short.txt", "tiny", std::nullopt, 4096u,
                                                               std::nullopt})
             .write(a);
       },
       "The modpack archive could not be processed: The entry \"overrides/short.txt\" could not be read"},
      {"a wrong checksum",
       [](auto& a) { RawZipWriter().add({"overrides/crc.txt", "data", 0x1234u, std::nullopt, std::nullopt}).write(a); },
       "The modpack archive could not be processed: The entry \"overrides/crc.txt\" could not be read"},
      {"a cut-off directory",
       [](auto& a) { RawZipWriter().add("overrides/a.txt", "x").truncate_tail(10).write(a); },
       "The modpack archive could not be processed: The archive could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the staging folder exists and compared after it is gone, so a leftover staging
    // folder would also show up as a difference.
    const auto before = tree(dir.path());
    stdfs::path staging_path;
    std::string archive_bytes;
    {
      // The inner block ends the staging folder's life without a commit, which stands for a job
      // that gives up.
      auto staging = stage();
      staging_path = staging.path();
      const auto archive = staging.path() / kPackArchiveFile;
      c.build(archive);
      archive_bytes = read(archive);
      if (c.plant) c.plant(staging.path());
      // The macros return early, so a refusal on opening and one during extraction arrive in the
      // same Status. The opened archive also dies with the lambda, before the staging folder is
      // removed.
      auto result = [&]() -> Status {
        KELVO_ASSIGN_OR_RETURN(auto opened, PackArchive::open(archive));
        PackSizeTotal total;
        KELVO_TRY(opened.extract_prefix(staging.path(), "overrides", total));
        return ok();
      }();
      EXPECT_THAT(result, FailsWith(c.sentence));
      EXPECT_EQ(read(archive), archive_bytes) << "the archive being read changed";
    }
    EXPECT_FALSE(stdfs::exists(staging_path)) << "the staging folder stayed";
    EXPECT_EQ(tree(dir.path()), before) << "something was written outside the staging folder";
    // The tree comparison sees names only; this catches a file that was overwritten in place.
    EXPECT_EQ(read(dir / "outside/keep.txt"), "the player's");
  }
}

TEST(PackEntryPaths, ResolveLexicallyBelowTheirFolder) {
  EXPECT_EQ(resolve_entry_path("config/a.toml"), "config/a.toml");
  EXPECT_EQ(resolve_entry_path("config\\sub\\a.toml"), "config/sub/a.toml");
  // Resolution works on the text alone: ".", empty segments and a name followed by ".." drop out,
  // and x does not have to exist.
  EXPECT_EQ(resolve_entry_path("./config//x/../a.toml"), "config/a.toml");
  // Spaces and a trailing dot are part of the name and are kept, not trimmed.
  EXPECT_EQ(resolve_entry_path("config/ a /b."), "config/ a /b.");
  // A path is refused when it climbs above its start, even after going down first as in "a/../..",
  // when it is absolute in either slash style, when it holds a colon, and when nothing is left of
  // it.
  for (std::string_view refused : {"", "..", "../a", "a/../..", "/etc/passwd", "\\\\server\\share", "C:/a", "a:b", "."})
    EXPECT_EQ(resolve_entry_path(refused), std::nullopt) << refused;
  // The length is given because a plain literal would end at the NUL and be read as the harmless
  // path "a".
  EXPECT_EQ(resolve_entry_path(std::string_view("a\0b", 3)), std::nullopt);
}

}  // namespace
}  // namespace kelvo::modpacks
