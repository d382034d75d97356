// Files: the atomic writer never leaves a half file or a stray temporary,
// capped reads refuse what is not a plain file without blocking, and paths
// from outside stay inside their folder.

#include "core/fs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>

#include <fcntl.h>

#include <sys/resource.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"
#include "support/obey_permissions.hpp"

namespace kelvo::fs {
namespace {

using kelvo::testing::TempDir;
using ::testing::HasSubstr;

// Directory iteration comes in no set order, so the names are sorted and a test can compare the
// whole list. Comparing the full listing, rather than looking for one expected name, catches a
// leftover temporary whatever it is called.
std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, ReplacesContentAndAppliesMode) {
  TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(write_atomic(target, "old").has_value());
  // The second write lands on a file that already exists, so both the content and the permission
  // bits must come from this call and not from the file being replaced.
  ASSERT_TRUE(write_atomic(target, "new content", stdfs::perms::owner_read | stdfs::perms::owner_write).has_value());
  EXPECT_EQ(dir.read("settings.json"), "new content");
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);
  // The mode is applied as asked, not narrowed by the umask.
  auto old_mask = ::umask(077);
  // With umask 077, a mode merely handed to open() would lose its group and other bits: 0644 would
  // end up as 0600. The check below expects the full 0644, so the bits have to be set in a way the
  // umask does not touch. The umask belongs to the whole process and is put back right after the
  // call.
  ASSERT_TRUE(write_atomic(target, "x", stdfs::perms::owner_read | stdfs::perms::owner_write |
                                            stdfs::perms::group_read | stdfs::perms::others_read)
                  .has_value());
  ::umask(old_mask);
  EXPECT_EQ(stdfs::status(target).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                stdfs::perms::others_read);
  // Three successful writes have gone to this folder by now, and a single entry shows that each
  // one used up its temporary.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteAtomic, EmptyContentIsAFileToo) {
  TempDir dir;
  ASSERT_TRUE(write_atomic(dir / "empty", "").has_value());
  EXPECT_TRUE(stdfs::is_regular_file(dir / "empty"));
  EXPECT_EQ(stdfs::file_size(dir / "empty"), 0u);
}

TEST(WriteAtomic, FailureLeavesOldFileAndNoTemporary) {
  kelvo::testing::ObeyPermissions obey;  // root too
  TempDir dir;
  auto folder = dir / "ro";
  stdfs::create_directory(folder);
  ASSERT_TRUE(write_atomic(folder / "f", "original").has_value());
  // Without the write bit no entry can be created or renamed in the folder, although "f" itself
  // could still be opened and overwritten in place. A writer that truncated the target directly
  // would therefore succeed here and fail the test.
  stdfs::permissions(folder, stdfs::perms::owner_read | stdfs::perms::owner_exec);
  auto r = write_atomic(folder / "f", "replacement");
  // Write permission returns before the first assertion, because ASSERT_ leaves the test at once
  // and the entries of a folder without it cannot be removed by an ordinary user.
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
  // Going over the file-size limit raises SIGXFSZ, whose default action ends the process. Once it
  // is ignored, the write returns an error instead, which is the path this test needs.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit goes down. The hard limit keeps its old value, since an unprivileged
  // process could not raise it again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The content is 65536 bytes against a limit of 4096, so the failure can come after part of the
  // data has already been stored. The limit and the handler are restored before any assertion, as
  // both apply to the whole process and would affect the tests that follow.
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
  // A file cannot be renamed over a folder, so the write cannot complete even though the parent is
  // writable. The listing at the end then shows that no temporary stays beside the folder.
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
  // Renaming over a link replaces the link itself, whereas opening it for writing would follow it
  // and overwrite "outside". The three checks tell these apart: "t" is no longer a link, "outside"
  // is unchanged and "t" holds the new text.
  stdfs::create_symlink(outside, dir / "t");
  ASSERT_TRUE(write_atomic(dir / "t", "new").has_value());
  EXPECT_FALSE(stdfs::is_symlink(dir / "t"));
  EXPECT_EQ(dir.read("outside"), "keep");
  EXPECT_EQ(dir.read("t"), "new");
}

