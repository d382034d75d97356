// The FiveM server through the terminal door of the real binary:
// `kelvo-launcher invoke -` keeps one application for a session of
// commands, pointed at the loopback FiveM platform with the test network
// seam. The server installs in its three steps, its settings save and
// reload, a resource is imported, switched off and moved to the trash, the
// stand-in server starts, answers on its console and stops, and a join
// address reaches the desktop's opener.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fake_fivem.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::fivem {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using kelvo::testing::InvokeSession;
using ::testing::ElementsAre;

// Asks for the console again and again, because the server's output reaches it some time after the
// command that caused it. It waits 250 times 40 ms, about ten seconds plus the calls, before it
// gives up. A line must match whole. An answer without "result" reads as null, which has nothing
// to loop over, so it counts as not there yet.
bool console_holds(InvokeSession& term, const std::string& line) {
  for (int i = 0; i < 250; ++i) {
    auto console = term.call("get_fivem_console");
    for (const auto& l : console["result"])
      if (l == line) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return false;
}

// True when some folder of `folder` holds anything: a job's staging that
// has begun its work.
bool has_started_staging(const stdfs::path& folder) {
  // The folder may not exist yet when the first install has just begun. With an error code the
  // iterator then starts at its end and the answer is false, where the plain form would throw.
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(folder, ec))
    if (e.is_directory(ec) && !stdfs::is_empty(e.path(), ec)) return true;
  return false;
}

