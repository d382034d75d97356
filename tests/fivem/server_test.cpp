// The FiveM server run with the stand-in FXServer of the loopback build:
// server.cfg, the start's checks and order, the console fed by both output
// streams (CR LF, lines that are not UTF-8, the 64 KiB cap), console
// commands, the stop of the whole process group, a server that ends by
// itself, the addresses, and the start guard.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

#include "core/text.hpp"
#include "fivem/server.hpp"
#include "fivem_world.hpp"
#include "support/files.hpp"

namespace kelvo::fivem::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts short lookups on top of the FiveM test world. Commands go in by name through invoke, and
// the tests read the effects back from the shared state's console, from the events that were sent
// and from the files under fivem().
class FiveMServerTest : public FiveMTest {
 protected:
  // Hands out a copy of the lines, so a later push can't disturb a loop over them. The dereference
  // needs a result that holds a value, and the console gives none once its mutex is poisoned.
  std::vector<std::string> console() { return *state->console.lines(); }
  // Compares whole lines, not parts, so "> status" and "echo: status" stay apart. It reads the
  // console anew on each call, which lets eventually poll it.
  bool console_has(const std::string& line) {
    auto lines = console();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Keeps the order of sending, which the ElementsAre checks below rely on to tell a start
  // followed by a stop from the reverse.
  std::vector<std::string> host_status_events() {
    std::vector<std::string> out;
    for (const auto& p : events().payloads("fivem-host-status")) out.push_back(p.get<std::string>());
    return out;
  }
  // Returns 0 when the start fails, because ASSERT can't leave a function that returns a value.
  // Callers check for 0 before they go on: passed to kill, 0 would mean the test's own process
  // group.
  std::uint32_t start() {
    auto answer = invoke("start_fivem_server");
    EXPECT_TRUE(answer.has_value()) << (answer.has_value() ? "" : answer.error().message);
    if (!answer.has_value()) return 0;
    return (*answer)["pid"].get<std::uint32_t>();
  }
};

TEST(FiveMServerCfg, HoldsTheSettingsTheStandardResourcesAndTheOwnOnesLast) {
  FiveMSettings s;
  s.licenseKey = "cfxk_KEY";
  s.name = " Friends ";
  const std::string cfg = write_fivem_server_cfg(s, "192.168.1.20");
  auto lines = kelvo::text::split(cfg, "\n");
  ASSERT_EQ(lines.back(), "");  // every line ends with a line feed
  lines.pop_back();
  // Nine settings, six standard resources at 9 to 14, the unlock switch and the two own resources:
  // 9 + 6 + 1 + 2 = 18.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[0], "endpoint_add_tcp \"192.168.1.20:30120\"");
  EXPECT_EQ(lines[1], "endpoint_add_udp \"192.168.1.20:30120\"");
  EXPECT_EQ(lines[2], "sv_hostname \" Friends \"");
  EXPECT_EQ(lines[3], "sets sv_projectName \" Friends \"");
  // The description is built from the trimmed name, " Friends " giving "Friends server", while the
  // two lines above carry the name with its spaces.
  EXPECT_EQ(lines[4], "sets sv_projectDesc \"Friends server\"");
  EXPECT_EQ(lines[5], "sv_master1 \"\"");
  EXPECT_EQ(lines[6], "sv_maxclients 8");
  EXPECT_EQ(lines[7], "set onesync on");
  EXPECT_EQ(lines[8], "sv_licenseKey \"cfxk_KEY\"");
  EXPECT_EQ(lines[9], "ensure mapmanager");
  EXPECT_EQ(lines[14], "ensure hardcap");
  // The variable stands before the ensure lines of the own resources, so it is set by the time
  // kelvo_freeplay starts, as the file is run from top to bottom.
  EXPECT_EQ(lines[15], "setr kelvo_unlock_all 0");
  EXPECT_EQ(lines[16], "ensure kelvo_screenshot");
  EXPECT_EQ(lines[17], "ensure kelvo_freeplay");

  s.unlockAll = true;
  // An own resource in the user's list is left out there and appears once, at the end. Other names
  // keep their order and repeats, so the four entries become cars, maps, cars at 16 to 18.
  s.enabledResources = {"cars", "kelvo_freeplay", "maps", "cars"};
  const std::string cfg2 = write_fivem_server_cfg(s, "10.0.0.1");
  auto more = kelvo::text::split(cfg2, "\n");
  EXPECT_EQ(more[15], "setr kelvo_unlock_all 1");
  EXPECT_EQ(more[16], "ensure cars");
  EXPECT_EQ(more[17], "ensure maps");
  EXPECT_EQ(more[18], "ensure cars");
  EXPECT_EQ(more[19], "ensure kelvo_screenshot");
  EXPECT_EQ(more[20], "ensure kelvo_freeplay");
  EXPECT_EQ(std::count(more.begin(), more.end(), "ensure kelvo_freeplay"), 1);
}

TEST_F(FiveMServerTest, StartsTalksAndStopsTheStandInServer) {
  save_keyed_settings();
  const auto pid = start();
  ASSERT_NE(pid, 0u);
  EXPECT_THAT(host_status_events(), ElementsAre("running"));
  // The configuration: written before the start, owner-only (it holds the key).
  const stdfs::path cfg = fivem() / "server-data/server.cfg";
  EXPECT_THAT(slurp(cfg), HasSubstr("sv_licenseKey \"cfxk_test_KEY-123\"\n"));
  struct stat st {};
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries; 0600 is read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The own resources are in place.
  EXPECT_TRUE(stdfs::is_regular_file(category() / "kelvo_freeplay/ui/index.html"));
  EXPECT_TRUE(stdfs::is_regular_file(category() / "kelvo_screenshot/THREE_LICENSE"));

  // Output arrives from another process through two streams, so the test waits for a late line of
  // both before it looks at the others without waiting.
  ASSERT_TRUE(eventually([&] { return console_has("after the bad line") && console_has("a line on stderr"); }));
  EXPECT_TRUE(console_has("FXServer started from Kelvo"));
  EXPECT_TRUE(console_has("crlf line"));
  // The line that is not UTF-8 must be gone altogether. "after the bad line" starts differently,
  // so this prefix doesn't catch it.
  for (const auto& line : console()) EXPECT_FALSE(line.starts_with("bad ")) << line;
  // Started the way run.sh would: FXServer with the citizen folder, then the configuration.
  const auto lines = console();
  auto started_line = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with("FXServer stand-in "); });
  ASSERT_NE(started_line, lines.end());
  EXPECT_THAT(*started_line, HasSubstr("+set citizen_dir " + (fivem() / "server").string() +
                                       "/alpine/opt/cfx-server/citizen/ +exec server.cfg"));

  // The outer spaces are trimmed before the command is noted and sent. The "> status" note is
  // there when the call returns, but the echo has to come back through the server's output and is
  // waited for.
  auto sent = invoke("send_fivem_console_command", {{"command", "  status  "}});
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_TRUE(console_has("> status"));
  ASSERT_TRUE(eventually([&] { return console_has("echo: status"); }));

  auto status = invoke("get_fivem_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["pid"], pid);
  EXPECT_EQ((*status)["lanAddress"], "127.0.0.1:30120");
  // No Tailscale address was set up in this test, so the status has null here and the LAN address
  // falls back to 127.0.0.1.
  EXPECT_TRUE((*status)["tailscaleAddress"].is_null());

  auto again = invoke("start_fivem_server");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "Server is already running.");

  ASSERT_TRUE(invoke("stop_fivem_server").has_value());
  // Signal 0 delivers nothing and just asks whether the process exists. A child that ended but was
  // not waited for would still answer 0, so this also shows that the stop collected it.
  EXPECT_NE(::kill(static_cast<pid_t>(pid), 0), 0);
  // The note must be the very last line: output of the server that is still on its way has to
  // reach the console before it.
  EXPECT_EQ(console().back(), "FXServer stopped");
  EXPECT_THAT(host_status_events(), ElementsAre("running", "stopped"));
  auto second = invoke("stop_fivem_server");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "No server is running.");
  auto after = invoke("send_fivem_console_command", {{"command", "status"}});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "No server is running.");
}

