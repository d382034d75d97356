// The real window in WebKitGTK under Xvfb, driven through the test driver on
// its standard input: scripts run in the page and reach the back end through
// the page's own bridge. Checks what only the real engine shows: the frame
// fills the window at its default and minimum sizes, local storage stays
// from one run to the next, a file dragged in from another program leaves
// the page where it is, and the asset protocol serves an instance's picture.
// Each run keeps a screenshot of the home page in ui/test-results/webkit/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include <cairo.h>
#include <fmt/format.h>

#include "../bridge/bridge_test_kit.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "modpacks/install/staging_folder.hpp"
#include "platform/process.hpp"
#include "shell/asset_entry.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_code_host.hpp"
#include "support/fake_fivem.hpp"
#include "support/fake_https.hpp"
#include "support/fake_mojang.hpp"
#include "support/fake_packs.hpp"
#include "support/fake_steam.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/files.hpp"
#include "support/mod_jars.hpp"
#include "support/social_gateway.hpp"
#include "support/sshd_server.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_dir.hpp"
#include "support/thunderstore_steam.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;
using json::Json;

// A script prelude: `call(cmd, args)` through the page's bridge object,
// `until(test, what)` that waits up to 20 s for a condition (or up to
// `limit` ms, trying every `step` ms), and `setValue(input, value)` that
// types into a field as React sees typing.
constexpr const char* kPrelude = R"JS(
const bridge = window.__KELVO_BRIDGE__;
const waiting = new Map();
let next = 2000000000 + Math.floor(Math.random() * 1000000);
if (bridge) bridge.onMessage((m) => { if (m.kind === "reply" && waiting.has(m.id)) waiting.get(m.id)(m); });
const call = (cmd, args) => new Promise((resolve) => {
  const id = next++;
  waiting.set(id, resolve);
  bridge.send(JSON.stringify({ kind: "invoke", id, cmd, args: args || {} }));
});
const until = async (test, what, limit = 20000, step = 25) => {
  const deadline = Date.now() + limit;
  for (;;) {
    const v = test();
    if (v) return v;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, step));
  }
};
const setValue = (input, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
};
)JS";

// Starts Xvfb on a free display picked by -displayfd; the display's name, or
// `problem` says why there is none.
std::optional<std::string> start_xvfb(std::unique_ptr<platform::Process>& process, std::string& problem) {
  // Three things can go wrong here: no Xvfb, a start that fails, and a server that prints nothing.
  // Each leaves a sentence in `problem` and returns no name, so a caller can tell failure from the
  // empty optional and show the sentence as the reason for skipping.
  auto xvfb = platform::find_on_path("Xvfb");
  if (!xvfb) {
    problem = "Xvfb is not installed (scripts/install-deps.sh installs it)";
    return std::nullopt;
  }
  platform::ProcessOptions o;
  o.program = *xvfb;
  // The screen of 1600 by 1000 is larger than the window's default 1180 by 720, which leaves room
  // to drag the window. The title bar test also expects a maximised window to be exactly 1600
  // wide, so the two numbers have to change together.
  o.args = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"};
  o.stderr_mode = platform::Output::discard;
  auto p = platform::Process::start(o);
  if (!p.has_value()) {
    problem = p.error().message;
    return std::nullopt;
  }
  // The process goes to the caller before its output is read. If no display number arrives, the
  // caller still owns the running server and can end it with end_server.
  process = std::move(*p);
  // Waits for the line with the display number, so callers do not start a window before the server
  // has chosen its display. A line of 42 becomes ":42", the form that DISPLAY takes.
  auto line = process->read_line(process->stdout_fd());
  if (!line.has_value()) {
    problem = "Xvfb printed no display";
    return std::nullopt;
  }
  return ":" + *line;
}

// Ends a server of the suite: asked first, then with its children.
void end_server(std::unique_ptr<platform::Process>& process) {
  // The pointer is null when the server was not found or did not start, and then there is nothing
  // to end.
  if (!process) return;
  ::kill(process->pid(), SIGTERM);
  // Ten seconds are given for an orderly end after SIGTERM; a server that outlasts them is killed
  // together with the processes it started.
  if (!process->wait_for(10s)) process->kill_tree();
}

// Xvfb once for the suite.
class Display {
 public:
  // A static local is built at the first call and destroyed when the program exits. The tests of
  // the suite therefore share one X server, and a program run in which no test asks for it starts
  // none.
  static Display& get() {
    static Display d;
    return d;
  }
  // A non-empty name is the sign of success; after a failure the name is empty and `problem` holds
  // the reason.
  bool ok() const { return !name.empty(); }
  std::string name, problem;

 private:
  // The start is done in the body and not in an initialiser, because start_xvfb writes to
  // `process`, which is declared last and would not be constructed yet while `name` is being
  // initialised.
  Display() { name = start_xvfb(process, problem).value_or(""); }
  // Ended with the program. (An atexit handler registered while this static
  // was being built ran after its destructor and found nothing to end, so
  // every test program left its Xvfb, and the session buses the window
  // started on it, running.)
  ~Display() { end_server(process); }
  std::unique_ptr<platform::Process> process;
};

// One run of the window under the driver.
class DrivenWindow {
 public:
  DrivenWindow(const testing::TempHome& home, const std::string& display,
               std::map<std::string, std::string> extra_env = {})
      : log_(home.root() / "window.log") {
    // The runtime folder lies inside the test's home and has to exist before the program starts.
    // With a folder of its own, the window's single-instance check does not meet a copy running in
    // the user's session or in another test.
    std::filesystem::create_directories(home.root() / "run");
    platform::ProcessOptions o;
    o.program = KELVO_BINARY_PATH;
    o.env_set = {{"DISPLAY", display},
                 {"XDG_RUNTIME_DIR", (home.root() / "run").string()},
                 {"KELVO_TEST_WINDOW_DRIVER", "1"}};
    // Merging a map keeps the entries already there, so `extra_env` can add variables but cannot
    // replace the display, the runtime folder or the driver switch set above.
    o.env_set.merge(extra_env);
    o.env_unset = {"WAYLAND_DISPLAY"};
    // Three channels with separate uses: requests go in through standard input, answers come back
    // on standard output, and standard error goes to a file. The file can be quoted in failure
    // messages, and the program cannot stall on an error pipe that nobody reads.
    o.stdin_pipe = true;
    o.stderr_mode = platform::Output::file;
    o.output_file = log_;
    auto p = platform::Process::start(o);
    if (!p.has_value()) {
      // A failed start is recorded in the test instead of thrown. `process_` stays null, and the
      // methods that need the program then return null, false or -1 at once.
      ADD_FAILURE() << p.error().message;
      return;
    }
    process_ = std::move(*p);
  }

  // Leaving a scope ends the run completely. Tests rely on this to start a second window on the
  // same home after the first one has gone.
  ~DrivenWindow() { close(); }

  // Sends one request and waits up to `limit` for its answer; the answer's
  // value, or a failure recorded in the test and null.
  Json request(Json req, std::chrono::milliseconds limit = 60s) {
    // Cleared first so that each early return counts as a failure. The flag is needed because null
    // is also a legitimate answer, for example from a script that reads a missing storage entry.
    last_ok_ = false;
    if (!process_) return nullptr;
    // Numbers start at 1 and rise with each request. An answer that arrives after its request
    // timed out carries an old number and is skipped by the next call instead of being taken for
    // its answer.
    int id = ++next_id_;
    req["id"] = id;
    // The request is one line. Scripts span many lines, but JSON writes their line breaks as
    // escapes, so the newline added here is the one that ends the message.
    std::string line = json::to_compact(req) + "\n";
    if (!process_->write_stdin(line).has_value()) {
      ADD_FAILURE() << "the window does not read its input any more; its log:\n" << log_text();
      return nullptr;
    }
    // The deadline covers the whole request and not each read, so a program that keeps printing
    // unrelated output cannot extend the wait. The steady clock does not jump when the system time
    // is set.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::size_t cut;
      // Lines already received are used up before more is read. One read may bring several lines,
      // and the last may be incomplete; what has no newline yet stays in `buffer_` for a later
      // round or the next request.
      while ((cut = buffer_.find('\n')) != std::string::npos) {
        std::string got = buffer_.substr(0, cut);
        // Removes the newline along with the line. This happens before the line is judged, so a
        // line skipped below is gone and cannot be looked at twice.
        buffer_.erase(0, cut + 1);
        constexpr std::string_view kTag = "KELVO_DRIVER ";
        // Other text on standard output does not begin with the tag and is passed over. The tag's
        // trailing space is part of the match, and what follows it is the JSON answer.
        if (!got.starts_with(kTag)) continue;
        auto doc = json::parse(std::string_view(got).substr(kTag.size()));
        if (!doc.has_value()) continue;
        const Json& answer = doc->json();
        // A missing number reads as -1, which matches no request because the numbers start at 1.
        if (answer.value("id", -1) != id) continue;
        // An answer without an "ok" counts as a failure. The error's text goes into the test's
        // record, and the null returned lets the caller's own check stop the test where it needs
        // the value.
        if (!answer.value("ok", false)) {
          ADD_FAILURE() << req.value("op", "") << " failed: " << answer["error"].dump();
          return nullptr;
        }
        last_ok_ = true;
        return answer["value"];
      }
      // Worked out again in each round, since poll takes a duration: with 60 s allowed and 12 s
      // gone, the next poll waits for at most 48 s.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << req.value("op", "") << " had no answer in time; the window's log:\n" << log_text();
        return nullptr;
      }
      pollfd pfd{process_->stdout_fd(), POLLIN, 0};
      // Zero means that the time ran out and a negative result may be an interrupting signal. Both
      // go back to the top, where the remaining time decides between another poll and the timeout
      // message.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[8192];
      // After poll has reported the pipe, read returns what is there and does not wait for the
      // whole 8192 bytes.
      ssize_t n = ::read(process_->stdout_fd(), chunk, sizeof chunk);
      // Zero bytes is the end of the output: the program has closed it, normally by ending.
      // Dropping the process makes later requests return null at once and lets close see that
      // there is nothing left to ask.
      if (n <= 0) {
        ADD_FAILURE() << "the window ended before answering " << req.value("op", "") << "; its log:\n" << log_text();
        process_.reset();
        return nullptr;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Runs `body` (after the prelude) as an async function in the page.
  Json eval(const std::string& body, std::chrono::milliseconds limit = 60s) {
    // The prelude is put in front of each script, because a script's names live in its own
    // function and are gone when it returns. For the same reason one script can declare the same
    // constants as the one before.
    return request(Json{{"op", "eval"}, {"body", std::string(kPrelude) + body}}, limit);
  }

  // Keeps a screenshot of the window as `name` among the run's artefacts;
  // its path.
  std::filesystem::path snapshot(const std::string& name) {
    // The folder is created on demand, and an existing one is no error. The path is returned even
    // when the snapshot failed; request has then already recorded the failure in the test.
    std::filesystem::create_directories(KELVO_WINDOW_ARTEFACTS_DIR);
    auto shot = std::filesystem::path(KELVO_WINDOW_ARTEFACTS_DIR) / name;
    request(Json{{"op", "snapshot"}, {"path", shot.string()}});
    return shot;
  }

  // Waits for the first page and for the home page's frame to be drawn.
  bool wait_for_home() {
    // The limit is longer than for other requests because it covers the program's start and the
    // first load of the page. Success is read from `last_ok_`, since the value of the answer is
    // not looked at here.
    request(Json{{"op", "loaded"}}, 90s);
    if (!last_ok_) return false;
    auto seen = eval(R"JS(
      await until(() => document.querySelector(".launcher-shell .launcher-rail"), "the frame");
      return true;)JS");
    // When the script timed out or threw, `seen` is null, which compares unequal to true, so the
    // result is false.
    return seen == true;
  }

  // Closes the window and waits for the program to end.
  void close() {
    // Does nothing when the run has already ended, so a test may call close itself and the
    // destructor's second call is harmless.
    if (!process_) return;
    // The answer confirms that the driver took the request. If the output ends before an answer
    // comes, request records a failure and drops the process, which is why the pointer is tested
    // again afterwards.
    request(Json{{"op", "close"}}, 20s);
    if (process_) {
      // Closing the input tells the driver that no more requests follow, before the wait for the
      // program's end begins.
      process_->close_stdin();
      auto status = process_->wait_for(30s);
      if (!status) {
        // A window still running after 30 s is a failure of the test, but it is killed with its
        // children and waited for, so that it does not hold the home folder or the display for the
        // tests after it.
        ADD_FAILURE() << "the window did not end after closing; its log:\n" << log_text();
        process_->kill_tree();
        process_->wait();
      } else {
        // An orderly close must also end with code 0; the log's tail goes into the message, as the
        // code alone says little about a crash during shutdown.
        EXPECT_EQ(status->reported_code(), 0) << log_text();
      }
      process_.reset();
    }
  }

  // The program's process id (-1 once it ended).
  int pid() const { return process_ ? process_->pid() : -1; }

  // Waits for the program to end by itself (the page closed the window);
  // its exit code, or -1 when it still ran at the limit.
  int wait_for_exit(std::chrono::milliseconds limit) {
    // On success the process is dropped, so the destructor does not send a close request to a
    // program that has gone. At the limit it is kept, and the destructor still closes the window.
    if (!process_) return -1;
    auto status = process_->wait_for(limit);
    if (!status) return -1;
    process_.reset();
    return status->reported_code();
  }

  // Reads the file anew at each call, while the program may still be writing to it, and keeps the
  // last 4000 bytes. A log of 10000 bytes is returned from byte 6000 on, since the lines next to a
  // failure stand at the end.
  std::string log_text() const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }

 private:
  // The window's standard error. It lies in the test's home, so a second run on the same home uses
  // the same file name.
  std::filesystem::path log_;
  std::unique_ptr<platform::Process> process_;
  // Output that was read but not yet used, kept between requests because a read may end in the
  // middle of a line.
  std::string buffer_;
  int next_id_ = 0;
  // Whether the latest request was answered with success. It is set just before the value is
  // returned, so it tells an answer of null from a failed request.
  bool last_ok_ = false;
};

// The tests share the X display but each has a home of its own, so local storage and instances do
// not pass from one test to another. Within a test, successive windows on `home_` see what the
// earlier ones stored.
class WindowInWebKit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both conditions skip instead of failing, since they describe the build and the machine
    // rather than the window. The UI is checked first, so a build without it does not start an X
    // server.
    if (!embedded_ui_built()) GTEST_SKIP() << "the UI is not part of this build";
    if (!Display::get().ok()) GTEST_SKIP() << Display::get().problem;
  }
  std::string display() const { return Display::get().name; }

  // Stores one card of My Modpacks (`card` holds its own fields) in a first
  // run of the window, which keeps its local storage for the next (a reload
  // would end the driver's script).
  bool store_library_card(Json card) {
    // The fields common to the tests' cards. They are applied over the caller's card, so a card
    // that named one of these five would lose its own value; the callers pass other fields, such
    // as "id", "loader" or "packVersion".
    const Json defaults = {{"lastPlayed", "Never played"},
                           {"status", "ready"},
                           {"favorite", false},
                           {"icon", "archive"},
                           {"tone", "forest"}};
    card.update(defaults);
    // This window is closed by its destructor when the method returns. The program has then ended,
    // and the test's own window, started afterwards on the same home, finds the card in local
    // storage as it loads.
    DrivenWindow first(home_, display());
    if (!first.wait_for_home()) return false;
    // The card is inserted as JSON, which is also a valid JavaScript literal. The one pair of
    // braces in the script is the placeholder; a further brace in it would have to be doubled for
    // the formatter.
    return first.eval(fmt::format(R"JS(
      localStorage.setItem("kelvo.modpacks.v1", JSON.stringify([{}]));
      return true;)JS",
                                  card.dump())) == true;
  }
  testing::TempHome home_;
};

// The window's environment for the loopback HTTPS fake: every connection
// goes to it and its run-time CA is trusted; with `more` besides.
std::map<std::string, std::string> through_fake(const testing::FakeHttps& server,
                                                std::map<std::string, std::string> more = {}) {
  std::map<std::string, std::string> env = {{"KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", server.port())},
                                            {"KELVO_TEST_CA_FILE", server.ca_file().string()}};
  // Entries already in `env` win, so `more` cannot send the connections elsewhere or replace the
  // certificate file. It can add what a single test needs, such as dialog answers or a key.
  env.merge(more);
  return env;
}

// The window's environment for the social test stack.
std::map<std::string, std::string> social_window_env(testing::SocialGateway& gateway) {
  // The gateway's own HTTPS fake is the target of the connections, and the two further variables
  // give the page's client the address and the key that belong to it. A fake registered on the
  // same HTTPS server is reachable through this environment as well.
  return through_fake(gateway.https(), {{"VITE_SUPABASE_URL", gateway.base_url()},
                                        {"VITE_SUPABASE_PUBLISHABLE_KEY", gateway.publishable_key()}});
}

// The frame's box and the window: the page's viewport is the window's inner
// size from the bridge, the zoomed frame covers it to the last pixel, and
// nothing of the page behind shows at its corners.
Json measure_frame(DrivenWindow& w, int width, int height) {
  // Waits for the size first, since a resize is answered before the page has laid itself out. The
  // lengths returned are in page pixels: with a zoom of 1.15, a frame reported as 1026.1 wide is
  // multiplied to 1180, while an engine that reports page lengths gets a factor of 1. Braces of
  // the script are doubled because the text passes through the formatter.
  return w.eval(fmt::format(R"JS(
    const width = {0}, height = {1};
    await until(() => innerWidth === width && innerHeight === height, "the new size");
    // Two frames, so layout has caught up with the size.
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const frame = document.querySelector(".launcher-shell");
    const box = frame.getBoundingClientRect();
    const zoom = Number(getComputedStyle(frame).zoom) || 1;
    // WebKit reports the box of a zoomed element in its own zoomed lengths,
    // Chromium in the page's: the rendered size is whichever of the two
    // matches an element outside the zoom.
    const probe = document.createElement("div");
    probe.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%;pointer-events:none";
    frame.appendChild(probe);
    const probeBox = probe.getBoundingClientRect();
    probe.remove();
    const scale = Math.abs(probeBox.width - innerWidth) < 1 ? 1 : zoom;
    const corners = [[1, 1], [width - 2, 1], [1, height - 2], [width - 2, height - 2]].map(([x, y]) => {{
      const hit = document.elementFromPoint(x, y);
      return Boolean(hit && frame.contains(hit));
    }});
    const inner = await call("plugin:window|inner_size");
    return {{
      innerWidth, innerHeight, inner: inner.value,
      left: box.left * scale, top: box.top * scale,
      width: box.width * scale, height: box.height * scale,
      corners,
    }};)JS",
                            width, height));
}

// A function without a result, so that the assertion may return from it. It leaves just this
// function, and the calling test goes on. The whole measurement is printed with each check,
// because one wrong length is easier to read beside the others.
void expect_frame_fills(const Json& m, int width, int height) {
  ASSERT_TRUE(m.is_object()) << m.dump();
  EXPECT_EQ(m["inner"], (Json{{"width", width}, {"height", height}})) << m.dump();
  EXPECT_EQ(m["innerWidth"], width) << m.dump();
  EXPECT_EQ(m["innerHeight"], height) << m.dump();
  // Half a pixel for the position and one for the size allow for rounding when zoomed lengths are
  // multiplied back; a gap of a visible pixel or two would still fail.
  EXPECT_NEAR(m["left"].get<double>(), 0, 0.5) << m.dump();
  EXPECT_NEAR(m["top"].get<double>(), 0, 0.5) << m.dump();
  EXPECT_NEAR(m["width"].get<double>(), width, 1.0) << m.dump();
  EXPECT_NEAR(m["height"].get<double>(), height, 1.0) << m.dump();
  // The points lie one pixel in from the edges, in the order top left, top right, bottom left,
  // bottom right. True means that the element found there is the frame or lies inside it.
  EXPECT_EQ(m["corners"], (Json{true, true, true, true})) << m.dump();
}

TEST_F(WindowInWebKit, TheFrameFillsTheWindowAtItsDefaultAndMinimumSizes) {
  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // No resize is asked for before this, so it also checks the size at which the window opens.
  // measure_frame waits for the viewport to reach 1180 by 720 and fails if it does not.
  expect_frame_fills(measure_frame(w, 1180, 720), 1180, 720);

  // The run's screenshot of the home page, kept as an artefact.
  w.eval(R"JS(await new Promise((r) => setTimeout(r, 400)); return true;)JS");
  auto shot = w.snapshot("home-1180x720.png");
  // A file of more than 10000 bytes is a rough sign that the page was drawn, as an evenly coloured
  // picture of this size compresses to far less.
  EXPECT_GT(std::filesystem::file_size(shot), 10000u) << shot;

  w.request(Json{{"op", "resize"}, {"width", 1000}, {"height", 620}});
  // The resize request may be answered before the page knows its new size; the wait inside
  // measure_frame bridges that.
  expect_frame_fills(measure_frame(w, 1000, 620), 1000, 620);
  // A dialog under the zoom stays inside the smallest window.
  auto library = w.eval(R"JS(
    document.querySelector('[aria-label="Switch game"]').click();
    const dialog = await until(() => document.querySelector('[role="dialog"][aria-labelledby="game-switcher-heading"]'),
                               "the game library");
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const probe = document.createElement("div");
    probe.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%";
    dialog.appendChild(probe);
    const scale = Math.abs(probe.getBoundingClientRect().width - innerWidth) < 1 ? 1 : 1.15;
    probe.remove();
    const box = dialog.getBoundingClientRect();
    return { left: box.left * scale, top: box.top * scale, right: box.right * scale, bottom: box.bottom * scale };)JS");
  // The dialog's edges were multiplied to page pixels in the script, so they can be compared
  // directly with the window's 1000 by 620. Here no tolerance is given: an edge outside by a
  // fraction fails.
  ASSERT_TRUE(library.is_object()) << library.dump();
  EXPECT_GE(library["left"].get<double>(), 0) << library.dump();
  EXPECT_GE(library["top"].get<double>(), 0) << library.dump();
  EXPECT_LE(library["right"].get<double>(), 1000) << library.dump();
  EXPECT_LE(library["bottom"].get<double>(), 620) << library.dump();
  // Closes the dialog through its own button before the window is resized again, so the last step
  // measures the window without it.
  w.eval(R"JS(document.querySelector('[aria-label="Close game library"]').click(); return true;)JS");
  // Below the minimum the window stays at it.
  w.request(Json{{"op", "resize"}, {"width", 700}, {"height", 400}});
  // A fixed pause, because there is no change to wait for: the expected outcome is that the size
  // stays as it was. A window that did shrink has had time to do so before it is measured.
  w.eval(R"JS(await new Promise((r) => setTimeout(r, 300)); return true;)JS");
  // Asks the shell for the window's own size instead of the page's viewport, as the minimum is a
  // rule of the window.
  auto geometry = w.request(Json{{"op", "geometry"}});
  EXPECT_EQ(geometry["width"], 1000) << geometry.dump();
  EXPECT_EQ(geometry["height"], 620) << geometry.dump();
}

