#pragma once
// The command dispatcher shared by the three doors (window, headless bridge,
// terminal). A request is a command name and a JSON object of camelCase
// arguments; the reply is the command's JSON result or its error: a plain
// sentence as a JSON string, a coded error as {"code", "message"}. A name not
// in the table is answered as unhandled.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"

namespace kelvo::app {

struct Reply {
  bool ok = false;
  json::Json value;  // result, or the error value as sent to the page
};

// The error value sent to the page for `e`.
json::Json error_value(const Error& e);

// The launcher's log line for a failed command whose error names a file
// (path, address, expected and received size or digest), so the detail behind
// a short sentence such as a failed integrity check is kept; empty for other
// errors, whose context is not known to be free of secrets. The address loses
// its query and fragment, where a signed download could carry a token.
std::string failure_log_line(std::string_view command, const Error& e);

class Dispatcher {
 public:
  Dispatcher(AppHandle& app, std::shared_ptr<const CommandTable> table);

  // Runs `command`: sync entries on the calling thread before returning,
  // async ones on the worker pool. `done` is called exactly once, from the
  // thread that finished the work.
  void dispatch(const std::string& command, json::Value args, Call::ChannelFactory channels,
                std::function<void(Reply)> done);
  // Blocking convenience (tests, the terminal door).
  Reply dispatch_and_wait(const std::string& command, const json::Json& args,
                          Call::ChannelFactory channels = {});
  // Runs `command` on the calling thread whatever its kind: for a caller
  // that would only wait for the pool (the terminal's one command), which
  // then never starts a worker thread for it.
  Reply run_here(const std::string& command, const json::Json& args, Call::ChannelFactory channels = {});

  const CommandTable& table() const { return *table_; }
  AppHandle& app() { return app_; }

 private:
  // `here` runs the command on the calling thread whatever its kind.
  void dispatch_on(const std::string& command, json::Value args, Call::ChannelFactory channels,
                   std::function<void(Reply)> done, bool here);
  Reply wait_for(const std::string& command, const json::Json& args, Call::ChannelFactory channels, bool here);

  AppHandle& app_;
  std::shared_ptr<const CommandTable> table_;
};

// The sentence answered for a command that is not in the table.
std::string unhandled_command_message(const std::string& command);

}  // namespace kelvo::app
