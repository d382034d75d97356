/*
 * Decides from a fixed set of grants which shell commands a calling window may run.
 * PermissionTable::resolve expands each grant into exact command keys, either through the
 * facility's default list or by turning one permission name into one command, and stores them in a
 * map. PermissionTable::allows looks a key up in that map and tests the caller's origin and labels
 * with glob_match, so a key that was not expanded is refused before any pattern is tried.
 */
#include "shell/permissions.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace kelvo::shell {

// Needs no recursion: on a mismatch it returns to the latest `*` instead. The whole text has to be
// covered, so `main` does not match `main2`: the pattern is used up while `2` is left, and there
// is no star to return to.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point for the last `*`.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // Let the star take one more character and try the rest of the pattern again. With `ma*n`
      // against `maiden`, `mark` moves from 2 to 5, so the star covers `ide` before `n` fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // A pattern character still left here means the text was too short, as with `main?` against
  // `main`.
  return p == pattern.size();
}

namespace {

// Each facility's own table: its commands and the permissions of its
// `default` set (one command each).
struct Facility {
  std::string_view key;     // the facility's name in command keys
  std::string_view table;   // the permission table key
  std::vector<std::string_view> defaults;
};

// Built on first use and kept until the program ends, so the iterators and views that resolve
// takes from it stay valid.
const std::vector<Facility>& facilities() {
  static const std::vector<Facility> kFacilities = {
      {"app", "core:app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"}},
      {"event", "core:event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", "core:image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", "core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path", "core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", "core:resources", {"close"}},
      {"tray", "core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview", "core:webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", "core:window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"deep-link", "deep-link", {"get_current"}},
      {"dialog", "dialog", {"message", "save", "open"}},
  };
  return kFacilities;
}

// `allow-start-dragging` names the command `start_dragging`.
std::string command_of_permission(std::string_view permission) {
  // Cuts six characters without checking them, so the caller must pass a name that begins with
  // `allow-`. `allow-toggle-maximize` becomes `toggle_maximize`.
  std::string out(permission.substr(std::string_view("allow-").size()));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

}  // namespace

// The keys differ only in the command they open: one shared Grant is copied under each of them.
PermissionTable PermissionTable::resolve() {
  // The capability: window pattern `main`, every web view, own pages only.
  struct Permission {
    std::string_view facility;
    std::string_view name;  // "default" or an allow- permission
  };
  std::vector<Permission> grants = {
      // `core:default` holds only the nine default sets of the built-in facilities.
      {"app", "default"},       {"event", "default"}, {"image", "default"},
      {"menu", "default"},      {"path", "default"},  {"resources", "default"},
      {"tray", "default"},      {"webview", "default"}, {"window", "default"},
      {"window", "allow-close"}, {"window", "allow-minimize"},
      {"window", "allow-start-dragging"}, {"window", "allow-toggle-maximize"},
      {"dialog", "allow-open"}, {"dialog", "allow-save"},
      {"deep-link", "allow-get-current"},
  };
  Grant grant;
  grant.app_origin_only = true;
  // The web-view patterns stay empty, so in this table only the window label can match.
  grant.window_patterns = {"main"};

  PermissionTable table;
  auto add = [&](std::string_view facility, std::string_view command) {
    auto key = fmt::format("plugin:{}|{}", facility, command);
    auto& list = table.grants_[key];
    // Adding a key again changes nothing, which loses nothing because each add uses the same
    // grant.
    if (list.empty()) list.push_back(grant);
  };
  for (const auto& g : grants) {
    auto it = std::find_if(facilities().begin(), facilities().end(),
                           [&](const Facility& f) { return f.key == g.facility; });
    // A facility missing from the list adds no key, so allows refuses its commands.
    if (it == facilities().end()) continue;
    if (g.name == "default") {
      for (auto command : it->defaults) add(it->key, command);
    } else {
      // An explicit permission need not be in the default list: `allow-close` adds
      // `plugin:window|close`, although `close` is no default of `window`.
      add(it->key, command_of_permission(g.name));
    }
  }
  return table;
}

bool PermissionTable::allows(std::string_view key, const Caller& caller) const {
  auto it = grants_.find(std::string(key));
  if (it == grants_.end()) return false;
  for (const auto& g : it->second) {
    // The origin is tested before the labels, so a foreign page shown in the window `main` gains
    // nothing from this grant.
    if (g.app_origin_only && !caller.app_origin) continue;
    for (const auto& p : g.window_patterns)
      if (glob_match(p, caller.window_label)) return true;
    for (const auto& p : g.webview_patterns)
      if (glob_match(p, caller.webview_label)) return true;
  }
  return false;
}

std::vector<std::string> PermissionTable::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, _] : grants_) out.push_back(k);
  // The hash map has no fixed order; sorting makes the list the same each time.
  std::sort(out.begin(), out.end());
  return out;
}

std::string refusal_message(std::string_view key) {
  return fmt::format("Command {} not allowed by ACL", key);
}

}  // namespace kelvo::shell
