// Verification records: an unchanged file is not hashed again, any change
// to it (even one byte with its modification time put back) is, a racy
// record is never trusted, and a damaged index is rebuilt.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "gamefiles/file_stamps.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::kelvo::testing::TempDir;

constexpr std::string_view kContent = "the content of a library jar";

void set_mtime_ns(const stdfs::path& path, std::int64_t ns) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::int64_t newest_time_ns(const stdfs::path& path) {
  const auto stamp = stamp_of(path);
  EXPECT_TRUE(stamp.has_value()) << path;
  return stamp ? std::max(stamp->mtime_ns, stamp->ctime_ns) : 0;
}

class VerifiedFilesTest : public ::testing::Test {
 protected:
  stdfs::path root() const { return dir / "minecraft"; }
  stdfs::path index() const { return root() / kVerifiedFilesIndex; }
  stdfs::path file() const { return root() / "libraries/a/a-1.jar"; }
  std::string sha1() const { return hash::sha1_hex(kContent); }

  VerifiedFiles open() const { return VerifiedFiles(root(), index()); }
  // The index as written a while after the files it records were last
  // touched, so none of its records is racy.
  void age_index() const { set_mtime_ns(index(), newest_time_ns(file()) + 2'000'000'000); }
  // Records `file()` (hashing it once) and leaves an aged index.
  void record() const {
    auto records = open();
    ASSERT_TRUE(records.check(file(), kContent.size(), sha1()));
    ASSERT_EQ(records.hashed(), 1u);
    ASSERT_TRUE(records.save().has_value());
    age_index();
  }

  void SetUp() override { put(file(), kContent); }

  TempDir dir;
};

TEST_F(VerifiedFilesTest, AnUnchangedFileIsTakenFromItsRecord) {
  record();
  auto records = open();
  EXPECT_TRUE(records.check(file(), kContent.size(), sha1()));
  std::string upper = sha1();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(records.check(file(), std::nullopt, upper));
  EXPECT_EQ(records.hashed(), 0u);
  // The record answers only for the digest it holds and the size asked.
  EXPECT_FALSE(records.check(file(), kContent.size(), hash::sha1_hex("other")));
  EXPECT_FALSE(records.check(file(), kContent.size() + 1, sha1()));
}

TEST_F(VerifiedFilesTest, AChangedFileIsHashedAgain) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
    bool still_matches;
  };
  const Case cases[] = {
      {"one byte changed, size and modification time put back",
       [](const stdfs::path& p) {
         const auto before = *stamp_of(p);
         std::string bytes = slurp(p);
         bytes[3] ^= 1;
         put(p, bytes);
         set_mtime_ns(p, before.mtime_ns);
         ASSERT_EQ(stamp_of(p)->mtime_ns, before.mtime_ns);
         ASSERT_EQ(stamp_of(p)->size, before.size);
       },
       false},
      {"truncated", [](const stdfs::path& p) { stdfs::resize_file(p, 4); }, false},
      {"replaced by another file of the same size",
       [](const stdfs::path& p) {
         std::string bytes(kContent);
         bytes.back() ^= 1;
         const auto other = put(p.parent_path() / "other", bytes);
         stdfs::rename(other, p);
       },
       false},
      {"replaced by a copy of itself",
       [](const stdfs::path& p) {
         const auto other = put(p.parent_path() / "other", kContent);
         stdfs::rename(other, p);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(file(), kContent);
    record();
    c.change(file());
    auto records = open();
    EXPECT_EQ(records.check(file(), std::nullopt, sha1()), c.still_matches);
    EXPECT_EQ(records.hashed(), 1u);
    EXPECT_EQ(records.check(file(), kContent.size(), sha1()), c.still_matches);
  }
}

TEST_F(VerifiedFilesTest, MissingFilesAndLinksNeverMatch) {
  record();
  const auto link = root() / "libraries/a/link.jar";
  stdfs::create_symlink(file(), link);
  auto records = open();
  EXPECT_FALSE(records.check(link, std::nullopt, sha1()));
  stdfs::remove(file());
  EXPECT_FALSE(records.check(file(), std::nullopt, sha1()));
}

TEST_F(VerifiedFilesTest, ARecordNotOlderThanItsIndexIsRacyAndHashedAgain) {
  {
    auto records = open();
    ASSERT_TRUE(records.check(file(), kContent.size(), sha1()));
    ASSERT_TRUE(records.save().has_value());
  }
  // The index written within the file's own timestamp tick: the file could
  // have changed after it was hashed without its times moving.
  set_mtime_ns(index(), newest_time_ns(file()));
  {
    auto records = open();
    EXPECT_TRUE(records.check(file(), kContent.size(), sha1()));
    EXPECT_EQ(records.hashed(), 1u);
    ASSERT_TRUE(records.save().has_value());
  }
  // Renewed and written later than the file's times: trusted.
  age_index();
  {
    auto records = open();
    EXPECT_TRUE(records.check(file(), kContent.size(), sha1()));
    EXPECT_EQ(records.hashed(), 0u);
  }
  // One tick earlier the same record is trusted too: the rule is "not older".
  set_mtime_ns(index(), newest_time_ns(file()) + 1);
  auto records = open();
  EXPECT_TRUE(records.check(file(), kContent.size(), sha1()));
  EXPECT_EQ(records.hashed(), 0u);
}

TEST_F(VerifiedFilesTest, ARacyRecordNotCheckedAgainIsDroppedWhenTheIndexIsRewritten) {
  const auto second = put(root() / "libraries/b/b-1.jar", "second");
  {
    auto records = open();
    ASSERT_TRUE(records.check(file(), kContent.size(), sha1()));
    ASSERT_TRUE(records.save().has_value());
  }
  set_mtime_ns(index(), newest_time_ns(file()));
  {
    // Only the second file is checked; the racy first record must not be
    // carried into an index that would make it look old.
    auto records = open();
    ASSERT_TRUE(records.check(second, std::nullopt, hash::sha1_hex("second")));
    ASSERT_TRUE(records.save().has_value());
  }
  set_mtime_ns(index(), std::max(newest_time_ns(file()), newest_time_ns(second)) + 2'000'000'000);
  auto records = open();
  EXPECT_TRUE(records.check(file(), kContent.size(), sha1()));
  EXPECT_EQ(records.hashed(), 1u);
  EXPECT_TRUE(records.check(second, std::nullopt, hash::sha1_hex("second")));
  EXPECT_EQ(records.hashed(), 1u);
}

TEST_F(VerifiedFilesTest, ADamagedIndexIsIgnoredAndRebuilt) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  };
  const Case cases[] = {
      {"empty", [](std::string) { return std::string(); }},
      {"cut short", [](std::string b) { return b.substr(0, b.size() - 5); }},
      {"one byte flipped", [](std::string b) { b[b.size() / 2] ^= 0x40; return b; }},
      {"foreign", [](std::string) { return std::string(R"({"records": []})"); }},
      {"longer", [](std::string b) { return b + "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(index());
    record();
    put(index(), c.damage(slurp(index())));
    age_index();
    {
      auto records = open();
      EXPECT_EQ(records.size(), 0u);
      EXPECT_TRUE(records.check(file(), kContent.size(), sha1()));
      EXPECT_EQ(records.hashed(), 1u);
      ASSERT_TRUE(records.save().has_value());
    }
    age_index();
    auto records = open();
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(records.check(file(), kContent.size(), sha1()));
    EXPECT_EQ(records.hashed(), 0u);
  }
}

TEST_F(VerifiedFilesTest, ManyRecordsEachAnswerForTheirOwnFileOnly) {
  // Enough records that names share slots of the lookup table.
  std::vector<stdfs::path> files;
  for (int i = 0; i < 600; ++i)
    files.push_back(put(root() / fmt::format("assets/objects/{:02x}/{}", i % 256, i), std::to_string(i)));
  auto digest = [](int i) { return hash::sha1_hex(std::to_string(i)); };
  {
    auto records = open();
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(records.check(files[i], std::nullopt, digest(i)));
    ASSERT_TRUE(records.save().has_value());
  }
  std::int64_t newest = 0;
  for (const auto& f : files) newest = std::max(newest, newest_time_ns(f));
  set_mtime_ns(index(), newest + 2'000'000'000);
  {
    auto records = open();
    EXPECT_EQ(records.size(), 600u);
    for (int i = 0; i < 600; ++i) {
      // Another file's digest never passes, though its record is there.
      EXPECT_FALSE(records.unchanged(fmt::format("assets/objects/{:02x}/{}", i % 256, i), *stamp_of(files[i]),
                                     digest((i + 1) % 600)));
      EXPECT_TRUE(records.check(files[i], std::nullopt, digest(i))) << i;
    }
    EXPECT_EQ(records.hashed(), 0u);
    // One changed file is hashed again, fails, and loses its record; the
    // rest keep theirs through the rewrite.
    put(files[17], "changed");
    EXPECT_FALSE(records.check(files[17], std::nullopt, digest(17)));
    EXPECT_FALSE(records.check(files[17], std::nullopt, digest(17)));
    EXPECT_EQ(records.hashed(), 2u);
    EXPECT_EQ(records.size(), 599u);
    ASSERT_TRUE(records.save().has_value());
  }
  set_mtime_ns(index(), std::max(newest, newest_time_ns(files[17])) + 2'000'000'000);
  auto records = open();
  EXPECT_EQ(records.size(), 599u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(records.check(files[i], std::nullopt, digest(i)), i != 17) << i;
  EXPECT_EQ(records.hashed(), 1u);
}

TEST_F(VerifiedFilesTest, ARecordCountTheIndexCannotHoldIsDamage) {
  record();
  // The count raised past what the bytes hold, the trailer made to match:
  // the index is taken as damaged, not as a size to make room for.
  std::string bytes = slurp(index());
  std::string body = bytes.substr(0, bytes.size() - 32);
  const std::uint32_t count = 0xFFFFFFF0u;
  std::memcpy(body.data() + 8, &count, sizeof count);
  std::string trailer;
  const std::string hex = hash::sha256_hex(body);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    trailer += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  put(index(), body + trailer);
  age_index();
  auto records = open();
  EXPECT_EQ(records.size(), 0u);
  EXPECT_TRUE(records.check(file(), kContent.size(), sha1()));
  EXPECT_EQ(records.hashed(), 1u);
}

TEST_F(VerifiedFilesTest, FilesOutsideTheRootAreHashedEveryTime) {
  const auto outside = put(dir / "elsewhere/a.jar", kContent);
  auto records = open();
  EXPECT_TRUE(records.check(outside, std::nullopt, sha1()));
  EXPECT_TRUE(records.check(root() / "../elsewhere/a.jar", std::nullopt, sha1()));
  EXPECT_EQ(records.hashed(), 2u);
  EXPECT_EQ(records.size(), 0u);
}

TEST(PlainPartBelow, OnlyPlainPathsBelowThePlainRootHaveAPart) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string_view> part;
  };
  const Case cases[] = {
      {"/data/minecraft", "/data/minecraft/assets/objects/ab/abcd", "assets/objects/ab/abcd"},
      {"/data/minecraft/", "/data/minecraft/libraries/a.jar", "libraries/a.jar"},
      {"/data/minecraft", "/data/minecraft", std::nullopt},
      {"/data/minecraft", "/data/minecraft/", std::nullopt},
      {"/data/minecraft", "/data/minecraftx/a.jar", std::nullopt},
      {"/data/minecraft", "/data/other/a.jar", std::nullopt},
      {"/data/minecraft", "/data/minecraft/../other/a.jar", std::nullopt},
      {"/data/minecraft", "/data/minecraft/./a.jar", std::nullopt},
      {"/data/minecraft", "/data/minecraft/a/../../b.jar", std::nullopt},
      {"/data/minecraft", "/data/minecraft//a.jar", std::nullopt},
      {"/data/minecraft", "/data/minecraft/a/", std::nullopt},
      {"/data/x/../minecraft", "/data/x/../minecraft/a.jar", std::nullopt},
      {"", "/a.jar", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_part_below(c.root, c.path), c.part) << c.root << " " << c.path;
    // Where there is a part it is what the general route gives.
    if (c.part) {
      EXPECT_EQ(stdfs::path(c.path).lexically_relative(c.root).generic_string(), *c.part);
    }
  }
}

}  // namespace
}  // namespace kelvo::gamefiles