TEST_F(WindowInWebKit, LocalStorageWrittenInOneRunIsThereInTheNext) {
  {
    // The inner scope ends the first program, not just its page, so the value has to be on disk
    // for the second window to find it.
    DrivenWindow w(home_, display());
    ASSERT_TRUE(w.wait_for_home());
    // The old value is read before the new one is written. Null shows that the home was fresh, so
    // the "kept" found in the next run can come only from this one.
    EXPECT_EQ(w.eval(R"JS(
      const before = localStorage.getItem("kelvo-webkit-suite");
      localStorage.setItem("kelvo-webkit-suite", "kept");
      return before;)JS"),
              nullptr);
  }
  // A new program on the same home. Nothing is written in this run before the value is read back.
  DrivenWindow again(home_, display());
  ASSERT_TRUE(again.wait_for_home());
  EXPECT_EQ(again.eval(R"JS(return localStorage.getItem("kelvo-webkit-suite");)JS"), "kept");
}

TEST_F(WindowInWebKit, AFileDraggedInFromAnotherProgramLeavesThePageWhereItIs) {
  auto file = home_.root() / "dropped.zip";
  // The signature followed by 18 zero bytes is the 22-byte end record of a ZIP archive, which
  // makes this the smallest valid, empty archive.
  ASSERT_TRUE(fs::write_atomic(file, "PK\x05\x06" + std::string(18, '\0')).has_value());
  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // The page's address before the drag, compared afterwards. On its own it would miss a page that
  // was loaded again at the same address, which is what the mark set below is for.
  auto before = w.request(Json{{"op", "uri"}});
  // A mark that only this document carries: a navigation would lose it.
  w.eval(R"JS(
    window.__kelvoDropMark = "still here";
    window.__kelvoPageDrops = 0;
    addEventListener("drop", () => window.__kelvoPageDrops++, true);
    return true;)JS");
  // Asked right before the drag, since the drop point is in screen coordinates and depends on
  // where the window stands.
  auto geometry = w.request(Json{{"op", "geometry"}});
  ASSERT_TRUE(geometry.is_object());
  // The middle of the window: for a window at x 210 and 1180 wide this is 210 + 590 = 800.
  int x = geometry["x"].get<int>() + geometry["width"].get<int>() / 2;
  int y = geometry["y"].get<int>() + geometry["height"].get<int>() / 2;

  platform::ProcessOptions o;
  // The drag comes from a separate program on the same display, because a drag started inside the
  // page would not take the path by which a foreign file reaches the window.
  o.program = KELVO_DRAG_SOURCE_PATH;
  o.args = {file.string(), std::to_string(x), std::to_string(y)};
  o.env_set = {{"DISPLAY", display()}};
  o.env_unset = {"WAYLAND_DISPLAY"};
  // Returns when the drag program has ended, so the motions counted afterwards include the whole
  // drag. A failed or timed-out source stops the test before its effects are judged.
  auto drag = platform::run_captured(o, 30s);
  ASSERT_TRUE(drag.has_value());
  ASSERT_EQ(drag->status.code, 0) << drag->err;

  // Motions are counted by the shell, outside the page. They show that the drag passed over the
  // window even though the page is expected to see no drop.
  auto drags = w.request(Json{{"op", "drags"}});
  // The drag reached the window (else this test would prove nothing) ...
  EXPECT_GT(drags["motions"].get<int>(), 0) << drags.dump();
  // ... and the page is the one it was.
  EXPECT_EQ(w.request(Json{{"op", "uri"}}), before);
  // The pause gives a navigation caused by the drop time to happen. The mark would be undefined in
  // a new document and is then returned as null, and the counter listens in the capture phase, so
  // a drop handled deeper in the page is counted too.
  EXPECT_EQ(w.eval(R"JS(
    await new Promise((r) => setTimeout(r, 300));
    return { mark: window.__kelvoDropMark ?? null, drops: window.__kelvoPageDrops ?? null,
             origin: location.origin };)JS"),
            (Json{{"mark", "still here"}, {"drops", 0}, {"origin", "kelvo-app://localhost"}}));
}