// Counts the direct entries of a folder that another process is changing. The loop steps with
// increment(ec) because the ++ of a range-for would throw on an error. A missing folder counts as
// 0, and a failed step ends the count with what was found so far.
std::size_t entries_in(const stdfs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = stdfs::directory_iterator(folder, ec); !ec && it != stdfs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A launcher killed while it downloads the server build leaves its staging
// folder; the next start takes every one of them away.
TEST(FiveMThroughTheTerminal, InstallsKilledMidDownloadLeaveNothingAfterTheNextStart) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  kelvo::testing::TempHome home;
  kelvo::testing::FakeHttps server;
  kelvo::testing::FakeFiveM fake(server);
  // A real archive whose transfer pauses for 20 seconds after 64 bytes. This holds the install in
  // the middle of its download long enough for the kill to land there.
  auto stalled = kelvo::testing::Answer::text(kelvo::testing::FakeFiveM::fx_tar_xz(), 200, "application/x-xz");
  stalled.stall_after_body_bytes = 64;
  stalled.stall_for = std::chrono::seconds(20);
  server.route(std::string(kelvo::testing::FakeFiveM::kBuildHost), std::string(kelvo::testing::FakeFiveM::kBuildPath),
               stalled);
  const auto run_dir = home.root() / "run";
  stdfs::create_directories(run_dir);
  // A runtime folder must belong to its user alone, which is mode 0700, so the permissions given
  // by the umask are narrowed.
  stdfs::permissions(run_dir, stdfs::perms::owner_all);
  // The killed runs and the start that cleans up get the same environment, so they work on the
  // same folders.
  const kelvo::testing::LauncherEnv env = {{"KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port())},
                                           {"KELVO_TEST_CA_FILE", server.ca_file().string()},
                                           {"XDG_RUNTIME_DIR", run_dir.string()}};
  const auto fivem = home.launcher_data() / "fivem";
  // Three kills and not one, so that the next start has to clear every leftover folder and not
  // just the latest.
  for (int kill = 0; kill < 3; ++kill) {
    // Each run starts on a folder that has only the earlier runs' leftovers.
    const std::size_t before = entries_in(fivem);
    // The kill waits for a new entry and for a folder with something in it. The count is needed
    // from the second round on: the leftovers of the earlier kills already hold files, so the
    // second condition alone would be true before this run had made its folder.
    ASSERT_TRUE(kelvo::testing::kill_invoke_when("install_fivem_server", ordered_json::object(), env, [&] {
      return entries_in(fivem) > before && has_started_staging(fivem);
    })) << "kill " << kill;
  }
  // Also shows that the killed runs did not clear each other's folders. Otherwise the clean-up
  // checked below would have less to prove.
  ASSERT_EQ(entries_in(fivem), 3u) << "each killed install left its staging folder";
  EXPECT_TRUE(kelvo::testing::next_start_until(env, [&] { return entries_in(fivem) == 0; }))
      << "left after the next start: " << entries_in(fivem);
}

// One long story in a single session: every step builds on the state left by the one before, from
// the install through the settings and the resource to the running server. The steps cannot be
// reordered freely, and the checks on events at the end count over the whole session.
TEST(FiveMThroughTheTerminal, InstallsConfiguresManagesResourcesRunsAndJoins) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  kelvo::testing::TempHome home;
  kelvo::testing::FakeHttps server;
  kelvo::testing::FakeFiveM fake(server);
  kelvo::testing::StandInScanner scanner(home.root(), "exit 0");
  const auto tailscale = kelvo::testing::put(home.root() / "bin/tailscale", "#!/bin/sh\nexit 1\n");
  stdfs::permissions(tailscale, stdfs::perms::owner_all);
  // Addresses meant for the desktop are written to this file instead, and the test reads it after
  // the joins.
  const auto open_log = home.root() / "opened.log";
  // The blank in the name is deliberate: the resource is named after its ZIP, and the blank
  // becomes a dash, giving "Fast-Cars".
  const auto zip = home.root() / "Fast Cars.zip";
  kelvo::testing::ZipBuilder().add("cars/fxmanifest.lua", "fx_version 'cerulean'\n").write(zip);

  InvokeSession term({{"KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port())},
                      {"KELVO_TEST_CA_FILE", server.ca_file().string()},
                      {"KELVO_SCANNER_COMMAND", scanner.program().string()},
                      {"KELVO_TEST_OPEN_LOG", open_log.string()},
                      {"KELVO_TEST_FIVEM_LAN_PROBE", "127.0.0.1"},
                      {"KELVO_TEST_FIVEM_TAILSCALE", tailscale.string()}});
  ASSERT_TRUE(term.process);

  auto installed = term.call("install_fivem_server");
  ASSERT_TRUE(installed.contains("result")) << installed.dump();
  EXPECT_THAT(term.payloads("fivem-install-progress"),
              ElementsAre("Downloading FXServer", "Extracting FXServer", "Downloading server data"));
  EXPECT_EQ(term.call("get_fivem_status")["result"]["installed"], true);

  const ordered_json settings = {{"name", "Terminal Friends"}, {"port", 30120},         {"maxPlayers", 6},
                                 {"licenseKey", "cfxk_terminal"}, {"enabledResources", ordered_json::array()},
                                 {"unlockAll", false}};
  ASSERT_TRUE(term.call("save_fivem_settings", {{"settings", settings}}).contains("result"));
  // An ordered_json object also compares the order of its keys, so the answer must have the same
  // fields in the same sequence as the settings that were sent.
  EXPECT_EQ(term.call("get_fivem_settings")["result"], settings);

  auto imported = term.call("import_fivem_resource", {{"path", zip.string()}});
  ASSERT_TRUE(imported.contains("result")) << imported.dump();
  EXPECT_EQ(imported["result"]["name"], "Fast-Cars");
  EXPECT_EQ(term.call("get_fivem_resources")["result"], ordered_json::parse(R"([{"name":"Fast-Cars","enabled":true}])"));
  // Switching off changes only the enabled flag. The resource stays in the listing, so the next
  // answer still has its one entry.
  ASSERT_TRUE(term.call("set_fivem_resource_enabled", {{"name", "Fast-Cars"}, {"enabled", false}}).contains("result"));
  EXPECT_EQ(term.call("get_fivem_resources")["result"], ordered_json::parse(R"([{"name":"Fast-Cars","enabled":false}])"));
  ASSERT_TRUE(term.call("remove_fivem_resource", {{"name", "Fast-Cars"}}).contains("result"));
  EXPECT_TRUE(term.call("get_fivem_resources")["result"].empty());
  // Removal moves the folder to the trash of this temporary home, where the user could get it
  // back, instead of deleting it.
  EXPECT_TRUE(stdfs::exists(home.data_home() / "Trash/files/Fast-Cars"));

  auto started = term.call("start_fivem_server");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["running"], true);
  EXPECT_EQ(started["result"]["lanAddress"], "127.0.0.1:30120");
  // Start returns before the server's output has to be on the console, so this line is waited for
  // and not read once.
  EXPECT_TRUE(console_holds(term, "FXServer started from Kelvo"));
  ASSERT_TRUE(term.call("send_fivem_console_command", {{"command", "hello"}}).contains("result"));
  EXPECT_TRUE(console_holds(term, "echo: hello"));
  // Kept before the stop, because the check that the process is gone needs it afterwards.
  const int pid = started["result"]["pid"].get<int>();
  ASSERT_TRUE(term.call("stop_fivem_server").contains("result"));
  EXPECT_TRUE(console_holds(term, "FXServer stopped"));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process that has
  // not been reaped still answers, so a failure here shows that the launcher has also collected
  // it.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_THAT(term.payloads("fivem-host-status"), ElementsAre("running", "stopped"));

  ASSERT_TRUE(term.call("join_fivem_server", {{"address", " 127.0.0.1:30120 "}}).contains("result"));
  auto refused = term.call("join_fivem_server", {{"address", "not an address"}});
  EXPECT_EQ(refused["error"], "Enter host:port or cfx.re/join/code.");
  // The blanks around the address are trimmed. The log holds a single line, so the refused join
  // opened nothing.
  EXPECT_EQ(kelvo::testing::slurp(open_log), "fivem://connect/127.0.0.1:30120\n");
  EXPECT_EQ(term.finish(), 1);  // one command (the refused join) failed
}

