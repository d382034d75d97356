// Staging: a job's folder or copy is held from its birth, so a sweep takes
// what a killed job left at once and never a live job's; and a file copied
// over another is never seen torn, even when the copy fails half-way.

#include "core/staging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace kelvo::fs {
namespace {

using kelvo::testing::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void age(const stdfs::path& path, std::chrono::hours by) {
  const auto when = std::chrono::system_clock::now() - by;
  const struct timespec t {std::chrono::system_clock::to_time_t(when), 0};
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Runs `job` in a child process, which ends it with die(): SIGKILL while
// the job's staging is alive, as a launcher killed mid-job, with no
// destructor run.
[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(1);
}

template <class Job>
void run_and_kill(Job job) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    job();
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the job failed before it was killed";
}

TEST(HeldStaging, AKilledJobsFolderAndCopyGoAtTheNextSweepWhileALiveJobsStay) {
  TempDir data;
  const auto source = data.write("player/Mod.dll", std::string(4096, 'm'));
  run_and_kill([&] {
    auto folder = HeldFolder::create(data / "fivem", "install");
    if (!folder.has_value()) return;
    data.write(folder->path() / "server.7z", "half a download");
    auto copy = HeldFile::copy_of(source, data / "security/quarantine", "btd6-mod", "held.dll");
    if (copy.has_value()) die();
  });
  ASSERT_EQ(names_in(data / "fivem").size(), 1u);
  ASSERT_EQ(names_in(data / "security/quarantine").size(), 1u);

  auto live = HeldFolder::create(data / "fivem", "install");
  ASSERT_TRUE(live.has_value()) << live.error().message;
  auto live_copy = HeldFile::copy_of(source, data / "security/quarantine", "sprocket-mod", "held.dll");
  ASSERT_TRUE(live_copy.has_value()) << live_copy.error().message;
  const auto players = data.write("fivem/install-notes.txt", "the player's");
  const auto young = unique_sibling(data / "fivem/settings.json", "tmp");
  data.write(young, "a save in progress");

  const std::vector<StagingPlace> places = {{"fivem", 0}, {"security/quarantine", 0}};
  EXPECT_EQ(sweep_staging_places(data.path(), places, 24h), 2u);
  EXPECT_THAT(names_in(data / "fivem"),
              ::testing::UnorderedElementsAre(live->path().filename().string(), "install-notes.txt",
                                              young.filename().string()));
  EXPECT_THAT(names_in(data / "security/quarantine"),
              ::testing::ElementsAre(live_copy->path().filename().string()));
  EXPECT_EQ(data.read(live_copy->path()), std::string(4096, 'm'));

  // An old unheld temporary of another kind goes by the age rule.
  age(young, 30h);
  EXPECT_EQ(sweep_staging_places(data.path(), places, 24h), 1u);
  EXPECT_TRUE(stdfs::exists(players));
  EXPECT_TRUE(stdfs::exists(live->path()));
}

TEST(HeldStaging, FolderAndCopyGoWhenTheirJobEnds) {
  TempDir data;
  const auto source = data.write("Mod.dll", "MZ mod");
  stdfs::path folder_path, copy_path;
  {
    auto folder = HeldFolder::create(data / "profiles", "default");
    ASSERT_TRUE(folder.has_value());
    folder_path = folder->path();
    EXPECT_TRUE(is_held_staging_name(folder_path.filename().native())) << folder_path;
    data.write(folder_path / "profile/BepInEx/core/a.dll", "x");
    auto copy = HeldFile::copy_of(source, data / "q", "btd6-mod", "held.dll");
    ASSERT_TRUE(copy.has_value());
    copy_path = copy->path();
    EXPECT_TRUE(copy_path.native().ends_with(".held.dll")) << copy_path;
    EXPECT_EQ(data.read(copy_path), "MZ mod");
  }
  EXPECT_FALSE(stdfs::exists(folder_path));
  EXPECT_FALSE(stdfs::exists(copy_path));
  EXPECT_TRUE(names_in(data / "profiles").empty());
}

TEST(HeldStaging, APlaceThroughALinkOrOutsideTheDataFolderIsNotSwept) {
  TempDir root;
  const auto outside = root / "elsewhere";
  stdfs::create_directories(outside);
  const auto left = unique_sibling(outside / "x", "held");
  stdfs::create_directories(left);
  stdfs::create_directories(root / "data");
  stdfs::create_directory_symlink(outside, root / "data/fivem");
  const std::vector<StagingPlace> places = {{"fivem", 0}, {"../elsewhere", 0}, {outside, 0}};
  EXPECT_EQ(sweep_staging_places(root / "data", places, 0s), 0u);
  EXPECT_TRUE(stdfs::exists(left));
}

// A copy that fails half-way (here: the file size limit, as a full disk
// would) leaves the older whole file under its name and nothing beside it.
TEST(CopyFileOver, AFailedCopyLeavesTheOlderWholeFileAndNoTemporary) {
  TempDir dir;
  const auto source = dir.write("new/Mod.dll", std::string(64 * 1024, 'n'));
  const auto target = dir.write("Mods/Mod.dll", std::string(1000, 'o'));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit {8 * 1024, 8 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(copy_file_over(source, target).has_value() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the copy should have failed";
  EXPECT_EQ(dir.read("Mods/Mod.dll"), std::string(1000, 'o'));
  EXPECT_EQ(names_in(dir / "Mods"), std::vector<std::string>{"Mod.dll"});
}

TEST(CopyFileOver, ReplacesWholeTakesAwayAKilledCopysTemporaryAndNeverFollowsALink) {
  TempDir dir;
  const auto source = dir.write("new/Mod.dll", "new bytes");
  dir.write("Mods/Mod.dll", "old bytes");
  const auto stale = unique_sibling(dir / "Mods/Mod.dll", "part");
  dir.write(stale, "torn");
  ASSERT_TRUE(copy_file_over(source, dir / "Mods/Mod.dll").has_value());
  EXPECT_EQ(dir.read("Mods/Mod.dll"), "new bytes");
  EXPECT_EQ(names_in(dir / "Mods"), std::vector<std::string>{"Mod.dll"});

  const auto victim = dir.write("victim.txt", "keep");
  stdfs::create_symlink(victim, dir / "Mods/Linked.dll");
  ASSERT_TRUE(copy_file_over(source, dir / "Mods/Linked.dll").has_value());
  EXPECT_EQ(dir.read("victim.txt"), "keep");
  EXPECT_FALSE(stdfs::is_symlink(dir / "Mods/Linked.dll"));
  EXPECT_EQ(dir.read("Mods/Linked.dll"), "new bytes");

  EXPECT_FALSE(copy_file_over(dir / "missing.dll", dir / "Mods/Mod.dll").has_value());
  EXPECT_EQ(dir.read("Mods/Mod.dll"), "new bytes");
}

}  // namespace
}  // namespace kelvo::fs