TEST_F(WindowInWebKit, TheAssetProtocolServesAnInstancePictureAndNothingOutsideItsScope) {
  // A 3 × 2 PNG as an instance's own picture, and a file beside the scope.
  auto picture = home_.launcher_data() / "instances" / "Picture Test" / "icon.png";
  // The picture lies in a folder named "Picture Test"; the space makes sure that the path survives
  // the encoding into an address and back.
  std::filesystem::create_directories(picture.parent_path());
  // Width and height differ, so a picture reported with the two exchanged would fail. The pixels
  // themselves are not looked at.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 3, 2);
  ASSERT_EQ(cairo_surface_write_to_png(surface, picture.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  // Taken from the file on disk and compared with the number of bytes fetched, so a cut or
  // re-encoded picture would show.
  const auto png_size = std::filesystem::file_size(picture);
  // Lies in the data folder beside "instances", close to the served folder but not in it, so a
  // scope that took in the whole data folder would be noticed.
  auto outside = home_.launcher_data() / "secret.txt";
  ASSERT_TRUE(fs::write_atomic(outside, "not for the page").has_value());

  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // Each path is inserted as a JSON text, which gives the script a quoted literal, and the script
  // then encodes it as one component, slashes included. The same picture is loaded as an image and
  // fetched, as the two take different routes through the page's policy.
  auto seen = w.eval(fmt::format(R"JS(
    const url = (p) => bridge.assetBase + encodeURIComponent(p);
    const image = await new Promise((resolve) => {{
      const img = new Image();
      img.onload = () => resolve({{ width: img.naturalWidth, height: img.naturalHeight }});
      img.onerror = () => resolve("refused");
      img.src = url({0});
    }});
    const fetched = await fetch(url({0})).then(async (r) => ({{ status: r.status, type: r.headers.get("content-type"),
      size: (await r.arrayBuffer()).byteLength }}));
    const beside = await fetch(url({1})).then((r) => r.status, () => "refused");
    return {{ image, fetched, beside }};)JS",
                                         Json(picture.string()).dump(), Json(outside.string()).dump()));
  EXPECT_EQ(seen["image"], (Json{{"width", 3}, {"height", 2}})) << seen.dump();
  EXPECT_EQ(seen["fetched"], (Json{{"status", 200}, {"type", "image/png"}, {"size", png_size}})) << seen.dump();
  // The script returns "refused" when the fetch itself is rejected and a number when an HTTP
  // status came back. The expectation is the rejection, so an answer of 403 or 404 would fail as
  // well.
  EXPECT_EQ(seen["beside"], "refused") << seen.dump();
}

// A Thunderstore game's pages in the real engine: a modpack made with a
// picture chosen through the page's own file input, which WebKit hands to
// the shell as a file chooser request (answered by the dialog script here).
// The picture is cut to 256 by 256 and never stored under a type its bytes
// do not have.
TEST_F(WindowInWebKit, AModpackPictureChosenWithThePagesFileInputIsStoredUnderItsOwnType) {
  // The picture is 600 by 300: not square, so that reaching 256 by 256 requires both scaling and
  // cutting.
  auto picture = home_.root() / "crew.png";
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 300);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.9, 0.5, 0.2);
  cairo_paint(cr);
  // The drawing context is released before the file is written; the surface has its own reference
  // and stays valid until it is destroyed.
  cairo_destroy(cr);
  ASSERT_EQ(cairo_surface_write_to_png(surface, picture.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  auto dialog_log = home_.root() / "dialogs.log";

  // The first variable answers the file chooser with the picture's path, so no real dialog opens.
  // The second names the file in which the shell logs the dialogs it was asked for, which is read
  // at the end.
  DrivenWindow w(home_, display(),
                 {{"KELVO_TEST_DIALOG_RESPONSES", Json::array({picture.string()}).dump()},
                  {"KELVO_TEST_DIALOG_LOG", dialog_log.string()}});
  ASSERT_TRUE(w.wait_for_home());
  // Waits for "Not detected" before reading the button: this home has no Steam library for the
  // game, and the button's text depends on the detection having finished.
  auto home = w.eval(R"JS(
    document.querySelector('[aria-label="Switch game"]').click();
    (await until(() => document.querySelector('.game-card[data-game="lethal-company"]'), "the library")).click();
    await until(() => document.querySelector(".ts-home [data-testid=ts-detection]")?.textContent === "Not detected",
                "the home page's detection");
    return document.querySelector("[data-testid=ts-launch]").textContent;)JS");
  // The button has two lines, "OPEN IN STEAM" and "GAME NOT DETECTED"; textContent joins them
  // without a space.
  EXPECT_EQ(home, "OPEN IN STEAMGAME NOT DETECTED");
  // Stops at the open create dialog. Choosing the icon is left to the next script, so that the
  // click and the engine's file request belong to one run.
  w.eval(R"JS(
    document.querySelector('[aria-label="Crew Modpacks"]').click();
    await until(() => document.querySelector(".ts-modpacks"), "the modpacks page");
    [...document.querySelectorAll(".ts-modpacks button")].find((b) => b.textContent === "Create").click();
    await until(() => document.querySelector(".ts-create-dialog"), "the create dialog");
    return true;)JS");
  // The click on "Choose icon" must be the page's own, in one script run, so
  // that the engine takes it for the user's.
  auto stored = w.eval(R"JS(
    [...document.querySelectorAll(".ts-create-dialog button")].find((b) => b.textContent === "Choose icon").click();
    await until(() => document.querySelector(".ts-create-dialog img.ts-modpack-picture"), "the chosen picture");
    const img = document.querySelector(".ts-create-dialog img.ts-modpack-picture");
    await until(() => img.complete && img.naturalWidth > 0, "the picture drawn");
    const size = [img.naturalWidth, img.naturalHeight];
    [...document.querySelectorAll(".ts-create-dialog button")].find((b) => b.textContent === "Create modpack").click();
    const list = await until(() => {
      const l = JSON.parse(localStorage.getItem("kelvo-launcher.lethal-company-modpacks.v1") || "[]");
      return l.length ? l : null;
    }, "the stored modpack");
    const url = list[0].iconDataUrl;
    const bytes = atob(url.slice(url.indexOf(",") + 1));
    const kind = bytes.slice(0, 4) === "RIFF" && bytes.slice(8, 12) === "WEBP" ? "webp"
               : bytes.slice(0, 4) === "\x89PNG" ? "png" : "unknown";
    return { prefix: url.slice(0, url.indexOf(",")), kind, size, name: list[0].name };)JS");
  ASSERT_TRUE(stored.is_object()) << stored.dump();
  // The type named is the type of the bytes.
  ASSERT_NE(stored["kind"], "unknown") << stored.dump();
  // `kind` was found from the first bytes of the decoded picture, so this ties the type in the
  // stored address to the real content. If the engine encoded WebP, the prefix must be
  // "data:image/webp;base64".
  EXPECT_EQ(stored["prefix"], "data:image/" + stored["kind"].get<std::string>() + ";base64") << stored.dump();
  // The size is that of the preview drawn in the dialog, taken before the modpack was created.
  EXPECT_EQ(stored["size"], (Json{256, 256})) << stored.dump();
  EXPECT_EQ(stored["name"], "Crew Modpack 1");
  std::ifstream log(dialog_log);
  std::string line;
  // The first line of the log is the first dialog asked for. An empty or missing log means that
  // the picture did not come through the shell's chooser.
  ASSERT_TRUE(std::getline(log, line)) << "the file input never reached the shell";
  auto logged = json::parse(line);
  ASSERT_TRUE(logged.has_value());
  // The types accepted by the page's input arrive as MIME types in the list of extensions; the
  // page's order is kept in the comparison.
  EXPECT_EQ(logged->json()["filters"], (Json::array({Json{{"name", "Accepted types"},
                                                          {"extensions", {"image/png", "image/jpeg", "image/webp"}}}})))
      << line;
  w.snapshot("thunderstore-modpacks.png");
}


// Hosting a world from the real window: "Host a world" in the instance
// manager, the licence, the start against the fake Mojang service (its server
// jar the stand-in on Java 17), a console command answered, and a clean stop,
// all through what WebKit draws and sends.
TEST_F(WindowInWebKit, AWorldIsHostedFromTheWindowAndStopsCleanly) {
  // get builds the shared server files at its first call and throws when it cannot, for instance
  // on a machine without what they need. That skips the test with the reason instead of failing
  // it.
  try {
    (void)testing::StandInServer::get();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  // The HTTPS fake is declared before the Mojang service that is registered on it, so it is
  // destroyed after it.
  testing::FakeHttps server;
  testing::FakeMojang mojang(server);
  testing::FakeVersionSpec spec;
  spec.id = "1.21.1";
  spec.asset_count = 1;
  // The published version offers this jar as its server download, so the window's ordinary install
  // path fetches and runs it. The version has to equal the one on the card stored below.
  spec.server_jar = testing::StandInServer::get().vanilla_jar();
  mojang.publish_version(spec);
  // A folder with a level.dat is what the hosting dialog lists as a world. The file's content is
  // not a real level, and this test does not depend on it.
  testing::put(home_.launcher_data() / "instances" / "webkit-host" / "saves" / "World" / "level.dat", "level");

  // The card is stored by a run that has ended before the tested window starts. Its "id" equals
  // the instance's folder name, which links the card to the files put there.
  ASSERT_TRUE(store_library_card({{"id", "webkit-host"}, {"name", "WebKit Host"}, {"version", "1.21.1"},
                                  {"loader", "Vanilla"}}));
  DrivenWindow w(home_, display(),
                 through_fake(server, {{"KELVO_TEST_HOST_STOP_GRACE_MS", "1500"},
                                       {"KELVO_TEST_HOST_LAN_PROBE", "127.0.0.1"},
                                       {"KELVO_TEST_DIALOG_RESPONSES", Json::array({(home_.root() / "shared.zip").string()}).dump()}}));
  ASSERT_TRUE(w.wait_for_home());
  // A start runs Java a few times (probes, then the server): on a busy
  // machine it takes longer than the prelude's 20 s, so this script waits
  // up to 200 s for each step.
  auto seen = w.eval(R"JS(
    const patient = (test, what) => until(test, what, 200000, 50);
    const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    (await patient(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    (await patient(() => document.querySelector('article[data-instance-id="webkit-host"]'), "the card")).click();
    (await patient(() => byText(".mc-nav-item", "Host a world"), "Host a world")).click();
    const dialog = await patient(() => document.querySelector('[data-testid="host-dialog"]'), "the dialog");
    await patient(() => dialog.querySelector("select option"), "the worlds");
    // Below Linux's ephemeral range (32768 and up), where the other tests'
    // servers and every outgoing connection take their ports.
    const port = String(20000 + Math.floor(Math.random() * 12000));
    const portInput = [...dialog.querySelectorAll("label")].find((l) => l.textContent.startsWith("Local port")).querySelector("input");
    dialog.querySelector('input[type="checkbox"]').click();
    // Enabled once the world's settings are in the form.
    const host = await patient(() => { const b = byText("button", "Host world"); return b && !b.disabled ? b : null; }, "Host world enabled");
    setValue(portInput, port);
    await patient(() => portInput.value === port, "the port typed");
    host.click();
    await patient(() => {
      const failed = [...document.querySelectorAll(".toast-title")].find((t) => t.textContent === "World hosting failed");
      if (failed) throw new Error("the start failed: " + failed.closest(".toast").querySelector(".toast-message").textContent);
      return byText("h2", "Your world is liveLIVE");
    }, "the live title");
    const address = dialog.querySelector('[data-testid="host-address"]').textContent;
    byText('[role="tab"]', "Console").click();
    await patient(() => [...dialog.querySelectorAll(".host-line-text")].some((e) => e.textContent.startsWith("Done!")), "the server ready");
    const box = dialog.querySelector('input[aria-label="Server command"]');
    setValue(box, "list");
    await patient(() => !byText("button", "Send").disabled, "Send enabled");
    byText("button", "Send").click();
    await patient(() => [...dialog.querySelectorAll(".host-line-text")].some((e) => e.textContent === "STANDIN echo list"), "the echo");
    byText('[role="tab"]', "Overview").click();
    // "Share modpack" saves the hosted instance to the computer.
    (await patient(() => byText("button", "Share modpack"), "Share modpack")).click();
    const shared = (await patient(() => [...document.querySelectorAll(".toast-title")].find((t) => t.textContent === "Shareable modpack created"),
      "the export toast")).closest(".toast").querySelector(".toast-message").textContent;
    await patient(() => !byText("button", "Share modpack")?.disabled, "Share modpack enabled again");
    (await patient(() => byText("button", "Stop hosting"), "Stop hosting")).click();
    const stopped = await patient(() => [...document.querySelectorAll(".toast-title")].find((t) => t.textContent === "Kelvo Host stopped"), "the stopped toast");
    const message = stopped.closest(".toast").querySelector(".toast-message").textContent;
    const status = await call("get_hosted_world_status", {});
    return { address, port, shared, message, status: status.value };)JS", std::chrono::minutes(8));
  // The script may wait 200 s at each step and the request allows eight minutes for them together.
  // A null here is therefore either a step that gave up or the total limit, and the log's tail
  // helps to tell which.
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  EXPECT_EQ(seen["address"], "127.0.0.1:" + seen["port"].get<std::string>()) << seen.dump();
  EXPECT_EQ(seen["message"], "The hosted server stopped normally") << seen.dump();
  EXPECT_EQ(seen["shared"], "WebKit Host was exported. Friends can import this ZIP in My Modpacks.") << seen.dump();
  // The toast is the page's word for a finished export; this looks for the archive at the path
  // given by the scripted dialog.
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.root() / "shared.zip"));
  // After the stop the back end reports no hosted world at all, not a world marked as stopped.
  EXPECT_EQ(seen["status"], nullptr) << seen.dump();
  // Looks past the page's messages at the disk: the server's save must be in the world folder of
  // the instance itself.
  EXPECT_EQ(testing::slurp(home_.launcher_data() / "instances" / "webkit-host" / "saves" / "World" / "standin-saved.txt"),
            "saved");
}

// A value the back end would refuse is named where it is typed in the real
// engine, and "Host world" cannot be pressed until it is put right.
TEST_F(WindowInWebKit, TheHostingDialogNamesAPortOutOfRangeWhereItIsTyped) {
  // No server is started in this test, so no fake services are needed; a world and a card are
  // enough to open the dialog with its form enabled.
  testing::put(home_.launcher_data() / "instances" / "webkit-ports" / "saves" / "World" / "level.dat", "level");
  ASSERT_TRUE(store_library_card({{"id", "webkit-ports"}, {"name", "WebKit Ports"}, {"version", "1.21.1"},
                                  {"loader", "Vanilla"}}));
  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // The port is set twice. 99999 is above 65535 and must disable the button, and 25570 lies in the
  // range and must enable it again. Accepting the terms and waiting for the enabled button come
  // first, so that the port is the only thing left that can disable it.
  auto seen = w.eval(R"JS(
    const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    (await until(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    (await until(() => document.querySelector('article[data-instance-id="webkit-ports"]'), "the card")).click();
    (await until(() => byText(".mc-nav-item", "Host a world"), "Host a world")).click();
    const dialog = await until(() => document.querySelector('[data-testid="host-dialog"]'), "the dialog");
    await until(() => dialog.querySelector("select option"), "the worlds");
    dialog.querySelector('input[type="checkbox"]').click();
    const host = await until(() => { const b = byText("button", "Host world"); return b && !b.disabled ? b : null; }, "Host world enabled");
    const portInput = [...dialog.querySelectorAll("label")].find((l) => l.textContent.startsWith("Local port")).querySelector("input");
    setValue(portInput, "99999");
    const sentence = await until(() => document.getElementById(portInput.getAttribute("aria-describedby") ?? "")?.textContent, "the sentence");
    const line = dialog.querySelector('[data-testid="host-overview-line"]').textContent;
    const disabledWhileWrong = host.disabled;
    setValue(portInput, "25570");
    await until(() => !host.disabled, "Host world enabled again");
    return { sentence, line, disabledWhileWrong, invalidAfter: portInput.getAttribute("aria-invalid") };)JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  // The sentence is found through the input's aria-describedby, which proves that it is tied to
  // this field. The next check expects the same words in the dialog's overview line.
  EXPECT_EQ(seen["sentence"], "Choose a server port between 1024 and 65535.") << seen.dump();
  EXPECT_EQ(seen["line"], "Choose a server port between 1024 and 65535.") << seen.dump();
  EXPECT_EQ(seen["disabledWhileWrong"], true) << seen.dump();
  // getAttribute returns text, so the corrected field reports the string "false" and not a
  // boolean; a missing attribute would be null and fail.
  EXPECT_EQ(seen["invalidAfter"], "false") << seen.dump();
}

// The update flow as the real engine draws it: a failed update left its
// result, so the window opens with the error card in the notification
// center (whose controller took the result; the Settings page's own
// controller starts afresh and shows the running version as current), and
// the update log opens with its first section only and its close button
// focused.
TEST_F(WindowInWebKit, ThePreviousUpdatesFailureShowsInTheCardAndTheSettingsSection) {
  const auto updates = home_.root() / "cache" / "dev.kelvo.launcher" / "launcher-updates";
  std::filesystem::create_directories(updates);
  // The result file has the outcome on its first line and the sentence for the player on the
  // second. It has to be there before the window starts, since the start is when it is taken up.
  ASSERT_TRUE(fs::write_atomic(updates / "kelvo-launcher-update-result.txt",
                               "error\nThe update installer exited with code 3.\n")
                  .has_value());
  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // The notification card is read before the settings page is opened. The two show different
  // states, the failure in the card and the running version in the section, and the script
  // collects both in one visit.
  auto seen = w.eval(R"JS(
    document.querySelector('[aria-label="Notifications"]').click();
    const card = await until(() => document.querySelector(".launcher-update-state.is-error"), "the error card");
    const cardText = [card.querySelector("strong").textContent, card.querySelector("p").textContent];
    [...document.querySelectorAll("nav.launcher-rail button")]
      .find((b) => b.getAttribute("aria-label") === "Settings" || b.textContent.trim() === "Settings").click();
    const section = await until(() => document.querySelector("section.settings-launcher"), "the launcher section");
    await until(() => section.textContent.includes("CURRENT"), "the section's tag");
    const version = section.querySelector("h2").textContent;
    const row = [...section.querySelectorAll(".settings-row-description")].map((e) => e.textContent);
    section.querySelector("button.update-log-open").click();
    const log = await until(() => document.querySelector(".update-log-modal .kelvo-update-log"), "the update log");
    const open = [...log.querySelectorAll("details.update-log-section")].map((d) => d.open);
    return { cardText, version, row, open, focused: document.activeElement?.className ?? "" };)JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  // The first text is the card's heading and the second its sentence, taken unchanged from the
  // second line of the result file.
  EXPECT_EQ(seen["cardText"], (Json{"Update check failed", "The update installer exited with code 3."})) << seen.dump();
  EXPECT_EQ(seen["version"], "v0.9.0") << seen.dump();
  // The second description row of the section. The escape is the middle dot that separates its two
  // halves.
  EXPECT_EQ(seen["row"][1], "Signed stable channel \u00b7 GitHub releases") << seen.dump();
  // More than one section is required, as the loop below would otherwise pass without checking
  // anything.
  ASSERT_TRUE(seen["open"].is_array() && seen["open"].size() > 1) << seen.dump();
  EXPECT_EQ(seen["open"][0], true) << seen.dump();
  for (std::size_t i = 1; i < seen["open"].size(); ++i) EXPECT_EQ(seen["open"][i], false) << seen.dump();
  // Compares the whole class text of the focused element, so an added class on the close button
  // would need a change here.
  EXPECT_EQ(seen["focused"], "modal-close") << seen.dump();
  // The result file is gone once its content was taken, so the same failure does not come up again
  // at the next start.
  EXPECT_FALSE(std::filesystem::exists(updates / "kelvo-launcher-update-result.txt"));
}

// ---- The settings page and the title bar in the real window ----

// Every switch of the full settings page, by tab, and the memory slider: a
// run changes each with the page's own controls, the next run of the window
// reads them back.
constexpr const char* kSettingsPrelude = R"JS(
const SWITCHES = {
  Launcher: ["Automatic update checks", "Activity notifications", "Discord Rich Presence",
             "Show Minecraft modpack name on Discord", "Reduced motion"],
  Minecraft: ["Shared Minecraft settings"],
  Privacy: ["Online launcher presence", "Social notifications"],
};
const openSettings = async () => {
  [...document.querySelectorAll("nav.launcher-rail button")]
    .find((b) => b.getAttribute("aria-label") === "Settings" || b.textContent.trim() === "Settings").click();
  await until(() => document.querySelector(".settings-page [role=tablist]"), "the settings tabs");
};
const openTab = async (label) => {
  const tab = [...document.querySelectorAll("[role=tab]")].find((t) => t.textContent.startsWith(label));
  tab.click();
  await until(() => tab.getAttribute("aria-selected") === "true" &&
    document.querySelector("[role=tabpanel]")?.getAttribute("aria-labelledby") === tab.id, "the tab " + label);
};
const switchOf = (name) => document.querySelector(`[role=switch][aria-label="${name}"]`);
const slider = () => document.querySelector('input[aria-label="Allocated Minecraft memory"]');
const readAll = async () => {
  const seen = { tabs: [...document.querySelectorAll("[role=tab] .settings-tab-label")].map((t) => t.textContent) };
  for (const [tab, names] of Object.entries(SWITCHES)) {
    await openTab(tab);
    for (const name of names) seen[name] = switchOf(name).getAttribute("aria-checked");
  }
  await openTab("Minecraft");
  seen.memory = slider().value;
  return seen;
};
)JS";

// On Linux the window names what is there: no settings tab says Windows, the
// privacy tab names what keeps the credentials' key, and the memory warning
// speaks of the computer.
TEST_F(WindowInWebKit, TheSettingsTabsNameLinuxsOwnThings) {
  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // The settings helpers are put in front of this script, and eval puts the general prelude in
  // front of both. The order matters, because the helpers call `until`.
  auto seen = w.eval(std::string(kSettingsPrelude) + R"JS(
    await openSettings();
    const windows = [];
    for (const tab of ["Launcher", "Minecraft", "Storage", "Privacy"]) {
      await openTab(tab);
      if (document.querySelector(".launcher-shell").innerText.includes("Windows")) windows.push(tab);
    }
    const privacy = await until(() => [...document.querySelectorAll("p, span")].map((e) => e.textContent)
      .find((t) => t.startsWith("Authentication happens in Microsoft's browser.") && !t.endsWith("on your computer.")), "the credentials sentence");
    await openTab("Minecraft");
    const setSlider = (value) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(slider(), value);
      slider().dispatchEvent(new Event("input", { bubbles: true }));
    };
    // More than any machine here has, so the warning is the critical one.
    setSlider("24");
    const warning = await until(() => document.querySelector('[role="alert"]')?.textContent, "the memory warning").catch(() => "");
    setSlider("6");
    return { windows, privacy, warning };)JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  // The script collects the names of offending tabs, so a failure prints which tab still mentions
  // Windows instead of a bare false.
  EXPECT_EQ(seen["windows"], Json::array()) << seen.dump();
  // The key file here, or the desktop keyring where the run has one.
  EXPECT_THAT(seen["privacy"].get<std::string>(),
              ::testing::AnyOf("Authentication happens in Microsoft's browser. Stored game credentials remain encrypted "
                               "under a key file that only your user account can read.",
                               "Authentication happens in Microsoft's browser. Stored game credentials remain encrypted "
                               "under a key kept in your desktop keyring (Secret Service)."))
      << seen.dump();
  const std::string warning = seen["warning"].get<std::string>();
  // The script turns a warning that did not appear into an empty text, and the two checks are left
  // out then. With a text, it has to speak of the computer and must not name Windows.
  if (!warning.empty()) {
    EXPECT_NE(warning.find("your computer"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("Windows"), std::string::npos) << warning;
  }
  w.snapshot("settings-privacy-linux.png");
}

TEST_F(WindowInWebKit, EverySettingChangedOnThePageSurvivesARestart) {
  // Declared outside the scope so that the values seen in the first run are still there after that
  // window has closed.
  Json first;
  {
    DrivenWindow w(home_, display());
    ASSERT_TRUE(w.wait_for_home());
    // Each switch is read before it is clicked and waited for afterwards, so the test needs no
    // knowledge of the defaults. The final read visits the tabs again and takes the values from
    // freshly drawn controls.
    first = w.eval(std::string(kSettingsPrelude) + R"JS(
      await openSettings();
      const before = await readAll();
      for (const [tab, names] of Object.entries(SWITCHES)) {
        await openTab(tab);
        for (const name of names) {
          const was = switchOf(name).getAttribute("aria-checked");
          switchOf(name).click();
          await until(() => switchOf(name).getAttribute("aria-checked") !== was, name);
        }
      }
      await openTab("Minecraft");
      // What a drag of the slider does: a new value and its input event.
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(slider(), "14");
      slider().dispatchEvent(new Event("input", { bubbles: true }));
      await until(() => document.body.textContent.includes("14 GB will be passed to Java"), "the new memory");
      return { before, after: await readAll() };)JS");
  }
  ASSERT_TRUE(first.is_object()) << first.dump();
  // The tabs are compared with their order, which also shows that the page was fully drawn when
  // the values were read.
  EXPECT_EQ(first["before"]["tabs"], (Json{"Launcher", "Minecraft", "Storage", "Privacy"})) << first.dump();
  // Goes over what the first read found instead of a list of its own, so a switch added to the
  // settings helpers is covered without a change here. The tab names must not change, and the
  // memory has its own check.
  for (const auto& [name, value] : first["before"].items()) {
    if (name == "tabs" || name == "memory") continue;
    EXPECT_NE(first["after"][name], value) << name << " did not change: " << first.dump();
  }
  // The slider's value is text in the page, so the number is compared as "14".
  EXPECT_EQ(first["after"]["memory"], "14") << first.dump();

  DrivenWindow again(home_, display());
  ASSERT_TRUE(again.wait_for_home());
  auto second = again.eval(std::string(kSettingsPrelude) + R"JS(
    await openSettings();
    return await readAll();)JS");
  // Compares the whole object: the tab names, the state of each listed switch and the memory. A
  // setting that was applied on the page but not stored differs here.
  EXPECT_EQ(second, first["after"]) << second.dump();
}

// Xvfb with openbox as its window manager, once for the suite: plain Xvfb
// has none, so nothing would move or maximise there. The pointer is moved
// and pressed with real X events (xdotool), and the window's state is read
// back from the X server (xprop).
class ManagedDisplay {
 public:
  // Built at the first call, so the X server and the window manager run just when a title bar test
  // needs them. It is a server separate from the one in Display, whose tests expect no manager.
  static ManagedDisplay& get() {
    static ManagedDisplay d;
    return d;
  }
  // The name doubles as the sign of success. During construction it is set before the manager is
  // confirmed and cleared again if that fails.
  bool ok() const { return !name.empty(); }
  std::string name, problem;

  // Runs an X tool on this display; its standard output, or "" on failure.
  std::string run(const std::string& tool, std::vector<std::string> args) const {
    // A tool that cannot start, runs over 20 s or ends with an error gives an empty text. Callers
    // search the text for a marker, so a failure reads as "not yet" and the polling goes on.
    platform::ProcessOptions o;
    o.program = tool;
    o.args = std::move(args);
    o.env_set = {{"DISPLAY", name}};
    auto done = platform::run_captured(o, 20s);
    if (!done.has_value() || !done->status.success()) return "";
    return done->out;
  }

 private:
  // Checks for the tools, starts Xvfb, then openbox on it, and waits until openbox has taken
  // charge. An early return leaves `name` empty and a reason in `problem`, and the destructor ends
  // whatever was started by then.
  ManagedDisplay() {
    // The tools are looked for before anything is started, so a machine lacking one of them skips
    // without leaving a server to end.
    for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"}) {
      if (!platform::find_on_path(tool)) {
        problem = fmt::format("{} is not installed (scripts/install-deps.sh installs it)", tool);
        return;
      }
    }
    auto started_x = start_xvfb(xvfb, problem);
    if (!started_x) return;
    // Held in a local for now. `name` is what ok() looks at, so it is not set while a failed start
    // of the manager can still return from here.
    std::string display = *started_x;
    platform::ProcessOptions m;
    m.program = "openbox";
    m.args = {"--sm-disable"};
    m.env_set = {{"DISPLAY", display}};
    // Nobody reads the manager's output, and a pipe that filled up would block it in the middle of
    // a test.
    m.stdout_mode = platform::Output::discard;
    m.stderr_mode = platform::Output::discard;
    auto started = platform::Process::start(m);
    if (!started.has_value()) {
      problem = started.error().message;
      return;
    }
    wm = std::move(*started);
    // Set before the polling because run() passes `name` as DISPLAY; with an empty name xprop
    // could not ask this server.
    name = display;
    // The manager is in charge once it names its check window on the root.
    for (int i = 0; i < 200; ++i) {
      // The property points to a window owned by the running manager, and xprop prints "window id
      // #" when it exists. With 200 rounds and a pause of 50 ms the wait is about 10 s, plus the
      // time the tool itself takes.
      if (run("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id #") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    // Taking the name back makes ok() false, so the tests skip with the reason below instead of
    // running on a display without a manager.
    name.clear();
    problem = "openbox did not take over the display";
  }
  ~ManagedDisplay() {
    // The manager goes first, while the server it is connected to still runs.
    end_server(wm);
    end_server(xvfb);
  }
  std::unique_ptr<platform::Process> xvfb, wm;
};

// For behaviour that needs a window manager: moving, maximising and minimising are carried out by
// the manager and not by the window. The helpers read the window's state from the X server,
// independently of what the page believes.
class TitleBarUnderWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same two reasons to skip as in the other fixture, with the managed display in place of
    // the plain one.
    if (!embedded_ui_built()) GTEST_SKIP() << "the UI is not part of this build";
    if (!ManagedDisplay::get().ok()) GTEST_SKIP() << ManagedDisplay::get().problem;
  }
  const ManagedDisplay& x() const { return ManagedDisplay::get(); }
  // The text xprop prints for the property. It lists the states in force, and it is empty when the
  // tool failed, for example because the window has gone.
  std::string state(const std::string& id) const { return x().run("xprop", {"-id", id, "_NET_WM_STATE"}); }
  bool maximised(const std::string& id) const {
    auto s = state(id);
    // Both directions are required, since a manager can stretch a window along one axis alone. A
    // failed xprop call gives no match and so counts as not maximised.
    return s.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           s.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  }
  // Waits up to 10 s for `test`.
  template <class Test>
  bool eventually(Test test) const {
    // The condition is tried first and the pause comes after it, so a condition already met costs
    // no time. The 10 s are 200 pauses of 50 ms; a condition that runs tools or asks the window
    // makes the real limit longer.
    for (int i = 0; i < 200; ++i) {
      if (test()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  testing::TempHome home_;
};

// The screen point at the middle of the first element matching `selector`
// in the window at `geometry`; the page is zoomed, and WebKit reports boxes
// inside the zoom in zoomed lengths (see measure_frame).
Json screen_point(DrivenWindow& w, const std::string& selector, const Json& geometry) {
  // The point is relative to the page, and the caller adds the window's position. `hit` tells
  // whether a press there would reach the element or something covering it. The selector is
  // inserted as a JSON text and serves twice, as the query and as the name in the timeout message.
  return w.eval(fmt::format(R"JS(
    // The page has taken the window's current size (after a maximise or a
    // restore) and laid itself out again.
    await until(() => innerWidth === {1} && innerHeight === {2}, "the page at the window's size");
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const el = await until(() => document.querySelector({0}), {0});
    const frame = document.querySelector(".launcher-shell");
    const zoom = Number(getComputedStyle(frame).zoom) || 1;
    const probe = document.createElement("div");
    probe.style.cssText = "position:fixed;left:0;top:0;width:100%;height:100%;pointer-events:none";
    frame.appendChild(probe);
    const scale = Math.abs(probe.getBoundingClientRect().width - innerWidth) < 1 ? 1 : zoom;
    probe.remove();
    const box = el.getBoundingClientRect();
    const x = Math.round((box.left + box.width / 2) * scale), y = Math.round((box.top + box.height / 2) * scale);
    // The bar's spacer may be flat: what counts is that the press lands on
    // the bar itself or inside the element, not on a control of the bar.
    const hit = document.elementFromPoint(x, y);
    const onBar = el.classList.contains("titlebar-spacer") && hit?.classList.contains("launcher-titlebar");
    return {{ x, y, hit: Boolean(hit && (hit === el || el.contains(hit) || onBar)) }};)JS",
                            json::to_compact(Json(selector)), geometry["width"].get<int>(),
                            geometry["height"].get<int>()));
}

TEST_F(TitleBarUnderWindowManager, TheBarMovesMaximisesMinimisesAndClosesTheWindow) {
  // Opened on the managed display by name; DrivenWindow itself does not know which kind of display
  // it gets.
  DrivenWindow w(home_, x().name);
  ASSERT_TRUE(w.wait_for_home());
  std::string id;
  // The window is found through the program's process id, and the search is repeated because the
  // page can be ready a little before the manager has the window listed as visible.
  ASSERT_TRUE(eventually([&] {
    auto found = x().run("xdotool", {"search", "--onlyvisible", "--pid", std::to_string(w.pid())});
    // The search may print several windows, one per line, and the first is taken. Without a
    // newline the whole text is used, and a failed search leaves an empty id, which keeps the
    // polling going.
    id = found.substr(0, found.find('\n'));
    return !id.empty();
  })) << "the window is not on the display";
  // Asks the shell again at each call, as the window's place and size change during the test.
  auto geometry = [&] { return w.request(Json{{"op", "geometry"}}); };
  // Where a point of the page is on the screen, with the window where it is now.
  auto on_screen = [&](const std::string& selector) -> std::pair<int, int> {
    // One reading serves both uses: its size tells screen_point which layout to wait for, and its
    // position is added to the point. Two readings could differ while the window moves.
    auto g = geometry();
    auto p = screen_point(w, selector, g);
    EXPECT_EQ(p["hit"], true) << selector << " is covered: " << p.dump();
    return {g["x"].get<int>() + p["x"].get<int>(), g["y"].get<int>() + p["y"].get<int>()};
  };
  // The arguments form one chain for a single xdotool call, so the pauses between the steps are
  // kept by the tool and not by the test. A failure is not reported here; the state checks that
  // follow show it.
  auto xdo = [&](std::vector<std::string> args) { x().run("xdotool", std::move(args)); };
  // The position and size before anything was done. The drag is measured against the position and
  // the restore against the width.
  const auto start = geometry();
  ASSERT_TRUE(start.is_object()) << start.dump();
  EXPECT_FALSE(maximised(id)) << state(id);

  // Pressing the bar's empty middle and dragging moves the window.
  auto [bx, by] = on_screen(".launcher-titlebar .titlebar-spacer");
  // The page asks the shell to start the move once the press reached it, and
  // only then does the window manager take the pointer; how long that takes
  // depends on the machine's load. So the button stays down and the pointer
  // keeps moving at the drop point (a motion the manager has not seen yet
  // would be lost) until the window has followed it, and only then lets go.
  auto moved = [&] {
    // The window has to be exactly 120 to the right and 90 down from where it began, the same
    // distance as between the press and the drop point. Both axes are taken from one reading.
    auto g = geometry();
    return g["x"] == start["x"].get<int>() + 120 && g["y"] == start["y"].get<int>() + 90;
  };
  // Presses the button and makes a first, short motion of 40 by 30 with it held, which is what a
  // drag begins with. The release comes much later.
  xdo({"mousemove", std::to_string(bx), std::to_string(by), "sleep", "0.3", "mousedown", "1", "mousemove",
       std::to_string(bx + 40), std::to_string(by + 30)});
  // The result is left unused on purpose, because the button has to be released whether or not the
  // window has arrived. The expectation after the release does the judging.
  eventually([&] {
    // Goes to a point one pixel short and then to the target. A pointer sent to where it already
    // stands makes no motion event, so the detour ensures that each round produces one.
    xdo({"mousemove", std::to_string(bx + 119), std::to_string(by + 89), "mousemove", std::to_string(bx + 120),
         std::to_string(by + 90)});
    return moved();
  });
  // Released before the check, so a failed drag does not leave the button held for the clicks that
  // follow.
  xdo({"mouseup", "1"});
  // Checked again after the release, since a manager could still move the window when the drag
  // ends.
  EXPECT_TRUE(eventually(moved)) << "from " << start.dump() << " to " << geometry().dump();
  EXPECT_FALSE(maximised(id)) << state(id);

  // A double click there maximises it to the screen and another restores it.
  std::tie(bx, by) = on_screen(".launcher-titlebar .titlebar-spacer");
  // Two clicks 80 ms apart, close enough to count as a double click. The pause before them lets
  // the page notice the pointer at its new place.
  xdo({"mousemove", std::to_string(bx), std::to_string(by), "sleep", "0.2", "click", "--repeat", "2", "--delay", "80",
       "1"});
  // Waits for the manager's state and for the shell's own size, because the second follows the
  // first with some delay. 1600 is the width of the screen that start_xvfb asks for.
  EXPECT_TRUE(eventually([&] { return maximised(id) && geometry()["width"] == 1600; }))
      << state(id) << geometry().dump();
  // The middle of the bar has moved with the new width, so the point is worked out again;
  // screen_point waits until the page has the maximised size.
  std::tie(bx, by) = on_screen(".launcher-titlebar .titlebar-spacer");
  xdo({"mousemove", std::to_string(bx), std::to_string(by), "sleep", "0.2", "click", "--repeat", "2", "--delay", "80",
       "1"});
  // Compares the width with the one at the start: leaving the maximised state is not enough, the
  // former size has to come back.
  EXPECT_TRUE(eventually([&] { return !maximised(id) && geometry()["width"] == start["width"]; }))
      << state(id) << geometry().dump();

  // Finds a button of the bar by its accessible label. on_screen also records a failure when
  // something covers it, so a click that goes to the wrong element is explained.
  auto press = [&](const std::string& label) {
    auto [px, py] = on_screen(fmt::format(R"(.launcher-titlebar button[aria-label="{}"])", label));
    xdo({"mousemove", std::to_string(px), std::to_string(py), "sleep", "0.2", "click", "1"});
  };

  // The bar's panels take presses: a drag that starts on the notification
  // panel moves nothing, and the account menu opens from its toggle in its
  // place.
  press("Notifications");
  ASSERT_EQ(w.eval(R"JS(await until(() => document.querySelector('[role="dialog"][aria-label="Notifications"]'), "the notification panel"); return true;)JS"), true);
  // A new reference, as the window now stands where the first drag and the restore left it and not
  // at `start`.
  const auto before_drag = geometry();
  auto [nx, ny] = on_screen(".notification-center .titlebar-panel-empty");
  // The long pause after the press leaves time for a move request to reach the manager if the
  // panel wrongly started one. Moving at once could end the drag before that and hide the mistake.
  xdo({"mousemove", std::to_string(nx), std::to_string(ny), "sleep", "0.3", "mousedown", "1", "sleep", "1.5", "mousemove",
       std::to_string(nx + 40), std::to_string(ny + 30), "sleep", "0.3", "mousemove", std::to_string(nx + 120),
       std::to_string(ny + 90), "sleep", "0.5", "mouseup", "1", "sleep", "1"});
  // Read after the chain's last pause, so a window that had followed the pointer would be 120 and
  // 90 away by now.
  EXPECT_EQ(geometry()["x"], before_drag["x"]) << geometry().dump();
  EXPECT_EQ(geometry()["y"], before_drag["y"]) << geometry().dump();
  press("Account menu");
  // Waits for the "Sign in" entry at the top, since the menu may be in the page before the
  // signed-out state has reached its first entry.
  auto menu = w.eval(R"JS(
    const menu = await until(() => document.querySelector('[role="menu"][aria-label="Account menu"]'), "the account menu");
    await until(() => menu.querySelector('[role="menuitem"]')?.textContent === "Sign in", "the signed-out copy of the trigger");
    return {
      entries: [...menu.querySelectorAll('[role="menuitem"]')].map((e) => e.textContent),
      notifications: document.querySelector('[role="dialog"][aria-label="Notifications"]') !== null,
    };)JS");
  // The entries are compared with their order. The first repeats the text of the button that
  // opened the menu, which is why it begins with "Sign in" and ends with another entry for signing
  // in.
  EXPECT_EQ(menu["entries"], Json::array({"Sign in", "Account settings", "Update log", "Sign in / Register"})) << menu.dump();
  // The notification panel was still open when the account button was pressed; opening one panel
  // has to close the other.
  EXPECT_EQ(menu["notifications"], false) << menu.dump();
  // A second press on the same button must close the menu again, which the next line waits for.
  press("Account menu");
  EXPECT_EQ(w.eval(R"JS(await until(() => !document.querySelector('[role="menu"]'), "the menu closed"); return true;)JS"), true);

  // The window buttons: maximise and restore, minimise, close.
  press("Maximize or restore window");
  EXPECT_TRUE(eventually([&] { return maximised(id); })) << state(id);
  press("Maximize or restore window");
  EXPECT_TRUE(eventually([&] { return !maximised(id); })) << state(id);
  press("Minimize window");
  // The manager marks a minimised window as hidden. The page cannot be asked reliably in this
  // state, so the check reads the X server.
  EXPECT_TRUE(eventually([&] { return state(id).find("_NET_WM_STATE_HIDDEN") != std::string::npos; })) << state(id);
  // Brings the window back before the close button is pressed, because a minimised window has
  // nothing on the screen to click.
  xdo({"windowactivate", "--sync", id});
  EXPECT_TRUE(eventually([&] { return state(id).find("_NET_WM_STATE_HIDDEN") == std::string::npos; })) << state(id);
  press("Close window");
  // The program has to end by itself after the page's button, with code 0. Once it has,
  // wait_for_exit drops the process and the destructor sends no close request.
  EXPECT_EQ(w.wait_for_exit(30s), 0) << w.log_text();
}

// The compatibility and crash-help dialogs as the real engine draws them: a
// duplicate mod's warning opens the compatibility dialog with its first
// button focused, "Disable this mod" repairs it with a backup and "Undo
// repair" puts the identical file back; a crash card handed to the window
// opens crash help with its technical details behind a summary.
TEST_F(WindowInWebKit, AModIsRepairedAndUndoneFromTheCompatibilityDialog) {
  const auto instance = home_.launcher_data() / "instances" / "webkit-repair";
  // Both jars carry the same mod id and version, which is what makes the second one a duplicate.
  const std::string mod = R"({"schemaVersion":1,"id":"examplelib","version":"1.0.0"})";
  testing::put(instance / "mods" / "lib-a.jar", testing::jar_bytes({{"fabric.mod.json", mod}}));
  testing::put(instance / "mods" / "lib-b.jar", testing::jar_bytes({{"fabric.mod.json", mod}}));
  // The bytes before the repair, compared at the end to show that the undo restored the file and
  // did not write a similar one.
  const std::string original = testing::slurp(instance / "mods" / "lib-b.jar");
  // "Fabric" on the card agrees with the fabric.mod.json inside the jars.
  ASSERT_TRUE(store_library_card({{"id", "webkit-repair"}, {"name", "WebKit Repair"}, {"version", "1.20.1"},
                                  {"loader", "Fabric"}}));
  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // The steps depend on each other: the repair has to show "Solution applied" before the files are
  // listed, and the undo has to finish before the dialog is closed. Crash help is opened
  // afterwards by an event carrying a made-up report, so no game has to crash.
  auto seen = w.eval(R"JS(
    const byText = (root, selector, text) => [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    (await until(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    (await until(() => document.querySelector('article[data-instance-id="webkit-repair"]'), "the card")).click();
    const row = await until(() => document.querySelector('li.mc-row[data-file-name="lib-b.jar"]'), "the row");
    (await until(() => row.querySelector('[aria-label^="Compatibility warnings for"]'), "the warning mark")).click();
    const dialog = await until(() => document.querySelector('[role="dialog"].mc-compat-dialog'), "the dialog");
    const title = dialog.querySelector("h2").textContent;
    const focused = await until(() => dialog.contains(document.activeElement) && document.activeElement.tagName === "BUTTON"
      ? document.activeElement.textContent : null, "the first button focused");
    byText(dialog, "button", "Disable this mod").click();
    await until(() => byText(dialog, "strong", "Solution applied"), "the repair");
    const disabled = await call("list_instance_content", { instanceId: "webkit-repair" });
    byText(dialog, "button", "Undo repair").click();
    await until(() => byText(dialog, "strong", "Original files restored"), "the undo");
    byText(dialog, "button", "Done").click();
    await until(() => !document.querySelector('[role="dialog"].mc-compat-dialog'), "the dialog closed");
    window.dispatchEvent(new CustomEvent("kelvo:minecraft-crash-help", { detail: { instanceId: "webkit-repair", report: {
      title: "Minecraft stopped unexpectedly", explanation: "No cause was found.", confidence: "unknown", steps: ["Try again."],
      mods: [], evidence: [], exitCode: null, logFiles: ["logs/latest.log"] } } }));
    const crash = await until(() => document.querySelector('[role="dialog"].mc-crash-dialog'), "crash help");
    const confidence = crash.querySelector(".mc-crash-confidence").textContent;
    const details = crash.querySelector("details");
    const closedBefore = !details.open;
    details.querySelector("summary").click();
    await until(() => details.open, "the details open");
    const evidence = details.querySelector("p").textContent;
    return { title, focused, disabled: disabled.value.map((i) => i.fileName).sort(), confidence, closedBefore, evidence };)JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  EXPECT_EQ(seen["title"], "Compatibility warning") << seen.dump();
  // The text of the focused button. The script waits until the focus is on a button inside the
  // dialog, so a focus left behind on the page gives a timeout.
  EXPECT_EQ(seen["focused"], "Disable this mod") << seen.dump();
  // Disabling renames the file with ".disabled" and leaves it in place. The list was taken between
  // repair and undo and sorted in the script, so the order does not depend on the back end.
  EXPECT_EQ(seen["disabled"], (Json{"lib-a.jar", "lib-b.jar.disabled"})) << seen.dump();
  EXPECT_EQ(seen["confidence"], "CAUSE UNKNOWN") << seen.dump();
  EXPECT_EQ(seen["closedBefore"], true) << seen.dump();
  // The report handed in has an empty list of evidence, and this sentence takes its place behind
  // the summary.
  EXPECT_EQ(seen["evidence"], "No clear error signature was found in this launch's logs.") << seen.dump();
  EXPECT_EQ(testing::slurp(instance / "mods" / "lib-b.jar"), original);
  // The jar back under its name is not enough: a copy left with the suffix would show that the
  // undo copied the file instead of renaming it back.
  EXPECT_FALSE(std::filesystem::exists(instance / "mods" / "lib-b.jar.disabled"));
}

// "Save to PC" from the instance manager's transfer menu as the real engine
// draws it: the menu inside the window, the scripted save dialog with the
// suggested name and the pack filter, the archive written and the toast.
TEST_F(WindowInWebKit, AnInstanceIsSavedToThePcFromTheTransferMenu) {
  testing::put(home_.launcher_data() / "instances" / "webkit-export" / "mods" / "a.jar", "jar bytes");
  // The name contains a slash and a colon on purpose, two characters that need replacing in a file
  // name. The page may show them, but the suggested name may not hold them.
  ASSERT_TRUE(store_library_card({{"id", "webkit-export"}, {"name", "Web/Kit: Export"}, {"version", "1.21.1"},
                                  {"loader", "Fabric"}}));
  const auto target = home_.root() / "saved.zip";
  const auto dialog_log = home_.root() / "dialogs.log";
  // The first variable answers the save dialog with the target path, and the second has the
  // request logged, so the suggestion made to the player can be read afterwards.
  DrivenWindow w(home_, display(),
                 {{"KELVO_TEST_DIALOG_RESPONSES", Json::array({target.string()}).dump()},
                  {"KELVO_TEST_DIALOG_LOG", dialog_log.string()}});
  ASSERT_TRUE(w.wait_for_home());
  // The menu's box is measured while it is open and before its first item is pressed. The script
  // waits for either toast, success or failure, so a failed export is reported by its title and
  // message instead of by a timeout.
  auto seen = w.eval(R"JS(
    (await until(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    (await until(() => document.querySelector('article[data-instance-id="webkit-export"]'), "the card")).click();
    const button = await until(() => document.querySelector('button[aria-label="Export modpack"]'), "the export button");
    button.click();
    const menu = await until(() => document.querySelector('[role="menu"][aria-label="Export modpack"]'), "the menu");
    await until(() => document.activeElement?.textContent === "Save to PC", "the first item focused");
    const r = menu.getBoundingClientRect();
    const inside = r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;
    const items = [...menu.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent);
    document.activeElement.click();
    const title = await until(() => [...document.querySelectorAll(".toast-title")]
      .find((t) => t.textContent === "Shareable modpack created" || t.textContent === "Modpack export failed"), "the toast");
    return { items, inside, title: title.textContent,
             message: title.closest(".toast").querySelector(".toast-message").textContent };)JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  // The three ways out of the instance manager, in the menu's order.
  EXPECT_EQ(seen["items"], (Json::array({"Save to PC", "Create code", "Install on server"}))) << seen.dump();
  EXPECT_EQ(seen["inside"], true) << seen.dump();
  EXPECT_EQ(seen["title"], "Shareable modpack created") << seen.dump();
  // The toast keeps the name as the player wrote it, slash and colon included, in contrast to the
  // file name checked below.
  EXPECT_EQ(seen["message"], "Web/Kit: Export was exported. Friends can import this ZIP in My Modpacks.") << seen.dump();
  // The scripted answer and not the suggested name decides where the archive goes.
  EXPECT_TRUE(std::filesystem::is_regular_file(target));
  std::ifstream log(dialog_log);
  std::string line;
  ASSERT_TRUE(std::getline(log, line)) << "the save dialog never reached the shell";
  auto logged = json::parse(line);
  ASSERT_TRUE(logged.has_value());
  // Slash and colon each became a hyphen and the space stayed: "Web/Kit: Export" gives "Web-Kit-
  // Export", to which the extension is added.
  EXPECT_EQ(logged->json()["defaultPath"], "Web-Kit- Export.zip") << line;
  // One filter with the extension written without a dot.
  EXPECT_EQ(logged->json()["filters"], (Json::array({Json{{"name", "Shareable Kelvo modpack"}, {"extensions", {"zip"}}}})))
      << line;
}

// "Install on server" from the transfer menu as the real engine draws it,
// against a real OpenSSH server on loopback: the server is connected once its
// fingerprint was checked and confirmed, the preview lists add, replace and
// skip, the install keeps the old files in its backup, and the restore puts
// them back byte for byte.
TEST_F(WindowInWebKit, AnInstanceIsInstalledOnAServerAndRestoredFromTheDeploymentDialog) {
  // The optional holds the reason when no OpenSSH server can be run here, and then the test is
  // skipped with it.
  if (auto why = testing::SshdServer::unavailable()) GTEST_SKIP() << *why;
  testing::SshdServer sshd;
  const auto world = sshd.files() / "webkit-world";
  // The two jars have different mod ids and so different bytes. That makes the preview say
  // Replace, and it lets the last checks tell the restored file from the installed one.
  const std::string old_jar = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("shared-old", "1.0.0")}});
  const std::string new_jar = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("shared-new", "1.0.0")}});
  testing::put(world / "mods" / "shared.jar", old_jar);
  testing::put(world / "config" / "server.toml", "motd = \"old\"\n");
  // Done after the files were written, first for the folder and then for each entry below it, so
  // nothing put there later would be covered. The server's login user has to be able to change
  // them.
  sshd.hand_over(world);
  for (const auto& e : std::filesystem::recursive_directory_iterator(world)) sshd.hand_over(e.path());
  const auto instance = home_.launcher_data() / "instances" / "webkit-deploy";
  testing::put(instance / "mods" / "shared.jar", new_jar);
  // Absent on the server, so it is the file the preview lists as Add and the restore has to remove
  // again.
  testing::put(instance / "mods" / "added.jar", testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("added", "1.0.0")}}));
  testing::put(instance / "config" / "server.toml", "motd = \"new\"\n");
  // Also absent on the server, but a config file; it is the case that the preview shows as
  // Excluded.
  testing::put(instance / "config" / "client.toml", "client only");
  ASSERT_TRUE(store_library_card({{"id", "webkit-deploy"}, {"name", "WebKit Deploy"}, {"version", "1.21.1"},
                                  {"loader", "Fabric"}}));
  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // The details of this run's server. They are handed to the script as one object literal, so a
  // password with quotes or backslashes arrives unchanged.
  const Json server = {{"port", std::to_string(sshd.port())},
                       {"user", testing::SshdServer::plain_user()},
                       {"password", sshd.password()},
                       {"folder", world.string()}};
  // The server object comes before the script that reads it. The two confirmations, for configs
  // and for the stopped server, are ticked before "Install" is expected to be enabled, and the
  // actions are read before that, so they describe the preview and not the result.
  auto seen = w.eval(std::string("const server = ") + server.dump() + ";\n" + R"JS(
    const patient = (test, what) => until(test, what, 90000, 25);
    const byText = (root, selector, text) => [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    const enabled = (root, text) => patient(() => { const b = byText(root, "button", text); return b && !b.disabled ? b : null; }, text + " enabled");
    const field = (root, label) => [...root.querySelectorAll("label.mc-field")].find((l) => l.querySelector("span")?.textContent === label)?.querySelector("input");
    const check = (root, text) => byText(root, "label.deploy-check", text).querySelector("input").click();
    (await until(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    (await until(() => document.querySelector('article[data-instance-id="webkit-deploy"]'), "the card")).click();
    (await until(() => document.querySelector('button[aria-label="Export modpack"]'), "the export button")).click();
    const menu = await until(() => document.querySelector('[role="menu"][aria-label="Export modpack"]'), "the menu");
    const items = [...menu.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent);
    byText(menu, '[role="menuitem"]', "Install on server").click();
    const dialog = await until(() => document.querySelector('[data-testid="server-deploy-dialog"]'), "the dialog");
    await until(() => byText(dialog, "p", "No servers connected."), "the empty list");
    await until(() => document.activeElement?.textContent === "Cancel", "the first button focused");
    (await enabled(dialog, "Connect server")).click();
    await until(() => field(dialog, "Name"), "the form");
    setValue(field(dialog, "Name"), "WebKit SFTP");
    setValue(field(dialog, "Host"), "127.0.0.1");
    setValue(field(dialog, "Port"), server.port);
    setValue(field(dialog, "Username"), server.user);
    setValue(field(dialog, "Password"), server.password);
    setValue(field(dialog, "Server folder"), server.folder);
    (await enabled(dialog, "Check server key")).click();
    const fingerprint = (await patient(() => dialog.querySelector('[data-testid="server-fingerprint"]'), "the fingerprint")).textContent;
    const connectBeforeConfirming = byText(dialog, "button", "Connect").disabled;
    check(dialog, "I checked this fingerprint with my hoster.");
    (await enabled(dialog, "Connect")).click();
    await patient(() => byText(dialog, "strong", "WebKit SFTP"), "the saved server");
    (await enabled(dialog, "Select")).click();
    await patient(() => byText(dialog, "h2", "Review installation"), "the review");
    const actions = {};
    for (const row of dialog.querySelectorAll(".deploy-file")) {
      if (!row.querySelector("input")) continue;
      actions[row.querySelector(".deploy-file-path").textContent] = row.querySelector(".deploy-file-action").textContent;
    }
    check(dialog, "Sync server configs · check for private information first");
    check(dialog, "I stopped the server in its panel.");
    (await enabled(dialog, "Install")).click();
    const outcome = await patient(() => dialog.querySelector('[data-testid="deploy-outcome"]'), "the result");
    const installed = outcome.textContent;
    const backup = dialog.querySelector('[data-testid="deploy-backup-id"]').textContent;
    byText(dialog, "button", "Copy").click();
    const copied = await patient(() => byText(dialog, "button", "Copied") ? "Copied"
      : byText(dialog, "p", "Copy failed. Select the backup ID to copy it.")?.textContent, "the copy's outcome");
    check(dialog, "The server is still stopped.");
    (await enabled(dialog, "Restore backup")).click();
    await patient(() => dialog.querySelector('[data-testid="deploy-outcome"]')?.textContent === "Original server files restored.", "the restore");
    const box = dialog.closest('[role="dialog"]').getBoundingClientRect();
    const inside = box.left >= 0 && box.top >= 0 && box.right <= innerWidth && box.bottom <= innerHeight;
    return { items, fingerprint, connectBeforeConfirming, actions, installed, backup, copied, inside };)JS",
                     std::chrono::minutes(4));
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  EXPECT_EQ(seen["items"], (Json::array({"Save to PC", "Create code", "Install on server"}))) << seen.dump();
  // The text shown to the player has to equal the fingerprint of the server's real key, which is
  // what makes the confirmation worth asking for.
  EXPECT_EQ(seen["fingerprint"], sshd.fingerprint());
  // Read before the box was ticked: without the confirmation the password is not sent, because
  // "Connect" cannot be pressed.
  EXPECT_EQ(seen["connectBeforeConfirming"], true);
  // The actions before config syncing was switched on. server.toml exists on both sides and
  // differs, so it is a Replace, while client.toml is not offered for the server. Rows without a
  // checkbox were left out by the script.
  EXPECT_EQ(seen["actions"], (Json{{"config/client.toml", "Excluded"},
                                   {"config/server.toml", "Replace"},
                                   {"mods/added.jar", "Add"},
                                   {"mods/shared.jar", "Replace"}}))
      << seen.dump();
  EXPECT_EQ(seen["installed"], "Installed. Start your server in its hoster panel.");
  EXPECT_EQ(seen["inside"], true);
  // The script also accepts the sentence shown when copying fails, so this tells a refused
  // clipboard from a dialog that did not react.
  EXPECT_EQ(seen["copied"], "Copied") << seen.dump();
  // The id shown in the dialog is the name of the backup's folder on the server, which is how a
  // player would find it by hand.
  const auto backup = world / ".kelvo-deploy" / seen["backup"].get<std::string>();
  // The old jar is still in the backup after the restore, so restoring copies from the backup and
  // does not empty it.
  EXPECT_EQ(testing::slurp(backup / "original" / "mods" / "shared.jar"), old_jar);
  // One marker shows that the backup was finished and the next that it was undone. Both hold the
  // same text, so the file's name carries the meaning.
  EXPECT_EQ(testing::slurp(backup / "complete.txt"), "kelvo-deployment-v1");
  EXPECT_EQ(testing::slurp(backup / "undone.txt"), "kelvo-deployment-v1");
  // On the server itself: the replaced files have their old bytes back, and the file that the
  // install added is gone.
  EXPECT_EQ(testing::slurp(world / "mods" / "shared.jar"), old_jar);
  EXPECT_EQ(testing::slurp(world / "config" / "server.toml"), "motd = \"old\"\n");
  EXPECT_FALSE(std::filesystem::exists(world / "mods" / "added.jar"));
}

// A CurseForge pack imported from the real window: "Import" → "From PC",
// the manual download dialog for the file CurseForge withholds, the file
// handed in through the scripted file dialog, "Continue", and the new card,
// all as WebKit draws them.
TEST_F(WindowInWebKit, ACurseForgePackWithAWithheldFileIsImportedThroughTheManualDialog) {
  testing::FakeHttps server;
  testing::FakeCatalogue catalogue(server);
  catalogue.publish_curseforge_project(100, "Auto Mod");
  catalogue.publish_curseforge_project(400, "Hand Made");
  // Published with its defaults, so the window can download this one without help; it is the
  // counterpart of the withheld file below.
  catalogue.publish({.id = 10, .mod_id = 100});
  const std::string withheld = "the bytes the player downloads";
  // `automatic_download = false` is what makes the window ask the player for this file. The bytes
  // are given here so that the file handed in can be checked against the published one.
  catalogue.publish({.id = 40, .mod_id = 400, .file_name = "hand-made.jar", .automatic_download = false,
                     .file_bytes = withheld});
  // The pack names its files by project and file number alone. 100 with 10 and 400 with 40 refer
  // to the two files published above.
  const auto pack = testing::put(
      home_.root() / "Downloads/webkit-pack.zip",
      testing::curseforge_pack({{"minecraft", {{"version", "1.21.1"}, {"modLoaders", {{{"id", "fabric-0.16.5"}, {"primary", true}}}}}},
                                {"name", "WebKit Pack"},
                                {"version", "1"},
                                {"files", {{{"projectID", 100}, {"fileID", 10}}, {{"projectID", 400}, {"fileID", 40}}}}},
                               {}));
  // The same name and the same bytes as the published file, as if the player had downloaded it.
  // Other bytes would not reach "Verified" in the dialog.
  const auto picked = testing::put(home_.root() / "Downloads/hand-made.jar", withheld);
  // The answers are used in order: the first chooser, opened by "From PC", gets the pack, and the
  // second, opened by "Select file", gets the jar.
  DrivenWindow w(home_, display(),
                 through_fake(server, {{"CURSEFORGE_API_KEY", "webkit-key"},
                                       {"KELVO_TEST_DIALOG_RESPONSES", Json::array({pack.string(), picked.string()}).dump()}}));
  ASSERT_TRUE(w.wait_for_home());
  // The state of "Continue" is read before the file is handed in. The toast and the card are then
  // waited for separately, since the message alone does not show that the library was drawn again.
  auto seen = w.eval(R"JS(
    const patient = (test, what) => until(test, what, 120000, 50);
    const byText = (root, selector, text) => [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    (await patient(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    (await patient(() => byText(document, "button", "Import"), "Import")).click();
    (await patient(() => byText(document, '[role="menuitem"]', "From PC"), "From PC")).click();
    const dialog = await patient(() => byText(document, "h2", "Missing CurseForge files")?.closest('[role="dialog"]'), "the manual dialog");
    const line = await patient(() => byText(dialog, "p", "WebKit Pack · 1 remaining"), "the remaining line");
    const focused = document.activeElement?.getAttribute("aria-label");
    const continueDisabled = byText(dialog, "button", "Continue").disabled;
    byText(dialog, "button", "Select file").click();
    await patient(() => byText(dialog, "span", "Verified"), "the verified file");
    byText(dialog, "button", "Continue").click();
    const toast = await patient(() => [...document.querySelectorAll(".toast-title")].find((t) => t.textContent === "WebKit Pack imported"), "the imported toast");
    const message = toast.closest(".toast").querySelector(".toast-message").textContent;
    const card = await patient(() => [...document.querySelectorAll("article[data-instance-id]")].find((a) => a.getAttribute("aria-label") === "WebKit Pack"), "the card");
    await patient(() => !byText(document, "h2", "Missing CurseForge files"), "the dialog gone");
    return { line: line.textContent, focused, continueDisabled, message, id: card.getAttribute("data-instance-id") };)JS",
                     std::chrono::minutes(4));
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  EXPECT_EQ(seen["focused"], "Minimize missing files") << seen.dump();
  EXPECT_EQ(seen["continueDisabled"], true) << seen.dump();
  // One file downloaded and one handed in make two.
  EXPECT_EQ(seen["message"], "2 files are ready to use.") << seen.dump();
  // The new instance's id is not known beforehand. It is taken from the card and is also the
  // folder's name.
  const auto instance = home_.launcher_data() / "instances" / seen["id"].get<std::string>();
  EXPECT_EQ(testing::slurp(instance / "mods/hand-made.jar"), withheld);
  // This file was published without a name; the catalogue fake builds one from the project and
  // file numbers, 100 and 10.
  EXPECT_TRUE(std::filesystem::exists(instance / "mods/100-10.jar"));
  // The player's download must be copied and not moved or changed.
  EXPECT_EQ(testing::slurp(picked), withheld) << "the player's file was changed";
}

TEST_F(WindowInWebKit, ClosingTheWindowWithAManualDownloadPendingEndsTheLauncherAndTheInstall) {
  testing::FakeHttps server;
  testing::FakeCatalogue catalogue(server);
  // The only file of the pack is withheld, so the install has nothing else to do and stays waiting
  // for the player.
  catalogue.publish({.id = 40, .mod_id = 400, .file_name = "hand-made.jar", .automatic_download = false,
                     .file_bytes = "the bytes the player would download"});
  const auto pack = testing::put(
      home_.root() / "Downloads/waiting-pack.zip",
      testing::curseforge_pack({{"minecraft", {{"version", "1.21.1"}, {"modLoaders", {{{"id", "fabric-0.16.5"}, {"primary", true}}}}}},
                                {"name", "Waiting Pack"},
                                {"version", "1"},
                                {"files", {{{"projectID", 400}, {"fileID", 40}}}}},
                               {}));
  // A single answer, for the pack itself. No file is handed in, which leaves the install pending
  // when the window is closed.
  DrivenWindow w(home_, display(),
                 through_fake(server, {{"CURSEFORGE_API_KEY", "webkit-key"},
                                       {"KELVO_TEST_DIALOG_RESPONSES", Json::array({pack.string()}).dump()}}));
  ASSERT_TRUE(w.wait_for_home());
  auto seen = w.eval(R"JS(
    const patient = (test, what) => until(test, what, 120000, 50);
    const byText = (root, selector, text) => [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    (await patient(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    (await patient(() => byText(document, "button", "Import"), "Import")).click();
    (await patient(() => byText(document, '[role="menuitem"]', "From PC"), "From PC")).click();
    await patient(() => byText(document, "h2", "Missing CurseForge files"), "the manual dialog");
    return true;)JS",
                     std::chrono::minutes(2));
  // Reaching the manual dialog proves that the install is really waiting; closing earlier would
  // test an ordinary shutdown.
  ASSERT_EQ(seen, true) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  // The install waits for the player; closing the window ends it and the
  // launcher at once instead of at the half-hour expiry.
  w.request(Json{{"op", "close"}}, 20s);
  // Five seconds are enough for a shutdown that cancels the wait. The fixture's own close allows
  // 30 s, so the test uses wait_for_exit to keep the stricter limit.
  EXPECT_EQ(w.wait_for_exit(5s), 0) << "the launcher did not end with an install waiting; its log:\n" << w.log_text();
  // The pack was being put together in a staging folder beside the instances. The names are
  // checked after the program has ended, so nothing can still be cleaning up.
  for (const auto& entry : std::filesystem::directory_iterator(home_.launcher_data() / "instances")) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(modpacks::is_staging_folder_name(name)) << "left behind: " << name;
  }
}

// The app origin's security policy in the real engine, and the content
// browser's project pages against the catalogue fakes: neither the hostile
// markdown of a Modrinth page nor the hostile HTML of a CurseForge page runs
// a script, loads a picture, keeps a link or an attribute; an inline script,
// eval and an http picture are refused by the policy itself.
TEST_F(WindowInWebKit, TheSecurityPolicyHoldsAndHostileProjectPagesRunAndLoadNothing) {
  testing::FakeHttps server;
  testing::FakeCatalogue catalogue(server);
  // Publishes the project pages that the rest of the test opens; the search answers are replaced
  // below by ones with a single project each.
  testing::publish_browse_tree(server, catalogue);
  // Search answers without pictures on the providers' real hosts: the
  // engine here has nothing between it and the network.
  auto hostile = testing::modrinth_hit("hostile", "hostile", "Hostile");
  // Names under ".invalid" are reserved and do not resolve, so a page that did try to load this
  // would reach nobody. The check on the pictures below would still notice the address.
  hostile["icon_url"] = "https://evil.invalid/icon.png";
  // A search result of one project, with the total of 1 that goes with it.
  catalogue.modrinth_search_pages(nlohmann::json::array({hostile}), 1);
  auto forge = testing::curseforge_project(100, "Hostile Forge");
  // The fake's project has a logo on a real host; without the field the search result asks for no
  // picture.
  forge.erase("logo");
  catalogue.curseforge_search(nlohmann::json::array({forge}), 1);
  DrivenWindow w(home_, display(),
                 through_fake(server, {{"CURSEFORGE_API_KEY", "test-curseforge-key"}}));
  ASSERT_TRUE(w.wait_for_home());

  // Three attempts that the policy must stop, made by the page itself: an inline script, an
  // evaluated text and a picture over plain http. The listener for violations is added first, and
  // the last pause lets its events arrive.
  auto policy = w.eval(R"JS(
    const refused = [];
    document.addEventListener("securitypolicyviolation", (e) => refused.push(e.effectiveDirective));
    const script = document.createElement("script");
    script.textContent = "window.__kelvoInline = true;";
    document.body.append(script);
    // Later, from a timer: code the driver runs directly may evaluate strings.
    const evaluated = await new Promise((resolve) => setTimeout(() => {
      try { resolve(globalThis["ev" + "al"]("1 + 1")); } catch (e) { resolve(e.name); }
    }, 0));
    const loaded = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(true);
      img.onerror = () => resolve(false);
      img.src = "http://tracker.invalid/pixel.png";
    });
    await new Promise((r) => setTimeout(r, 200));
    return { inline: window.__kelvoInline ?? false, evaluated, loaded, refused: [...new Set(refused)].sort() };)JS");
  EXPECT_EQ(policy["inline"], false) << policy.dump();
  // The script returns the error's name, so a refused evaluation gives "EvalError" while a
  // permitted one would give the number 2.
  EXPECT_EQ(policy["evaluated"], "EvalError") << policy.dump();
  EXPECT_EQ(policy["loaded"], false) << policy.dump();
  ASSERT_TRUE(policy["refused"].is_array()) << policy.dump();
  // The directive that stopped the picture has to be among those reported. Others may be in the
  // list too, so the check searches for it instead of comparing the whole list.
  EXPECT_NE(std::find(policy["refused"].begin(), policy["refused"].end(), "img-src"), policy["refused"].end())
      << policy.dump();

  // One project page: search, open, show its description; what it left.
  constexpr const char* kOpenPage = R"JS(
    const click = (el) => el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    const type = (input, text) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.blockedURI));
    click(await until(() => document.querySelector('nav.launcher-rail button[aria-label="Mods"]'), "the Mods button"));
    if (provider === "CurseForge") click(await until(() => document.querySelector('[aria-label="Provider"] button:nth-child(2)'), "the providers"));
    type(await until(() => document.querySelector('input[aria-label="Search projects"]'), "the search box"), query);
    click(await until(() => document.querySelector(`li.cb-row[data-project="${key}"] .cb-row-name`), "the row"));
    click(await until(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent === "Info"), "the Info tab"));
    const body = await until(() => document.querySelector(".cb-body table") && document.querySelector(".cb-body"), "the body");
    await new Promise((r) => setTimeout(r, 400));
    const extra = [];
    for (const el of body.querySelectorAll("*")) {
      const allowed = el.localName === "input" ? ["type", "checked", "disabled", "readonly"] : ["style"];
      for (const a of el.attributes) if (!allowed.includes(a.name)) extra.push(`${el.localName}[${a.name}]`);
    }
    const pictures = [...document.images].map((i) => i.src).filter((s) => !s.startsWith(location.origin));
    const loaded = performance.getEntriesByType("resource").map((e) => e.name).filter((n) => /tracker|evil/.test(n));
    const text = body.textContent;
    click([...document.querySelectorAll("button")].find((b) => b.textContent === "BACK TO RESULTS"));
    return { ran: window.__kelvoHostile ?? null, extra, pictures, loaded, violations, text };)JS";
  // One row per provider: `provider` picks the tab, `query` goes into the search box, and `key` is
  // the row's data-project attribute. `kept` is harmless text of the description that must still
  // be there, so that a page cleaned down to nothing does not pass.
  struct Page {
    const char* provider;
    const char* query;
    const char* key;
    const char* kept;
  };
  for (const Page& p : {Page{"Modrinth", "hostile", "Modrinth:hostile", "Press click me or this."},
                        Page{"CurseForge", "hostile", "CurseForge:100", "Intro click me"}}) {
    // Adds the provider's name to failure messages, as both rounds run the same checks.
    SCOPED_TRACE(p.provider);
    // The three values become constants in front of the shared script, each inserted as a JSON
    // text. Both rounds use the same window; the script ends by going back to the results, which
    // leaves the page ready for the next one.
    auto seen = w.eval(fmt::format("const provider = {}, query = {}, key = {};\n", Json(p.provider).dump(),
                                   Json(p.query).dump(), Json(p.key).dump()) +
                       kOpenPage);
    ASSERT_TRUE(seen.is_object()) << seen.dump();
    // Null means that the marker which the hostile page would set was not found.
    EXPECT_EQ(seen["ran"], nullptr) << seen.dump();
    // Lists attributes left on elements of the description, written as element and name. Apart
    // from "style", and four that belong to checkboxes, nothing may remain, so event handlers and
    // links would show up here.
    EXPECT_EQ(seen["extra"], Json::array()) << seen.dump();
    EXPECT_EQ(seen["loaded"], Json::array()) << seen.dump();
    // Empty means that the page did not even try: the hostile parts were removed from the
    // description, and the policy had nothing to refuse.
    EXPECT_EQ(seen["violations"], Json::array()) << seen.dump();
    // Pictures from outside the app's origin may come from the two providers' hosts alone. The
    // prefixes end with a slash, so a longer host name that merely begins the same way does not
    // match.
    for (const auto& picture : seen["pictures"]) {
      const auto src = picture.get<std::string>();
      EXPECT_TRUE(src.starts_with("https://cdn.modrinth.com/") || src.starts_with("https://media.forgecdn.net/")) << src;
    }
    // Searches within the text, because the description has more in it than this sentence.
    EXPECT_NE(seen["text"].get<std::string>().find(p.kept), std::string::npos) << seen.dump();
  }
  w.snapshot("browse.png");
}

