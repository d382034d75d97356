// The bridge of the real program, as the client mod meets it: a session of
// the terminal door (`kelvo-launcher invoke -`) plays the window, answering
// the forwarded request it prints with complete_client_bridge_request, and a
// client speaks raw HTTP to the address the announcement names. One command
// from the terminal leaves a running launcher's announcement alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "bridge_test_kit.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::bridge {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

// `kelvo-launcher invoke -` with commands written to its input and its JSON
// lines read back; ended (its process tree killed) when it goes.
class TerminalSession {
 public:
  // A failed start leaves process_ null instead of throwing. Tests must check running() before
  // call or wait_event, which use it unchecked.
  TerminalSession() {
    platform::ProcessOptions options;
    options.program = KELVO_BINARY_PATH;
    options.args = {"invoke", "-"};
    options.stdin_pipe = true;
    // Nobody reads the error output here; a pipe left unread could fill up and stall the launcher.
    options.stderr_mode = platform::Output::discard;
    auto started = platform::Process::start(options);
    if (started.has_value()) process_ = std::move(*started);
  }
  ~TerminalSession() {
    if (process_) process_->kill_tree();
  }
  bool running() const { return process_ != nullptr; }

  // Sends one line, such as `name {"ready":true}`, and reads until the reply to that command.
  // Events that come in between are stored for wait_event; replies to other commands are dropped.
  // If the output ends first the result is null, on which contains("result") is false, so the
  // caller's check fails without a crash.
  ordered_json call(const std::string& name, const ordered_json& args) {
    EXPECT_TRUE(process_->write_stdin(name + " " + args.dump() + "\n").has_value());
    while (auto line = next()) {
      if (line->contains("event")) {
        events_.push_back(*line);
        continue;
      }
      if (line->value("command", "") == name) return *line;
    }
    return ordered_json();
  }
  // Looks first among the events that call read past, oldest first, and only then reads on. Each
  // event is handed out once. It blocks until the event comes or the output ends, and then returns
  // null.
  ordered_json wait_event(std::string_view name) {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if ((*it)["event"] == name) {
        // Copied before the erase, which makes the iterator invalid.
        auto out = *it;
        events_.erase(it);
        return out;
      }
    while (auto line = next())
      if (line->contains("event")) {
        if ((*line)["event"] == name) return *line;
        // Events with another name are kept for a later wait.
        events_.push_back(*line);
      }
    return ordered_json();
  }

 private:
  std::optional<ordered_json> next() {
    while (auto line = process_->read_line(process_->stdout_fd())) {
      // Parsing without exceptions marks a line that is not JSON as discarded, and the loop moves
      // on to the next one.
      auto parsed = ordered_json::parse(*line, nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    }
    return std::nullopt;
  }
  std::unique_ptr<platform::Process> process_;
  std::vector<ordered_json> events_;
};

struct Announced {
  std::string token;
  // 0 means that no usable address was read; tests check for it before they connect.
  std::uint16_t port = 0;
};
// Does not fail by itself on a missing or broken file: the fields keep their empty values and the
// caller's asserts report it.
Announced read_announcement(const stdfs::path& file) {
  auto j = ordered_json::parse(testing::slurp(file), nullptr, false);
  Announced out;
  if (!j.is_object()) return out;
  out.token = j.value("token", "");
  const std::string url = j.value("url", "");
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) == 0) out.port = static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size())));
  return out;
}