TEST(UniqueSibling, SameFolderDistinctAndBounded) {
  TempDir dir;
  // Both calls get the same arguments, so the difference between the names must come from a part
  // that changes with each call. Target name first and suffix last is the shape checked below.
  auto a = unique_sibling(dir / "lib.jar", "part");
  auto b = unique_sibling(dir / "lib.jar", "part");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_TRUE(a.filename().string().starts_with("lib.jar."));
  EXPECT_TRUE(a.filename().string().ends_with(".part"));
  // The target name already fills the 255 bytes a file name may have on common file systems.
  // Adding a marker and a suffix would exceed that, so the target's part has to be cut.
  auto long_name = unique_sibling(dir / std::string(255, 'n'), "part");
  EXPECT_LE(long_name.filename().string().size(), 255u);
}

TEST(RenameNoReplace, MovesButRefusesExisting) {
  TempDir dir;
  auto from = dir.write("from", "a");
  auto to = dir.write("to", "b");
  // A refusal must change neither side, which is why both files are read again afterwards.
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
  // Plain rename() replaces an empty folder with another folder without complaint, so this case
  // fails for an implementation that relies on it. The refused "d1" must still be in place for the
  // next line to move it.
  EXPECT_FALSE(rename_no_replace(dir / "d1", dir / "d2").has_value());
  EXPECT_TRUE(rename_no_replace(dir / "d1", dir / "d3").has_value());
  EXPECT_FALSE(rename_no_replace(dir / "gone", dir / "d4").has_value());
}

TEST(ReadCapped, ReadsRegularFilesWithinTheCap) {
  TempDir dir;
  auto f = dir.write("f", "12345");
  // The cap is inclusive: five bytes pass with a cap of 5, and with a cap of 4 the call fails with
  // too_large rather than returning the first four. An empty file passes even with a cap of 0.
  EXPECT_EQ(*read_capped(f, 5), "12345");
  auto over = read_capped(f, 4);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, ReadFailure::too_large);
  EXPECT_EQ(*read_capped(dir.write("e", ""), 0), "");
}

TEST(ReadCapped, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  auto real = dir.write("real", "x");
  // The link leads to an ordinary readable file and is refused all the same, so the type is judged
  // on the path's own last entry and not on what it points to.
  stdfs::create_symlink(real, dir / "link");
  stdfs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    ReadFailure kind;
  };
  // "real/below" goes through a regular file as if it were a folder. The system reports that
  // differently from an absent name, yet both must come out as missing.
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
  // The device never reaches an end and reports no useful size, so a check on size alone would let
  // it through. Expecting not_regular rather than too_large shows that the type settles it.
  auto dev = read_capped("/dev/zero", 10);
  ASSERT_FALSE(dev.has_value());
  EXPECT_EQ(dev.error().kind, ReadFailure::not_regular);
}