// A modpack update as the real engine draws it: the archive comes through
// the scripted file dialog, the preview lists the changes, the update is
// applied and undone, and the instance's files end as they began.
TEST_F(WindowInWebKit, AModpackIsUpdatedAndTheUpdateUndoneFromTheWindow) {
  const auto profile = home_.launcher_data() / "instances" / "webkit-update";
  // The same mod id with two versions: the update has to recognise them as one file to replace,
  // and the undo has to bring back exactly these older bytes.
  const auto old_mod = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("a", "1.0.0")}});
  const auto new_mod = testing::jar_bytes({{"fabric.mod.json", testing::fabric_mod("a", "2.0.0")}});
  testing::put(profile / "mods" / "a.jar", old_mod);
  // The player's own text. The archive has a file of the same path with another text, so the
  // update must choose, and it has to choose the player's.
  testing::put(profile / "config" / "keep.toml", "mine");
  // The instance's record says version 1.0, while the archive's says 2.0; this is what makes the
  // archive an update of it.
  testing::put(profile / "kelvo-instance.json",
               R"({"name":"WebKit Update","version":"1.0","gameVersion":"1.21.1","loader":"Fabric","provider":"Kelvo"})");
  const auto archive = home_.root() / "update.zip";
  // One case each of what an update can meet here: a mod to replace, a config that the player
  // already has, and a config that is new.
  testing::ZipBuilder()
      .add("kelvo-pack.json", R"({"formatVersion":1,"name":"Cog","version":"2.0","gameVersion":"1.21.1","loader":"Fabric"})")
      .add("overrides/mods/a.jar", new_mod)
      .add("overrides/config/keep.toml", "pack default")
      .add("overrides/config/new.toml", "new")
      .write(archive);
  ASSERT_TRUE(store_library_card({{"id", "webkit-update"}, {"name", "WebKit Update"}, {"version", "1.21.1"},
                                  {"loader", "Fabric"}, {"packVersion", "1.0"}}));
  // "Preview update" gets the archive from this answer; the dialog is asked for once in the test.
  DrivenWindow w(home_, display(), {{"KELVO_TEST_DIALOG_RESPONSES", Json::array({archive.string()}).dump()}});
  ASSERT_TRUE(w.wait_for_home());
  // The plan is read before "Update" is pressed, and the undo is pressed after the result has been
  // shown. The context menu is opened by an event at a fixed point, since the menu needs
  // coordinates to place itself.
  auto seen = w.eval(R"JS(
    const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    (await until(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    const card = await until(() => document.querySelector('article[data-instance-id="webkit-update"]'), "the card");
    card.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 80, clientY: 80 }));
    (await until(() => byText('[role="menuitem"]', "Update this modpack"), "the menu item")).click();
    const dialog = await until(() => document.querySelector('[data-testid="modpack-update-dialog"]'), "the dialog");
    const focused = document.activeElement?.textContent ?? "";
    byText("button", "Preview update").click();
    await until(() => dialog.querySelector('[data-view="plan"]'), "the plan");
    const lines = [...dialog.querySelectorAll(".update-change")].map(
      (li) => li.querySelector(".update-change-path").textContent + " " + li.querySelector(".update-change-action").textContent);
    const kept = dialog.querySelector(".update-kept summary")?.textContent ?? "";
    byText("button", "Update").click();
    const updated = (await until(() => dialog.querySelector('[data-view="result"] .update-headline'), "the result")).textContent;
    byText("button", "Undo update").click();
    await until(() => byText(".update-headline", "Previous pack files restored."), "the undo");
    return { focused, lines, kept, updated };)JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  EXPECT_EQ(seen["focused"], "From PC") << seen.dump();
  // The kept config is missing from the changes on purpose; it is counted in the line checked
  // next.
  EXPECT_EQ(seen["lines"], (Json{"config/new.toml Add", "mods/a.jar Replace"})) << seen.dump();
  // The one file is config/keep.toml.
  EXPECT_EQ(seen["kept"], "1 existing config / asset files kept") << seen.dump();
  EXPECT_EQ(seen["updated"], "Updated to 2.0.") << seen.dump();
  // After the undo: the old mod's bytes, the player's config untouched through both steps, and the
  // new config gone.
  EXPECT_EQ(testing::slurp(profile / "mods" / "a.jar"), old_mod);
  EXPECT_EQ(testing::slurp(profile / "config" / "keep.toml"), "mine");
  EXPECT_FALSE(std::filesystem::exists(profile / "config" / "new.toml"));
}