TEST_F(FiveMServerTest, TheStopEndsTheWholeGroupEvenWhenTheServerIgnoresItsInput) {
  save_keyed_settings();
  put(fivem() / "server-data/standin-mode", "ignore");
  const auto pid = start();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(eventually([&] { return console_has("a line on stderr"); }));
  const pid_t group = ::getpgid(static_cast<pid_t>(pid));
  // The server leads a process group of its own, its id equal to the pid. That lets a signal to
  // the group reach the server's children without hitting the test process.
  EXPECT_EQ(group, static_cast<pid_t>(pid));
  ASSERT_TRUE(invoke("stop_fivem_server").has_value());
  // A negative pid addresses the whole group, and the call fails once no member is left. Children
  // may take a moment longer than the leader to disappear, hence the wait of up to five seconds.
  EXPECT_TRUE(eventually([&] { return ::kill(-group, 0) != 0; }, std::chrono::seconds(5)));
}

TEST_F(FiveMServerTest, AServerThatEndsByItselfIsNoticedOnceByTheStatus) {
  save_keyed_settings();
  const auto pid = start();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(invoke("send_fivem_console_command", {{"command", "quit 3"}}).has_value());
  // An ended child keeps its pid until it is waited for, so kill may go on answering 0. The "bye"
  // line is the other sign that the command arrived.
  ASSERT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0 || console_has("bye"); }));
  // "bye" is printed while the process still runs; the pause gives it time to end before the next
  // calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The start goes by the server it still holds, not by whether that process lives. The exit has
  // to be noticed by a status call first.
  auto refused = invoke("start_fivem_server");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Server is already running.");

  auto status = invoke("get_fivem_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["running"], false);
  EXPECT_TRUE((*status)["pid"].is_null());
  // Matches the full line, so the exit code from "quit 3" is checked too. The second status call
  // below must not add the line again.
  auto exited = [&] {
    const auto lines = console();
    return std::count(lines.begin(), lines.end(), "FXServer exited: exit code: 3");
  };
  EXPECT_EQ(exited(), 1);
  ASSERT_TRUE(invoke("get_fivem_status").has_value());
  EXPECT_EQ(exited(), 1);
  // An exit noticed by the status sends no "stopped" event; in the tests here that one follows a
  // requested stop.
  EXPECT_THAT(host_status_events(), ElementsAre("running"));
}

