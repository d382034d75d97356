// Native archives unpacked with libarchive, and the locked refill of a
// version's natives folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gamefiles/natives.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::RawZipWriter;
using ::kelvo::testing::TempDir;
using ::kelvo::testing::ZipBuilder;

// Exercises unpacking one native archive into a folder, and swapping a version's natives folder
// for the merged content of several archives. The extraction tests build a small zip in a
// temporary folder, unpack it, then compare a sorted listing or look for single files. The refill
// tests first acquire a NativesLock on the natives path and hand it to the refill, which gets its
// target folder through that lock alone. The last test refills from several threads while another
// keeps looking the files up by name.
std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms end the walk on a failure instead of throwing, so a missing root gives an
  // empty list and the caller's comparison fails.
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    // The link question comes first because is_directory follows links: a link to a folder would
    // otherwise be listed with "/" like a real one.
    out.push_back(stdfs::relative(it->path(), root).generic_string() +
                  (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtractNativeArchive, UnpacksFilesAndFolders) {
  TempDir dir;
  const auto archive = dir / "natives.jar";
  // META-INF has a folder entry of its own, but linux/x64/org/lwjgl does not, so extraction has to
  // create those parents itself.
  ZipBuilder()
      .add("liblwjgl.so", "elf bytes")
      .add_directory("META-INF")
      .add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n")
      .add("linux/x64/org/lwjgl/liblwjgl_opengl.so", "more elf", ::kelvo::testing::ZipMethod::stored)
      .write(archive);
  stdfs::create_directories(dir / "out");
  ASSERT_THAT(extract_native_archive(archive, dir / "out"), HoldsValue());
  // The sort is by byte value, which puts the capital META-INF ahead of the lower-case names.
  EXPECT_THAT(tree(dir / "out"),
              ::testing::ElementsAre("META-INF/", "META-INF/MANIFEST.MF", "liblwjgl.so", "linux/",
                                     "linux/x64/", "linux/x64/org/", "linux/x64/org/lwjgl/",
                                     "linux/x64/org/lwjgl/liblwjgl_opengl.so"));
  EXPECT_EQ(dir.read("out/liblwjgl.so"), "elf bytes");
}

TEST(ExtractNativeArchive, FolderReachedThroughALinkedParentWorks) {
  // A home or data folder that is itself a link (common on some systems)
  // must not count as a link inside the archive.
  TempDir dir;
  stdfs::create_directories(dir / "real" / "out");
  stdfs::create_directory_symlink(dir / "real", dir / "linked");
  ZipBuilder().add("a/lib.so", "x").write(dir / "n.jar");
  ASSERT_THAT(extract_native_archive(dir / "n.jar", dir / "linked" / "out"), HoldsValue());
  EXPECT_EQ(dir.read("real/out/a/lib.so"), "x");
}

TEST(ExtractNativeArchive, RefusesEntriesThatLeaveTheFolder) {
  for (const char* name : {"../escaped.so", "a/../../escaped.so", "/tmp/abs.so", "C:/drive.so"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const auto archive = dir / "evil.jar";
    // A good entry comes first, so one bad name has to fail the whole archive rather than just be
    // skipped.
    RawZipWriter().add("fine.so", "ok").add(name, "evil").write(archive);
    // The target sits two levels down so that an escape stays inside the temporary folder: both
    // "../escaped.so" and "a/../../escaped.so" would land at a/escaped.so.
    stdfs::create_directories(dir / "a" / "out");
    EXPECT_THAT(extract_native_archive(archive, dir / "a" / "out"),
                FailsWith("A Minecraft native library could not be extracted."));
    EXPECT_FALSE(stdfs::exists(dir / "escaped.so"));
    EXPECT_FALSE(stdfs::exists(dir / "a" / "escaped.so"));
  }
}

TEST(ExtractNativeArchive, LinkEntriesAreNotCreatedAndNothingIsWrittenThroughThem) {
  TempDir dir;
  stdfs::create_directories(dir / "outside");
  const auto archive = dir / "links.jar";
  // The second entry uses the link's name as its parent folder. If the link were created first,
  // planted.so would be written into outside.
  ZipBuilder()
      .add_symlink("escape", (dir / "outside").string())
      .add("escape/planted.so", "planted")
      .add("real.so", "real")
      .write(archive);
  stdfs::create_directories(dir / "out");
  (void)extract_native_archive(archive, dir / "out");
  // The call's result is dropped on purpose: refusing the archive and skipping the link both
  // satisfy this test, which looks only at the disk.
  EXPECT_FALSE(stdfs::exists(dir / "outside" / "planted.so"));
  EXPECT_FALSE(stdfs::is_symlink(dir / "out" / "escape"));
}

TEST(ExtractNativeArchive, DamagedOrMissingArchiveFails) {
  TempDir dir;
  // The target folder exists for both calls, so the failures can only come from the archive.
  stdfs::create_directories(dir / "out");
  EXPECT_THAT(extract_native_archive(dir / "missing.jar", dir / "out"),
              FailsWith("A Minecraft native library could not be extracted."));
  dir.write("garbage.jar", "this is not an archive at all");
  EXPECT_THAT(extract_native_archive(dir / "garbage.jar", dir / "out"),
              FailsWith("A Minecraft native library could not be extracted."));
}

TEST(RefillNativesFolder, ReplacesTheOldContentWhole) {
  TempDir dir;
  const auto natives = dir / "natives" / "1.20.1";
  dir.write("natives/1.20.1/stale.so", "from an older version");
  ZipBuilder().add("a.so", "first").add("shared.so", "from first").write(dir / "one.jar");
  ZipBuilder().add("b.so", "second").add("shared.so", "from second").write(dir / "two.jar");
  // Order matters here: both archives hold shared.so, and the later one wins.
  const std::vector<stdfs::path> archives = {dir / "one.jar", dir / "two.jar"};
  {
    auto lock = NativesLock::acquire(natives);
    ASSERT_THAT(refill_natives_folder(lock, archives), HoldsValue());
  }
  EXPECT_THAT(tree(natives), ::testing::ElementsAre("a.so", "b.so", "shared.so"));
  EXPECT_EQ(dir.read("natives/1.20.1/shared.so"), "from second");
  // No staging or old folders are left beside it.
  EXPECT_THAT(tree(dir / "natives"),
              ::testing::ElementsAre("1.20.1/", "1.20.1/a.so", "1.20.1/b.so", "1.20.1/shared.so"));
}

TEST(RefillNativesFolder, FailedExtractionKeepsThePreviousFolder) {
  TempDir dir;
  const auto natives = dir / "natives" / "1.20.1";
  dir.write("natives/1.20.1/working.so", "from the last launch");
  ZipBuilder().add("a.so", "first").write(dir / "one.jar");
  dir.write("broken.jar", "not a zip");
  // The good archive goes first, so a.so may already be unpacked when the broken one fails. The
  // listing below must show no trace of it.
  const std::vector<stdfs::path> archives = {dir / "one.jar", dir / "broken.jar"};
  auto lock = NativesLock::acquire(natives);
  EXPECT_THAT(refill_natives_folder(lock, archives),
              FailsWith("A Minecraft native library could not be extracted."));
  EXPECT_THAT(tree(dir / "natives"), ::testing::ElementsAre("1.20.1/", "1.20.1/working.so"));
}

TEST(RefillNativesFolder, TwoInstallsOfOneVersionNeverSeeAHalfFilledFolder) {
  TempDir dir;
  const auto natives = dir / "natives" / "1.20.1";
  ZipBuilder zip;
  for (int i = 0; i < 40; ++i) zip.add("lib" + std::to_string(i) + ".so", std::string(2000, 'x'));
  zip.write(dir / "n.jar");
  const std::vector<stdfs::path> archives = {dir / "n.jar"};
  {
    // The first fill ends before the watcher starts, so a name it misses later can only be the
    // work of a refill. The assertion also runs before any thread exists; returning early with a
    // joinable thread would end the process.
    auto lock = NativesLock::acquire(natives);
    ASSERT_THAT(refill_natives_folder(lock, archives), HoldsValue());
  }

  std::atomic<bool> stop{false};
  std::atomic<int> incomplete{0};
  std::thread watcher([&] {
    // A running game loads its natives by name while others refill the folder.
    while (!stop) {
      for (int i = 0; i < 40; ++i) {
        // With an error_code a missing file is just counted; an exception leaving this thread
        // would terminate the test program.
        std::error_code ec;
        if (!stdfs::is_regular_file(natives / ("lib" + std::to_string(i) + ".so"), ec)) {
          ++incomplete;
        }
      }
    }
  });
  std::vector<std::thread> installs;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    installs.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        // The "." spells the same folder another way. The watcher and the final listing use the
        // plain path, so the refill has to land there.
        auto lock = NativesLock::acquire(dir / "natives" / "." / "1.20.1");
        if (!refill_natives_folder(lock, archives).has_value()) ++failures;
      }
    });
  }
  // The installs are joined before stop is set, so the watcher covers all 20 refills, and the
  // watcher is joined before its counter is read.
  for (auto& t : installs) t.join();
  stop = true;
  watcher.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(incomplete.load(), 0);
  EXPECT_EQ(tree(natives).size(), 40u);
}

}  // namespace
}  // namespace kelvo::gamefiles