// An instance out through the actions menu's "Export to PC" and back in
// through "Import" → "From PC", as the real engine draws both menus: the
// copy holds the same files in what an archive carries.
TEST_F(WindowInWebKit, AnInstanceExportedToThePcComesBackThroughFromPc) {
  const auto profile = home_.launcher_data() / "instances" / "webkit-trip";
  // What an exported archive is expected to carry, by path and content. The map is used three
  // times: to write the files, to judge the count in the toast and to compare the copy.
  const std::map<std::string, std::string> carried = {{"mods/a.jar", "jar bytes"},
                                                       {"config/deep/x.toml", "x = 1"},
                                                       {"resourcepacks/r.zip", "pack"}};
  for (const auto& [name, bytes] : carried) testing::put(profile / name, bytes);
  // A world is part of the instance but not of an export, so this file must be missing from the
  // copy.
  testing::put(profile / "saves" / "World" / "level.dat", "world");
  ASSERT_TRUE(store_library_card({{"id", "webkit-trip"}, {"name", "Trip"}, {"version", "1.21.1"},
                                  {"loader", "Fabric"}}));
  const auto archive = home_.root() / "trip.zip";
  // The same path twice: the first answer tells the export where to save, and the second tells the
  // import what to open.
  DrivenWindow w(home_, display(),
                 {{"KELVO_TEST_DIALOG_RESPONSES", Json::array({archive.string(), archive.string()}).dump()}});
  ASSERT_TRUE(w.wait_for_home());
  // The import starts after the export's toast, since it reads the file that the export writes.
  // Waiting for two cards shows that the copy was added beside the original and did not replace
  // it.
  auto seen = w.eval(R"JS(
    const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    const toast = (title) => until(() => [...document.querySelectorAll(".toast-title")].find((t) => t.textContent === title)
      ?.closest(".toast").querySelector(".toast-message").textContent, title);
    (await until(() => document.querySelector('nav.launcher-rail [aria-label="My Modpacks"]'), "My Modpacks")).click();
    const card = await until(() => document.querySelector('article[data-instance-id="webkit-trip"]'), "the card");
    card.dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, clientX: 80, clientY: 80 }));
    const actions = await until(() => document.querySelector('[role="menu"][aria-label="Actions for Trip"]'), "the actions");
    const actionItems = [...actions.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent);
    byText('[role="menuitem"]', "Export to PC").click();
    const exported = await toast("Shareable modpack created");
    const importButton = await until(() => byText("button", "Import"), "Import");
    importButton.click();
    const menu = await until(() => document.querySelector('[role="menu"][aria-label="Import"]'), "the import menu");
    await until(() => document.activeElement?.textContent === "From PC", "From PC focused");
    const importItems = [...menu.querySelectorAll('[role="menuitem"]')].map((b) => b.textContent);
    document.activeElement.click();
    const imported = await toast("Trip imported");
    const ids = await until(() => {
      const all = [...document.querySelectorAll("article[data-instance-id]")].map((a) => a.getAttribute("data-instance-id"));
      return all.length === 2 ? all : null;
    }, "the new card");
    return { actionItems: actionItems.slice(0, 4), exported, importItems, imported,
             copy: ids.find((id) => id !== "webkit-trip") };)JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  // The first four entries of the menu; the script cuts the list there, so later entries can
  // change without touching this test.
  EXPECT_EQ(seen["actionItems"], (Json{"Open", "Launch", "Update this modpack", "Export to PC"})) << seen.dump();
  EXPECT_EQ(seen["exported"], "Trip was exported. Friends can import this ZIP in My Modpacks.") << seen.dump();
  EXPECT_EQ(seen["importItems"], (Json{"From PC", "Via code"})) << seen.dump();
  // Three files are carried, the size of the map above. The world is not among them.
  EXPECT_EQ(seen["imported"], "3 files are ready to use.") << seen.dump();
  ASSERT_TRUE(seen["copy"].is_string()) << seen.dump();
  // Of the two cards' ids, the script returns the one that is not the original's; it is also the
  // name of the copy's folder.
  const auto copy = home_.launcher_data() / "instances" / seen["copy"].get<std::string>();
  for (const auto& [name, bytes] : carried) EXPECT_EQ(testing::slurp(copy / name), bytes) << name;
  EXPECT_FALSE(std::filesystem::exists(copy / "saves" / "World"));
}

// ---- The in-game client bridge ------------------------------------------------
// The window's responder as the real engine runs it: a client speaking raw
// HTTP to the announced address gets the window's answers (hosting works
// without a Kelvo account, the social actions ask to sign in), and the
// settings page's Kelvo Client switches are saved to kelvo-client.properties.
TEST_F(WindowInWebKit, TheWindowAnswersTheClientBridgeAndSavesTheClientSwitches) {
  const auto profile = home_.launcher_data() / "instances" / "kelvo-1-20-1";
  // Written before the window starts, so "minimap" has to be found switched on in the page
  // although the test does not click it.
  testing::put(profile / "config" / "kelvo-client.properties", "minimap=true\n");
  DrivenWindow w(home_, display());
  ASSERT_TRUE(w.wait_for_home());
  // The running window announces its bridge in this file, with an address and a token. It is read
  // after the home page has been drawn.
  auto announced = json::parse(testing::slurp(profile / "config" / "kelvo-bridge.json"));
  ASSERT_TRUE(announced.has_value());
  const std::string token = announced->json()["token"].get<std::string>();
  const std::string url = announced->json()["url"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(std::string_view("http://127.0.0.1:").size())));

  // Each request opens its own exchange with the announced port and carries the token, as the
  // client in the game has to.
  auto ask = [&](std::string_view body) {
    return bridge::testkit::exchange(port, bridge::testkit::request_bytes(port, token, body));
  };
  // The responder declares itself ready once its listener is registered.
  bridge::testkit::Answer host;
  // While the page has not registered its listener the bridge answers 503. Another status ends the
  // loop at once, so an unexpected one is reported by the check below and not hidden by more
  // tries.
  for (int i = 0; i < 200; ++i) {
    host = ask(R"({"action":"hostSnapshot"})");
    if (host.status != 503) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(host.status, 200);
  // The answer is compared as text, which also fixes the order of its fields. There is no world in
  // this home, so the list is empty.
  EXPECT_EQ(host.body, R"({"data":{"busy":false,"detail":"","error":"","status":null,"worlds":[]}})");
  const auto friends = ask(R"({"action":"snapshot"})");
  EXPECT_EQ(friends.status, 200);
  // Being signed out is an answer of the window and not a failure of the bridge, so it comes with
  // status 200 and an error text in the body.
  EXPECT_EQ(friends.body, R"({"error":"Sign in to Kelvo in the launcher."})");
  // The token is right and the header is the only difference from the request before, so the 403
  // is due to the Origin. A web page in a browser would send this header, while the game's client
  // does not.
  const auto origin = bridge::testkit::exchange(
      port, bridge::testkit::request_bytes(port, token, R"({"action":"snapshot"})", "Origin: kelvo://localhost\r\n"));
  EXPECT_EQ(origin.status, 403);

  // The zoom switch is enabled once the saved values are loaded, so waiting for it makes the
  // reading of "minimap" meaningful.
  auto seen = w.eval(R"JS(
    [...document.querySelectorAll("nav.launcher-rail button")]
      .find((b) => b.getAttribute("aria-label") === "Settings" || b.textContent.trim() === "Settings").click();
    const zoom = await until(() => { const z = document.querySelector('[aria-label="Zoom"]'); return z && !z.disabled && z; }, "the loaded switches");
    const minimap = document.querySelector('[aria-label="Minimap"]').getAttribute("aria-checked");
    zoom.click();
    await until(() => zoom.getAttribute("aria-checked") === "true", "the switch on");
    return { minimap };)JS");
  ASSERT_TRUE(seen.is_object()) << seen.dump();
  EXPECT_EQ(seen["minimap"], "true") << seen.dump();
  const auto file = profile / "config" / "kelvo-client.properties";
  std::string text;
  // The switch changes on the page before the file is written. The file is read again every 50 ms,
  // for up to about 5 s, until the new value is in it.
  for (int i = 0; i < 100 && text.find("zoom=true") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    text = testing::slurp(file);
  }
  // The whole file is compared. "minimap" came from the file written before the start and "zoom"
  // from the click; the other switches are written out as false, so the saved file is complete.
  EXPECT_EQ(text,
            "# Kelvo Client 1.20.1 - managed by Kelvo Launcher\nschema=2\ncoordinates=false\nfps_counter=false\n"
            "clock=false\nsprint_status=false\ndirection=false\nminimap=true\nworld_map=false\nzoom=true\n"
            "better_f3=false\napple_skin=false\ndynamic_lights=false\n");
  w.snapshot("kelvo-client-settings.png");
}

// Clicks, typing and labelled fields of the e-mail sign-in dialog.
constexpr const char* kSignInHelpers = R"JS(
    const click = (el) => el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    const type = (input, text) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    const labelled = (dialog, name) => [...dialog.querySelectorAll("label")].find((l) => l.querySelector("span")?.textContent === name)?.querySelector("input");
)JS";

