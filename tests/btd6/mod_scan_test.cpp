// The BTD6 mod scan and the import through the quarantine folder, with the
// stand-in scanner: what passes, what is refused and what stays untouched.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "btd6/mod_scan.hpp"
#include "platform/scan.hpp"
#include "btd6_world.hpp"
#include "core/hash.hpp"
#include "support/files.hpp"

namespace kelvo::btd6 {
namespace {

using ::kelvo::testing::mz_file;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Btd6ModScan : public testing::Btd6Test {
 protected:
  void SetUp() override { install_game(); }
  stdfs::path source(const std::string& name, const std::string& words = "") {
    return put(root() / "Downloads" / name, mz_file(words));
  }
  // Scan records are named after the SHA-256 of the content, not after the file. The record of an
  // installed mod can thus be found through its source, as long as both hold the same bytes.
  json::Json record_of(const stdfs::path& file) {
    const auto digest = *hash::file_hex_digest(hash::Algorithm::sha256, file);
    return json::Json::parse(slurp(data() / "security" / "btd6-scans" / (digest + ".json")));
  }
};

TEST_F(Btd6ModScan, AnImportScansAQuarantinedCopyAndInstallsItWithItsRecord) {
  // Both words are reported as risk signals in the record, yet they do not block the import; only
  // the scanner's verdict or a failed check does that.
  auto src = source("Foo.DLL", "PowerShell WebClient");
  // A copy in each state: importing the mod as disabled must replace the disabled one and also
  // remove the enabled one, so that the mod exists only once.
  put(mods_dir() / "Foo.DLL", "MZ old");
  put(mods_dir() / "Foo.DLL.disabled", "MZ older");
  auto name = invoke("import_btd6_mod", {{"sourcePath", src.string()}, {"enabled", false}});
  ASSERT_TRUE(name.has_value()) << name.error().message;
  EXPECT_EQ(*name, "Foo.DLL.disabled");
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("Foo.DLL.disabled"));
  EXPECT_EQ(slurp(mods_dir() / "Foo.DLL.disabled"), slurp(src));
  auto record = record_of(src);
  EXPECT_EQ(record["engine"], "ClamAV + Kelvo static inspection");
  EXPECT_EQ(record["riskSignals"], json::Json({"PowerShell execution reference", "Network download reference"}));
  EXPECT_EQ(scanner.runs(), 1);
  // The scanner saw the private copy, never the source.
  EXPECT_TRUE(scanner.args().back().find("/security/quarantine/btd6-mod.kelvo-tmp-") != std::string::npos) << scanner.args().back();
  EXPECT_THAT(names_in(quarantine()), IsEmpty());
  auto list = *invoke("list_btd6_mods");
  // The list finds the verdict through the content, so the import's record holds for the installed
  // file under its new name.
  EXPECT_EQ(list[0]["scanStatus"], "passed");
}

// An install that stops half-way (here the file size limit, as a full disk
// or a kill mid-copy would) leaves the older whole mod under its name, never
// a torn one, and the other state's copy too.
TEST_F(Btd6ModScan, AnInstallThatFailsHalfWayLeavesTheOlderWholeMod) {
  // The copy holds more than 64 KiB, well over the 16 KiB limit set below, so writing it is bound
  // to fail part of the way through.
  const auto quarantined = put(root() / "quarantined" / "copy.dll", mz_file(std::string(64 * 1024, 'n')));
  put(mods_dir() / "Foo.dll", "MZ old whole");
  put(mods_dir() / "Foo.dll.disabled", "MZ older whole");
  ASSERT_TRUE(scan_btd6_mod_file(app(), quarantined).has_value());  // its record is written before the limit
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process. The limit is set in the child only, since it would also hit the files the test
    // itself writes.
    const struct rlimit limit {16 * 1024, 16 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = install_quarantined_btd6_mod(app(), game_dir(), quarantined, root() / "Downloads" / "Foo.dll", true);
    ::_exit(r.has_value() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have ended by itself. Code 3 stands for a refused install and 0 for one that
  // went through, so a crash cannot pass for the expected failure.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the install should have failed";
  EXPECT_EQ(slurp(mods_dir() / "Foo.dll"), "MZ old whole");
  EXPECT_EQ(slurp(mods_dir() / "Foo.dll.disabled"), "MZ older whole");
  // The exact list also rules out a partly written temporary file next to the mods.
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("Foo.dll", "Foo.dll.disabled"));
}

TEST_F(Btd6ModScan, AThreatIsRefusedAndNothingIsInstalled) {
  auto src = source("Evil.dll", testing::kThreatWord);
  auto r = invoke("import_btd6_mod", {{"sourcePath", src.string()}, {"enabled", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("Security scan blocked this file: ")) << r.error().message;
  EXPECT_TRUE(r.error().message.ends_with("Stand-In.Threat FOUND")) << r.error().message;
  EXPECT_FALSE(stdfs::exists(mods_dir() / "Evil.dll"));
  EXPECT_THAT(names_in(quarantine()), IsEmpty());
}

TEST_F(Btd6ModScan, ARefusalNamesTheFileThePlayerChoseNotThePrivateCopy) {
  auto src = source("Evil Tower.dll", testing::kThreatWord);
  auto r = invoke("import_btd6_mod", {{"sourcePath", src.string()}, {"enabled", true}});
  ASSERT_FALSE(r.has_value());
  // The scan runs on the quarantined copy, so the name in the message has to be put back to the
  // chosen one. The space in it must survive as well.
  EXPECT_EQ(r.error().message, "Security scan blocked this file: Evil Tower.dll: Stand-In.Threat FOUND");
  EXPECT_THAT(r.error().message, ::testing::Not(::testing::HasSubstr("quarantine")));
}

TEST_F(Btd6ModScan, RefusalsBeforeTheScannerRuns) {
  // One case for each early check: content without the MZ mark, content that names the retired
  // build, and a wrong extension. The last does begin with MZ, so its name alone gets it refused.
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  } cases[] = {
      {"notes.dll", "just text", "The selected file is not a valid Windows DLL."},
      {"Perf.dll", "MZ Kelvo Performance 1.0.0 retired stand-in build\n",
       "This Kelvo Performance binary was retired after map-loading crashes. Remove it and install Kelvo "
       "Performance 1.0.3 or newer. Kelvo blocked the old DLL before loading it."},
      {"mod.dl", "MZ", "Choose a valid BTD6 .dll mod."},
  };
  for (const auto& c : cases) {
    auto src = put(root() / "Downloads" / c.name, c.content);
    auto r = invoke("import_btd6_mod", {{"sourcePath", src.string()}, {"enabled", true}});
    EXPECT_EQ(r.has_value() ? "" : r.error().message, c.error) << c.name;
  }
  // A folder passes the check of the extension, so it has to be refused for not being a file.
  stdfs::create_directories(root() / "Downloads" / "X.dll");
  EXPECT_EQ(invoke("import_btd6_mod", {{"sourcePath", (root() / "Downloads" / "X.dll").string()}, {"enabled", true}})
                .error()
                .message,
            "Choose a valid BTD6 .dll mod.");
  EXPECT_EQ(scanner.runs(), 0);
  EXPECT_FALSE(stdfs::exists(mods_dir()));
}

TEST_F(Btd6ModScan, WithoutAScannerNothingIsInstalledAndTheCopyIsGone) {
  platform::ScanSettings none;
  // A configured scanner that does not exist must block the import. The code may not install the
  // mod unchecked or carry on as if the scan had passed.
  none.configured = platform::ScannerOverride{root() / "no-such-scanner"};
  world().manage(std::make_shared<platform::ScanSettings>(none));
  auto r = invoke("import_btd6_mod", {{"sourcePath", source("Foo.dll").string()}, {"enabled", true}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "ClamAV is unavailable. Kelvo blocked this mod operation because the file could not be checked: " +
                platform::scanner_missing_advice());
  EXPECT_FALSE(stdfs::exists(mods_dir() / "Foo.dll"));
  EXPECT_THAT(names_in(quarantine()), IsEmpty());
}

TEST_F(Btd6ModScan, ARescanOfReplacedContentWritesANewRecordAndKeepsTheOld) {
  auto first = mod("Foo.dll", "one");
  ASSERT_TRUE(invoke("scan_btd6_mod", {{"fileName", "Foo.dll"}}).has_value());
  auto old_record = record_of(first);
  // Same name, new bytes. The first record stays valid for the old content, so the second scan
  // adds a file beside it and the folder ends up with two.
  mod("Foo.dll", "two");
  ASSERT_TRUE(invoke("scan_btd6_mod", {{"fileName", "Foo.dll"}}).has_value());
  EXPECT_EQ(names_in(data() / "security" / "btd6-scans").size(), 2u);
  EXPECT_EQ(old_record["riskSignals"], json::Json::array());
  EXPECT_EQ(invoke("scan_btd6_mod", {{"fileName", "Gone.dll"}}).error().message, "The selected mod no longer exists.");
}

TEST_F(Btd6ModScan, TheSlowCommandsRunOnTheWorkerPool) {
  // Looks only at how the commands are registered and runs none of them. Scans and downloads take
  // long enough to hold up whatever thread they run on.
  for (const char* name : {"scan_btd6_mod", "import_btd6_mod", "list_btd6_mods", "repair_btd6_runtime"})
    EXPECT_EQ(commands().entry(name)->kind, CommandKind::async) << name;
}

}  // namespace
}  // namespace kelvo::btd6