// No stop command is sent: the session ends while the server runs. The launcher must end the
// server on its own way out and still report success, as no command failed.
TEST(FiveMThroughTheTerminal, AServerStillRunningWhenTheSessionEndsIsEnded) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  kelvo::testing::TempHome home;
  kelvo::testing::FakeHttps server;
  kelvo::testing::FakeFiveM fake(server);
  kelvo::testing::StandInScanner scanner(home.root(), "exit 0");
  kelvo::testing::put(home.launcher_data() / "fivem/server-data/standin-mode", "ignore");
  InvokeSession term({{"KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port())},
                      {"KELVO_TEST_CA_FILE", server.ca_file().string()},
                      {"KELVO_SCANNER_COMMAND", scanner.program().string()},
                      {"KELVO_TEST_FIVEM_LAN_PROBE", "127.0.0.1"},
                      {"KELVO_TEST_FIVEM_TAILSCALE", (home.root() / "none").string()}});
  ASSERT_TRUE(term.process);
  // "unlockAll" is left out here, unlike in the session above, and the save must still succeed, so
  // the field is optional.
  const ordered_json settings = {{"name", "Left Running"}, {"port", 30121}, {"maxPlayers", 4},
                                 {"licenseKey", "cfxk_x"}, {"enabledResources", ordered_json::array()}};
  ASSERT_TRUE(term.call("save_fivem_settings", {{"settings", settings}}).contains("result"));
  auto started = term.call("start_fivem_server");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  const int pid = started["result"]["pid"].get<int>();
  EXPECT_EQ(term.finish(), 0);
  // The group's last members may be reaped by init a moment after the
  // launcher ended them.
  bool gone = false;
  for (int i = 0; i < 250 && !gone; ++i) {
    // A negative number addresses the whole process group, so children of the server count as
    // well. This works because the server's pid is also the id of its group. The call fails once
    // no member is left, and the loop allows 250 times 20 ms, about five seconds, for that.
    gone = ::kill(-pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kelvo::fivem
