// The real program: headless mode as a browser sees it, the hand-over of a
// second start's deep link, and start-up without a display.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "modpacks/install/staging_folder.hpp"
#include "platform/process.hpp"
#include "shell_kit.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/fake_packs.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;

// Starts the built launcher as a child process and checks it from outside: by its output, its exit
// status, its loopback port, its memory map and the files it leaves. Each test has its own home,
// and start_headless() fills in the address, port and token that later requests and connections
// need, so it comes before them. Tests that need a remote server point the child at a local fake
// through environment variables. A child still held when a test ends is stopped by the destructor.
class LauncherProcess : public ::testing::Test {
 protected:
  // options() passes this folder to the children as XDG_RUNTIME_DIR, so it is made before the
  // first of them starts.
  LauncherProcess() { std::filesystem::create_directories(runtime()); }
  ~LauncherProcess() override {
    // This also runs when an assertion has left the test early. The child gets 20 seconds to end
    // by itself before its whole tree is killed, and all of that happens before the members,
    // `home` among them, are destroyed.
    if (process) {
      ::kill(process->pid(), SIGTERM);
      if (!process->wait_for(20s)) process->kill_tree();
    }
  }
  std::filesystem::path runtime() const { return home.root() / "run"; }
  // Children built from these options share one runtime folder, which lets a second start meet the
  // first. Their stderr is discarded, so a test that wants to read it has to change the mode
  // before starting.
  platform::ProcessOptions options(std::vector<std::string> args) const {
    platform::ProcessOptions o;
    o.program = KELVO_BINARY_PATH;
    o.args = std::move(args);
    o.env_set["XDG_RUNTIME_DIR"] = runtime().string();
    o.stderr_mode = platform::Output::discard;
    return o;
  }
  // Starts headless mode and reads the address it prints.
  void start_headless(std::map<std::string, std::string> env = {}) {
    auto o = options({"--headless"});
    for (auto& [k, v] : env) o.env_set[k] = v;
    auto p = platform::Process::start(o);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    // From here on the destructor stops the child, even if a check below fails.
    process = std::move(*p);
    // Lines printed before the address are skipped. If the output ends without one, `url` stays
    // empty and the check after the loop fails.
    while (auto line = process->read_line(process->stdout_fd())) {
      constexpr std::string_view kKey = "KELVO_HEADLESS_URL=";
      if (!line->starts_with(kKey)) continue;
      url = line->substr(kKey.size());
      break;
    }
    ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    auto colon = url.find(':', 7);
    auto slash = url.find('/', colon);
    port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)));
    // The token runs from behind the six characters of `token=` to the end of the line, so it has
    // to be the last part of the address.
    token = url.substr(url.find("token=") + 6);
  }

  // Declared before `process` and therefore destroyed after it.
  testing::TempHome home;
  std::unique_ptr<platform::Process> process;
  std::string url, token;
  std::uint16_t port = 0;
};

TEST_F(LauncherProcess, HeadlessModeServesTheUiAndTheBridgeToItsOwnOriginOnly) {
  start_headless();
  // The token in the query opens the page; the same request without it gets 403.
  auto page = testkit::http_request(port, testkit::http::verb::get, "/?token=" + token,
                                    {{"Host", testkit::host_header(port)}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"root\""), std::string::npos);
  EXPECT_EQ(testkit::http_request(port, testkit::http::verb::get, "/", {{"Host", testkit::host_header(port)}}).status,
            403);

  // The handshake carries the token in its target and the page's own origin as a header. A refusal
  // would throw here and fail the test.
  testkit::WsClient ws(port, "/__kelvo/bridge?token=" + token, {{"Origin", testkit::origin_of(port)}});
  auto memory = ws.invoke(1, "get_system_memory_info", json::Json::object());
  EXPECT_EQ(memory["ok"], true) << memory.dump();
  EXPECT_TRUE(memory["value"].contains("totalMemoryGb"));
  EXPECT_EQ(ws.invoke(2, "plugin:app|version", json::Json::object())["value"], "0.9.0");

  // The start-up hook ran: the skins folder and the link handler exist.
  EXPECT_TRUE(std::filesystem::is_directory(home.launcher_data() / "skins"));
  EXPECT_TRUE(std::filesystem::exists(home.data_home() / "applications" / "dev.kelvo.launcher.desktop"));

  ::kill(process->pid(), SIGTERM);
  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  // The exit status has been collected, so the handle is dropped; otherwise the destructor would
  // signal a pid that is no longer this child's.
  process.reset();
}

