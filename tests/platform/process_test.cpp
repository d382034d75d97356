#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <chrono>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "core/stopping.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::platform {
namespace {

using namespace std::chrono_literals;
using kelvo::testing::ScopedEnv;
using kelvo::testing::TempDir;

// Generous: these limits only stop a broken runner from hanging the suite.
constexpr auto kLimit = std::chrono::milliseconds(60000);

ProcessOptions shell(std::string script, std::vector<std::string> extra = {}) {
  ProcessOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script), "sh"};
  for (auto& e : extra) o.args.push_back(std::move(e));
  return o;
}

Captured run(const ProcessOptions& o, std::chrono::milliseconds limit = kLimit) {
  auto r = run_captured(o, limit);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.has_value() ? *r : Captured{};
}

TEST(Process, ArgumentsReachTheChildVerbatim) {
  std::vector<std::string> args = {"two words", "it's", "\"quoted\"", "a;b", "$(touch pwned)",
                                   "`id`", "*", "", "back\\slash", "new\nline", "|&>"};
  TempDir dir;
  auto o = shell("for a in \"$@\"; do printf '[%s]' \"$a\"; done", args);
  o.cwd = dir.path();
  auto c = run(o);
  std::string expected;
  for (auto& a : args) expected += "[" + a + "]";
  EXPECT_EQ(c.out, expected);
  EXPECT_TRUE(c.status.success());
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));

  ProcessOptions direct;
  direct.program = "printf";  // found on PATH, run without a shell
  direct.args = {"%s|", "a b", "c;d"};
  EXPECT_EQ(run(direct).out, "a b|c;d|");
}

TEST(Process, StandardInputIsEmptyUnlessPiped) {
  ProcessOptions cat;
  cat.program = "cat";
  auto c = run(cat);
  EXPECT_FALSE(c.timed_out);
  EXPECT_TRUE(c.status.success());
  EXPECT_EQ(c.out, "");

  cat.stdin_pipe = true;
  auto p = Process::start(cat);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  ASSERT_TRUE((*p)->write_stdin("hello\nworld").has_value());
  (*p)->close_stdin();
  EXPECT_EQ((*p)->read_line((*p)->stdout_fd()), "hello");
  EXPECT_EQ((*p)->read_line((*p)->stdout_fd()), "world");
  EXPECT_EQ((*p)->read_line((*p)->stdout_fd()), std::nullopt);
  EXPECT_TRUE((*p)->wait().success());
}

TEST(Process, ExitCodesAndSignalsAreReported) {
  auto seven = run(shell("exit 7"));
  EXPECT_EQ(seven.status.code, 7);
  EXPECT_FALSE(seven.status.signal.has_value());
  EXPECT_FALSE(seven.status.success());
  EXPECT_EQ(seven.status.reported_code(), 7);

  auto killed = run(shell("kill -TERM $$"));
  EXPECT_FALSE(killed.status.code.has_value());
  EXPECT_EQ(killed.status.signal, SIGTERM);
  EXPECT_EQ(killed.status.reported_code(), 128 + SIGTERM);
}

TEST(Process, MissingProgramsAndFoldersAreErrors) {
  ProcessOptions o;
  o.program = "kelvo-no-such-program-anywhere";
  auto r = Process::start(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("kelvo-no-such-program-anywhere"), std::string::npos);

  o.program = "/nonexistent/bin/tool";
  EXPECT_FALSE(Process::start(o).has_value());

  auto s = shell("true");
  s.cwd = "/nonexistent/folder";
  EXPECT_FALSE(Process::start(s).has_value());

  auto f = shell("true");
  f.stdout_mode = Output::file;  // no file named
  EXPECT_FALSE(Process::start(f).has_value());
}

std::set<std::string> fds_of(int pid) {
  std::set<std::string> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out.insert(e.path().filename().string());
  return out;
}