TEST(BridgeOfTheProgram, AClientListsScreenshotsAndGetsTheFriendListTheWindowAnswers) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  testing::TempHome home;
  const auto profile = home.launcher_data() / "instances" / "kelvo-1-20-1";
  testing::put(profile / "screenshots" / "2026-12-24_18.00.00.png", "png");
  // Must stay out of the list, which shows that the real program filters too.
  testing::put(profile / "screenshots" / "notes.txt", "txt");

  // Declared after the home, so the launcher is killed before the temporary home is removed.
  TerminalSession session;
  ASSERT_TRUE(session.running());
  // The reply also shows that the launcher is up, so the announcement can be read next without
  // polling.
  EXPECT_TRUE(session.call("client_bridge_ready", {{"ready", true}}).contains("result"));
  const Announced bridge = read_announcement(profile / "config" / "kelvo-bridge.json");
  ASSERT_NE(bridge.port, 0);
  ASSERT_EQ(bridge.token.size(), 64u);

  // The list comes back although nothing plays the window at this point; the server answers it
  // alone.
  const auto listed = testkit::exchange(bridge.port, testkit::request_bytes(bridge.port, bridge.token, R"({"action":"screenshots"})"));
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"images":[{"name":"2026-12-24_18.00.00.png"}]})");

  // Runs on another thread because the exchange blocks until the window has answered, and this
  // thread plays the window. Called in place, it would wait for a reply nobody could give.
  auto friends = std::async(std::launch::async, [&] {
    return testkit::exchange(bridge.port, testkit::request_bytes(bridge.port, bridge.token, R"({"action":"snapshot"})"));
  });
  const ordered_json event = session.wait_event("kelvo-client-request");
  ASSERT_TRUE(event.is_object());
  EXPECT_EQ(event["payload"]["action"], "snapshot");
  // The client sent no payload, and the window receives an empty object.
  EXPECT_EQ(event["payload"]["payload"], ordered_json::object());
  const ordered_json snapshot = {{"data",
                                  {{"currentUserId", "u1"},
                                   {"friends", ordered_json::array({{{"name", "Alex"}, {"online", true}}})},
                                   {"requests", ordered_json::array()},
                                   {"account", {{"name", "Steve"}}}}}};
  // The id from the event ties this reply to the waiting request; it must be passed back
  // unchanged.
  EXPECT_TRUE(session.call("complete_client_bridge_request", {{"id", event["payload"]["id"]}, {"response", snapshot}})
                  .contains("result"));
  const auto answer = friends.get();
  EXPECT_EQ(answer.status, 200);
  // The keys come out sorted, not in the order they were sent: "currentUserId" went first above,
  // but "account" leads here.
  EXPECT_EQ(answer.body,
            R"({"data":{"account":{"name":"Steve"},"currentUserId":"u1","friends":[{"name":"Alex","online":true}],"requests":[]}})");

  // Without the token, with another host or with an origin: refused.
  const std::string body = R"({"action":"screenshots"})";
  // Each request departs from a well-formed one in a single point, so each refusal has one cause.
  // The second carries the right token and port but says localhost, and the third is refused for
  // having an Origin at all, even one that names this computer.
  const std::vector<std::string> refused = {
      fmt::format("POST /api HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", bridge.port, body.size(), body),
      fmt::format("POST /api HTTP/1.1\r\nHost: localhost:{}\r\nAuthorization: Bearer {}\r\nContent-Length: {}\r\n\r\n{}",
                  bridge.port, bridge.token, body.size(), body),
      testkit::request_bytes(bridge.port, bridge.token, body, "Origin: http://127.0.0.1\r\n"),
  };
  for (const auto& bytes : refused) {
    const auto no = testkit::exchange(bridge.port, bytes);
    EXPECT_EQ(no.status, 403);
    // The same status and text in all three cases, so the answer does not say which check failed.
    EXPECT_EQ(no.body, R"({"error":"Unauthorized client connection."})");
  }
}

TEST(BridgeOfTheProgram, OneCommandFromTheTerminalLeavesTheAnnouncementAlone) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  testing::TempHome home;
  const auto file = home.launcher_data() / "instances" / "kelvo-1-20-1" / "config" / "kelvo-bridge.json";
  // Written by hand to stand for a launcher that is already running; a command that announced
  // itself would overwrite it.
  testing::put(file, R"({"token":"running","url":"http://127.0.0.1:1/api"})");
  const auto run = testing::invoke_launcher("get_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  // Proves that the command ran and answered, so the untouched file below is not merely the result
  // of a failed start.
  EXPECT_EQ(run.last()["result"]["zoom"], false);
  EXPECT_EQ(testing::slurp(file), R"({"token":"running","url":"http://127.0.0.1:1/api"})");
}

TEST(BridgeOfTheProgram, ALinkedConfigFolderKeepsTheTokenInsideAndTheLauncherRunning) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  testing::TempHome home;
  const auto profile = home.launcher_data() / "instances" / "kelvo-1-20-1";
  const auto elsewhere = home.root() / "elsewhere";
  stdfs::create_directories(profile);
  stdfs::create_directories(elsewhere);
  // Set explicitly so that the umask has no say in the value compared at the end.
  stdfs::permissions(elsewhere, stdfs::perms(0755));
  stdfs::create_directory_symlink(elsewhere, profile / "config");

  TerminalSession session;
  ASSERT_TRUE(session.running());
  // The announcement cannot be placed here, but that must cost only the bridge: the program still
  // has to answer commands.
  EXPECT_TRUE(session.call("client_bridge_ready", {{"ready", true}}).contains("result"))
      << "the launcher did not start";
  EXPECT_TRUE(testing::names_in(elsewhere).empty()) << "the token was written through the link";
  // Tightening the config folder's permissions through the link would change this folder instead,
  // and the comparison would show it.
  EXPECT_EQ(stdfs::status(elsewhere).permissions() & stdfs::perms::all, stdfs::perms(0755));
}

}  // namespace
}  // namespace kelvo::bridge