TEST(Containment, IsWithinAfterCanonicalisation) {
  TempDir dir;
  stdfs::create_directories(dir / "root" / "a");
  auto root = dir / "root";
  EXPECT_TRUE(is_within(root, root / "a"));
  // The path need not exist yet, so a file can be checked before it is created.
  EXPECT_TRUE(is_within(root, root / "a" / "not-yet"));
  EXPECT_TRUE(is_within(root, root));
  EXPECT_FALSE(is_within(root, root / ".." / "x"));
  EXPECT_FALSE(is_within(root, dir / "rootsibling"));  // prefix of the name is not containment
  // "up" points to the parent of root, so root/up/x begins with root as text but resolves to a
  // place outside it. is_within must follow the link to see this, while has_link_below reports the
  // link itself.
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
  // This link stays inside root, and paths through it are still refused below. The rule is
  // therefore about links on the way, not only about where they end.
  stdfs::create_directory_symlink(root / "mods", root / "inner-link");

  struct Case {
    std::string rel;
    bool backslash_ok;
    std::string expect;  // empty: accepted
  };
  // "a/../b" would stay inside the folder once simplified and is refused nonetheless, while "."
  // and empty components are dropped. "..\x" is tried with backslashes allowed, so they must
  // become separators before the search for "..". The NUL case passes its length because a plain
  // literal would end at the "a".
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
      // Matching part of the message shows which rule refused the path, so a case cannot pass by
      // being rejected for another reason.
      EXPECT_THAT(r.error().message, HasSubstr(c.expect)) << c.rel;
    }
  }
  // On POSIX a backslash is a legal character in a name. Comparing with root / "mods" / "b.jar"
  // shows that it was turned into a separator and did not end up in one odd file name.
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
  // Device names are matched without regard to case, on the part before the first dot and with
  // trailing spaces dropped: "Con .txt" becomes "Con" and is refused. The match must be whole, so
  // "CONSOLE", "COM10" and "LPT0" pass. The 256-byte name is one over the limit.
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
  // A default error code means success, which gives no text at all rather than a message such as
  // "Success".
  EXPECT_EQ(stringify_error(std::error_code()), std::nullopt);
  auto text = stringify_error(std::make_error_code(std::errc::no_such_file_or_directory));
  ASSERT_TRUE(text.has_value());
  EXPECT_FALSE(text->empty());
}

// ---- Folders beneath a root ---------------------------------------------------

class OpenFolderBeneath : public ::testing::TestWithParam<bool> {
 protected:
  // The switch lives outside the fixture, so the destructor sets it back to false. Otherwise the
  // run with true would leave its setting to whichever tests come next.
  OpenFolderBeneath() { use_beneath_walk_for_testing(GetParam()); }
  ~OpenFolderBeneath() override { use_beneath_walk_for_testing(false); }
  TempDir dir;
};

TEST_P(OpenFolderBeneath, RefusesEveryLinkOnTheWayAndCreatesOnlyReally) {
  const auto root = dir / "data";
  const auto outside = dir / "elsewhere";
  stdfs::create_directories(root / "minecraft" / "versions");
  stdfs::create_directories(outside / "inside");
  stdfs::create_directory_symlink(outside, root / "minecraft" / "versions" / "1.20.1");
  stdfs::create_directory_symlink(outside, root / "linked");
  dir.write("data/file", "x");
  struct Case {
    std::string relative;
    bool create;
    std::optional<BeneathFailure> failure;  // none: opens
  };
  // The linked version folder is tried both as the last component and in the middle, because
  // checking only one of them is an easy mistake. An empty path opens the root itself. Without
  // create an absent folder is an io failure, and with it all three levels of "assets/objects/ab"
  // are made.
  const std::vector<Case> cases = {
      {"minecraft/versions", false, std::nullopt},
      {"", false, std::nullopt},
      {"minecraft/versions/1.20.1", false, BeneathFailure::unsafe},
      {"minecraft/versions/1.20.1", true, BeneathFailure::unsafe},
      {"minecraft/versions/1.20.1/inside", true, BeneathFailure::unsafe},
      {"linked/new/deeper", true, BeneathFailure::unsafe},
      {"../elsewhere", false, BeneathFailure::unsafe},
      {"file/below", true, BeneathFailure::not_folder},
      {"missing", false, BeneathFailure::io},
      {"assets/objects/ab", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative + (c.create ? " (create)" : ""));
    auto opened = open_folder_beneath(root, c.relative, c.create);
    if (!c.failure) {
      ASSERT_TRUE(opened.has_value()) << opened.error().detail;
      EXPECT_TRUE(opened->valid());
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind, *c.failure) << opened.error().detail;
    }
  }
  EXPECT_TRUE(stdfs::is_directory(root / "assets" / "objects" / "ab"));
  // Refusing "linked/new/deeper" is not enough: a walk that created "new" before noticing the link
  // would have left it in here.
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"inside"}) << "a folder was made through a link";
  EXPECT_FALSE(open_folder_beneath(root, "/etc", false).has_value());
  // The root itself may be a link (a data folder moved to another disk).
  stdfs::create_directory_symlink(root, dir / "moved");
  EXPECT_TRUE(open_folder_beneath(dir / "moved", "minecraft/versions", false).has_value());
}

