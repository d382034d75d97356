// Files: the atomic writer never leaves a half file or a stray temporary,
// capped reads refuse what is not a plain file without blocking, and paths
// from outside stay inside their folder.

#include "core/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace kelvo::fs {
namespace {

using kelvo::testing::TempDir;
using ::testing::HasSubstr;

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool running_as_root() { return ::geteuid() == 0; }

TEST(WriteAtomic, ReplacesContentAndAppliesMode) {
  TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_atomic(target, "old").has_value());
  ASSERT_TRUE(write_atomic(target, "new content", stdfs::perms::owner_read | stdfs::perms::owner_write).has_value());
  EXPECT_EQ(dir.read("settings.json"), "new content");
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The mode is applied as asked, not narrowed by the umask.
  auto old_mask = ::umask(077);
  ASSERT_TRUE(write_atomic(target, "x", stdfs::perms::owner_read | stdfs::perms::owner_write |
                                            stdfs::perms::group_read | stdfs::perms::others_read)
                  .has_value());
  ::umask(old_mask);
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomic, EmptyContentIsAFileToo) {
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "empty", "").has_value());
  EXPECT_TRUE(stdfs::is_regular_file(dir / "empty"));
  EXPECT_EQ(stdfs::file_size(dir / "empty"), 0u);
}

TEST(WriteAtomic, FailureLeavesOldFileAndNoTemporary) {
  if (running_as_root()) GTEST_SKIP() << "root ignores folder permissions";
  TempDir dir;
  auto folder = dir / "ro";
  stdfs::create_directory(folder);
  ASSERT_TRUE(write_atomic(folder / "f", "original").has_value());
  stdfs::permissions(folder, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto r = write_atomic(folder / "f", "replacement");
  stdfs::permissions(folder, stdfs::perms::owner_all);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("Could not write"));
  EXPECT_EQ(dir.read("ro/f"), "original");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"f"});
}

// A write that fails half way (here: the file-size limit, which holds even
// for root) must leave the old content whole and no temporary behind.
TEST(WriteAtomic, FailedWriteNeverLeavesAHalfFile) {
  TempDir dir;
  auto target = dir / "big.bin";
  ASSERT_TRUE(write_atomic(target, "original").has_value());
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_atomic(target, std::string(64 * 1024, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("big.bin"));
  EXPECT_EQ(dir.read("big.bin"), "original");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"big.bin"});
}

TEST(WriteAtomic, TargetIsAFolderRemovesTemporary) {
  TempDir dir;
  stdfs::create_directories(dir / "target" / "inside");
  auto r = write_atomic(dir / "target", "data");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(stdfs::is_directory(dir / "target"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteAtomic, MissingParentIsAnErrorNotACreatedFolder) {
  TempDir dir;
  EXPECT_FALSE(write_atomic(dir / "no" / "f", "x").has_value());
  EXPECT_FALSE(stdfs::exists(dir / "no"));
}

TEST(WriteAtomic, DoesNotWriteThroughALinkedTemporaryOrTarget) {
  // The target being a link is replaced by a file; the linked-to file keeps
  // its content.
  TempDir dir;
  auto outside = dir.write("outside", "keep");
  stdfs::create_symlink(outside, dir / "t");
  ASSERT_TRUE(write_atomic(dir / "t", "new").has_value());
  EXPECT_FALSE(stdfs::is_symlink(dir / "t"));
  EXPECT_EQ(dir.read("outside"), "keep");
  EXPECT_EQ(dir.read("t"), "new");
}

TEST(UniqueSibling, SameFolderDistinctAndBounded) {
  TempDir dir;
  auto a = unique_sibling(dir / "lib.jar", "part");
  auto b = unique_sibling(dir / "lib.jar", "part");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_TRUE(a.filename().string().starts_with("lib.jar."));
  EXPECT_TRUE(a.filename().string().ends_with(".part"));
  auto long_name = unique_sibling(dir / std::string(255, 'n'), "part");
  EXPECT_LE(long_name.filename().string().size(), 255u);
}

TEST(RenameNoReplace, MovesButRefusesExisting) {
  TempDir dir;
  auto from = dir.write("from", "a");
  auto to = dir.write("to", "b");
  auto r = rename_no_replace(from, to);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("already exists"));
  EXPECT_EQ(dir.read("to"), "b");
  EXPECT_EQ(dir.read("from"), "a");

  ASSERT_TRUE(rename_no_replace(from, dir / "fresh").has_value());
  EXPECT_FALSE(stdfs::exists(from));
  EXPECT_EQ(dir.read("fresh"), "a");

  // Folders too, and an existing empty folder still counts as existing.
  stdfs::create_directory(dir / "d1");
  stdfs::create_directory(dir / "d2");
  EXPECT_FALSE(rename_no_replace(dir / "d1", dir / "d2").has_value());
  EXPECT_TRUE(rename_no_replace(dir / "d1", dir / "d3").has_value());
  EXPECT_FALSE(rename_no_replace(dir / "gone", dir / "d4").has_value());
}

TEST(ReadCapped, ReadsRegularFilesWithinTheCap) {
  TempDir dir;
  auto f = dir.write("f", "12345");
  EXPECT_EQ(*read_capped(f, 5), "12345");
  auto over = read_capped(f, 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ReadFailure::too_large);
  EXPECT_EQ(*read_capped(dir.write("e", ""), 0), "");
}

TEST(ReadCapped, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  auto real = dir.write("real", "x");
  stdfs::create_symlink(real, dir / "link");
  stdfs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    ReadFailure kind;
  };
  const Case cases[] = {
      {"link", ReadFailure::not_regular},
      {"folder", ReadFailure::not_regular},
      {"fifo", ReadFailure::not_regular},  // would block forever without O_NONBLOCK
      {"missing", ReadFailure::missing},
      {"real/below", ReadFailure::missing},
  };
  for (const auto& c : cases) {
    auto r = read_capped(dir / c.name, 1024);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_FALSE(describe_read_error(dir / c.name, r.error()).empty());
  }
  auto dev = read_capped("/dev/zero", 10);
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().kind, ReadFailure::not_regular);
}