// Ten installs of one pack each stop at a file that has to be supplied by hand. One is then
// supplied, one is cancelled and the rest are ended by the signal, which shows that a waiting
// install holds up neither the bridge nor the exit.
TEST_F(LauncherProcess, TenManualWaitsLeaveEveryCommandAnsweringAndATermEndsThemAtOnce) {
  testing::FakeHttps server;
  testing::FakeCatalogue catalogue{server};
  const std::string withheld = "the bytes the player fetches by hand";
  // With automatic_download off, the install cannot fetch the file and has to ask for it. The
  // bytes published here are the ones written to disk later as the player's own copy.
  catalogue.publish({.id = 40, .mod_id = 400, .file_name = "withheld-40.jar", .automatic_download = false,
                     .file_bytes = withheld});
  // The project and file numbers repeat the mod_id and id published above, which ties the pack to
  // the withheld file.
  const nlohmann::json manifest = {
      {"minecraft", {{"version", "1.20.1"}, {"modLoaders", {{{"id", "forge-47.3.0"}, {"primary", true}}}}}},
      {"manifestType", "minecraftModpack"}, {"manifestVersion", 1}, {"name", "Waiting Pack"}, {"version", "1"},
      {"files", {{{"projectID", 400}, {"fileID", 40}, {"required", true}}}}};
  const std::string address = testing::serve_pack_archive(server, testing::curseforge_pack(manifest, {}), "wait.zip");
  // The child learns the fake server's port and certificate from its environment, so the server
  // has to be up before the start.
  start_headless({{"KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port())},
                  {"KELVO_TEST_CA_FILE", server.ca_file().string()},
                  {"CURSEFORGE_API_KEY", "process-key"}});
  testkit::WsClient ws(port, "/__kelvo/bridge?token=" + token, {{"Origin", testkit::origin_of(port)}});
  ws.set_read_timeout(30s);

  constexpr int kWaits = 10;
  // send() is used because invoke() would block on the first install's reply, which does not come
  // while that install waits. Each number from 1 to 10 serves as message id and as the ending of
  // the instance and download names.
  for (int i = 1; i <= kWaits; ++i)
    ws.send(json::Json{{"kind", "invoke"},
                       {"id", i},
                       {"cmd", "install_modpack"},
                       {"args",
                        {{"instanceId", fmt::format("wait{}", i)},
                         {"provider", "curseforge"},
                         {"downloadUrl", address},
                         {"downloadId", fmt::format("dl-{}", i)}}}}
                .dump());
  json::Json requests = json::Json::array();
  // Starts well above the install ids 1 to 10, so a poll's reply cannot be taken for an install's.
  std::uint64_t next_id = 100;
  // The installs reach their waits at their own pace, so the list is asked for again up to 400
  // times with 50 ms between, about 20 seconds. Each answer replaces the one before and is not
  // added to it.
  for (int i = 0; i < 400 && requests.size() < kWaits; ++i) {
    std::this_thread::sleep_for(50ms);
    requests = ws.invoke(next_id++, "list_curseforge_manual_downloads", json::Json::object())["value"];
  }
  // The steps below index the list, so the test stops here unless it is complete.
  ASSERT_EQ(requests.size(), static_cast<std::size_t>(kWaits)) << "only some installs reached their wait";

  // With ten waits open, an unrelated command, a provide and a cancel answer.
  EXPECT_EQ(ws.invoke(next_id++, "get_system_memory_info", json::Json::object())["ok"], true);
  // Name and content are those published in the catalogue, as if the player had downloaded the
  // file.
  const auto picked = home.root() / "withheld-40.jar";
  home.dir().write(picked, withheld);
  auto provided = ws.invoke(next_id++, "provide_curseforge_manual_file",
                            {{"requestId", requests[0]["id"]}, {"fileId", 40}, {"sourcePath", picked.string()}});
  EXPECT_EQ(provided["ok"], true) << provided.dump();
  auto cancel = ws.invoke(next_id++, "finish_curseforge_manual_downloads",
                          {{"requestId", requests[1]["id"]}, {"cancel", true}});
  EXPECT_EQ(cancel["ok"], true) << cancel.dump();
  // The list need not be in the order of sending, so the install is found through its download id:
  // "dl-7" without its first three characters gives 7, the id its message was sent with.
  const std::uint64_t cancelled = std::stoull(requests[1]["downloadId"].get<std::string>().substr(3));
  // This reply may already have been read while another was awaited; wait_for() searches the kept
  // messages before it reads new ones.
  auto install = ws.wait_for([&](const json::Json& m) { return m["kind"] == "reply" && m["id"] == cancelled; });
  EXPECT_EQ(install["value"], "Installation cancelled. No incomplete modpack was added.");

  // A stop with nine installs still waiting ends them and the launcher at
  // once, and no staging folder stays behind.
  ::kill(process->pid(), SIGTERM);
  // The limit is 5 seconds here and not the 20 used elsewhere, because the speed of the exit is
  // itself under test.
  auto status = process->wait_for(5s);
  ASSERT_TRUE(status.has_value()) << "headless mode did not end with installs waiting";
  EXPECT_EQ(status->code, 0);
  process.reset();
  // Two kinds of leftovers count: a staging folder, and a folder under one of the instance names
  // wait1 to wait10.
  for (const auto& entry : std::filesystem::directory_iterator(home.launcher_data() / "instances")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(modpacks::is_staging_folder_name(name) || name.starts_with("wait")) << "left behind: " << name;
  }
}

// A pack download stalled by its server does not hold the exit: a TERM
// cancels it at once, and the failed job cleans up its staging.
TEST_F(LauncherProcess, ADownloadRunningWhenHeadlessModeEndsIsCancelledAndCleanedUp) {
  testing::FakeHttps server;
  const std::string path = "/data/PACKPROJ/versions/PACKVER/stalled.mrpack";
  testing::Answer stalled{200, {{"Content-Type", "application/zip"}}, std::string(1 << 20, 'z')};
  // The server sends 65536 of the 1048576 bytes and then pauses for 8 seconds. That outlasts the
  // later 500 ms sleep and the 5 seconds allowed for the exit together, so a launcher that sat out
  // the pause would miss the limit.
  stalled.stall_after_body_bytes = 64 * 1024;
  stalled.stall_for = 8s;
  server.route(std::string(testing::kModrinthCdnHost), path, stalled);
  start_headless({{"KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port())},
                  {"KELVO_TEST_CA_FILE", server.ca_file().string()}});
  testkit::WsClient ws(port, "/__kelvo/bridge?token=" + token, {{"Origin", testkit::origin_of(port)}});
  // The message is sent without waiting for its reply, since the test has to go on while the
  // install is running.
  ws.send(json::Json{{"kind", "invoke"},
                     {"id", 1},
                     {"cmd", "install_modpack"},
                     {"args",
                      {{"instanceId", "stalled"},
                       {"provider", "modrinth"},
                       {"downloadUrl", testing::FakeHttps::url(testing::kModrinthCdnHost, path)},
                       {"downloadId", "dl-stalled"}}}}
              .dump());
  // Waits up to 200 * 25 ms = 5 seconds for the request to arrive. A signal sent earlier could hit
  // an install with no transfer open and would show nothing about cancelling one.
  for (int i = 0; i < 200 && server.requests_to(testing::kModrinthCdnHost, path).empty(); ++i)
    std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(server.requests_to(testing::kModrinthCdnHost, path).empty()) << "the install never asked for its pack";
  // A request that has arrived does not yet mean that the body is flowing; the pause lets the
  // transfer run into the stall.
  std::this_thread::sleep_for(500ms);

  ::kill(process->pid(), SIGTERM);
  auto status = process->wait_for(5s);
  ASSERT_TRUE(status.has_value()) << "headless mode waited for a stalled download";
  EXPECT_EQ(status->code, 0);
  process.reset();
  std::error_code ec;
  // With the error code the loop sees an empty range if the folder was never made, which counts as
  // nothing left behind; without it the constructor would throw.
  for (const auto& entry : std::filesystem::directory_iterator(home.launcher_data() / "instances", ec)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(modpacks::is_staging_folder_name(name) || name == "stalled") << "left behind: " << name;
  }
}

TEST_F(LauncherProcess, HeadlessStartSweepsDayOldTemporariesInTheBackground) {
  const auto data = home.launcher_data();
  // Both names come from the same helper with the same suffix. Only the first file is aged below;
  // the second keeps the time of its writing.
  const auto old_part = fs::unique_sibling(data / "minecraft/versions/1.20.1/1.20.1.jar", "part");
  const auto fresh_part = fs::unique_sibling(data / "instances/pack/mods/sodium.jar", "part");
  home.dir().write(old_part, "left by a killed download");
  home.dir().write(fresh_part, "an import in progress elsewhere");
  // 48 hours is a full day past the limit, so rounding down to whole seconds makes no difference.
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(48);
  const struct timespec t {std::chrono::system_clock::to_time_t(when), 0};
  // utimensat() takes the access time and the modification time as a pair, and both are set back.
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_part.c_str(), times, 0), 0);
  // The files have to exist and be aged before this, because the sweep belongs to the start.
  start_headless();
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The address can be printed before the sweep is done, so the file's removal is polled for, up
  // to 20 seconds.
  while (std::filesystem::exists(old_part) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(old_part));
  // This says something only after the old file has gone: before the sweep the fresh one would be
  // there in any case.
  EXPECT_TRUE(std::filesystem::exists(fresh_part));
}

