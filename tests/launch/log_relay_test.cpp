// The launch log's relay on its own: what it reads, what it reports, and the
// real binary's `relay-log` mode refusing input it cannot trust.

#include "launch/log_relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>

#include "launch/game_process.hpp"
#include "platform/process.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::launch {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;

// Checks what passes between the launcher and its log relay, and how a relay ends. A config must
// survive being written and read back, and one-line reports must parse into a kind with its pid,
// exit status or message. The later tests start the built binary, skipping when it is absent: one
// feeds it an incomplete config over stdin, the other drops relays that were started ahead of a
// game.
TEST(LogRelayConfig, TravelsWholeAndRefusesAnythingIncomplete) {
  RelayConfig config;
  config.program = "/usr/bin/java";
  // The token holds a space, so an argument list joined and split again on blanks would come back
  // with five entries instead of four.
  config.args = {"-Xmx2G", "net.minecraft.client.main.Main", "--accessToken", "tok en"};
  config.cwd = "/data/instances/survival";
  config.log = "/data/instances/survival/logs/latest-kelvo-launch.log";
  config.secrets = {"tok en"};
  config.game_version = "1.20.1";
  config.loader = "fabric";
  // The 123'456 microseconds make a time cut to whole seconds or milliseconds fail the comparison
  // below.
  config.launch_start = diagnostics::LaunchClock::time_point(std::chrono::seconds(1'735'250'000)) +
                        std::chrono::microseconds(123'456);
  auto back = read_relay_config(write_relay_config(config));
  ASSERT_THAT(back, HoldsValue());
  EXPECT_EQ(back->program, config.program);
  EXPECT_EQ(back->args, config.args);
  EXPECT_EQ(back->cwd, config.cwd);
  EXPECT_EQ(back->log, config.log);
  EXPECT_EQ(back->secrets, config.secrets);
  EXPECT_EQ(back->game_version, "1.20.1");
  EXPECT_EQ(back->loader, "fabric");
  EXPECT_EQ(back->launch_start, config.launch_start);

  // The three longer rows each have one fault: no launchStartNs, an empty program, and a number
  // among the args.
  for (const char* bad : {"", "[]", "{}", R"({"program":"/j","args":[],"cwd":"/","log":"/l","secrets":[],"gameVersion":"1","loader":"x"})",
                          R"({"program":"","args":[],"cwd":"/","log":"/l","secrets":[],"gameVersion":"1","loader":"x","launchStartNs":0})",
                          R"({"program":"/j","args":[1],"cwd":"/","log":"/l","secrets":[],"gameVersion":"1","loader":"x","launchStartNs":0})"}) {
    EXPECT_THAT(read_relay_config(bad), FailsSaying("The log relay's input is invalid.")) << bad;
  }
}

TEST(LogRelayReport, ReadsEachLineKindAndNothingElse) {
  auto started = read_relay_report("started 4242");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->kind, RelayReport::Kind::started);
  EXPECT_EQ(started->pid, 4242);

  // The two fields after the word are exit code and signal, with a dash for the one that does not
  // apply.
  auto exited = read_relay_report("exited 7 -");
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->kind, RelayReport::Kind::exited);
  EXPECT_EQ(exited->status.code, 7);
  EXPECT_FALSE(exited->status.signal.has_value());
  auto killed = read_relay_report("exited - 9");
  // A death by signal is reported as 128 plus the signal, so 9 gives 137.
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->status.reported_code(), 137);

  auto failed = read_relay_report("failed Minecraft could not be started.");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->message, "Minecraft could not be started.");

  // A pid must be a whole positive number, and an exit needs both fields with at least one filled.
  // The last row is a line of game output, which must not pass for a report.
  for (const char* bad : {"", "started", "started -", "started 0", "started 12x", "exited - -", "exited 1", "exited a b",
                          "STANDIN main=x"}) {
    EXPECT_FALSE(read_relay_report(bad).has_value()) << bad;
  }
}

TEST(LogRelayMode, TheBinaryRefusesInputItCannotReadAndStartsNothing) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  kelvo::testing::TempDir dir;
  platform::ProcessOptions options;
  options.program = KELVO_BINARY_PATH;
  options.args = {std::string(kLogRelayMode)};
  options.stdin_pipe = true;
  auto relay = platform::Process::start(options);
  ASSERT_THAT(relay, HoldsValue());
  // This is valid JSON naming a program that exists, so only the absent fields can cause the
  // refusal.
  ASSERT_THAT((*relay)->write_stdin(R"({"program":"/bin/true"})"), HoldsValue());
  (*relay)->close_stdin();
  EXPECT_EQ((*relay)->read_line((*relay)->stdout_fd()), "failed The log relay's input is invalid.");
  EXPECT_EQ((*relay)->wait().code, 2);
}

// A relay started ahead of its game and never given one is ended and
// waited for: nothing of it is left, not even an exit status to collect.
TEST(PendingRelay, OneNeverGivenAGameIsEndedAndCollected) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  set_log_relay_program_for_testing(KELVO_BINARY_PATH);
  kelvo::testing::TempDir dir;
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that was not
  // waited for still exists, so ESRCH shows it was collected too.
  auto gone = [](int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  {
    PendingRelay dropped = PendingRelay::start(dir.path());
    ASSERT_TRUE(dropped.started());
    const int pid = dropped.pid();
    EXPECT_FALSE(gone(pid));
    // The assignment itself must end and collect the old relay, because the next line checks at
    // once without waiting.
    dropped = PendingRelay();
    EXPECT_TRUE(gone(pid));
  }
  // Asked for a game in another folder, it is ended too.
  PendingRelay elsewhere = PendingRelay::start(dir.path());
  ASSERT_TRUE(elsewhere.started());
  const int pid = elsewhere.pid();
  EXPECT_EQ(elsewhere.take(dir / "other"), nullptr);
  EXPECT_TRUE(gone(pid));
  // A folder that does not exist starts none.
  EXPECT_FALSE(PendingRelay::start(dir / "missing").started());
}

}  // namespace
}  // namespace kelvo::launch
