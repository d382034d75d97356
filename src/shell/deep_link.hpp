#pragma once
// The deep-link facility: the current `kelvo:` link, set by a command line
// that holds exactly one argument of a configured scheme, and told to the
// page as "deep-link://new-url" with the list of links as payload.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "core/json.hpp"

namespace kelvo::shell {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> schemes);

  // The link of a command line (program name excluded): exactly one
  // argument, a URL of a configured scheme (case-insensitive), no control
  // characters, at most 8 KiB.
  std::optional<std::string> link_from_args(const std::vector<std::string>& args) const;

  // Sets the current link and sends "deep-link://new-url" [url]; false when
  // the command line carries no link.
  bool handle_command_line(const std::vector<std::string>& args, events::EventSink& events);
  void set_current(std::string url);
  // The get-current answer: [url], or null when none arrived.
  json::Json current_json() const;
  std::optional<std::string> current() const;

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::string> current_;
};

}  // namespace kelvo::shell