TEST_F(FiveMServerTest, TheStartChecksBeforeItDoesAnything) {
  auto keyless = invoke("start_fivem_server");
  ASSERT_FALSE(keyless.has_value());
  EXPECT_EQ(keyless.error().message, "Add your free Cfx server key in Settings first.");
  // The key is checked first, before a download is asked for or a folder is made.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(stdfs::exists(fivem()));

  save_keyed_settings({"missing_one"});
  auto missing = invoke("start_fivem_server");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Enabled resource missing_one is missing.");
  // The own resources are already written when the enabled ones are looked up, but server.cfg is
  // not. The two lines together pin that order.
  EXPECT_TRUE(stdfs::is_regular_file(category() / "kelvo_freeplay/client.lua"));
  EXPECT_FALSE(stdfs::exists(fivem() / "server-data/server.cfg"));

  put(category() / "bad/fxmanifest.lua", "STAND-IN-THREAT");
  save_keyed_settings({"bad"});
  auto blocked = invoke("start_fivem_server");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_THAT(blocked.error().message, HasSubstr("Security scan blocked"));
  // Covers all three refused starts: none of them got as far as announcing a running server.
  EXPECT_TRUE(host_status_events().empty());
}

TEST_F(FiveMServerTest, TheOwnResourcesAreRewrittenAndTheProfilesKept) {
  save_keyed_settings();
  // Both files are changed before the start. The script is the program's own and gets overwritten,
  // while profiles.json holds player data and must come through byte for byte.
  put(category() / "kelvo_freeplay/client.lua", "changed by hand");
  put(category() / "kelvo_freeplay/profiles.json", "{\"license:1\":{}}");
  ASSERT_NE(start(), 0u);
  EXPECT_THAT(slurp(category() / "kelvo_freeplay/client.lua"), HasSubstr("RegisterKeyMapping('kelvomenu'"));
  EXPECT_EQ(slurp(category() / "kelvo_freeplay/profiles.json"), "{\"license:1\":{}}");
  EXPECT_THAT(slurp(category() / "kelvo_screenshot/fxmanifest.lua"), HasSubstr("name 'Kelvo Screenshot Preview'"));
}

TEST_F(FiveMServerTest, TheTailscaleAddressIsUsedWhenTheProgramPrintsExactlyOne) {
  save_keyed_settings();
  tailscale_answers(0, "100.64.0.7\n");
  ASSERT_NE(start(), 0u);
  EXPECT_THAT(slurp(fivem() / "server-data/server.cfg"), HasSubstr("endpoint_add_tcp \"100.64.0.7:30120\""));
  auto status = invoke("get_fivem_status");
  EXPECT_EQ((*status)["lanAddress"], "100.64.0.7:30120");
  EXPECT_EQ((*status)["tailscaleAddress"], "100.64.0.7:30120");

  // The port of the start stays after the stop even when the settings change.
  ASSERT_TRUE(invoke("stop_fivem_server").has_value());
  FiveMSettings changed = *load_fivem_settings(app());
  changed.port = 30200;
  ASSERT_TRUE(store_fivem_settings(app(), changed).has_value());
  auto stopped = invoke("get_fivem_status");
  EXPECT_EQ((*stopped)["port"], 30120);
  EXPECT_EQ((*stopped)["lanAddress"], "127.0.0.1:30120");
  EXPECT_TRUE((*stopped)["tailscaleAddress"].is_null());
}