// The whole test runs once for each setting of the switch, so both ways of opening must give the
// same answers and the same kinds of failure.
INSTANTIATE_TEST_SUITE_P(OpenatTwoAndWalk, OpenFolderBeneath, ::testing::Values(false, true));

// ---- Temporaries ---------------------------------------------------------------

void age(const stdfs::path& path, std::chrono::hours by) {
  const auto when = std::chrono::system_clock::now() - by;
  const struct timespec t {std::chrono::system_clock::to_time_t(when), 0};
  // The first entry is the access time and the second the modification time; both move back. With
  // AT_SYMLINK_NOFOLLOW a link would be aged itself and not its target.
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Holds `path` as its job would, for as long as the answer lives.
UniqueFd hold(const stdfs::path& path) {
  // The caller has to keep the returned descriptor in a variable. If the result were dropped, the
  // hold would end at once and the temporary would count as abandoned.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(hold_temporary(fd.get()).has_value());
  return fd;
}

TEST(Temporaries, NamesCarryTheMarkerAndTellTheirTarget) {
  const auto name = unique_sibling("/x/lib.jar", "part").filename().string();
  EXPECT_TRUE(name.starts_with("lib.jar.kelvo-tmp-")) << name;
  EXPECT_TRUE(is_temporary_name(name));
  EXPECT_TRUE(is_temporary_of(name, "lib.jar"));
  EXPECT_FALSE(is_temporary_of(name, "lib.jar.sha1"));
  EXPECT_FALSE(is_temporary_of(name, "lib"));
  // The sibling's name holds only a shortened form of this target, so is_temporary_of must allow
  // for the cut when it is given the full 255 bytes. Otherwise leftovers of long names would never
  // be matched to their target.
  const std::string long_target(255, 'n');
  const auto shortened = unique_sibling(stdfs::path("/x") / long_target, "staging").filename().string();
  EXPECT_LE(shortened.size(), 255u);
  EXPECT_TRUE(is_temporary_of(shortened, long_target));
  // Each name misses something: the marker, hex digits after the marker, or the suffix at the end.
  // A user's own "lib.jar.part" must not be taken for a temporary, since being recognised as one
  // can lead to removal.
  for (std::string other : {"lib.jar", "lib.jar.part", "lib.jar.0123456789abcdef.part", "lib.jar.kelvo-tmp-xyz.part",
                            "lib.jar.kelvo-tmp-0123456789abcdef"})
    EXPECT_FALSE(is_temporary_name(other)) << other;
}

TEST(Temporaries, TheNextJobRemovesOnlyTheUnheldTemporariesOfItsTarget) {
  TempDir dir;
  const auto target = dir / "client.jar";
  const auto stale_file = dir.write(unique_sibling(target, "part").filename(), "half a jar");
  const auto stale_folder = unique_sibling(target, "staging");
  dir.write(stale_folder.filename() / "sub" / "a.so", "so");
  const auto live = dir.write(unique_sibling(target, "part").filename(), "being written");
  const auto held = hold(live);
  const auto others = dir.write(unique_sibling(dir / "other.jar", "part").filename(), "another target's");
  dir.write("client.jar", "the target itself");
  const auto outside = dir.write("outside/keep", "keep");
  // The link carries a temporary name of this very target, so the clean-up does come across it.
  // Descending through it would delete "outside/keep".
  stdfs::create_directory_symlink(outside.parent_path(), unique_sibling(target, "old"));

  // The count is one for the stale file and one for the stale folder, whose contents go with it
  // without being counted.
  EXPECT_EQ(remove_stale_temporaries(target), 2u);
  EXPECT_FALSE(stdfs::exists(stale_file));
  EXPECT_FALSE(stdfs::exists(stale_folder));
  EXPECT_TRUE(stdfs::exists(live)) << "a live job's temporary went";
  EXPECT_TRUE(stdfs::exists(others));
  EXPECT_EQ(dir.read("client.jar"), "the target itself");
  EXPECT_EQ(dir.read("outside/keep"), "keep") << "a link was followed";
}

TEST(Temporaries, AFreshTemporaryClearsItsTargetsLeftoversAndIsHeld) {
  TempDir dir;
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const auto stale = dir.write(unique_sibling(dir / "f.bin", "part").filename(), "left by a kill");
  // Creating the temporary also clears what an earlier job left for the same target, with names
  // taken relative to the open folder. The result comes back already held, so the removal two
  // checks further down finds nothing to take while temp is alive.
  auto temp = create_sibling_temp_at(folder.get(), "f.bin", "part", 0644);
  ASSERT_TRUE(temp.has_value()) << temp.error();
  EXPECT_FALSE(stdfs::exists(stale));
  EXPECT_TRUE(is_temporary_of(temp->name, "f.bin"));
  EXPECT_EQ(remove_stale_temporaries(dir / "f.bin"), 0u) << "a held temporary was taken";
  EXPECT_EQ(rename_in_folder(folder.get(), temp->name, "f.bin", true), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f.bin"});
}

TEST(Temporaries, TheSweepTakesOnlyOldUnheldTemporariesWithinItsDepth) {
  TempDir dir;
  // TempDir's write is given a path relative to its folder, so the absolute sibling is cut back to
  // something like "a/b/" plus the temporary name.
  const auto old_part = dir.write(unique_sibling(dir / "a/b/lib.jar", "part").lexically_relative(dir.path()), "x");
  age(old_part, std::chrono::hours(48));
  const auto fresh_part = dir.write(unique_sibling(dir / "a/b/new.jar", "part").lexically_relative(dir.path()), "x");
  const auto old_held = dir.write(unique_sibling(dir / "a/held.jar", "part").lexically_relative(dir.path()), "x");
  age(old_held, std::chrono::hours(48));
  const auto held = hold(old_held);
  const auto too_deep = dir.write(unique_sibling(dir / "a/b/c/d/x.jar", "part").lexically_relative(dir.path()), "x");
  age(too_deep, std::chrono::hours(48));
  const auto old_plain = dir.write("a/b/plain.jar", "mine");
  age(old_plain, std::chrono::hours(48));
  const auto behind_link = dir.write(unique_sibling(dir / "elsewhere/y.jar", "part").lexically_relative(dir.path()), "x");
  age(behind_link, std::chrono::hours(48));
  stdfs::create_directory_symlink(dir / "elsewhere", dir / "a" / "linked");

  // Each kept file fails a single condition: fresh_part is too young, old_held is held, too_deep
  // lies three folders below "a" with a depth of 2, old_plain lacks the marker, and behind_link is
  // reachable from "a" only through a link. Only old_part, 48 hours old against a limit of 24,
  // meets them all.
  EXPECT_EQ(sweep_old_temporaries(dir / "a", 2, std::chrono::hours(24)), 1u);
  EXPECT_FALSE(stdfs::exists(old_part));
  for (const auto& kept : {fresh_part, old_held, too_deep, old_plain, behind_link})
    EXPECT_TRUE(stdfs::exists(kept)) << kept;
  // A folder that does not exist counts as nothing to sweep, so a caller need not check for it
  // first.
  EXPECT_EQ(sweep_old_temporaries(dir / "missing", 3, std::chrono::hours(24)), 0u);
}

}  // namespace
}  // namespace kelvo::fs