TEST_F(LauncherProcess, ASecondStartHandsItsLinkToTheRunningCopyAndEnds) {
  start_headless();
  testkit::WsClient ws(port, "/__kelvo/bridge?token=" + token, {{"Origin", testkit::origin_of(port)}});
  EXPECT_TRUE(ws.invoke(1, "plugin:deep-link|get_current", json::Json::object())["value"].is_null());
  // The listener is registered before the second start, or the event could pass with nobody
  // listening. The value returned is the id that the event carries later.
  auto listener = ws.invoke(2, "plugin:event|listen", {{"event", "deep-link://new-url"}})["value"];

  // The same runtime folder is used, but no `--headless`. run_captured() comes back only when this
  // copy has ended or the 60 seconds are over.
  auto second = platform::run_captured(options({"kelvo://join/abc?x=1"}), 60s);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->status.code, 0);
  EXPECT_TRUE(second->out.empty());  // it served nothing itself

  auto event = ws.wait_for([](const json::Json& m) { return m["kind"] == "event"; });
  EXPECT_EQ(event["id"], listener);
  EXPECT_EQ(event["payload"], json::Json::array({"kelvo://join/abc?x=1"}));
  // The link is delivered as an event and also kept, so a page that asks later still gets it.
  EXPECT_EQ(ws.invoke(3, "plugin:deep-link|get_current", json::Json::object())["value"],
            json::Json::array({"kelvo://join/abc?x=1"}));

  // More than one argument is no link: the current one stays.
  auto third = platform::run_captured(options({"kelvo://a", "kelvo://b"}), 60s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->status.code, 0);
  EXPECT_EQ(ws.invoke(4, "plugin:deep-link|get_current", json::Json::object())["value"],
            json::Json::array({"kelvo://join/abc?x=1"}));
}