// The page's own backend client in the real engine: sign-in by e-mail code
// through the app origin's security policy to the social test stack, the
// session handed to the native store, and the account shown in the title
// bar after the page starts again with its local storage cleared, under the
// maintenance screen the backend's status now asks for; on the way, the own
// profile's new picture shows from the backend's storage.
TEST_F(WindowInWebKit, TheSocialClientSignsInThroughThePolicyAndTheNativeStoreKeepsTheSession) {
  if (!testing::SocialGateway::functions_available())
    GTEST_SKIP() << "Deno is missing: scripts/install-deps.sh installs it into supabase/node_modules";
  testing::SocialGateway gateway;
  // The third argument is the account's name, which the title bar has to show after the sign-in.
  gateway.create_user("ana@example.com", "correct-horse", std::string("Ana_01"));
  DrivenWindow w(home_, display(), social_window_env(gateway));
  ASSERT_TRUE(w.wait_for_home());
  // Also registers a listener for refused addresses in `window.__refused`. It is kept on the
  // window so that the later scripts of this run can read it. The script ends with "code" or with
  // the dialog's own error, which then appears in the failure.
  auto asked = w.eval(std::string(kSignInHelpers) + R"JS(
    window.__refused = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__refused.push(e.blockedURI));
    click(await until(() => [...document.querySelectorAll('.titlebar-profile > .profile-menu-trigger[aria-label="Sign in to Kelvo"]')].find((b) => b.textContent === "Sign in"), "the sign-in entry"));
    const dialog = await until(() => document.querySelector(".kelvo-email-auth"), "the sign-in dialog");
    type(labelled(dialog, "Email"), "ana@example.com");
    type(labelled(dialog, "Password"), "correct-horse");
    click([...dialog.querySelectorAll("button")].find((b) => b.textContent === "Send code"));
    await until(() => document.querySelector(".kelvo-email-code") || dialog.querySelector('[role="alert"]'), "the code stage");
    return document.querySelector(".kelvo-email-code") ? "code" : dialog.querySelector('[role="alert"]').textContent;)JS");
  ASSERT_EQ(asked, "code") << asked.dump();
  // The code exists only in the mail, so the test reads it the way a player would.
  auto mails = gateway.mail_to("ana@example.com");
  ASSERT_FALSE(mails.empty());
  // The eight digits of the mail's text.
  std::string text = mails.back().value("text", "");
  std::string code;
  // Looks for exactly eight digits in a row: the characters next to the eight must not be digits.
  // In "id 123456789" neither window of eight qualifies, because each has a ninth digit beside it.
  for (std::size_t i = 0; i + 8 <= text.size() && code.empty(); ++i)
    if (std::all_of(text.begin() + i, text.begin() + i + 8, [](char c) { return c >= '0' && c <= '9'; }) &&
        (i + 8 == text.size() || !(text[i + 8] >= '0' && text[i + 8] <= '9')) && (i == 0 || !(text[i - 1] >= '0' && text[i - 1] <= '9')))
      code = text.substr(i, 8);
  ASSERT_EQ(code.size(), 8u) << text;

  // The code is inserted as a quoted text, so leading zeros are kept. The stored session is asked
  // for through the bridge, after the toast, and its content is judged in the script so that the
  // token itself does not reach the test's output.
  auto signed_in = w.eval(std::string(kSignInHelpers) + fmt::format("const code = {};\n", Json(code).dump()) + R"JS(
    type(document.querySelector(".kelvo-email-code"), code);
    click([...document.querySelectorAll(".kelvo-email-auth button")].find((b) => b.textContent === "Verify & sign in"));
    await until(() => [...document.querySelectorAll(".toast")].find((t) => t.textContent.includes("Welcome back")), "the welcome toast");
    const stored = await call("load_social_auth_session", { protocol: 2 });
    // The players-online area counts this launcher once the account is in.
    const presence = await until(() => {
      const label = document.querySelector(".titlebar-presence .presence-label")?.textContent;
      return label !== "Sign in for online presence" && label !== "Checking launcher network..." ? label : null;
    }, "the presence after the sign-in");
    return {
      presence,
      entry: document.querySelector(".titlebar-profile > .profile-menu-trigger")?.textContent,
      stored: typeof stored.value === "string" && typeof JSON.parse(stored.value).refresh_token === "string",
      refused: window.__refused,
    };)JS");
  ASSERT_TRUE(signed_in.is_object()) << signed_in.dump();
  EXPECT_EQ(signed_in["entry"], "Ana_01") << signed_in.dump();
  // The one player counted is this window's own account; two texts shown before the count is known
  // were passed over in the script.
  EXPECT_EQ(signed_in["presence"], "1 player online now") << signed_in.dump();
  EXPECT_EQ(signed_in["stored"], true) << signed_in.dump();
  // Nothing that the sign-in needed was refused by the app origin's policy.
  EXPECT_EQ(signed_in["refused"], Json::array()) << signed_in.dump();
  w.snapshot("social-signed-in.png");

  // The own profile card: a picture chosen through the page's file input
  // goes to the backend's storage as it is and shows from there.
  auto profile = w.eval(std::string(kSignInHelpers) + R"JS(
    click(await until(() => [...document.querySelectorAll('.titlebar-profile > .profile-menu-trigger[aria-label="Customize your Kelvo profile"]')].find((b) => b.textContent === "Ana_01"), "the profile entry"));
    const card = await until(() => document.querySelector(".kelvo-profile-card"), "the profile card");
    await until(() => [...card.querySelectorAll("button")].find((b) => b.textContent === "Cancel editing"), "the editor");
    const png = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAAMIM/4EAAB/uBfsL2WiLAAAAAElFTkSuQmCC"), (c) => c.charCodeAt(0));
    const input = card.querySelector('input[type="file"][aria-label="Choose profile picture"]');
    const chosen = new DataTransfer();
    chosen.items.add(new File([png], "me.png", { type: "image/png" }));
    input.files = chosen.files;
    input.dispatchEvent(new Event("change", { bubbles: true }));
    await until(() => card.querySelector(".kelvo-profile-avatar-edit img")?.src.startsWith("blob:"), "the preview");
    click([...card.querySelectorAll("button")].find((b) => b.textContent === "Save profile"));
    await until(() => [...card.querySelectorAll(".kelvo-profile-status")].find((p) => p.textContent === "Profile saved"), "the saved profile");
    const img = await until(() => card.querySelector('img[alt="Ana_01\'s profile picture"]'), "the picture");
    await until(() => img.complete && img.naturalWidth > 0, "the picture to load");
    const out = { src: img.src, width: img.naturalWidth };
    click(card.querySelector('[aria-label="Close profile"]'));
    // The title bar's trigger shows the new picture too.
    const face = await until(() => document.querySelector(".titlebar-profile > .profile-menu-trigger img"), "the trigger's picture");
    await until(() => face.complete && face.naturalWidth > 0, "the trigger's picture to load");
    return { ...out, trigger: face.src, refused: window.__refused };)JS");
  ASSERT_TRUE(profile.is_object()) << profile.dump();
  // The picture has two pixels each way and is shown at that natural size, so it was stored as it
  // was chosen and not scaled.
  EXPECT_EQ(profile["width"], 2) << profile.dump();
  // The title bar and the profile card have to use the same address, which shows that the new
  // picture reached both.
  EXPECT_EQ(profile["trigger"], profile["src"]) << profile.dump();
  // The address lies in the backend's public storage and not in the page, as the preview's "blob:"
  // address did.
  EXPECT_TRUE(profile["src"].get<std::string>().starts_with(gateway.base_url() + "/storage/v1/object/public/profile-images/"))
      << profile.dump();
  EXPECT_EQ(profile["refused"], Json::array()) << profile.dump();

  // The next run, without the web view's copy: the native store answers.
  // The services are down for maintenance by then: the screen covers it.
  w.eval(R"JS(localStorage.clear(); return true;)JS");
  // Closed here and not at the end of the scope, because the backend's status is to change between
  // the two runs, and the next window needs the same home.
  w.close();
  // Changed directly in the database, as the stack has no other user for it in this test. The
  // planned time is what the date checked at the end is made from.
  testing::Pg(gateway.cluster().conninfo())
      .script("update public.kelvo_service_status set maintenance = true, announcement_id = 'm-1', "
              "planned_online_at = '2026-03-05T13:30:00Z'");
  // Local storage was cleared in the first run, so an account shown in this window must have come
  // from the native store.
  DrivenWindow again(home_, display(), social_window_env(gateway));
  ASSERT_TRUE(again.wait_for_home());
  auto restored = again.eval(R"JS(
    const entry = await until(() => [...document.querySelectorAll(".titlebar-profile > .profile-menu-trigger")].find((b) => b.textContent === "Ana_01"), "the restored account");
    const screen = await until(() => document.querySelector(".maintenance-screen"), "the maintenance screen");
    document.querySelector(".launcher-rail button")?.focus();
    screen.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true }));
    return {
      entry: entry.textContent,
      behindInert: entry.closest("[inert]") !== null,
      focused: document.activeElement === screen,
      text: screen.textContent,
    };)JS");
  ASSERT_TRUE(restored.is_object()) << restored.dump();
  EXPECT_EQ(restored["entry"], "Ana_01") << restored.dump();
  // The title bar is inside an inert part of the page: the account is drawn, but it cannot be used
  // while the maintenance screen is up.
  EXPECT_EQ(restored["behindInert"], true) << restored.dump();
  // The script puts the focus on a button behind the screen, if it can, and sends a Tab key to the
  // screen; the focus has to end on the screen.
  EXPECT_EQ(restored["focused"], true) << restored.dump();
  // The day of the planned time, written out for the reader. The hour is left out of the check
  // because it depends on the machine's time zone.
  EXPECT_NE(restored["text"].get<std::string>().find("05 Mar 2026"), std::string::npos) << restored.dump();
  again.snapshot("social-maintenance.png");
}

// Bloons TD 6 in a Steam library made of files under `root` (build
// 15770385, its stand-in Proton, an empty Mods folder) and a scanner that
// passes every file; `env` adds what the window needs to find both.
struct Btd6Library {
  // Lays out the library, the manifest, the game's program, a Proton and the prefix, which
  // together are what the detection looks for. The number 960090 ties the manifest and the
  // compatibility data to one game, so both have to use it.
  explicit Btd6Library(const std::filesystem::path& root) : steam(root / "Steam") {
    const auto library = root / "SteamLibrary";
    steam.add_library(library);
    steam.add_manifest(library, "960090", "BloonsTD6", "15770385");
    steam.add_game(library, "BloonsTD6", "BloonsTD6.exe");
    steam.add_proton(steam.root(), "Proton 9.0");
    steam.add_compat_data(library, "960090");
    mods = library / "steamapps" / "common" / "BloonsTD6" / "Mods";
    // Created empty, so a test can tell what the window put there, and can look at the folder
    // before any mod was added.
    std::filesystem::create_directories(mods);
    // Exits with 0 for whatever it is given, the result that the window takes as a clean scan.
    scanner = testing::put(root / "scanner.sh", "#!/bin/bash\nexit 0\n");
    // The file was written as plain text and has to be made executable before the window can run
    // it as a command.
    std::filesystem::permissions(scanner, std::filesystem::perms::owner_all);
  }
  // Takes the map by value and returns it with the two paths added. emplace leaves an existing
  // entry alone, so a test could name another scanner.
  std::map<std::string, std::string> env(std::map<std::string, std::string> more) const {
    more.emplace("KELVO_STEAM_ROOT", steam.root().string());
    more.emplace("KELVO_SCANNER_COMMAND", scanner.string());
    return more;
  }
  testing::FakeSteam steam;
  std::filesystem::path mods;
  std::filesystem::path scanner;
};

// Bloons TD 6's pages in the real engine: the game found in a Steam library
// made of files, a DLL added to a modpack through the scripted chooser (scanned
// by a stand-in scanner), the modpack launched modded after the risk
// confirmation (the runtime from the loopback code host), and the safety
// page naming the system's scanner.
TEST_F(WindowInWebKit, ABtd6ModpackGetsAScannedDllAndLaunchesModdedAfterTheRiskConfirmation) {
  testing::FakeHttps server;
  testing::FakeCodeHost code_host(server);
  // The launch with mods needs the runtime and the helper mod; both come from this fake, so
  // nothing is fetched from the real host.
  code_host.publish_runtime();
  code_host.publish_mod_helper();
  // Built before the window, which looks for the game as it starts.
  const Btd6Library game(home_.root());
  const auto& mods = game.mods;
  // The content begins as a Windows program does, because the window looks at a DLL's structure
  // and would refuse plain text.
  const auto dll = testing::put(home_.root() / "Downloads" / "SpeedBoost.dll", testing::mz_file("SpeedBoost 1.0"));

  DrivenWindow w(home_, display(),
                 through_fake(server, game.env({{"KELVO_TEST_DIALOG_RESPONSES", Json::array({dll.string()}).dump()}})));
  ASSERT_TRUE(w.wait_for_home());
  auto home = w.eval(R"JS(
    document.querySelector('[aria-label="Switch game"]').click();
    (await until(() => document.querySelector('.game-card[data-game="btd6"]'), "the library")).click();
    const button = await until(() => {
      const b = document.querySelector(".btd6-home [data-testid=btd6-launch]");
      return b && !b.disabled && b;
    }, "the detection");
    return button.textContent;)JS");
  // Two lines joined by textContent: "LAUNCH BTD6" and "0 MODS ENABLED".
  EXPECT_EQ(home, "LAUNCH BTD60 MODS ENABLED");
  // After a file was added, the row carries the name with ".disabled": an added DLL is kept out of
  // the game until a launch asks for it. The list in local storage is read at the same moment to
  // compare the two.
  auto added = w.eval(R"JS(
    const byText = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent === text);
    document.querySelector('[aria-label="My BTD6 Modpacks"]').click();
    byText(await until(() => document.querySelector(".btd6-modpacks"), "the modpacks page"), "Create Modpack").click();
    const dialog = await until(() => document.querySelector(".ts-create-dialog"), "the create dialog");
    byText(dialog, "Create modpack").click();
    (await until(() => document.querySelector('[aria-label="Open BTD6 Modpack 1"]') ||
                       [...document.querySelectorAll(".btd6-modpacks button")].find((b) => b.textContent === "Open BTD6 Modpack 1"),
                 "the modpack")).click();
    byText(await until(() => document.querySelector(".btd6-manager"), "the manager"), "Add file").click();
    const row = await until(() => document.querySelector('.btd6-mod-row[data-file="SpeedBoost.dll.disabled"]'), "the added mod");
    const stored = JSON.parse(localStorage.getItem("kelvo-launcher.btd6-modpacks.v1"));
    return { tags: row.querySelector(".btd6-tags").textContent, names: stored[0].modFileNames };)JS");
  ASSERT_TRUE(added.is_object()) << added.dump();
  // Three tags without separators: "In modpack", "Scanned" and "DLL mod".
  EXPECT_EQ(added["tags"], "In modpackScannedDLL mod");
  // The modpack remembers the plain name although the file on disk has the suffix, so the entry
  // stays right whether the mod is on or off.
  EXPECT_EQ(added["names"], Json::array({"SpeedBoost.dll"}));
  // Waits for a toast of success or of failure, so a failed launch shows its message in the check
  // on the title.
  auto launched = w.eval(R"JS(
    document.querySelector("[data-testid=btd6-manager-launch]").click();
    const dialog = await until(() => document.querySelector('[role="alertdialog"]'), "the risk dialog");
    const confirm = [...dialog.querySelectorAll("button")].find((b) => b.textContent === "LAUNCH MODDED");
    const before = confirm.disabled;
    dialog.querySelector('input[type="checkbox"]').click();
    await until(() => !confirm.disabled, "the confirmation");
    confirm.click();
    const toast = await until(() => [...document.querySelectorAll(".toast")].find((t) =>
      /Bloons TD 6 launched|BTD6 launch failed/.test(t.querySelector(".toast-title")?.textContent ?? "")), "the launch");
    return { before, title: toast.querySelector(".toast-title").textContent,
             message: toast.querySelector(".toast-message").textContent };)JS");
  ASSERT_TRUE(launched.is_object()) << launched.dump();
  // Read before the box was ticked: the launch cannot be confirmed without accepting the risk.
  EXPECT_EQ(launched["before"], true);
  EXPECT_EQ(launched["title"], "Bloons TD 6 launched") << launched.dump();
  EXPECT_EQ(launched["message"], "BTD6 Modpack 1 is active. The account-risk warning was accepted for this launch.");
  // The launch gave the file its active name, without the suffix, which is how the game's loader
  // finds it.
  EXPECT_TRUE(std::filesystem::exists(mods / "SpeedBoost.dll"));
  // Goes through the feature card on the home page and waits for a sentence that names the
  // scanner, because the page may first show a text without it.
  auto safety = w.eval(R"JS(
    document.querySelector('[aria-label="Bloons TD 6 Home"]').click();
    const card = await until(() => [...document.querySelectorAll(".ts-marquee button")]
      .find((b) => b.textContent === "Open Every DLL scanned before launch"), "the feature card");
    card.click();
    const text = await until(() => [...document.querySelectorAll(".btd6-safety-card p")]
      .map((p) => p.textContent).find((t) => t.startsWith("DLL structure") && t.includes("ClamAV")), "the scanner named");
    return text;)JS");
  // The escape is a hyphen that does not break the line, so a comparison with an ordinary hyphen
  // would fail.
  EXPECT_EQ(safety,
            "DLL structure, SHA\u2011256 identity, suspicious capabilities and ClamAV are checked. Unknown or "
            "detected files are blocked.");
  w.snapshot("btd6-safety.png");
}

// Signs in through the window's e-mail code dialog with the code the stack
// mailed; true once the welcome toast shows.
bool sign_in_through_window(DrivenWindow& w, testing::SocialGateway& gateway, const std::string& email,
                            const std::string& password) {
  // The address and the password become constants in front of the script, inserted as JSON texts.
  // The script ends when the field for the code is shown, since by then the mail has been sent.
  auto asked = w.eval(std::string(kSignInHelpers) + fmt::format("const email = {}, password = {};\n", Json(email).dump(), Json(password).dump()) + R"JS(
    click(await until(() => [...document.querySelectorAll('.titlebar-profile > .profile-menu-trigger[aria-label="Sign in to Kelvo"]')].find((b) => b.textContent === "Sign in"), "the sign-in entry"));
    const dialog = await until(() => document.querySelector(".kelvo-email-auth"), "the sign-in dialog");
    type(labelled(dialog, "Email"), email);
    type(labelled(dialog, "Password"), password);
    click([...dialog.querySelectorAll("button")].find((b) => b.textContent === "Send code"));
    await until(() => document.querySelector(".kelvo-email-code"), "the code stage");
    return true;)JS");
  // A failed script gives null, which also leads here. Its reason was already recorded by request,
  // so the caller needs just the false.
  if (asked != true) return false;
  // The mails to this address in the order they came; the last belongs to the sign-in just
  // started.
  auto mails = gateway.mail_to(email);
  if (mails.empty()) return false;
  // The code: its own field, else the eight digits of the mail's text.
  const Json& mail = mails.back();
  // A "code" that is missing or not a text gives an empty string, and the mail's wording is
  // searched instead.
  std::string code = mail.value("code", Json()).is_string() ? mail["code"].get<std::string>() : "";
  if (code.empty()) {
    std::smatch m;
    const std::string text = mail.value("text", std::string());
    // The word boundaries on both sides accept eight digits standing alone and not a part of a
    // longer number. Without a match the code stays empty and the page's own check refuses it.
    if (std::regex_search(text, m, std::regex("\\b(\\d{8})\\b"))) code = m[1];
  }
  auto done = w.eval(std::string(kSignInHelpers) + fmt::format("const code = {};\n", Json(code).dump()) + R"JS(
    type(document.querySelector(".kelvo-email-code"), code);
    click([...document.querySelectorAll(".kelvo-email-auth button")].find((b) => b.textContent === "Verify & sign in"));
    await until(() => [...document.querySelectorAll(".toast")].find((t) => t.textContent.includes("Welcome back")), "the welcome toast");
    return true;)JS");
  // True is returned by the script after the welcome toast, so the account is usable when the
  // caller goes on.
  return done == true;
}

// The friends hub in the real engine: Ben (made a friend through the stack)
// has written to Ana; the window shows his markup as letters and his server
// invitation as a card, and sends Ana's answer, which the backend then holds.
TEST_F(WindowInWebKit, TheFriendsHubShowsAFriendsTextAsTextAndSendsAnAnswer) {
  if (!testing::SocialGateway::functions_available())
    GTEST_SKIP() << "Deno is missing: scripts/install-deps.sh installs it into supabase/node_modules";
  testing::SocialGateway gateway;
  auto ana = gateway.create_user("ana@example.com", "correct-horse", std::string("Ana"));
  auto ben = gateway.create_user("ben@example.com", "battery-staple", std::string("Ben"));
  // A friendship takes two steps by two people: Ben asks and Ana accepts. Each call is made as the
  // user concerned, so the backend sees the sender that it would see from a real window.
  gateway.as_user(ben).exec("select public.social_send_friend_request('Ana')");
  auto request = gateway.as_user(ana).exec("select id::text from public.friend_requests");
  // One row is required, since its id is used in the next call and a missing row would be read out
  // of bounds.
  ASSERT_EQ(request.rows.size(), 1u);
  gateway.as_user(ana).exec("select public.social_respond_friend_request($1::uuid, true)", {request.rows[0][0]});
  const auto friendship = gateway.as_user(ben).exec("select id::text from public.friendships").scalar();
  ASSERT_TRUE(friendship.has_value());
  // The values are passed as parameters and not pasted into the statement, which matters here
  // because the texts contain quotes and markup.
  const char* kInsert = "insert into public.social_messages (friendship_id, sender_id, body) values ($1::uuid, $2::uuid, $3)";
  // A text that would run a script and draw bold letters if the page took it as markup. The checks
  // below look for each of these effects.
  gateway.as_user(ben).exec(kInsert, {friendship, ben.id, std::string("<img src=x onerror=\"window.__hit=1\"><b>bold</b>")});
  // The form in which an invitation is stored: a marker, the server's name, a bar and the address.
  // The page recognises the marker and shows a card.
  gateway.as_user(ben).exec(kInsert, {friendship, ben.id, std::string("[Kelvo FiveM Invite] Ben's RP | play.example.net:30120")});

  DrivenWindow w(home_, display(), social_window_env(gateway));
  ASSERT_TRUE(w.wait_for_home());
  ASSERT_TRUE(sign_in_through_window(w, gateway, "ana@example.com", "correct-horse"));
  // The two messages are taken in the order they were sent, so the first is the markup and the
  // second the invitation. The script waits for exactly two before it splits them.
  auto shown = w.eval(R"JS(
    const click = (el) => el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    click(await until(() => document.querySelector(".titlebar-social-button"), "the social button"));
    const hub = await until(() => document.querySelector(".friends-hub"), "the friends hub");
    const list = await until(() => document.querySelector('.social-message-list[aria-label="Conversation with Ben"]'), "the conversation");
    await until(() => list.querySelectorAll(".social-message").length === 2, "Ben's messages");
    const [text, invite] = [...list.querySelectorAll(".social-message")];
    const input = hub.querySelector('input[aria-label="Chat message"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "Hello Ben");
    input.dispatchEvent(new Event("input", { bubbles: true }));
    click(await until(() => { const b = hub.querySelector(".social-send-button"); return b && !b.disabled && b; }, "the send button"));
    await until(() => [...list.querySelectorAll(".social-message.is-mine")].find((m) => m.textContent.includes("Hello Ben")), "Ana's answer");
    return {
      friends: [...hub.querySelectorAll(".social-friend-row strong")].map((s) => s.textContent),
      text: text.querySelector("p")?.textContent,
      markup: text.querySelectorAll("img, b").length,
      hit: window.__hit === 1,
      invite: invite.querySelector(".social-server-invite strong")?.textContent,
      join: invite.querySelector(".social-server-invite button")?.textContent,
      box: (() => { const r = hub.getBoundingClientRect(); return r.width > 600 && r.height > 400; })(),
    };)JS");
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  EXPECT_EQ(shown["friends"], Json::array({"Ben"})) << shown.dump();
  // The letters of the markup are shown as they were typed, which is the opposite of the page
  // having removed them.
  EXPECT_EQ(shown["text"], "<img src=x onerror=\"window.__hit=1\"><b>bold</b>") << shown.dump();
  // No picture and no bold element came into being inside the message.
  EXPECT_EQ(shown["markup"], 0) << shown.dump();
  // The handler in the markup would have set this mark.
  EXPECT_EQ(shown["hit"], false) << shown.dump();
  EXPECT_EQ(shown["invite"], "Ben's RP") << shown.dump();
  EXPECT_EQ(shown["join"], "Join server") << shown.dump();
  // The hub has to be wider than 600 and higher than 400, a rough sign that it was laid out and
  // not collapsed.
  EXPECT_EQ(shown["box"], true) << shown.dump();
  w.snapshot("social-friends-hub.png");
  // Read as Ben, so the answer is not just stored but also visible to the friend it was written
  // to. The filter on Ana's id leaves out his own two messages.
  auto stored = gateway.as_user(ben).exec("select body from public.social_messages where sender_id = $1::uuid", {ana.id});
  ASSERT_EQ(stored.rows.size(), 1u);
  // A column may be null, so its value is an optional and is compared with one.
  EXPECT_EQ(stored.rows[0][0], std::optional<std::string>("Hello Ben"));
}

// A failure in the conversation stays in the real engine: a screenshot that
// is not a picture is refused, and the sentence is still in the hub's error
// bar a second later and after the pane has drawn again, until Ana puts it away.
TEST_F(WindowInWebKit, AChatFailureStaysOnScreenUntilThePlayerDismissesIt) {
  if (!testing::SocialGateway::functions_available())
    GTEST_SKIP() << "Deno is missing: scripts/install-deps.sh installs it into supabase/node_modules";
  testing::SocialGateway gateway;
  auto ana = gateway.create_user("ana@example.com", "correct-horse", std::string("Ana"));
  auto ben = gateway.create_user("ben@example.com", "battery-staple", std::string("Ben"));
  gateway.as_user(ben).exec("select public.social_send_friend_request('Ana')");
  // The subquery needs exactly one request to exist, which holds because Ben's is the only one
  // made in this test.
  gateway.as_user(ana).exec("select public.social_respond_friend_request((select id from public.friend_requests), true)");
  // A text file chosen where a picture is expected, which is what causes the failure under test.
  const auto notes = testing::put(home_.root() / "notes.txt", "not a picture");
  auto env = social_window_env(gateway);
  // Set after the map was made, since this test adds the answer to the common environment instead
  // of passing it along.
  env["KELVO_TEST_DIALOG_RESPONSES"] = Json::array({notes.string()}).dump();

  DrivenWindow w(home_, display(), env);
  ASSERT_TRUE(w.wait_for_home());
  ASSERT_TRUE(sign_in_through_window(w, gateway, "ana@example.com", "correct-horse"));
  // Reads the error bar three times: when the failure appears, a second later, and after typing
  // has drawn the pane again. Each reading can catch a different way of losing the message.
  auto shown = w.eval(R"JS(
    const click = (el) => el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    const pause = (ms) => new Promise((r) => setTimeout(r, ms));
    click(await until(() => document.querySelector(".titlebar-social-button"), "the social button"));
    const hub = await until(() => document.querySelector(".friends-hub"), "the friends hub");
    await until(() => document.querySelector('.social-message-list[aria-label="Conversation with Ben"]'), "the conversation");
    // The menu opens on the button's press; pressed again while the pane
    // settles after the first load, until it shows.
    const images = await until(() => {
      const item = [...hub.querySelectorAll('[role="menuitem"]')].find((b) => b.textContent.trim() === "Images");
      if (item) return item;
      const button = hub.querySelector('button[aria-label="Share attachment"]');
      if (button && !button.disabled && button.getAttribute("aria-expanded") !== "true") click(button);
      return null;
    }, "Images");
    click(images);
    const bar = () => hub.querySelector(".social-error")?.textContent ?? "";
    const first = await until(() => bar() !== "" && bar(), "the failure");
    await pause(1000);
    const later = bar();
    // The pane draws again as Ana types; the failure is still hers to put away.
    const input = hub.querySelector('input[aria-label="Chat message"]');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "x");
    input.dispatchEvent(new Event("input", { bubbles: true }));
    await pause(300);
    const redrawn = bar();
    return { first, later, redrawn };)JS");
  ASSERT_TRUE(shown.is_object()) << shown.dump();
  // Searched for within the text, because the bar also contains its button; the two comparisons
  // after it use the full text.
  EXPECT_NE(shown["first"].get<std::string>().find("Choose a PNG, JPG, JPEG, or WebP screenshot."), std::string::npos)
      << shown.dump();
  // Equality with the first reading shows both that the bar is still there and that its sentence
  // was not replaced.
  EXPECT_EQ(shown["later"], shown["first"]) << shown.dump();
  EXPECT_EQ(shown["redrawn"], shown["first"]) << shown.dump();
  w.snapshot("social-chat-failure.png");
  // The button has to remove the bar from the page, and not merely empty it.
  auto dismissed = w.eval(R"JS(
    const hub = document.querySelector(".friends-hub");
    hub.querySelector('button[aria-label="Dismiss error"]').dispatchEvent(new MouseEvent("click", { bubbles: true }));
    await until(() => !hub.querySelector(".social-error"), "the failure to go");
    return true;)JS");
  EXPECT_EQ(dismissed, true) << dismissed.dump();
}

