#pragma once
// The native file dialogs' options as the page sends them, and the scripted
// stand-in that answers them in test builds.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::shell {

enum class DialogKind { open, save };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct DialogOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // save only
  std::vector<DialogFilter> filters;
  bool multiple = false;   // open only
  bool directory = false;  // open only
};

// Reads the `options` argument of "plugin:dialog|open" or "|save": the
// members {title, defaultPath, filters, multiple, directory} as the kind
// admits them; unknown members and wrong types are refused.
Result<DialogOptions> read_dialog_options(DialogKind kind, const json::Value& args);

// What a dialog answers: the chosen path (a list when `multiple`), or null
// when cancelled.
using DialogAnswer = json::Json;

// Test builds only: answers dialogs from a script instead of the desktop.
// KELVO_TEST_DIALOG_RESPONSES holds a JSON array; each dialog takes the next
// element (a path, a list of paths, or null for cancel); an empty script
// answers cancel. Every request is appended to KELVO_TEST_DIALOG_LOG (one
// JSON line: kind and options) when that is set.
class ScriptedDialogs {
 public:
  // Nothing outside test builds or when the variable is unset; an error when
  // it is set but not a JSON array.
  static Result<std::unique_ptr<ScriptedDialogs>> from_environment();
  explicit ScriptedDialogs(std::vector<json::Json> responses, std::string log_path = {});
  DialogAnswer answer(DialogKind kind, const DialogOptions& options);

 private:
  std::mutex mutex_;
  std::deque<json::Json> responses_;
  std::string log_path_;
};

}  // namespace kelvo::shell
