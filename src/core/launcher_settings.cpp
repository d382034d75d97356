/*
 * Looks up one setting as text, first in the environment, then in the JSON file. The file is read
 * and parsed anew at each lookup that reaches it, so an edit shows at the next one.
 */
#include "core/launcher_settings.hpp"

#include <cstdlib>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace kelvo::settings {

std::optional<std::string> settings_file_text(const std::filesystem::path& data_folder, std::string_view member) {
  if (data_folder.empty()) return std::nullopt;
  auto bytes = fs::read_capped(data_folder / std::string(kLauncherSettingsFile), kMaxLauncherSettingsBytes);
  if (!bytes.has_value()) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc.has_value()) return std::nullopt;
  auto members = doc->root().as_map();
  if (!members.has_value()) return std::nullopt;
  std::optional<std::string> found;
  // No break at a match: a later member of the same name replaces the result, even with nothing,
  // so "x" followed by 5 gives nothing.
  for (const auto& [name, value] : *members) {
    if (name != member) continue;
    auto text = value.as_string();
    found = text.has_value() ? std::optional<std::string>(*text) : std::nullopt;
  }
  return found;
}

std::optional<std::string> configured_text(const char* env_name, const std::filesystem::path& data_folder,
                                           std::string_view member) {
  if (const char* env = std::getenv(env_name); env != nullptr && *env != '\0') return std::string(env);
  return settings_file_text(data_folder, member);
}

}  // namespace kelvo::settings