// Work that outlives the window (a game being watched) keeps the process
// alive after its loop ended; a new start meanwhile must become the running
// copy itself instead of handing its command line to a process with no window.
TEST_F(LauncherProcess, AStartAfterTheLoopEndedIsNotHandedToTheWindingDownCopy) {
  auto o = options({"--headless"});
  // Set for this child only; the second start below goes without it.
  o.env_set["KELVO_TEST_EVENTS"] = "1";
  auto p = platform::Process::start(o);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  process = std::move(*p);
  while (auto line = process->read_line(process->stdout_fd())) {
    if (line->starts_with("KELVO_HEADLESS_URL=")) {
      // 19 is the length of the key including its equals sign.
      url = line->substr(19);
      break;
    }
  }
  ASSERT_FALSE(url.empty());
  auto colon = url.find(':', 7);
  port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
  token = url.substr(url.find("token=") + 6);
  {
    // The inner block closes this connection before the signal is sent, so an open socket cannot
    // be what keeps the process alive.
    testkit::WsClient ws(port, "/__kelvo/bridge?token=" + token, {{"Origin", testkit::origin_of(port)}});
    // The 8 seconds have to outlast the 500 ms check and the second start, and still end within
    // the 20 seconds allowed for the exit.
    auto held = ws.invoke(1, "hold_test_task", {{"milliseconds", 8000}});
    ASSERT_EQ(held["ok"], true) << held.dump();
  }
  ::kill(process->pid(), SIGTERM);
  // Still winding down: the held task keeps it alive.
  EXPECT_FALSE(process->wait_for(500ms).has_value());

  // Started without waiting for its end, because this copy is expected to stay up and serve.
  auto second = platform::Process::start(options({"--headless"}));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  std::string second_url;
  while (auto line = (*second)->read_line((*second)->stdout_fd())) {
    if (line->starts_with("KELVO_HEADLESS_URL=")) {
      second_url = line->substr(19);
      break;
    }
  }
  // A copy that handed over its command line would end without an address, and the loop would
  // leave second_url empty.
  EXPECT_TRUE(second_url.starts_with("http://127.0.0.1:")) << "the second start was handed over";
  ::kill((*second)->pid(), SIGTERM);
  // The destructor knows only `process`, so this child has to be ended here.
  if (!(*second)->wait_for(20s)) (*second)->kill_tree();

  auto status = process->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  process.reset();
}

