/*
 * Runs the launcher binary for tests and turns its output lines into JSON. invoke_launcher() makes
 * one call and captures everything, InvokeSession keeps one launcher open and talks to it over
 * pipes, and two helpers start it silently and stop it at a chosen moment. In a session call() and
 * wait_event() read the same output, so each stores the events it passes in `events`, where the
 * other and payloads() find them.
 */
#include "support/invoke_run.hpp"

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace kelvo::testing {

// The pointer leads into `lines`, so it holds only as long as that list is unchanged.
const nlohmann::ordered_json* InvokeRun::answer() const {
  for (const auto& line : lines)
    if (line.contains("result") || line.contains("error")) return &line;
  return nullptr;
}

std::optional<std::size_t> InvokeRun::find(const std::function<bool(const nlohmann::ordered_json&)>& match) const {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (match(lines[i])) return i;
  return std::nullopt;
}

std::optional<std::size_t> InvokeRun::status_line(std::string_view status) const {
  return find([&](const nlohmann::ordered_json& l) {
    // The event is tested first because `[]` on a const object needs the key to exist; lines of
    // other kinds are never asked for a payload.
    return l.value("event", "") == "launch-status" && l["payload"]["status"] == status;
  });
}

namespace {

// The launcher binary with `args` and `env`, its output dropped.
platform::ProcessOptions quiet_launcher(std::vector<std::string> args, const LauncherEnv& env) {
  platform::ProcessOptions options;
  options.program = KELVO_BINARY_PATH;
  options.args = std::move(args);
  for (const auto& [k, v] : env) options.env_set[k] = v;
  // With its output discarded the launcher can't stall on a full pipe that nobody reads.
  options.stdout_mode = platform::Output::discard;
  options.stderr_mode = platform::Output::discard;
  return options;
}

}  // namespace

// Returns true only when `ready` held and the kill was sent; a launcher that did not start, ended
// by itself first or outlasted `limit` gives false.
bool kill_invoke_when(std::string_view name, const nlohmann::ordered_json& args, const LauncherEnv& env,
                      const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto started = platform::Process::start(quiet_launcher({"invoke", std::string(name), args.dump()}, env));
  if (!started.has_value()) return false;
  auto& process = **started;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ready()) {
      process.kill_tree();
      // Waits for the end, so the caller looks at what the killed launcher left behind and not at
      // one still running.
      process.wait();
      return true;
    }
    // Serves as the pause between two looks at `ready` and notices a launcher that has ended.
    if (process.wait_for(std::chrono::milliseconds(20))) return false;
  }
  process.kill_tree();
  process.wait();
  return false;
}

bool next_start_until(const LauncherEnv& env, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto started = platform::Process::start(quiet_launcher({"--headless"}, env));
  if (!started.has_value()) return false;
  auto& process = **started;
  bool held = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!(held = done()) && std::chrono::steady_clock::now() < until) {
    if (process.wait_for(std::chrono::milliseconds(50))) break;
  }
  // The launcher may have finished the work and ended after the last look, so `done` is asked once
  // more.
  if (!held) held = done();
  ::kill(process.pid(), SIGTERM);
  // After SIGTERM the launcher has 20 seconds to shut down in order before its process tree is
  // killed; the result does not depend on which of the two happens.
  if (!process.wait_for(std::chrono::seconds(20))) {
    process.kill_tree();
    process.wait();
  }
  return held;
}

InvokeRun invoke_launcher(std::string_view name, const nlohmann::ordered_json& args, std::chrono::seconds limit) {
  platform::ProcessOptions options;
  options.program = KELVO_BINARY_PATH;
  options.args = {"invoke", std::string(name), args.dump()};
  auto run = platform::run_captured(options, limit, 16u << 20);
  InvokeRun out;
  if (!run.has_value()) {
    out.err = run.error().message;
    return out;
  }
  out.status = run->status.reported_code();
  out.err = run->err;
  std::istringstream text(run->out);
  for (std::string line; std::getline(text, line);) {
    // With exceptions turned off a line that is not JSON yields a discarded value, so other output
    // between the answers is skipped.
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.lines.push_back(std::move(parsed));
  }
  return out;
}

InvokeSession::InvokeSession(const std::vector<std::pair<std::string, std::string>>& env) {
  platform::ProcessOptions options;
  options.program = KELVO_BINARY_PATH;
  options.args = {"invoke", "-"};
  for (const auto& [k, v] : env) options.env_set[k] = v;
  options.stdin_pipe = true;
  options.stderr_mode = platform::Output::discard;
  auto started = platform::Process::start(options);
  // After a failed start `process` stays null, and call(), wait_event() and finish() use it
  // unchecked, so they need a session that did start.
  if (started.has_value()) process = std::move(*started);
}

InvokeSession::~InvokeSession() {
  if (process) process->kill_tree();
}

// Answers are matched by command name alone; an answer to another command is dropped. If the
// output ends first, the result is a null JSON value.
nlohmann::ordered_json InvokeSession::call(const std::string& name, const nlohmann::ordered_json& args) {
  EXPECT_TRUE(process->write_stdin(name + " " + args.dump() + "\n").has_value());
  while (auto line = process->read_line(process->stdout_fd())) {
    auto parsed = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) continue;
    if (parsed.contains("event")) {
      events.push_back(parsed);
      continue;
    }
    if (parsed.value("command", "") == name) return parsed;
  }
  return nlohmann::ordered_json();
}

nlohmann::ordered_json InvokeSession::wait_event(const std::function<bool(const nlohmann::ordered_json&)>& match) {
  // Looks through the stored events first, as call() may already have read the wanted one. A match
  // stays in the list, so the same question gets the same event again.
  for (const auto& e : events)
    if (match(e)) return e;
  while (auto line = process->read_line(process->stdout_fd())) {
    auto parsed = nlohmann::ordered_json::parse(*line, nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("event")) continue;
    events.push_back(parsed);
    if (match(parsed)) return parsed;
  }
  return nlohmann::ordered_json();
}

std::vector<std::string> InvokeSession::payloads(const std::string& event) const {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e["event"] == event) out.push_back(e["payload"].get<std::string>());
  // The payload has to be a JSON string; get() throws on any other type.
  return out;
}

int InvokeSession::finish() {
  process->close_stdin();
  // Reads the remaining output to its end, so the launcher can't block on a full pipe while wait()
  // waits for it.
  while (process->read_line(process->stdout_fd())) {
  }
  const int code = process->wait().reported_code();
  // Leaves the destructor nothing to kill; the session can't be used after this.
  process.reset();
  return code;
}

}  // namespace kelvo::testing
