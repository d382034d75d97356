/*
 * Invokes the diagnostics commands by name with JSON arguments and checks the JSON value or the
 * error text that comes back. A test first builds the instance folder it needs on disk, and a scan
 * test also registers scan settings in the application's managed state, because the command works
 * from both. Shell scripts take the place of the scanner, so their exit codes decide the verdict.
 * Refused arguments are matched by message, which also fixes the order in which the commands check
 * them.
 */
#include "diagnostics/commands.hpp"

#include <gtest/gtest.h>

#include "diagnostics/crash_help.hpp"
#include "diagnostics/virus_scan.hpp"
#include "platform/scan.hpp"
#include "platform/system.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"

namespace kelvo::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::FailsWith;
using kelvo::testing::HoldsValue;
using kelvo::testing::fabric_mod;
using kelvo::testing::put;
using kelvo::testing::put_jar;
using kelvo::testing::toml_mod;

class DiagnosticsCommandsTest : public kelvo::testing::AppWorldTest {
 protected:
  // Every diagnostics command runs off the window's thread.
  DiagnosticsCommandsTest() { commands().expect_kind(CommandKind::async); }

  // Each value becomes a JSON string, so numbers or null cannot be passed this way. The pointers
  // are read while the object is built, which lets a caller pass c_str() of a temporary that lives
  // to the end of the same expression.
  static json::Json args(std::initializer_list<std::pair<const char*, const char*>> members) {
    json::Json j = json::Json::object();
    for (const auto& [k, v] : members) j[k] = v;
    return j;
  }

  // A stand-in scanner registered as the application's scan settings.
  void use_scanner(const std::string& body) {
    const auto script = put(root() / "tools" / "scanner.sh", "#!/bin/bash\n" + body + "\n");
    // The script is written as a plain file, and without the owner's execute bit it could not be
    // started as a program.
    stdfs::permissions(script, stdfs::perms::owner_all);
    auto settings = std::make_shared<platform::ScanSettings>();
    // The two lists hold the exit codes for a clean result and for one needing attention. A code
    // in neither list, such as 2, is reported as a failed scan.
    settings->configured = platform::ScannerOverride{script, {}, std::string("StandIn"), {0}, {1}};
    settings->folder_time_limit = std::chrono::seconds(60);
    app().states().manage(settings);
  }
};

// The four mods come back sorted by file name, so the fixed indexes below hold: forge-only,
// needs-api, sodium-a, sodium-b. The loader is passed as "Fabric" and must still match the
// lower-case loader of the mods.
TEST_F(DiagnosticsCommandsTest, CompatibilityReportsMissingDuplicateAndWrongLoaderMods) {
  const auto mods = instance("pack") / "mods";
  // The pack's 1.20.1 fits "1.20.x", so the absent fabric-api is what the first issue must name.
  put_jar(mods / "needs-api.jar",
          {{"fabric.mod.json", fabric_mod("needsapi", "1.0", R"("depends":{"fabric-api":">=0.90","minecraft":"1.20.x"})")}});
  put_jar(mods / "sodium-a.jar", {{"fabric.mod.json", fabric_mod("sodium", "0.5.0")}});
  put_jar(mods / "sodium-b.jar", {{"fabric.mod.json", fabric_mod("sodium", "0.5.3")}});
  put_jar(mods / "forge-only.jar", {{"META-INF/mods.toml", toml_mod("forgeonly", "1.0")}});

  auto report = invoke("check_instance_compatibility",
                       args({{"instanceId", "pack"}, {"gameVersion", "1.20.1"}, {"loader", "Fabric"}}));
  ASSERT_THAT(report, HoldsValue());
  const json::Json& m = (*report)["mods"];
  // Must stop the test on a mismatch, since the lines below index up to m[3].
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ((*report)["checkedFiles"], 4);
  EXPECT_EQ((*report)["notes"].size(), 2u);
  EXPECT_EQ(m[0]["fileName"], "forge-only.jar");
  EXPECT_EQ(m[0]["issues"][0]["kind"], "loader");
  EXPECT_EQ(m[1]["fileName"], "needs-api.jar");
  EXPECT_EQ(m[1]["issues"][0]["kind"], "dependency");
  EXPECT_EQ(m[1]["issues"][0]["targetModId"], "fabric-api");
  EXPECT_EQ(m[1]["issues"][0]["requiredVersions"], json::Json::array({">=0.90"}));
  EXPECT_EQ(m[2]["issues"][0]["kind"], "duplicate");
  EXPECT_EQ(m[2]["issues"][0]["suggestion"], "Keep one version. Also found in: sodium-b.jar");
  EXPECT_EQ(m[3]["issues"][0]["suggestion"], "Keep one version. Also found in: sodium-a.jar");
}

TEST_F(DiagnosticsCommandsTest, CompatibilityChecksItsArgumentsFirst) {
  const std::string long_version(81, '1');
  // The ID is bad as well, yet the version message is expected: version and loader are checked
  // before the ID. The version here is 81 characters long, and the loader in the next call is 31.
  EXPECT_THAT(invoke("check_instance_compatibility",
                     args({{"instanceId", "../bad"}, {"gameVersion", long_version.c_str()}, {"loader", "fabric"}})),
              FailsSaying("Invalid instance version."));
  EXPECT_THAT(invoke("check_instance_compatibility",
                     args({{"instanceId", "pack"}, {"gameVersion", "1.20.1"}, {"loader", std::string(31, 'l').c_str()}})),
              FailsSaying("Invalid instance version."));
  // The same bad ID with an acceptable version and loader now gets its own message, so it fails on
  // its form before any folder is looked up.
  EXPECT_THAT(invoke("check_instance_compatibility",
                     args({{"instanceId", "../bad"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}})),
              FailsSaying("Invalid instance ID."));
  EXPECT_THAT(invoke("check_instance_compatibility",
                     args({{"instanceId", "absent"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}})),
              FailsSaying("The instance folder is unavailable."));
  // A key left out altogether is a different failure from a bad value: the error has to name the
  // missing argument.
  EXPECT_THAT(invoke("check_instance_compatibility", args({{"instanceId", "pack"}, {"loader", "fabric"}})),
              FailsWith("gameVersion"));
}