// The window stack is a module loaded only when a window opens, and libcurl
// is opened by the first transfer: headless mode serves the UI and its
// bridge without GTK, WebKit or libcurl in the process.
TEST_F(LauncherProcess, HeadlessModeMapsNeitherGtkNorWebKitNorLibcurlUntilNeeded) {
  start_headless();
  testkit::WsClient ws(port, "/__kelvo/bridge?token=" + token, {{"Origin", testkit::origin_of(port)}});
  EXPECT_EQ(ws.invoke(1, "get_system_memory_info", json::Json::object())["ok"], true);
  // The kernel lists each mapped file with its path, so a search for part of a name finds a
  // library whatever its version suffix.
  std::ifstream maps(fmt::format("/proc/{}/maps", process->pid()));
  ASSERT_TRUE(maps.good());
  std::string line;
  bool any_library = false;
  while (std::getline(maps, line)) {
    any_library = any_library || line.find("libc.so") != std::string::npos;
    for (std::string_view gui : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                 "kelvo-launcher-window", "libcurl"})
      EXPECT_EQ(line.find(gui), std::string::npos) << line;
  }
  // libc has to turn up in the same list; otherwise the absence of the others could just mean that
  // nothing was listed.
  EXPECT_TRUE(any_library);
}

TEST_F(LauncherProcess, WithoutADisplayTheWindowCannotRun) {
  auto o = options({});
  // Either variable alone could lead to a display, one for X11 and the other for Wayland, so both
  // are removed.
  o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  // options() discards stderr, and the message checked below would be lost without the pipe.
  o.stderr_mode = platform::Output::pipe;
  auto r = platform::run_captured(o, 60s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status.code, 1);
  EXPECT_NE(r->err.find("error while running Kelvo Launcher"), std::string::npos) << r->err;
}

TEST_F(LauncherProcess, UnknownOptionsAreUsageErrors) {
  auto o = options({"--frobnicate"});
  o.stderr_mode = platform::Output::pipe;
  auto r = platform::run_captured(o, 60s);
  ASSERT_TRUE(r.has_value());
  // Code 2 sets a wrong command line apart from the 1 of a window that could not run.
  EXPECT_EQ(r->status.code, 2);
}

}  // namespace
}  // namespace kelvo::shell