// The in-game client bridge of a signed-in window in the real engine: a
// client speaking raw HTTP gets Ana's friend (made through the backend) and
// the request waiting for her, and its chat message and its acceptance of
// the request are what the backend then holds.
TEST_F(WindowInWebKit, TheSignedInWindowAnswersTheClientBridgeWithItsFriends) {
  if (!testing::SocialGateway::functions_available())
    GTEST_SKIP() << "Deno is missing: scripts/install-deps.sh installs it into supabase/node_modules";
  testing::SocialGateway gateway;
  auto ana = gateway.create_user("ana@example.com", "correct-horse", std::string("Ana"));
  auto ben = gateway.create_user("ben@example.com", "battery-staple", std::string("Ben"));
  auto cid = gateway.create_user("cid@example.com", "paper-lantern", std::string("Cid"));
  // Ben's request is sent and accepted before Cid sends his, as the subquery in the acceptance
  // must find a single request. Afterwards Ana has one friend and one open request, the two cases
  // that the snapshot has to show.
  gateway.as_user(ben).exec("select public.social_send_friend_request('Ana')");
  gateway.as_user(ana).exec("select public.social_respond_friend_request((select id from public.friend_requests), true)");
  const auto friendship = gateway.as_user(ben).exec("select id::text from public.friendships").scalar();
  ASSERT_TRUE(friendship.has_value());
  gateway.as_user(cid).exec("select public.social_send_friend_request('Ana')");
  // Read as Cid, who sees his own request; the id is compared with what the game's client is told.
  const auto request = gateway.as_user(cid).exec("select id::text from public.friend_requests").scalar();
  ASSERT_TRUE(request.has_value());

  DrivenWindow w(home_, display(), social_window_env(gateway));
  ASSERT_TRUE(w.wait_for_home());
  ASSERT_TRUE(sign_in_through_window(w, gateway, "ana@example.com", "correct-horse"));
  const auto profile = home_.launcher_data() / "instances" / "kelvo-1-20-1";
  // The same announcement file as for a signed-out window. The sign-in has already finished, but
  // the snapshot may still need a moment, which the loop below allows for.
  auto announced = json::parse(testing::slurp(profile / "config" / "kelvo-bridge.json"));
  ASSERT_TRUE(announced.has_value());
  const std::string token = announced->json()["token"].get<std::string>();
  const std::string url = announced->json()["url"].get<std::string>();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(std::string_view("http://127.0.0.1:").size())));
  // A longer limit than in the signed-out test's requests, because the window asks the backend
  // before it can answer.
  auto ask = [&](const Json& body) {
    return bridge::testkit::exchange(port, bridge::testkit::request_bytes(port, token, body.dump()), 20s);
  };

  bridge::testkit::Answer snapshot;
  // 503 means that the page has not taken up the requests yet. The loop leaves at the first other
  // status, or after 200 tries with pauses of 50 ms.
  for (int i = 0; i < 200; ++i) {
    snapshot = ask(Json{{"action", "snapshot"}});
    if (snapshot.status != 503) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(snapshot.status, 200) << snapshot.body;
  // Copied out of the answer, so the later checks do not parse the body again.
  const auto data = snapshot.json()["data"];
  ASSERT_TRUE(data.is_object()) << snapshot.body;
  // The client is told whose snapshot this is, and needs the id to tell its own messages from a
  // friend's.
  EXPECT_EQ(data["currentUserId"], ana.id);
  EXPECT_EQ(data["account"], (nlohmann::ordered_json{{"name", "Ana"}}));
  // The size is asserted before the element is read, as there is nothing at index 0 of an empty
  // list.
  ASSERT_EQ(data["friends"].size(), 1u) << snapshot.body;
  EXPECT_EQ(data["friends"][0]["kelvoName"], "Ben");
  EXPECT_EQ(data["friends"][0]["friendshipId"], *friendship);
  ASSERT_EQ(data["requests"].size(), 1u) << snapshot.body;
  EXPECT_EQ(data["requests"][0]["id"], *request);
  // The direction is seen from Ana's side: Cid sent the request, so it is incoming for her.
  EXPECT_EQ(data["requests"][0]["direction"], "incoming");
  EXPECT_EQ(data["requests"][0]["player"]["kelvoName"], "Cid");

  const auto sent = ask(Json{{"action", "send"}, {"payload", {{"friendshipId", *friendship}, {"body", "Hello from the game"}}}});
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"data":{}})");
  // The bridge's empty answer says that the message was taken; the row in the backend shows that
  // it was sent under Ana's account.
  auto stored = gateway.as_user(ben).exec("select body from public.social_messages where sender_id = $1::uuid", {ana.id});
  ASSERT_EQ(stored.rows.size(), 1u);
  EXPECT_EQ(stored.rows[0][0], std::optional<std::string>("Hello from the game"));

  const auto accepted = ask(Json{{"action", "respond"}, {"payload", {{"requestId", *request}, {"accept", true}}}});
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, R"({"data":{}})");
  // Asked as Cid: the accepted request turned into one friendship and no longer exists as a
  // request. The counts are cast to text, so they are compared as strings.
  EXPECT_EQ(gateway.as_user(cid).exec("select count(*)::text from public.friendships").scalar(), std::optional<std::string>("1"));
  EXPECT_EQ(gateway.as_user(cid).exec("select count(*)::text from public.friend_requests").scalar(), std::optional<std::string>("0"));

  // Ending the friendship with Ben from the game, on a backend whose storage
  // refuses direct deletes: it goes, and the window has its attachment
  // removed through the storage service.
  const std::string attachment = *friendship + "/" + ben.id + "/chat-v2/shot.png";
  {
    testing::Pg pg(gateway.cluster().conninfo());
    // Written straight into the storage's table, in the database's own name and not as one of the
    // users.
    pg.exec("insert into storage.objects (bucket_id, name, owner) values ('chat-attachments', $1, $2::uuid)", {attachment, ben.id});
  }
  const auto removed = ask(Json{{"action", "removeFriend"}, {"payload", {{"friendshipId", *friendship}}}});
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"data":{}})");
  // Counts the rows that a statement finds for one value. Each call opens a new connection, so it
  // sees what has been committed since the last one.
  auto still = [&](const std::string& sql, const std::string& value) {
    testing::Pg pg(gateway.cluster().conninfo());
    return pg.exec(sql, {value}).rows.size();
  };
  // Checked without waiting: the friendship must be gone when the answer arrives.
  EXPECT_EQ(still("select 1 from public.friendships where id = $1::uuid", *friendship), 0u);
  // The attachment is removed by the window after the answer was given, so it is asked for again
  // for up to about 5 s. The loop ends either way, and the check after it decides.
  for (int i = 0; i < 100 && still("select 1 from storage.objects where name = $1", attachment) != 0; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(still("select 1 from storage.objects where name = $1", attachment), 0u);
}

}  // namespace
// FiveM's Servers page as the real engine draws it (the page has no library
// entry; the driven window has the frame's test hook that shows it): the
// server is prepared against the loopback FiveM platform, its key saved, the
// stand-in server started, its console answers a command, and it stops.
TEST_F(WindowInWebKit, AFiveMServerIsPreparedStartedSpokenToAndStopped) {
  testing::FakeHttps server;
  testing::FakeFiveM fivem(server);
  // A command that fails at once. The window then has no address from it and offers the one from
  // the LAN probe, which the expected address depends on.
  const auto tailscale = testing::put(home_.root() / "bin" / "tailscale", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(tailscale, std::filesystem::perms::owner_all);
  // The scanner is a command that succeeds without doing anything, so the downloaded server passes
  // its scan.
  DrivenWindow w(home_, display(),
                 through_fake(server, {{"KELVO_SCANNER_COMMAND", "/bin/true"},
                                       {"KELVO_TEST_FIVEM_LAN_PROBE", "127.0.0.1"},
                                       {"KELVO_TEST_FIVEM_TAILSCALE", tailscale.string()}}));
  ASSERT_TRUE(w.wait_for_home());
  // The server needs its key before it can be started, so the settings are saved between preparing
  // and starting. After the stop the status is asked through the bridge, which does not depend on
  // what the page shows.
  auto seen = w.eval(R"JS(
    // Gives up at once when FiveM's error toast shows.
    const patient = (test, what) => until(() => {
      const v = test();
      if (v) return v;
      const failed = [...document.querySelectorAll(".toast-title")].find((t) => t.textContent === "FiveM");
      if (failed) throw new Error("FiveM failed: " + failed.closest(".toast").querySelector(".toast-message").textContent);
      return v;
    }, what, 120000, 50);
    const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    const toastSeen = (title) => [...document.querySelectorAll(".toast-title")].some((t) => t.textContent === title);
    const labelled = (text) => [...document.querySelectorAll("label")].find((l) => l.textContent.startsWith(text))?.querySelector("input") ?? null;
    await until(() => window.__kelvoFrame, "the frame's hooks");
    window.__kelvoFrame.setActiveGame("fivem");
    await until(() => document.querySelector(".fm-home"), "the FiveM home");
    const home = document.querySelector('[data-testid="fm-open"]').textContent;
    document.querySelector(".fm-card").click();
    (await patient(() => byText("button", "Prepare server"), "Prepare server")).click();
    await patient(() => toastSeen("FXServer ready"), "the server prepared");
    byText('[role="tab"]', "Settings").click();
    const key = await until(() => labelled("Cfx server key"), "the key field");
    setValue(key, "cfxk_webkit");
    await until(() => key.value === "cfxk_webkit", "the key typed");
    byText("button", "Save settings").click();
    await patient(() => toastSeen("Settings saved"), "the settings saved");
    byText('[role="tab"]', "Overview").click();
    (await patient(() => { const b = byText("button", "Start server"); return b && !b.disabled ? b : null; }, "Start server")).click();
    await patient(() => byText("span", "LIVE"), "the server live");
    const address = document.querySelector('[data-testid="fm-address"]').textContent;
    byText('[role="tab"]', "Console").click();
    const console = await until(() => document.querySelector('[data-testid="fm-console"]'), "the console");
    await patient(() => console.textContent.includes("FXServer started from Kelvo"), "the first console lines");
    const box = document.querySelector('input[aria-label="Console command"]');
    setValue(box, "webkit");
    await until(() => box.value === "webkit", "the command typed");
    byText("button", "Send").click();
    await patient(() => [...console.children].some((e) => e.textContent === "echo: webkit"), "the echo");
    byText('[role="tab"]', "Overview").click();
    (await patient(() => byText("button", "Stop hosting"), "Stop hosting")).click();
    await patient(() => toastSeen("Server stopped"), "the stop");
    const status = await call("get_fivem_status", {});
    return { home, address, running: status.value.running };)JS", std::chrono::minutes(5));
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  // The two lines of the home page's button, "GET FIVEM" and "GTA V REQUIRED", joined by
  // textContent: this home has no game installed.
  EXPECT_EQ(seen["home"], "GET FIVEMGTA V REQUIRED");
  // The probe's address with the port 30120, which the test did not set, so it is the one the
  // settings begin with.
  EXPECT_EQ(seen["address"], "127.0.0.1:30120");
  EXPECT_EQ(seen["running"], false);
}

// FiveM's invite panel in the real engine: Ana hosts the stand-in server (the
// FiveM platform served beside the social stack on one loopback fake) and
// invites her friend Ben from the panel; the backend then holds exactly the
// invitation text his chat shows as a card.
TEST_F(WindowInWebKit, AFiveMServerIsSentToAFriendFromTheInvitePanel) {
  if (!testing::SocialGateway::functions_available())
    GTEST_SKIP() << "Deno is missing: scripts/install-deps.sh installs it into supabase/node_modules";
  testing::SocialGateway gateway;
  // Registered on the gateway's own HTTPS fake. The window can be sent to one address for its
  // connections, so both services have to answer there.
  testing::FakeFiveM fivem(gateway.https());
  auto ana = gateway.create_user("ana@example.com", "correct-horse", std::string("Ana"));
  auto ben = gateway.create_user("ben@example.com", "battery-staple", std::string("Ben"));
  // The panel lists friends, so Ben has to be one before the window signs in.
  gateway.as_user(ben).exec("select public.social_send_friend_request('Ana')");
  auto request = gateway.as_user(ana).exec("select id::text from public.friend_requests");
  ASSERT_EQ(request.rows.size(), 1u);
  gateway.as_user(ana).exec("select public.social_respond_friend_request($1::uuid, true)", {request.rows[0][0]});
  const auto tailscale = testing::put(home_.root() / "bin" / "tailscale", "#!/bin/sh\nexit 1\n");
  std::filesystem::permissions(tailscale, std::filesystem::perms::owner_all);
  auto env = social_window_env(gateway);
  // Inserting leaves the entries of the social environment as they are and adds the two that fix
  // the server's address.
  env.insert({{"KELVO_TEST_FIVEM_LAN_PROBE", "127.0.0.1"}, {"KELVO_TEST_FIVEM_TAILSCALE", tailscale.string()}});
  DrivenWindow w(home_, display(), env);
  ASSERT_TRUE(w.wait_for_home());
  ASSERT_TRUE(sign_in_through_window(w, gateway, "ana@example.com", "correct-horse"));
  // Sent as a request of its own, with the prelude in front, which is the same as eval does. The
  // server is installed and its settings saved through the bridge, because this test is about the
  // panel and not about those pages.
  auto seen = w.request(Json{{"op", "eval"}, {"body", std::string(kPrelude) + R"JS(
    const click = (el) => el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    const byText = (root, selector, text) => [...root.querySelectorAll(selector)].find((e) => e.textContent.trim() === text);
    const toast = (title) => [...document.querySelectorAll(".toast")].find((t) => t.querySelector(".toast-title")?.textContent === title);
    const installed = await call("install_fivem_server", {});
    if (installed.ok === false) throw new Error("install: " + JSON.stringify(installed));
    await call("save_fivem_settings", { settings: { name: "Ana's Crew", port: 30120, maxPlayers: 8, licenseKey: "cfxk_webkit", enabledResources: [], unlockAll: false } });
    window.__kelvoFrame.setActiveGame("fivem");
    click(await until(() => document.querySelector('.launcher-rail button[aria-label="Servers"]'), "the Servers item"));
    click(await until(() => { const b = byText(document, "button", "Start server"); return b && !b.disabled ? b : null; }, "Start server"));
    await until(() => toast("Server started") || toast("FiveM"), "the start");
    if (toast("FiveM")) throw new Error("start: " + toast("FiveM").textContent);
    click(await until(() => byText(document, "button", "Invite friends"), "Invite friends"));
    const panel = await until(() => document.querySelector('.fm-invite[role="dialog"]'), "the invite panel");
    const row = await until(() => panel.querySelector('li[aria-label="Ben"]'), "Ben's row");
    const heading = panel.querySelector("h2").textContent;
    const box = (() => { const r = panel.getBoundingClientRect(); return r.width > 200 && r.height > 100 && r.top >= 0; })();
    click(byText(row, "button", "Invite"));
    await until(() => toast("Invite sent") || toast("Invite failed"), "the invite");
    const sent = toast("Invite sent")?.querySelector(".toast-message")?.textContent ?? toast("Invite failed").textContent;
    return { heading, box, sent };)JS"}}, std::chrono::minutes(3));
  ASSERT_TRUE(seen.is_object()) << seen.dump() << "\nthe window's log:\n" << w.log_text();
  EXPECT_EQ(seen["heading"], "Invite friends");
  EXPECT_EQ(seen["box"], true);
  // The toast names the friend. When the invitation failed, the script returns the failure's text
  // instead, so it can be read here.
  EXPECT_EQ(seen["sent"], "Ben");
  std::filesystem::create_directories(KELVO_WINDOW_ARTEFACTS_DIR);
  w.request(Json{{"op", "snapshot"}, {"path", (std::filesystem::path(KELVO_WINDOW_ARTEFACTS_DIR) / "fivem-invite.png").string()}});
  // The server is a process of its own, so it is stopped while the window still runs; a script in
  // the page does it through the bridge.
  w.eval(R"JS(await call("stop_fivem_server", {}); return true;)JS");
  auto stored = gateway.as_user(ben).exec("select body from public.social_messages where sender_id = $1::uuid", {ana.id});
  ASSERT_EQ(stored.rows.size(), 1u);
  // The name comes from the saved settings and the address from the probe. The text has to be
  // exact, because the friend's chat turns it into a card by its form.
  EXPECT_EQ(stored.rows[0][0], std::optional<std::string>("[Kelvo FiveM Invite] Ana's Crew | 127.0.0.1:30120"));
}

// Sprocket's pages in the real window, shown through the end-to-end hook (the
// library refuses Sprocket as the active game): a DLL mod imported after a
// clean stand-in scan, switched off and removed; a backup made; a blueprint
// value tuned and saved with its safety copy; and the backup restored.
TEST_F(WindowInWebKit, SprocketIsTunedRestoredAndGivenAModInTheWindow) {
  const auto root = home_.root();
  const auto apps = root / "steam" / "steamapps";
  // The manifest names the folder and the build. Both are read by the detection, and the build is
  // part of the launch button's text.
  testing::put(apps / "appmanifest_1674170.acf",
               "\"AppState\"\n{\n  \"installdir\" \"Sprocket\"\n  \"buildid\" \"14850130\"\n}\n");
  const auto game = apps / "common" / "Sprocket";
  testing::put(game / "Sprocket.exe", "MZ stand-in");
  // The game is a Windows program, so its documents lie inside the Proton prefix of its app
  // number, under the prefix's own user.
  const auto tiger = apps / "compatdata" / "1674170" / "pfx" / "drive_c" / "users" / "steamuser" / "Documents" /
                     "My Games" / "Sprocket" / "Factions" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint";
  // Kept to the byte, as the last check compares the restored file with it.
  const std::string original = R"({"engine": {"cylinders": 8, "idleRpm": 600}})";
  testing::put(tiger, original);
  // Passes over the arguments that begin with a hyphen, searches the named files for a marker and
  // ends with 1 when it finds one. The mod below has no marker, so its scan ends with 0.
  const auto scanner = testing::put(root / "scanner.sh",
                                    "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -*) ;; *) if grep -q STAND-IN-THREAT "
                                    "\"$a\"; then echo \"$a: threat\"; exit 1; fi;; esac; done\nexit 0\n");
  std::filesystem::permissions(scanner, std::filesystem::perms::owner_all);
  const auto dll = testing::put(root / "Downloads" / "Armour.dll", "MZ a clean armour mod");

  // One dialog answer, for "Add DLL"; the backup, the tuning and the restore open no chooser.
  DrivenWindow w(home_, display(),
                 {{"KELVO_STEAM_ROOT", (root / "steam").string()},
                  {"KELVO_SCANNER_COMMAND", scanner.string()},
                  {"KELVO_TEST_DIALOG_RESPONSES", Json::array({dll.string()}).dump()}});
  ASSERT_TRUE(w.wait_for_home());
  // Shared by the scripts of this test. Here byText compares the text as it is, without trimming,
  // and `toast` waits for a title and so marks the end of a step.
  constexpr const char* kHelpers = R"JS(
    const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent === text);
    const toast = (title) => until(() => [...document.querySelectorAll(".toast")].find(
      (t) => t.querySelector(".toast-title")?.textContent === title), "the toast " + title);
    const type = (input, value) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, value);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
  )JS";
  // Waits for the complete button text with the build number, because the button is drawn before
  // the detection has an answer.
  auto home = w.eval(std::string(kHelpers) + R"JS(
    await until(() => window.__kelvoFrame, "the test hooks");
    window.__kelvoFrame.showGame("sprocket");
    const launch = await until(() => document.querySelector(".sp-home [data-testid=sp-launch]"), "Sprocket's home");
    await until(() => launch.textContent === "LAUNCH SPROCKETBUILD 14850130", "the detection");
    return launch.textContent;)JS");
  EXPECT_EQ(home, "LAUNCH SPROCKETBUILD 14850130");

  auto mod = w.eval(std::string(kHelpers) + R"JS(
    document.querySelector('[aria-label="Mods & Tuning"]').click();
    (await until(() => byText(".sp-workbench button", "Add DLL"), "the workbench")).click();
    await toast("Mod imported");
    (await until(() => document.querySelector('[role=switch][aria-label="Disable Armour"]'), "the mod")).click();
    await until(() => document.querySelector('[role=switch][aria-label="Enable Armour"]'), "the mod switched off");
    const off = document.querySelector(".sp-mod-card").textContent;
    document.querySelector('[aria-label="Remove Armour"]').click();
    await until(() => byText(".sp-workbench strong", "No community mods installed"), "the mod removed");
    return off;)JS");
  // The card's parts without separators: the name, the file with its size, the state and the
  // button. The tiny file rounds to 0 KB, and the suffix shows that switching off renames it.
  EXPECT_EQ(mod, "ArmourArmour.dll.disabled · 0 KBOFFRemove");
  // Removing deletes the file from the game's folder, and the switched-off copy with the suffix
  // does not stay behind.
  EXPECT_TRUE(std::filesystem::is_empty(game / "Mods"));

  // The backup is made before the value is changed, so it holds the original with 8 cylinders. The
  // save then makes its own copy beside the blueprint, which is a different thing from the vault's
  // backup.
  auto tuned = w.eval(std::string(kHelpers) + R"JS(
    document.querySelector('[aria-label="Backups"]').click();
    (await until(() => byText(".sp-vault button", "New backup"), "the vault")).click();
    await toast("Sprocket backup created");
    document.querySelector('[aria-label="Mods & Tuning"]').click();
    (await until(() => byText(".sp-workbench [role=tab]", "Blueprint tuning"), "the tuning tab")).click();
    type(await until(() => document.querySelector('input[type=number][aria-label="Cylinder count"]'), "the value"), "12");
    await until(() => document.querySelector("[data-testid=sp-unsaved]")?.textContent === "1 unsaved", "the edit");
    byText(".sp-workbench button", "Save 1").click();
    await toast("Blueprint tuned");
    return document.querySelector("[data-testid=sp-unsaved]").textContent;)JS");
  EXPECT_EQ(tuned, "All changes saved");
  // The file is parsed instead of compared as text, since a save may lay out the JSON in another
  // way.
  auto saved = json::parse(testing::slurp(tiger));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->json()["engine"]["cylinders"], 12.0);
  // Counts the copies that saving left beside the blueprint. One edit was saved once, so there
  // must be one, recognised by the beginning of its name.
  int copies = 0;
  for (const auto& name : testing::names_in(tiger.parent_path()))
    if (name.starts_with("Tiger.blueprint.kelvo-backup-")) ++copies;
  EXPECT_EQ(copies, 1);

  // Restoring makes a backup of the state it is about to replace, so the vault holds two entries
  // afterwards: the first backup and the copy of the tuned blueprint.
  auto restored = w.eval(std::string(kHelpers) + R"JS(
    document.querySelector('[aria-label="Backups"]').click();
    (await until(() => document.querySelector('.sp-vault button[aria-label^="Restore backup-"]'), "the backup")).click();
    await toast("Recovery point restored");
    await until(() => document.querySelectorAll(".sp-vault [data-testid=sp-backup]").length === 2, "the safety copy");
    return true;)JS");
  EXPECT_EQ(restored, true);
  // Byte for byte the file from the start, without the layout that the save may have given it.
  EXPECT_EQ(testing::slurp(tiger), original);
  w.snapshot("sprocket-vault.png");
}