TEST_F(FiveMServerTest, UnlockAllReachesTheRunningServerAtOnceAndTheNextStartsFile) {
  save_keyed_settings();
  ASSERT_NE(start(), 0u);
  EXPECT_THAT(slurp(fivem() / "server-data/server.cfg"), HasSubstr("setr kelvo_unlock_all 0\n"));
  auto on = invoke("set_fivem_unlock_all", {{"enabled", true}});
  ASSERT_TRUE(on.has_value()) << on.error().message;
  // The running server learns of the switch through a console command, as the echo shows. The file
  // it was started with is not what changes it.
  ASSERT_TRUE(eventually([&] { return console_has("echo: setr kelvo_unlock_all 1"); }));
  EXPECT_TRUE(console_has("Kelvo Freeplay enabled"));
  ASSERT_TRUE(invoke("stop_fivem_server").has_value());
  ASSERT_NE(start(), 0u);
  EXPECT_THAT(slurp(fivem() / "server-data/server.cfg"), HasSubstr("setr kelvo_unlock_all 1\n"));
}

TEST_F(FiveMServerTest, ConsoleCommandsAreOneShortLine) {
  save_keyed_settings();
  ASSERT_NE(start(), 0u);
  // Empty, blank, one character over the limit of 200, and two with a line break inside, which
  // would otherwise reach the server as two commands.
  for (const std::string& bad : std::vector<std::string>{"", "   ", std::string(201, 'a'), "a\nb", "a\rb"}) {
    auto refused = invoke("send_fivem_console_command", {{"command", bad}});
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message, "Invalid console command.");
  }
  EXPECT_TRUE(invoke("send_fivem_console_command", {{"command", std::string(200, 'a')}}).has_value());
}

TEST_F(FiveMServerTest, OverlappingStartsLaunchOneServer) {
  save_keyed_settings();
  // Installing beforehand takes the download out of the race, so the four calls meet at the start
  // guard itself.
  ASSERT_TRUE(invoke("install_fivem_server").has_value());
  std::vector<std::future<Result<json::Json>>> starts;
  for (int i = 0; i < 4; ++i)
    starts.push_back(std::async(std::launch::async, [this] { return invoke("start_fivem_server"); }));
  int started = 0;
  for (auto& f : starts) {
    auto r = f.get();
    // Which refusal a loser gets depends on when it arrives: while the winner is still starting,
    // or after its server is up. Both are right.
    if (r.has_value()) ++started;
    else EXPECT_THAT(r.error().message, ::testing::AnyOf("Server is already running.", "The server is already starting."));
  }
  EXPECT_EQ(started, 1);
  // Each stream has its own reader, so the stderr line may land before the
  // first stdout line: wait for the last line of each stream.
  ASSERT_TRUE(eventually([&] { return console_has("after the bad line") && console_has("a line on stderr"); }));
  const auto lines = console();
  // Counts what the processes themselves printed, which would reveal a second server even if its
  // call had reported a refusal.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("FXServer stand-in "); }),
            1);
}

TEST(FiveMOutputReader, SplitsLinesDropsInvalidOnesAndCapsLongOnes) {
  FiveMState state;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The reader has to run before the write below. The input is over 210,000 bytes, more than a
  // pipe holds by default, so a write without a reader would block forever.
  std::thread reader([&] { read_fxserver_output(fds[0], state); });
  std::string input = "one\r\ntwo\n\xff\xfe\nthree\n";
  // A line of 70,000 three-byte characters: kept as its first 64 KiB, cut on a character.
  std::string long_line;
  for (int i = 0; i < 70000; ++i) long_line += "\xe2\x82\xac";
  input += long_line + "\nfour\nlast without a line feed";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // The reader returns at the end of the input, which comes only after the writing end is closed;
  // joining before that would hang.
  reader.join();
  auto lines = *state.console.lines();
  // Seven lines went in and the invalid one is dropped. The last counts although no line feed ends
  // it.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "one");
  EXPECT_EQ(lines[1], "two");
  EXPECT_EQ(lines[2], "three");
  EXPECT_LE(lines[3].size(), kMaxConsoleLineBytes);
  // With three bytes a character, 65,536 bytes hold 21,845 whole ones, or 65,535 bytes. Less than
  // three bytes may be lost to the cut.
  EXPECT_GT(lines[3].size(), kMaxConsoleLineBytes - 3);
  EXPECT_TRUE(kelvo::text::is_valid_utf8(lines[3]));
  EXPECT_EQ(lines[4], "four");
  EXPECT_EQ(lines[5], "last without a line feed");
}

}  // namespace
}  // namespace kelvo::fivem::testing