TEST(Containment, IsWithinAfterCanonicalisation) {
  TempDir dir;
  stdfs::create_directories(dir / "root" / "a");
  auto root = dir / "root";
  EXPECT_TRUE(is_within(root, root / "a"));
  EXPECT_TRUE(is_within(root, root / "a" / "not-yet"));
  EXPECT_TRUE(is_within(root, root));
  EXPECT_FALSE(is_within(root, root / ".." / "x"));
  EXPECT_FALSE(is_within(root, dir / "rootsibling"));  // prefix of the name is not containment
  stdfs::create_directory_symlink(dir.path(), root / "up");
  EXPECT_FALSE(is_within(root, root / "up" / "x"));
  EXPECT_TRUE(has_link_below(root, root / "up" / "x"));
  EXPECT_FALSE(has_link_below(root, root / "a" / "x"));
}

TEST(Containment, JoinContainedTable) {
  TempDir dir;
  auto root = dir / "root";
  stdfs::create_directories(root / "mods");
  stdfs::create_directory(dir / "outside");
  stdfs::create_directory_symlink(dir / "outside", root / "escape");
  stdfs::create_directory_symlink(root / "mods", root / "inner-link");

  struct Case {
    std::string rel;
    bool backslash_ok;
    std::string expect;  // empty: accepted
  };
  const Case cases[] = {
      {"mods/a.jar", false, ""},
      {"./mods//a.jar", false, ""},
      {"new/deep/file", false, ""},
      {"", false, "is empty"},
      {"..", false, "leaves its folder"},
      {"a/../../x", false, "leaves its folder"},
      {"a/../b", false, "leaves its folder"},
      {"/etc/passwd", false, "is absolute"},
      {"C:x", false, "colon"},
      {"C:/x", false, "colon"},
      {"a:b", false, "colon"},
      {"a\\b", false, "backslash"},
      {"..\\x", true, "leaves its folder"},
      {std::string("a\0b", 3), false, "NUL"},
      {"escape/x", false, "symbolic link"},
      {"inner-link/x", false, "symbolic link"},
      {".", false, "names no file"},
  };
  for (const auto& c : cases) {
    auto r = join_contained(root, c.rel, c.backslash_ok);
    if (c.expect.empty()) {
      ASSERT_TRUE(r.has_value()) << c.rel << ": " << r.error().message;
      EXPECT_TRUE(is_within(root, *r)) << c.rel;
    } else {
      ASSERT_FALSE(r.has_value()) << c.rel;
      EXPECT_THAT(r.error().message, HasSubstr(c.expect)) << c.rel;
    }
  }
  auto backslash = join_contained(root, "mods\\b.jar", true);
  ASSERT_TRUE(backslash.has_value());
  EXPECT_EQ(*backslash, root / "mods" / "b.jar");
  auto named = join_contained(root, "..", false, "The pack path");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().message, "The pack path \"..\" leaves its folder.");
}

TEST(FileNames, PortableNamesKeepWindowsRules) {
  struct Case {
    std::string name;
    bool portable;
  };
  const Case cases[] = {
      {"mod.jar", true},     {"World 1", true},     {"été.txt", true},   {"CONSOLE", true},
      {"COM10", true},       {"LPT0", true},        {".hidden", true},
      {"CON", false},        {"con.txt", false},    {"Con .txt", false}, {"COM1", false},
      {"LPT9.log", false},   {"nul", false},        {"aux.tar.gz", false}, {"prn", false},
      {"a.", false},         {"a ", false},         {"a:b", false},      {"a\\b", false},
      {"a/b", false},        {"a*b", false},        {"a?b", false},      {"a\"b", false},
      {"a<b", false},        {"a>b", false},        {"a|b", false},      {"a\tb", false},
      {"a\x1f", false},      {"a\x7f", false},      {std::string("a\0b", 3), false},
      {"..", false},         {".", false},          {"", false},         {std::string(256, 'x'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_portable_file_name(c.name), c.portable) << '"' << c.name << '"';
  EXPECT_TRUE(is_reserved_device_name("com3.txt"));
  EXPECT_FALSE(is_reserved_device_name("computer"));
}

TEST(Errors, StringifyError) {
  EXPECT_EQ(stringify_error(std::error_code()), std::nullopt);
  auto text = stringify_error(std::make_error_code(std::errc::no_such_file_or_directory));
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->empty());
}

}  // namespace
}  // namespace kelvo::fs