// Bloons TD 6's community flows in the real engine against the social test
// stack, by an account the backend lists as a moderator: a modpack gets a
// scanned DLL, a mod is submitted with an icon through the scripted file
// choosers (staged, scanned and put to the stack's signed storage by the
// back end), approved on the settings page's review tab, and installed from
// the catalogue into the modpack.
TEST_F(WindowInWebKit, ABtd6ModIsSubmittedWithAnIconApprovedByTheModeratorAndInstalledFromTheCatalogue) {
  if (!testing::SocialGateway::functions_available())
    GTEST_SKIP() << "Deno is missing: scripts/install-deps.sh installs it into supabase/node_modules";
  testing::SocialGateway gateway;
  auto mo = gateway.create_user("mo@example.com", "mo-secret-1", std::string("Moe"));
  // Moderators are listed in a table of the backend. The row is written directly and before the
  // sign-in, so the review tab is there for this account.
  testing::Pg(gateway.cluster().conninfo()).exec("insert into public.kelvo_moderators (user_id) values ($1::uuid)", {mo.id});
  const Btd6Library game(home_.root());
  const auto& mods = game.mods;
  // Two different files: the first is added to the modpack by hand, and the second is submitted
  // and later comes back through the catalogue.
  const auto first = testing::put(home_.root() / "Downloads" / "SpeedBoost.dll", testing::mz_file("SpeedBoost 1.0"));
  const auto shared = testing::put(home_.root() / "Downloads" / "MonkeyTweaks.dll", testing::mz_file("MonkeyTweaks 2.1"));
  // A 2x2 PNG.
  constexpr unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00,
      0x12, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0, 0x00, 0xc2, 0x0c, 0xff, 0x81, 0x00,
      0x00, 0x1f, 0xee, 0x05, 0xfb, 0x0b, 0xd9, 0x68, 0x8b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
      0x42, 0x60, 0x82};
  // Made from a pointer and a length, because the picture contains zero bytes and a plain C string
  // would end at the first.
  const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  // The name has a space in it, which has to survive the dialog and the upload.
  const auto icon = testing::put(home_.root() / "Pictures" / "tower icon.png", png);

  auto env = social_window_env(gateway);
  // The answers follow the order of the choosers: "Add file" takes the first DLL, "CHOOSE ICON"
  // the picture and "CHOOSE DLL & SUBMIT" the second DLL. A chooser added to the flow would shift
  // them.
  env.merge(game.env({{"KELVO_TEST_DIALOG_RESPONSES", Json::array({first.string(), icon.string(), shared.string()}).dump()}}));
  DrivenWindow w(home_, display(), env);
  ASSERT_TRUE(w.wait_for_home());
  ASSERT_TRUE(sign_in_through_window(w, gateway, "mo@example.com", "mo-secret-1"));
  // Typing has to go through the setter of the right kind of field, and the form has both a line
  // and a text area, so the prototype is chosen by the element.
  constexpr const char* kHelpers = R"JS(
    const click = (el) => el.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    const byText = (root, selector, text) => [...root.querySelectorAll(selector)].find((e) => e.textContent === text);
    const toast = (title) => until(() => [...document.querySelectorAll(".toast")].find(
      (t) => t.querySelector(".toast-title")?.textContent === title), "the toast " + title);
    const type = (field, value) => {
      const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, "value").set.call(field, value);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    };
  )JS";
  // Ends with an opened modpack that holds one mod, because the catalogue's "INSTALL" later adds
  // to a modpack and needs one to exist.
  auto managed = w.eval(std::string(kHelpers) + R"JS(
    window.__refused = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__refused.push(e.blockedURI));
    click(document.querySelector('[aria-label="Switch game"]'));
    click(await until(() => document.querySelector('.game-card[data-game="btd6"]'), "the library"));
    await until(() => { const b = document.querySelector(".btd6-home [data-testid=btd6-launch]"); return b && !b.disabled; }, "the detection");
    click(document.querySelector('[aria-label="My BTD6 Modpacks"]'));
    click(byText(await until(() => document.querySelector(".btd6-modpacks"), "the modpacks page"), "button", "Create Modpack"));
    click(byText(await until(() => document.querySelector(".ts-create-dialog"), "the create dialog"), "button", "Create modpack"));
    click(await until(() => byText(document, ".btd6-modpacks button", "Open BTD6 Modpack 1"), "the modpack"));
    click(byText(await until(() => document.querySelector(".btd6-manager"), "the manager"), "button", "Add file"));
    await until(() => document.querySelector('.btd6-mod-row[data-file="SpeedBoost.dll.disabled"]'), "the added mod");
    return true;)JS");
  ASSERT_EQ(managed, true) << managed.dump();

  auto submitted = w.eval(std::string(kHelpers) + R"JS(
    click(document.querySelector('[aria-label="BTD6 Mods"]'));
    await until(() => [...document.querySelectorAll(".btd6-catalogue strong")].find((s) => s.textContent === "No approved community mods yet"), "the empty catalogue");
    click(byText(document, ".btd6-catalogue button", "Submit mod"));
    const dialog = await until(() => document.querySelector(".btd6-submit-dialog"), "the upload dialog");
    type(dialog.querySelector('input[placeholder="Public mod name"]'), "Monkey Tweaks");
    type(dialog.querySelector("textarea"), "Quicker darts.");
    click(byText(dialog, "button", "CHOOSE ICON"));
    await until(() => byText(dialog, "strong", "tower icon.png"), "the chosen icon");
    click(byText(dialog, "button", "CHOOSE DLL & SUBMIT"));
    const t = await toast("Mod submitted for review");
    return { message: t.querySelector(".toast-message").textContent, refused: window.__refused };)JS");
  ASSERT_TRUE(submitted.is_object()) << submitted.dump();
  EXPECT_EQ(submitted["message"], "Monkey Tweaks was scanned and is waiting for a Kelvo moderator to approve it.");
  // Uploads went out under the app origin's policy without a refusal. The listener was added by
  // the script before and is still there, as the page was not loaded again.
  EXPECT_EQ(submitted["refused"], Json::array()) << submitted.dump();
  testing::Pg pg(gateway.cluster().conninfo());
  // Read from the database and not from the page: the submission waits with the status "pending"
  // until the moderator acts.
  auto row = pg.exec("select status, icon_storage_path from public.btd6_mod_submissions");
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(row.rows[0][0], "pending");
  ASSERT_TRUE(row.rows[0][1].has_value());
  // The stored path begins with the id of the account that uploaded, which keeps the files of
  // different users apart.
  EXPECT_TRUE(row.rows[0][1]->starts_with(mo.id + "/")) << *row.rows[0][1];
  // The stored size equals that of the chosen picture, so the icon reached the storage whole. It
  // is read as text from the object's metadata.
  auto icon_size = pg.exec("select metadata->>'size' from storage.objects where name = $1", {row.rows[0][1]});
  EXPECT_EQ(icon_size.scalar(), std::to_string(png.size()));

  // The same account acts as submitter and moderator, so no second window is needed. The button is
  // looked for inside the queue, as other parts of the page may use the same word.
  auto approved = w.eval(std::string(kHelpers) + R"JS(
    click(document.querySelector('[aria-label="Settings"]'));
    click(await until(() => [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.includes("BTD6 Mods")), "the review tab"));
    const queue = await until(() => document.querySelector('[aria-label="Moderation queue"]'), "the queue");
    click(await until(() => byText(queue, "button", "Approve"), "the pending upload"));
    const t = await toast("BTD6 mod approved");
    return t.querySelector(".toast-message").textContent;)JS");
  EXPECT_EQ(approved, "Monkey Tweaks is now available in the public catalog.") << approved.dump();
  // Reuses the connection from before; a new statement sees the change that the window has made
  // since.
  EXPECT_EQ(pg.exec("select status from public.btd6_mod_submissions").scalar(), "approved");
  std::filesystem::create_directories(KELVO_WINDOW_ARTEFACTS_DIR);
  w.request(Json{{"op", "snapshot"}, {"path", (std::filesystem::path(KELVO_WINDOW_ARTEFACTS_DIR) / "btd6-moderation.png").string()}});

  // Waits until the icon has a width, which proves that the signed address delivers a picture.
  // "INSTALLED" on the row is waited for after the toast, so the list has taken up the change.
  auto installed = w.eval(std::string(kHelpers) + R"JS(
    click(document.querySelector('[aria-label="BTD6 Mods"]'));
    const row = await until(() => [...document.querySelectorAll(".btd6-catalogue .btd6-mod-row")].find((r) => r.textContent.includes("Monkey Tweaks")), "the approved mod");
    const img = await until(() => { const i = row.querySelector("img.btd6-mod-icon"); return i && i.complete && i.naturalWidth > 0 && i; }, "the signed icon");
    click(byText(row, "button", "INSTALL"));
    await toast("Modpack updated");
    await until(() => byText(row, "button", "INSTALLED"), "the installed mark");
    return { width: img.naturalWidth, creator: row.querySelector(".btd6-kicker").textContent, refused: window.__refused };)JS");
  ASSERT_TRUE(installed.is_object()) << installed.dump();
  EXPECT_EQ(installed["width"], 2);
  EXPECT_EQ(installed["creator"], "by Moe");
  EXPECT_EQ(installed["refused"], Json::array()) << installed.dump();
  // Installed from the catalogue, the file arrives switched off like one added by hand, with
  // exactly the bytes that were submitted.
  EXPECT_EQ(testing::slurp(mods / "MonkeyTweaks.dll.disabled"), testing::mz_file("MonkeyTweaks 2.1"));
  w.request(Json{{"op", "snapshot"}, {"path", (std::filesystem::path(KELVO_WINDOW_ARTEFACTS_DIR) / "btd6-catalogue.png").string()}});
}

// The other games' pages in the real engine draw every control with the kit's
// faces, and a catalogue picture that does not load (the fake answers no
// icon) leaves the kit's placeholder, never the engine's broken-image mark.
// The window's screenshots of a Thunderstore catalogue and manager, a Bloons
// TD 6 manager and Sprocket's tuning tab are kept for a look.
TEST_F(WindowInWebKit, TheOtherGamesPagesDrawTheirControlsWithTheKitsFacesAndPlaceholders) {
  testing::FakeHttps server;
  testing::FakeThunderstore thunderstore(server);
  // The list begins with the loader's package and gets three mods from the loop, so the catalogue
  // must show four rows, the number that the script waits for.
  std::vector<testing::FakeTsPackage> packages{testing::bepinex_pack()};
  for (const char* name : {"Lights", "Radar", "Suits"}) {
    testing::FakeTsPackage p;
    p.owner = "Crew";
    p.name = name;
    // A dependency is written as owner, name and version joined by hyphens, and it names the
    // loader's package published in the same list.
    p.versions[0].dependencies = {"BepInEx-BepInExPack-5.4.2100"};
    packages.push_back(std::move(p));
  }
  thunderstore.publish("lethal-company", packages);
  testing::FakeSteam steam(home_.root() / "Steam");
  const auto library = home_.root() / "SteamLibrary";
  steam.add_library(library);
  steam.add_proton(steam.root(), "Proton 9.0");
  // The last argument is the build number of the installed games; the home page shows it as
  // "Installed · Build 900", which the first script waits for.
  testing::install_thunderstore_games(steam, library, "900");
  const auto apps = steam.root() / "steamapps";
  // Sprocket is put into the Steam folder itself and not into the second library, so both places
  // are searched in this test.
  testing::put(apps / "appmanifest_1674170.acf",
               "\"AppState\"\n{\n  \"installdir\" \"Sprocket\"\n  \"buildid\" \"14850130\"\n}\n");
  testing::put(apps / "common" / "Sprocket" / "Sprocket.exe", "MZ stand-in");
  testing::put(apps / "compatdata" / "1674170" / "pfx" / "drive_c" / "users" / "steamuser" / "Documents" / "My Games" /
                   "Sprocket" / "Factions" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint",
               R"({"engine": {"cylinders": 8, "idleRpm": 600}})");

  // The fake has no icons to give, which is the condition for the placeholders that the catalogue
  // has to show.
  DrivenWindow w(home_, display(),
                 through_fake(server, {{"KELVO_STEAM_ROOT", steam.root().string()},
                                       {"KELVO_SCANNER_COMMAND", "/bin/true"}}));
  ASSERT_TRUE(w.wait_for_home());
  // Visible buttons of the page and its dialogs whose face is transparent with no border.
  constexpr const char* kHelpers = R"JS(
    const byText = (root, selector, text) => [...root.querySelectorAll(selector)].find((e) => e.textContent === text);
    const bare = () => [...document.querySelectorAll(".page-viewport, .modal")].flatMap((root) =>
      [...root.querySelectorAll('button, [role="button"], [role="tab"]')].filter((el) => {
        const box = el.getBoundingClientRect();
        const s = getComputedStyle(el);
        if (box.width === 0 || box.height === 0 || el.closest('[aria-hidden="true"]')) return false;
        const transparent = s.backgroundColor === "transparent" || /rgba\(.*,\s*0\)$/.test(s.backgroundColor);
        const noBorder = ["Top", "Right", "Bottom", "Left"].every((side) =>
          s["border" + side + "Style"] === "none" || parseFloat(s["border" + side + "Width"]) === 0);
        return transparent && s.backgroundImage === "none" && noBorder;
      }).map((el) => (el.getAttribute("aria-label") || el.textContent).trim()));
    const settle = () => new Promise((r) => setTimeout(r, 300));
  )JS";

  // The home page is measured before the catalogue is opened. The script then waits until each row
  // has its placeholder and no picture element, as a failed picture is replaced only after its
  // error.
  auto catalogue = w.eval(std::string(kHelpers) + R"JS(
    document.querySelector('[aria-label="Switch game"]').click();
    (await until(() => document.querySelector('.game-card[data-game="lethal-company"]'), "the library")).click();
    await until(() => document.querySelector(".ts-home [data-testid=ts-detection]")?.textContent === "Installed · Build 900", "the detection");
    const home = bare();
    document.querySelector('[aria-label="Thunderstore Mods"]').click();
    const rows = await until(() => { const r = document.querySelectorAll(".ts-package-row"); return r.length === 4 && r; }, "the catalogue");
    await until(() => [...rows].every((r) => r.querySelector(".kit-picture-placeholder") && !r.querySelector("img")), "the placeholders");
    await settle();
    return { home, catalogue: bare() };)JS");
  ASSERT_TRUE(catalogue.is_object()) << catalogue.dump();
  // The list holds the labels of buttons that were drawn without background, picture or border, so
  // a failure names them. Hidden and collapsed buttons are left out by the script.
  EXPECT_EQ(catalogue["home"], Json::array());
  EXPECT_EQ(catalogue["catalogue"], Json::array());
  w.snapshot("thunderstore-catalogue.png");

  // The dialog is measured while it is open, together with the page behind it. The pause before
  // measuring lets transitions end, since a face that is still fading in could count as
  // transparent.
  auto manager = w.eval(std::string(kHelpers) + R"JS(
    byText(document, ".ts-mods button", "Create modpack").click();
    byText(await until(() => document.querySelector(".ts-modpacks"), "the modpacks page"), "button", "Create Modpack").click();
    const dialog = await until(() => document.querySelector(".ts-create-dialog"), "the create dialog");
    await settle();
    const inDialog = bare();
    const closers = [...dialog.querySelectorAll("button")].filter((b) => /close/i.test(b.getAttribute("aria-label") || ""));
    byText(dialog, "button", "Create modpack").click();
    (await until(() => byText(document, ".ts-modpacks button", "Open Crew Modpack 1"), "the modpack")).click();
    await until(() => document.querySelector(".ts-manager [data-testid=ts-manager-launch]"), "the manager");
    await settle();
    return { inDialog, closers: closers.length, manager: bare() };)JS");
  ASSERT_TRUE(manager.is_object()) << manager.dump();
  EXPECT_EQ(manager["inDialog"], Json::array());
  // The dialog has one button to close it, found by its label in either case of letters.
  EXPECT_EQ(manager["closers"], 1);
  EXPECT_EQ(manager["manager"], Json::array());
  w.snapshot("thunderstore-manager.png");

  // The same steps for another game, in the same window. The launch button is waited for in its
  // enabled state, which shows that the detection has finished.
  auto btd6 = w.eval(std::string(kHelpers) + R"JS(
    document.querySelector('[aria-label="Switch game"]').click();
    (await until(() => document.querySelector('.game-card[data-game="btd6"]'), "the library")).click();
    await until(() => document.querySelector(".btd6-home [data-testid=btd6-launch]:not(:disabled)"), "the detection");
    const home = bare();
    document.querySelector('[aria-label="My BTD6 Modpacks"]').click();
    byText(await until(() => document.querySelector(".btd6-modpacks"), "the modpacks page"), "button", "Create Modpack").click();
    byText(await until(() => document.querySelector(".ts-create-dialog"), "the create dialog"), "button", "Create modpack").click();
    (await until(() => byText(document, ".btd6-modpacks button", "Open BTD6 Modpack 1"), "the modpack")).click();
    await until(() => document.querySelector(".btd6-manager [data-testid=btd6-manager-launch]"), "the manager");
    await settle();
    return { home, manager: bare() };)JS");
  ASSERT_TRUE(btd6.is_object()) << btd6.dump();
  EXPECT_EQ(btd6["home"], Json::array());
  EXPECT_EQ(btd6["manager"], Json::array());
  w.snapshot("btd6-manager.png");

  // Sprocket is opened through the frame's hook and not through the library. The category tabs are
  // waited for, because they appear once the blueprint has been read.
  auto sprocket = w.eval(std::string(kHelpers) + R"JS(
    await until(() => window.__kelvoFrame, "the test hooks");
    window.__kelvoFrame.showGame("sprocket");
    await until(() => document.querySelector(".sp-home [data-testid=sp-launch]")?.textContent === "LAUNCH SPROCKETBUILD 14850130", "the detection");
    const home = bare();
    document.querySelector('[aria-label="Mods & Tuning"]').click();
    (await until(() => byText(document, ".sp-workbench [role=tab]", "Blueprint tuning"), "the workbench")).click();
    await until(() => document.querySelector(".sp-categories [role=tab]"), "the category tabs");
    await settle();
    return { home, tuning: bare() };)JS");
  ASSERT_TRUE(sprocket.is_object()) << sprocket.dump();
  EXPECT_EQ(sprocket["home"], Json::array());
  // The tabs count as buttons in this check, so the tuning page's categories are covered as well.
  EXPECT_EQ(sprocket["tuning"], Json::array());
  w.snapshot("sprocket-tuning.png");
}

}  // namespace kelvo::shell