TEST(Process, OnlyTheThreeStandardDescriptorsReachTheChild) {
  // Descriptors opened without close-on-exec, as a careless library would.
  int opened = ::open("/dev/null", O_RDONLY);
  int leaky = ::fcntl(opened, F_DUPFD, 100);  // F_DUPFD: no close-on-exec
  ::close(opened);
  ASSERT_GE(leaky, 100);
  int leaky_pipe[2];
  ASSERT_EQ(::pipe(leaky_pipe), 0);
  for (bool stdin_pipe : {false, true}) {
    ProcessOptions o;
    o.program = "sleep";
    o.args = {"100"};
    o.stdin_pipe = stdin_pipe;
    auto p = Process::start(o);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    // posix_spawn returns after exec, so the table is the program's own; the
    // program may briefly hold a descriptor of its own while it starts
    // (locale files), so wait for it to settle. A leaked one never goes away.
    std::set<std::string> fds;
    for (int i = 0; i < 100; ++i) {
      fds = fds_of((*p)->pid());
      if (fds == std::set<std::string>{"0", "1", "2"}) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    (*p)->kill_tree();
  }
  // And as the child sees it itself.
  auto c = run(shell("ls /proc/self/fd"));
  std::set<std::string> seen;
  std::istringstream lines(c.out);
  for (std::string l; std::getline(lines, l);) seen.insert(l);
  // ls itself holds one descriptor for the folder it lists.
  EXPECT_LE(seen.size(), 4u) << c.out;
  EXPECT_EQ(seen.count(std::to_string(leaky)), 0u) << c.out;
  ::close(leaky);
  ::close(leaky_pipe[0]);
  ::close(leaky_pipe[1]);
}

TEST(Process, KillTreeEndsGrandchildren) {
  auto o = shell("sleep 100 & echo $!; wait");
  o.stderr_mode = Output::discard;
  auto p = Process::start(o);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  auto line = (*p)->read_line((*p)->stdout_fd());
  ASSERT_TRUE(line.has_value());
  int grandchild = std::stoi(*line);
  (*p)->kill_tree();
  auto st = (*p)->wait();
  EXPECT_EQ(st.signal, SIGKILL);
  // The grandchild is gone, or a zombie waiting for whoever adopted it.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    return close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z';
  };
  for (int i = 0; i < 6000 && !gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone()) << "grandchild " << grandchild << " survived";
}

TEST(Process, RunCapturedKillsTheTreeAtTheLimit) {
  auto c = run(shell("echo started; sleep 100 & wait"), 300ms);
  EXPECT_TRUE(c.timed_out);
  EXPECT_EQ(c.status.signal, SIGKILL);
  EXPECT_EQ(c.out, "started\n");

  auto quick = run(shell("echo fine"));
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.out, "fine\n");
}

TEST(Process, RunCapturedReadsBothStreamsWithoutDeadlockAndCaps) {
  // 1 MiB on each stream: more than a pipe buffer, so reading one stream
  // after the other would hang.
  auto o = shell("head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; echo done >&2");
  auto r = run_captured(o, kLimit, 4096);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), 4096u);
  EXPECT_EQ(r->err.size(), 4096u);

  auto all = run_captured(o, kLimit, 4u << 20);
  ASSERT_TRUE(all.has_value());
  auto& full = *all;
  EXPECT_EQ(full.out.size(), 1048576u);
  EXPECT_EQ(full.err.size(), 1048576u + 5);
}

TEST(Process, RunCapturedReturnsWhenADescendantKeepsThePipe) {
  // The leader ends at once; its background child holds stdout open.
  auto o = shell("echo leader; sleep 100 &");
  auto p = run(o);
  EXPECT_FALSE(p.timed_out);
  EXPECT_EQ(p.out, "leader\n");
  EXPECT_TRUE(p.status.success());
}

TEST(Process, OutputToAFileIsAppendedAndStderrCanMerge) {
  TempDir dir;
  auto file = dir.write("log.txt", "old\n");
  auto o = shell("echo out; echo err >&2");
  o.stdout_mode = Output::file;
  o.stderr_mode = Output::merge_into_stdout;
  o.output_file = file;
  EXPECT_TRUE(run(o).status.success());
  EXPECT_EQ(dir.read("log.txt"), "old\nout\nerr\n");

  auto m = shell("echo out; echo err >&2");
  m.stderr_mode = Output::merge_into_stdout;
  auto c = run(m);
  EXPECT_EQ(c.out, "out\nerr\n");
  EXPECT_EQ(c.err, "");

  auto d = shell("echo out; echo err >&2");
  d.stdout_mode = Output::discard;
  d.stderr_mode = Output::discard;
  auto nothing = run(d);
  EXPECT_EQ(nothing.out + nothing.err, "");
}

TEST(Process, EnvironmentAndWorkingFolderEdits) {
  ScopedEnv env;
  env.set("KELVO_PARENT_ONLY", "parent");
  env.set("KELVO_REPLACED", "old");
  TempDir dir;
  auto o = shell("echo \"$KELVO_NEW|$KELVO_REPLACED|${KELVO_PARENT_ONLY-unset}|$(pwd)\"");
  o.env_set = {{"KELVO_NEW", "a b"}, {"KELVO_REPLACED", "new"}};
  o.env_unset = {"KELVO_PARENT_ONLY"};
  o.cwd = dir.path();
  EXPECT_EQ(run(o).out, "a b|new|unset|" + dir.path().string() + "\n");

  auto clean = shell("env");
  clean.inherit_env = false;
  clean.env_set = {{"ONLY", "1"}};
  auto c = run(clean);
  EXPECT_NE(c.out.find("ONLY=1"), std::string::npos);
  EXPECT_EQ(c.out.find("KELVO_REPLACED"), std::string::npos) << c.out;
}

