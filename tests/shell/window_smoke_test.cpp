// The real window under Xvfb: the embedded UI loads at the application's
// origin, a command answers through the script-message bridge, and local
// storage written by one run is there in the next.
#include <gtest/gtest.h>

#include <csignal>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "shell/asset_entry.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;

// Gives each test its own X server and its own home folder. Runs of the window within one test
// share that home, which is how local storage can pass from the first run to the second.
class WindowSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = platform::find_on_path("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    if (!embedded_ui_built()) GTEST_SKIP() << "the UI is not part of this build";
    platform::ProcessOptions o;
    o.program = *xvfb;
    // -displayfd: Xvfb picks a free display and prints its number.
    o.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    o.stderr_mode = platform::Output::discard;
    auto p = platform::Process::start(o);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    xvfb_ = std::move(*p);
    // Blocks until Xvfb writes its display number, so this doubles as the wait for the server. A
    // printed 99 becomes ":99".
    auto line = xvfb_->read_line(xvfb_->stdout_fd());
    ASSERT_TRUE(line.has_value()) << "Xvfb printed no display";
    display_ = ":" + *line;
    std::filesystem::create_directories(home_.root() / "run");
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp, when no server was started and the pointer is
    // null.
    if (xvfb_) {
      ::kill(xvfb_->pid(), SIGTERM);
      if (!xvfb_->wait_for(20s)) xvfb_->kill_tree();
    }
  }

  // One run of the window with the test probe; its JSON report.
  json::Json run_window(const std::string& value) {
    auto report = home_.root() / "probe.json";
    // Removes the report of an earlier run, so a window that writes nothing cannot pass with old
    // results.
    std::filesystem::remove(report);
    platform::ProcessOptions o;
    o.program = KELVO_BINARY_PATH;
    o.env_set = {{"DISPLAY", display_},
                 {"XDG_RUNTIME_DIR", (home_.root() / "run").string()},
                 {"KELVO_TEST_WINDOW_PROBE", report.string()},
                 {"KELVO_TEST_WINDOW_PROBE_VALUE", value}};
    // Without a Wayland display in the environment, GTK opens the window on the X server named
    // above.
    o.env_unset = {"WAYLAND_DISPLAY"};
    auto r = platform::run_captured(o, 180s);
    EXPECT_TRUE(r.has_value());
    // Assertions that return cannot be used in a function with a result, so a null goes back and
    // the caller's check for an object stops the test.
    if (!r.has_value()) return nullptr;
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->status.code, 0) << r->err;
    auto doc = json::parse_file(report);
    EXPECT_TRUE(doc.has_value()) << "no probe report; stderr: " << r->err;
    return doc.has_value() ? doc->json() : json::Json(nullptr);
  }

  testing::TempHome home_;
  std::unique_ptr<platform::Process> xvfb_;
  std::string display_;
};

TEST_F(WindowSmoke, TheUiAnswersThroughTheBridgeAndLocalStorageSurvivesARestart) {
  auto first = run_window("first run");
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first["desktop"], true) << first.dump();
  EXPECT_EQ(first["origin"], "kelvo-app://localhost");
  // The probe reports the value stored before its own write: null in a fresh home, and "first run"
  // in the second run below.
  EXPECT_TRUE(first["previous"].is_null());
  EXPECT_EQ(first["memory"]["ok"], true) << first.dump();
  EXPECT_GE(first["memory"]["value"]["totalMemoryGb"].get<int>(), 1);
  EXPECT_EQ(first["refused"]["ok"], false);
  EXPECT_EQ(first["refused"]["value"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(first["version"]["value"], "0.9.0");
  EXPECT_EQ(first["rendered"], true);

  auto second = run_window("second run");
  ASSERT_TRUE(second.is_object()) << second.dump();
  EXPECT_EQ(second["previous"], "first run");
  EXPECT_EQ(second["memory"]["ok"], true);
}

}  // namespace
}  // namespace kelvo::shell
