#pragma once
// Which shell commands the page may call. A shell command is named
// "plugin:<facility>|<command>"; the program grants one capability, to the
// window `main` and the application's own pages, resolved at start-up into a
// map from command key to grants. Back-end commands are not looked up here.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelvo::shell {

// A glob over labels: `*` any run, `?` one character, everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

struct Grant {
  bool app_origin_only = true;                // the application's own pages
  std::vector<std::string> window_patterns;   // globs over window labels
  std::vector<std::string> webview_patterns;  // globs over web-view labels; none = no entry
};

// Who is calling: the labels of the calling window and web view, and whether
// the calling page is one of the application's own pages.
struct Caller {
  std::string window_label;
  std::string webview_label;
  bool app_origin = false;
};

class PermissionTable {
 public:
  // Resolves the program's capability: `core:default` (the nine facility
  // default sets), the four window grants, dialog open and save, and the
  // deep-link default.
  static PermissionTable resolve();

  // True when `key` is a shell command key ("plugin:" prefix).
  static bool is_shell_command(std::string_view key) { return key.starts_with("plugin:"); }
  // Allowed when the key is in the table and one of its grants matches the
  // caller: an own page, and the window label matches a window pattern or
  // the web-view label a web-view pattern.
  bool allows(std::string_view key, const Caller& caller) const;

  std::vector<std::string> keys() const;
  std::size_t size() const { return grants_.size(); }

 private:
  std::unordered_map<std::string, std::vector<Grant>> grants_;
};

// The text a refused call rejects with.
std::string refusal_message(std::string_view key);

}  // namespace kelvo::shell