// Without TZ, glibc reads /etc/localtime at every mktime; the pinned zone is
// the same local time, and children still get the environment as it was.
TEST(Process, ThePinnedTimeZoneKeepsLocalTimeAndStaysOutOfChildren) {
  ScopedEnv env;
  env.unset("TZ");
  ::tzset();
  std::tm summer{};
  summer.tm_year = 2024 - 1900;
  summer.tm_mon = 6;
  summer.tm_mday = 1;
  summer.tm_hour = 12;
  summer.tm_isdst = -1;
  std::tm winter = summer;
  winter.tm_mon = 0;
  std::tm summer_again = summer, winter_again = winter;
  const auto summer_before = std::mktime(&summer), winter_before = std::mktime(&winter);

  pin_local_time_zone();
  ASSERT_NE(std::getenv("TZ"), nullptr);
  EXPECT_STREQ(std::getenv("TZ"), ":/etc/localtime");
  EXPECT_EQ(std::mktime(&summer_again), summer_before);
  EXPECT_EQ(std::mktime(&winter_again), winter_before);
  EXPECT_EQ(run(shell("echo ${TZ-unset}")).out, "unset\n");
  auto chosen = shell("echo $TZ");
  chosen.env_set = {{"TZ", "Europe/Berlin"}};
  EXPECT_EQ(run(chosen).out, "Europe/Berlin\n");

  // A zone the user set is kept, for this process and its children.
  env.set("TZ", "UTC");
  pin_local_time_zone();
  EXPECT_STREQ(std::getenv("TZ"), "UTC");
  EXPECT_EQ(run(shell("echo $TZ")).out, "UTC\n");
}

TEST(Process, ReadLineSplitsLongLinesAndKeepsTheRest) {
  auto o = shell("printf 'abcdefghij\\nxy\\n\\nlast'");
  auto p = Process::start(o);
  ASSERT_TRUE(p.has_value());
  std::vector<std::string> lines;
  while (auto l = (*p)->read_line((*p)->stdout_fd(), 4)) lines.push_back(*l);
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "efgh", "ij", "xy", "", "last"}));
  EXPECT_TRUE((*p)->wait().success());
}

TEST(Process, WaitForReturnsNothingWhileRunning) {
  ProcessOptions o;
  o.program = "sleep";
  o.args = {"100"};
  auto p = Process::start(o);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE((*p)->wait_for(20ms).has_value());
  // Two threads waiting at once both see the status.
  std::optional<ExitStatus> other;
  std::thread t([&] { other = (*p)->wait(); });
  (*p)->kill_tree();
  t.join();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->signal, SIGKILL);
  EXPECT_EQ((*p)->wait_for(0ms)->signal, SIGKILL);
}

TEST(Process, ChildrenGetDefaultSigpipe) {
  ignore_sigpipe();
  // With SIGPIPE still ignored in the child, `yes` would complain about a
  // broken pipe instead of ending quietly.
  auto c = run(shell("yes | head -n 1"));
  EXPECT_EQ(c.out, "y\n");
  EXPECT_EQ(c.err, "");
}

TEST(FindOnPath, FindsExecutablesOnly) {
  TempDir dir;
  auto script = dir.write("bin/kelvo-tool", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  auto plain = dir.write("bin/kelvo-plain", "x");
  ::chmod(plain.c_str(), 0644);
  ScopedEnv env;
  env.set("PATH", "relative:" + (dir / "bin").string() + ":/usr/bin:/bin");
  EXPECT_EQ(find_on_path("kelvo-tool"), script);
  EXPECT_EQ(find_on_path("kelvo-plain"), std::nullopt);
  EXPECT_EQ(find_on_path("kelvo-missing"), std::nullopt);
  ASSERT_TRUE(find_on_path("sh").has_value());
  EXPECT_TRUE(find_on_path("sh")->is_absolute());
  EXPECT_EQ(find_on_path(""), std::nullopt);
}

}  // namespace
}  // namespace kelvo::platform

namespace kelvo::platform {
namespace {

// The launcher closing ends a child it waits for, with its group, as its
// deadline would: a long installer or scan does not hold the exit. In a
// process of its own, since the flag is never cleared.
TEST(ProcessDeathTest, AClosingLauncherEndsTheChildItWaitsFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread closer([] {
          std::this_thread::sleep_for(300ms);
          begin_stopping();
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = run_captured(shell("sleep 30 & sleep 30; wait"), kLimit);
        const auto took = std::chrono::steady_clock::now() - start;
        closer.join();
        std::_Exit(r.has_value() && r->timed_out && took < 5s ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelvo::platform
