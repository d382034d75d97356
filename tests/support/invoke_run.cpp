#include "support/invoke_run.hpp"

#include <sstream>

#include "platform/process.hpp"

namespace kelvo::testing {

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
    return l.value("event", "") == "launch-status" && l["payload"]["status"] == status;
  });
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
    auto parsed = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!parsed.is_discarded()) out.lines.push_back(std::move(parsed));
  }
  return out;
}

}  // namespace kelvo::testing
