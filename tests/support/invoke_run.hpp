#pragma once
// The launcher's terminal door, run as a real process: `kelvo-launcher
// invoke NAME JSON` with the test's environment, its stdout read as the JSON
// lines it prints (events, then the answer); and `kelvo-launcher invoke -`,
// one application for a session of commands.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvo::platform {
class Process;
}

namespace kelvo::testing {

struct InvokeRun {
  int status = -1;
  std::vector<nlohmann::ordered_json> lines;
  std::string err;

  // The last line printed (the answer of a run that ended normally).
  nlohmann::ordered_json last() const { return lines.empty() ? nlohmann::ordered_json() : lines.back(); }
  // The first line holding a "result" or an "error".
  const nlohmann::ordered_json* answer() const;
  // The index of the first line that passes `match`.
  std::optional<std::size_t> find(const std::function<bool(const nlohmann::ordered_json&)>& match) const;
  // The index of the first "launch-status" event with this status.
  std::optional<std::size_t> status_line(std::string_view status) const;
};

// Runs `kelvo-launcher invoke name args` and waits at most `limit`.
InvokeRun invoke_launcher(std::string_view name, const nlohmann::ordered_json& args,
                          std::chrono::seconds limit = std::chrono::minutes(2));

// The environment a test adds to the launcher's own.
using LauncherEnv = std::vector<std::pair<std::string, std::string>>;

// Runs `kelvo-launcher invoke name args` with `env` and, as soon as `ready`
// holds (asked every 20 ms, at most `limit` long), ends its process group
// with SIGKILL, as a crash or the system would end the launcher mid-job.
// False when the program ended, or `limit` passed, before `ready` held.
bool kill_invoke_when(std::string_view name, const nlohmann::ordered_json& args, const LauncherEnv& env,
                      const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(60));

// The launcher's next start: headless mode (which sweeps what killed jobs
// left) with `env`, run until `done` holds (asked every 50 ms, at most
// `limit` long) and then ended with SIGTERM. Answers whether `done` held.
bool next_start_until(const LauncherEnv& env, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30));

// `kelvo-launcher invoke -` with `env` besides the test's: commands written
// to its standard input one per line, the JSON lines it prints read back;
// its process tree is killed when the session goes.
class InvokeSession {
 public:
  explicit InvokeSession(const std::vector<std::pair<std::string, std::string>>& env = {});
  ~InvokeSession();
  InvokeSession(const InvokeSession&) = delete;
  InvokeSession& operator=(const InvokeSession&) = delete;

  // Sends one command and reads until its answer; events meanwhile are kept.
  nlohmann::ordered_json call(const std::string& name,
                              const nlohmann::ordered_json& args = nlohmann::ordered_json::object());
  // The first kept event that matches, else reads on until one does (and
  // keeps it); null when the program ended first.
  nlohmann::ordered_json wait_event(const std::function<bool(const nlohmann::ordered_json&)>& match);
  // The payloads of the kept events named `event`.
  std::vector<std::string> payloads(const std::string& event) const;
  // Closes the input, reads what is left and waits for the program; its
  // exit code.
  int finish();

  // Null when the program did not start.
  std::unique_ptr<platform::Process> process;
  std::vector<nlohmann::ordered_json> events;
};

}  // namespace kelvo::testing
