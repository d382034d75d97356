#include "bridge/client_settings.hpp"

#include <fmt/format.h>

#include "bridge/server.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "instances/content_sections.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::bridge {

namespace stdfs = std::filesystem;

namespace {

// The file has 13 short lines; anything far larger is not ours to parse.
constexpr std::uint64_t kMaxSettingsFileBytes = 1024 * 1024;

constexpr std::array<std::string_view, 11> kJsonKeys = [] {
  std::array<std::string_view, 11> keys{};
  for (std::size_t i = 0; i < kClientSwitches.size(); ++i) keys[i] = kClientSwitches[i].json_key;
  return keys;
}();

// The checked profile folder and the settings file in it.
Result<stdfs::path> settings_path(AppHandle& app, std::string_view instance_id) {
  if (instance_id != instances::kManagedProfileId) return fail(std::string(kOnlyKelvoProfiles));
  KELVO_ASSIGN_OR_RETURN(auto dir, instances::resolve_checked_instance_dir(app, instance_id, true));
  KELVO_TRY(instances::ensure_instance_content_folders(dir));
  return dir / "config" / std::string(kClientSettingsFile);
}

}  // namespace

json::Json to_json(const KelvoClientSettings& settings) {
  json::Json out = json::Json::object();
  for (std::size_t i = 0; i < kClientSwitches.size(); ++i)
    out[std::string(kClientSwitches[i].json_key)] = settings.values[i];
  return out;
}

std::span<const std::string_view> client_settings_fields() { return kJsonKeys; }

Result<KelvoClientSettings> read_client_settings(const json::Record& record) {
  KelvoClientSettings out;
  for (std::size_t i = 0; i < kClientSwitches.size(); ++i) {
    KELVO_ASSIGN_OR_RETURN(out.values[i], record.req_bool(kClientSwitches[i].json_key));
  }
  return out;
}

KelvoClientSettings parse_client_settings(std::string_view text) {
  KelvoClientSettings out;
  for (std::string_view line : text::split(text, "\n")) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, eq));
    const auto value = text::trim(line.substr(eq + 1));
    for (std::size_t i = 0; i < kClientSwitches.size(); ++i)
      if (key == kClientSwitches[i].file_key) out.values[i] = text::ascii_iequals(value, "true");
  }
  return out;
}

std::string format_client_settings(const KelvoClientSettings& settings) {
  std::string out = "# Kelvo Client 1.20.1 - managed by Kelvo Launcher\nschema=2\n";
  for (std::size_t i = 0; i < kClientSwitches.size(); ++i)
    out += fmt::format("{}={}\n", kClientSwitches[i].file_key, settings.values[i] ? "true" : "false");
  return out;
}

Result<KelvoClientSettings> get_kelvo_client_settings(AppHandle& app, std::string_view instance_id) {
  KELVO_ASSIGN_OR_RETURN(auto path, settings_path(app, instance_id));
  auto text = fs::read_capped(path, kMaxSettingsFileBytes);
  if (!text.has_value()) {
    if (text.error().kind == fs::ReadFailure::missing) return KelvoClientSettings{};
    return fail(std::string(kSettingsUnreadable));
  }
  if (!text::is_valid_utf8(*text)) return fail(std::string(kSettingsUnreadable));
  return parse_client_settings(*text);
}

Status set_kelvo_client_settings(AppHandle& app, std::string_view instance_id, const KelvoClientSettings& settings) {
  KELVO_ASSIGN_OR_RETURN(auto path, settings_path(app, instance_id));
  // On a fresh data folder nothing has made `config` yet (the bridge makes
  // it only when it starts); it is made here, never through a link.
  KELVO_TRY(config_folder_of(path.parent_path().parent_path(), true));
  // Through a temporary and a rename, so the client mod reading the file
  // while the game runs never sees half of it.
  if (!fs::write_atomic(path, format_client_settings(settings)).has_value()) return fail(std::string(kSettingsUnsaved));
  return ok();
}

}  // namespace kelvo::bridge
