// The terminal door, run as the real binary.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "core/json.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::app {
namespace {

struct Run {
  int status;
  std::string out;
};

Run run_binary(const std::string& args) {
  std::string cmd = std::string(KELVO_BINARY_PATH) + " " + args + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string last_line(const std::string& out) {
  auto trimmed = out;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto pos = trimmed.rfind('\n');
  return pos == std::string::npos ? trimmed : trimmed.substr(pos + 1);
}

class InvokeTest : public ::testing::Test {
 protected:
  testing::TempHome home;
};

TEST_F(InvokeTest, MemoryInfoAnswersInstalledMemoryInMemberOrder) {
  auto r = run_binary("invoke get_system_memory_info '{}'");
  ASSERT_EQ(r.status, 0) << r.out;
  auto line = last_line(r.out);
  EXPECT_EQ(line.rfind(R"({"result":{"totalMemoryBytes":)", 0), 0u) << line;
  auto doc = json::parse(line);
  ASSERT_TRUE(doc.has_value());
  auto result = doc->json()["result"];
  EXPECT_GT(result["totalMemoryBytes"].get<std::uint64_t>(), 0u);
  EXPECT_GE(result["totalMemoryGb"].get<std::uint64_t>(), 1u);
}

TEST_F(InvokeTest, ExitStatusTellsSuccessCommandErrorAndUsage) {
  EXPECT_EQ(run_binary("invoke no_such_command '{}'").status, 1);
  EXPECT_EQ(run_binary("invoke").status, 2);
  EXPECT_EQ(run_binary("invoke get_system_memory_info 'not json'").status, 2);
  EXPECT_EQ(run_binary("invoke get_system_memory_info '[1]'").status, 2);
}

TEST_F(InvokeTest, UnknownCommandPrintsItsErrorAsJson) {
  auto r = run_binary("invoke no_such_command '{}'");
  EXPECT_EQ(last_line(r.out), R"({"error":"Unhandled command: no_such_command"})");
}

TEST_F(InvokeTest, OpeningThePageGoesThroughTheDesktopHandler) {
  auto log = home.root() / "opened.log";
  // Without the test seam a headless machine may or may not have a handler;
  // with it, the address is recorded instead of opened.
  std::string cmd = "KELVO_TEST_OPEN_LOG=" + log.string() + " " + std::string(KELVO_BINARY_PATH) +
                    " invoke open_launcher_downloads '{}' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto opened = home.dir().read("opened.log");
  EXPECT_NE(opened.find("https://"), std::string::npos) << opened;
}

}  // namespace
}  // namespace kelvo::app
