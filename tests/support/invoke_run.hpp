#pragma once
// The launcher's terminal door, run as a real process: `kelvo-launcher
// invoke NAME JSON` with the test's environment, its stdout read as the JSON
// lines it prints (events, then the answer).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace kelvo::testing