TEST_F(DiagnosticsCommandsTest, CrashHelpIsNullUntilACrashIsSavedInTheInstance) {
  stdfs::create_directories(instance("pack"));
  auto none = invoke("get_minecraft_crash_help", args({{"instanceId", "pack"}}));
  ASSERT_THAT(none, HoldsValue());
  // Having no saved crash is a successful answer of JSON null, not an error.
  EXPECT_TRUE(none->is_null());

  // Puts the launch before the log is written below, so the log is newer than the start time
  // handed to save_crash_help.
  const auto start = LaunchClock::now() - std::chrono::seconds(30);
  put(instance("pack") / "logs" / "latest.log", "java.lang.OutOfMemoryError: Java heap space\n");
  const CrashHelp saved = save_crash_help(stdfs::canonical(instance("pack")), "1.20.1", "fabric", 137, start);
  EXPECT_TRUE(stdfs::is_regular_file(instance("pack") / ".kelvo-crash-help.json"));

  auto card = invoke("get_minecraft_crash_help", args({{"instanceId", "pack"}}));
  ASSERT_THAT(card, HoldsValue());
  // Compares the card fetched by the command with the value save_crash_help returned, so nothing
  // may be lost or altered between saving and reading.
  EXPECT_EQ(*card, serialize_crash_help(saved));
  EXPECT_EQ((*card)["title"], "Minecraft ran out of memory");
  EXPECT_EQ((*card)["exitCode"], 137);

  EXPECT_THAT(invoke("get_minecraft_crash_help", args({{"instanceId", ""}})), FailsSaying("Invalid instance ID."));
}

// One scanner behaviour: the shell text that use_scanner runs, and the status the command must
// answer for it.
struct ScanCase {
  const char* body;
  const char* status;
};

class ScanInstanceModsCommand : public DiagnosticsCommandsTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanInstanceModsCommand, ReportsTheScannersVerdict) {
  use_scanner(GetParam().body);
  put(instance("pack") / "mods" / "a.jar", "PK");
  // The disabled jar is scanned too, which is why scannedFiles must be 2. The contents do not
  // matter, because the script never looks at the files.
  put(instance("pack") / "mods" / "b.jar.disabled", "PK");
  auto result = invoke("scan_instance_mods", args({{"instanceId", "pack"}}));
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ((*result)["status"], GetParam().status);
  EXPECT_EQ((*result)["scannedFiles"], 2);
  EXPECT_TRUE((*result)["message"].get<std::string>().starts_with("StandIn "));
  EXPECT_EQ((*result)["scannerName"], "StandIn");
}

INSTANTIATE_TEST_SUITE_P(Verdicts, ScanInstanceModsCommand,
                         ::testing::Values(ScanCase{"exit 0", "clean"}, ScanCase{"exit 1", "attention"},
                                           ScanCase{"exit 2", "failed"}));

TEST_F(DiagnosticsCommandsTest, ScanWithoutAScannerSaysSo) {
  auto settings = std::make_shared<platform::ScanSettings>();
  // Nothing is created at this path, and the override carries no name, so the message and
  // scannerName fall back to the host's scanner name.
  settings->configured = platform::ScannerOverride{root() / "tools" / "nothing-here", {}, std::nullopt, {0}, {1}};
  app().states().manage(settings);
  put(instance("pack") / "mods" / "a.jar", "PK");
  auto result = invoke("scan_instance_mods", args({{"instanceId", "pack"}}));
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ((*result)["status"], "unavailable");
  EXPECT_EQ((*result)["durationMs"], 0);
  EXPECT_EQ((*result)["message"], fmt::format("{} could not be found on this PC: {}", platform::host().scanner_name,
                                              platform::scanner_missing_advice()));
  EXPECT_EQ((*result)["scannerName"], platform::host().scanner_name);
}

TEST_F(DiagnosticsCommandsTest, ScanResolvesTheContainedInstanceAndCreatesNothing) {
  use_scanner("exit 0");
  stdfs::create_directories(instance("bare"));
  // Taken after the script and the empty instance exist, so a later difference can come only from
  // the two commands.
  const auto before = kelvo::testing::tree(root());
  // The instance exists but has no mods folder. That gives the "no-files" status, while an
  // instance that does not exist is an error.
  auto bare = invoke("scan_instance_mods", args({{"instanceId", "bare"}}));
  ASSERT_THAT(bare, HoldsValue());
  EXPECT_EQ((*bare)["status"], "no-files");
  EXPECT_THAT(invoke("scan_instance_mods", args({{"instanceId", "missing"}})),
              FailsSaying("The instance folder is unavailable."));
  EXPECT_EQ(kelvo::testing::tree(root()), before);

  // A linked instance folder is not an instance of this launcher.
  put(root() / "outside" / "mods" / "a.jar", "PK");
  // The target holds a jar that could be scanned, so the refusal must come from the link and not
  // from an empty folder.
  stdfs::create_symlink(root() / "outside", instance("linked"));
  EXPECT_THAT(invoke("scan_instance_mods", args({{"instanceId", "linked"}})),
              FailsSaying("The instance points outside the launcher data folder."));
}

}  // namespace
}  // namespace kelvo::diagnostics
