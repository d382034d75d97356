// What killed jobs leave in the data folder is swept at the start of the
// window and the headless door: only the launcher's own temporaries, only old
// ones nobody holds, only in the folders jobs write them to.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/application.hpp"
#include "app/features.hpp"
#include "core/fs.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

void age(const stdfs::path& path, std::chrono::hours by) {
  const auto when = std::chrono::system_clock::now() - by;
  const struct timespec t {std::chrono::system_clock::to_time_t(when), 0};
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class Leftovers : public ::testing::Test {
 protected:
  // A temporary of `target` (below the data folder) last changed `old` ago.
  stdfs::path plant(const std::string& target, std::string_view kind, std::chrono::hours old) {
    const auto path = fs::unique_sibling(data() / target, kind);
    home.dir().write(path, "left by a killed job");
    age(path, old);
    return path;
  }
  stdfs::path data() const { return home.launcher_data(); }
  testing::TempHome home;
};

TEST_F(Leftovers, DayOldUnheldTemporariesGoFromTheFoldersJobsWriteThemTo) {
  const std::vector<stdfs::path> swept = {
      plant("accounts.json", "tmp", 30h),
      plant("minecraft/versions/1.20.1/1.20.1.jar", "part", 30h),
      plant("minecraft/assets/objects/ab/ab12", "part", 30h),
      plant("minecraft/libraries/org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar", "part", 30h),
      plant("instances/pack/mods/sodium.jar", "part", 30h),
      plant("instances/pack/.kelvo-content.json", "tmp", 30h),
  };
  const std::vector<stdfs::path> kept = {
      plant("minecraft/versions/1.20.1/1.20.1.json", "tmp", 2h),       // too young
      plant("instances/pack/saves/World/level.dat", "tmp", 30h),     // inside a world
  };
  const auto held = plant("minecraft/runtime/java-runtime-gamma/bin/java", "part", 30h);
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto mine = home.dir().write(data() / "instances/pack/mods/kept.jar", "a player's file");
  age(mine, 30h);

  EXPECT_EQ(sweep_launcher_temporaries(data(), 24h), swept.size());
  ::close(fd);
  for (const auto& p : swept) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
  EXPECT_TRUE(stdfs::exists(held)) << "a live job's temporary went";
  EXPECT_TRUE(stdfs::exists(mine));
}

TEST_F(Leftovers, APackJobsStagingFolderLeftByACrashGoesWithEverythingInIt) {
  const auto instances = data() / "instances";
  auto staging = [&](const std::string& name, std::chrono::hours old) {
    home.dir().write(instances / name / "mods" / "big.jar", "half a pack");
    age(instances / name, old);
    return instances / name;
  };
  const auto crashed = staging(".cog-installing-0f8fad5b-d9cb-469f-a165-70867728950e", 1h);
  const auto imported = staging(".cog_2-importing-7c9e6679-7425-40de-944b-e07fc1f90ae7", 30h);
  const auto fresh = staging(".cog-exporting-16fd2706-8baf-433b-82eb-8c7fada847da", 0h);
  const auto live = staging(".cog-importing-886313e1-3b8a-4372-9b90-0c9aee199e5d", 30h);
  const auto player = staging(".cog-installing-not-a-uuid", 30h);
  const auto instance = staging("cog", 30h);
  int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  EXPECT_EQ(sweep_launcher_temporaries(data(), 24h), 2u);
  ::close(fd);
  EXPECT_FALSE(stdfs::exists(crashed));
  EXPECT_FALSE(stdfs::exists(imported));
  for (const auto& kept : {fresh, live, player, instance}) EXPECT_TRUE(stdfs::exists(kept / "mods/big.jar")) << kept;
}

// Every feature's row names the folders it stages in: what a killed job
// left there (held staging nobody holds any more) goes at the next start
// whatever its age, while a job still running in another launcher process
// keeps its own, and nothing else of the feature's folders is touched.
TEST_F(Leftovers, EveryFeaturesStagingThatNoJobHoldsGoesAtTheNextStart) {
  auto left = [&](const std::string& folder, const std::string& stem, std::string_view kind) {
    const auto path = fs::unique_sibling(data() / folder / stem, kind);
    home.dir().write(path / "payload.bin", "gigabytes");
    return path;
  };
  const std::vector<stdfs::path> swept = {
      left("fivem", "install", "held"),
      left("fivem", "resource", "held"),
      left("lethal-company/profiles", "default", "held"),
      left("repo/profiles", "friends", "held"),
  };
  const auto copy = fs::unique_sibling(data() / "security/quarantine/btd6-mod", "held.dll");
  home.dir().write(copy, "MZ a killed import's copy");
  const auto live = left("peak/profiles", "default", "held");
  int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const std::vector<stdfs::path> kept = {
      home.dir().write(data() / "fivem/server/FXServer", "the installed server"),
      home.dir().write(data() / "lethal-company/profiles/default/kelvo-profile.json", "{}"),
      home.dir().write(data() / "security/quarantine/blocked-0a1b.dll", "kept for the player"),
  };

  sweep_launcher_temporaries(data(), 24h);
  ::close(fd);
  for (const auto& p : swept) EXPECT_FALSE(stdfs::exists(p)) << p;
  EXPECT_FALSE(stdfs::exists(copy));
  EXPECT_TRUE(stdfs::exists(live / "payload.bin")) << "a live job's staging went";
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
}

// Older launchers named their staging otherwise and never held it: those
// names go once a day old (a job of such a launcher may still run), and a
// name that only looks alike stays.
TEST_F(Leftovers, StagingNamedByOlderLaunchersGoesOnceADayOld) {
  auto plant_at = [&](const std::string& relative, std::chrono::hours old, bool folder) {
    const auto path = data() / relative;
    home.dir().write(folder ? path / "payload.bin" : path, "left by a killed job");
    age(path, old);
    return path;
  };
  const std::vector<stdfs::path> swept = {
      plant_at("fivem/install-0f8fad5b-d9cb-469f-a165-70867728950e", 30h, true),
      plant_at("fivem/resource-7c9e6679-7425-40de-944b-e07fc1f90ae7", 30h, true),
      plant_at("security/quarantine/btd6-mod-16fd2706-8baf-433b-82eb-8c7fada847da.dll", 30h, false),
      plant_at("security/quarantine/btd6-community-886313e1-3b8a-4372-9b90-0c9aee199e5d.dll", 30h, false),
      plant_at("security/quarantine/1766000000-0f8fad5b-d9cb-469f-a165-70867728950e.dll", 30h, false),
      plant_at("security/quarantine/performance-7c9e6679-7425-40de-944b-e07fc1f90ae7", 30h, true),
  };
  const std::vector<stdfs::path> kept = {
      plant_at("fivem/install-16fd2706-8baf-433b-82eb-8c7fada847da", 1h, true),  // too young
      plant_at("fivem/install-not-a-uuid", 30h, true),
      plant_at("fivem/server", 30h, true),
      plant_at("security/quarantine/blocked-0a1b2c.dll", 30h, false),
  };
  sweep_launcher_temporaries(data(), 24h);
  for (const auto& p : swept) EXPECT_FALSE(stdfs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(stdfs::exists(p)) << p;
}

// A feature that stages through core's held folders and copies names the
// folders it stages in on its row, or the start-up sweep would never reach
// what its killed jobs leave.
TEST(FeatureRows, EveryFeatureThatStagesNamesItsStagingFolders) {
  const stdfs::path src = stdfs::path(KELVO_SOURCE_DIR) / "src";
  for (const Feature& feature : features()) {
    bool stages = false;
    for (const auto& entry : stdfs::recursive_directory_iterator(src / std::string(feature.name))) {
      if (entry.path().extension() != ".cpp") continue;
      const std::string text = testing::slurp(entry.path());
      if (text.find("HeldFolder::create") != std::string::npos || text.find("HeldFile::copy_of") != std::string::npos)
        stages = true;
    }
    if (!stages) continue;
    ASSERT_NE(feature.staging, nullptr) << feature.name << " stages but its row names no staging folders";
    EXPECT_FALSE(feature.staging().empty()) << feature.name;
  }
}

}  // namespace
}  // namespace kelvo::app
