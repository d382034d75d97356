/*
 * Picks a link out of a command line, keeps it as the current one and announces it as an event.
 * `mutex_` guards `current_`, which is handed out as a copy.
 */
#include "shell/deep_link.hpp"

#include "core/text.hpp"

namespace kelvo::shell {

DeepLinks::DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

std::optional<std::string> DeepLinks::link_from_args(const std::vector<std::string>& args) const {
  if (args.size() != 1) return std::nullopt;
  const std::string& arg = args[0];
  if (arg.size() > 8192) return std::nullopt;
  for (unsigned char c : arg)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  for (const auto& scheme : schemes_) {
    // The length test keeps the index in range. The colon must follow the scheme directly: for
    // "kelvo", "KELVO:x" matches and "kelvo2:x" does not.
    if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') continue;
    if (text::ascii_iequals(std::string_view(arg).substr(0, scheme.size()), scheme)) return arg;
  }
  return std::nullopt;
}

bool DeepLinks::handle_command_line(const std::vector<std::string>& args, events::EventSink& events) {
  auto link = link_from_args(args);
  if (!link.has_value()) return false;
  // Stored before the event goes out, so a page that asks on receiving it finds this link.
  set_current(*link);
  json::Json payload = json::Json::array({*link});
  // Nobody listening yet is no failure: the page asks for the current link
  // once it has loaded.
  (void)events.emit(kNewUrlEvent, payload);
  return true;
}

void DeepLinks::set_current(std::string url) {
  std::lock_guard lock(mutex_);
  current_ = std::move(url);
}

std::optional<std::string> DeepLinks::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

json::Json DeepLinks::current_json() const {
  auto c = current();
  if (!c.has_value()) return json::Json(nullptr);
  // The same one-element array as the event's payload.
  return json::Json::array({*c});
}

}  // namespace kelvo::shell
