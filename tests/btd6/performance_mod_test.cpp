// The shipped performance mod: the running check over a /proc tree and the
// install through the ordinary import.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "btd6/inspection.hpp"
#include "btd6/performance_mod.hpp"
#include "btd6_world.hpp"
#include "core/hash.hpp"
#include "platform/file_checks.hpp"
#include "support/files.hpp"

namespace kelvo::btd6 {
namespace {

using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds small process trees and checks when the game counts as running, then installs the shipped
// mod against such a tree. The tree's root is passed in as an argument, so the result does not
// depend on what runs on the machine. The install looks at the processes first and at the game
// second, and leaves the mod disabled.
class Btd6PerformanceMod : public testing::Btd6Test {
 protected:
  stdfs::path proc = root() / "proc";
  void process(const std::string& pid, const std::string& comm, const std::string& cmdline) {
    put(proc / pid / "comm", comm + "\n");
    put(proc / pid / "cmdline", cmdline);
  }
};

TEST_F(Btd6PerformanceMod, AProcessCountsByItsNameOrTheBaseNameOfItsFirstArgument) {
  // The explicit length keeps the NULs that separate arguments: 10 + 1 + 6 + 1 = 18 bytes.
  process("1", "systemd", std::string("/sbin/init\0splash\0", 18));
  // The game's name is only the second argument here, so this process must not count.
  process("20", "wine64-preload", std::string("/usr/bin/wine64\0C:\\BloonsTD6.exe\0", 33));
  put(proc / "self" / "comm", "BloonsTD6.exe\n");  // not a process id
  EXPECT_FALSE(*is_btd6_running(proc));
  process("30", "BLOONSTD6.EXE", "");
  EXPECT_TRUE(*is_btd6_running(proc));
  stdfs::remove_all(proc / "30");
  // The base name has to be cut at backslashes too, since Wine processes carry Windows paths.
  process("31", "wine", std::string("C:\\Program Files\\Steam\\BloonsTD6.exe\0", 38));
  EXPECT_TRUE(*is_btd6_running(proc));
  stdfs::remove_all(proc / "31");
  // No NUL ends this command line, and the name is in small letters; both must still match.
  process("32", "wine", std::string("/games/btd6/bloonstd6.exe", 25));
  EXPECT_TRUE(*is_btd6_running(proc));
  // The machine's real processes are unknown, so only the success of the check is asserted.
  EXPECT_TRUE(is_btd6_running("/proc").has_value());
  auto missing = is_btd6_running(root() / "no-proc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("BTD6 process status could not be checked: "));
}

TEST_F(Btd6PerformanceMod, InstallsDisabledInPlaceOfAnEnabledCopy) {
  install_game();
  // The empty tree has to exist, because a missing one is an error and not "nothing runs".
  stdfs::create_directories(proc);
  mod("KelvoPerformance.dll", "old");
  auto r = install_btd6_performance_mod(app(), proc);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "KelvoPerformance.dll.disabled");
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("KelvoPerformance.dll.disabled"));
  EXPECT_EQ(kelvo::testing::slurp(mods_dir() / "KelvoPerformance.dll.disabled"), performance_mod_asset());
  EXPECT_THAT(names_in(quarantine()), IsEmpty());
}

TEST_F(Btd6PerformanceMod, RefusesWhileTheGameRunsAndWithoutTheGame) {
  // The game is not installed either, so this message shows that the process check comes first.
  process("40", "BloonsTD6.exe", "");
  EXPECT_EQ(install_btd6_performance_mod(app(), proc).error().message,
            "Close Bloons TD 6 before installing the performance mod.");
  // The refusal happens before the quarantine folder is created.
  EXPECT_FALSE(stdfs::exists(quarantine()));
  stdfs::remove_all(proc / "40");
  EXPECT_EQ(install_btd6_performance_mod(app(), proc).error().message, "Install Bloons TD 6 through Steam first.");
  EXPECT_THAT(names_in(quarantine()), IsEmpty());
}

TEST_F(Btd6PerformanceMod, TheShippedStandInIsAWindowsDllAndNoRetiredBuild) {
  testing::Btd6Test::install_game();
  const auto path = put(root() / "asset.dll", performance_mod_asset());
  EXPECT_TRUE(platform::check_dll_file(path).has_value());
  EXPECT_TRUE(check_retired_performance_build(hash::sha256_hex(performance_mod_asset())).has_value());
  EXPECT_EQ(commands().entry("install_btd6_performance_mod")->kind, CommandKind::async);
}

}  // namespace
}  // namespace kelvo::btd6
