#pragma once
// The switches of the launcher's own client mod: eleven booleans kept in
// `kelvo-client.properties` in the `config` folder of the managed client
// profile. The mod reads the file while the game runs; the launcher reads and
// writes it whole through two commands and keeps no copy in memory.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::bridge {

inline constexpr std::string_view kClientSettingsFile = "kelvo-client.properties";
inline constexpr std::string_view kOnlyKelvoProfiles = "Kelvo Client settings are only available for Kelvo profiles.";
inline constexpr std::string_view kSettingsUnreadable = "The Kelvo Client settings could not be read.";
inline constexpr std::string_view kSettingsUnsaved = "The Kelvo Client settings could not be saved.";

// One switch: its JSON key and its key in the file, in the one order of the
// JSON answer, the file and the array form of the argument.
struct ClientSwitch {
  std::string_view json_key;
  std::string_view file_key;
};
inline constexpr std::array<ClientSwitch, 11> kClientSwitches{{
    {"coordinates", "coordinates"},
    {"fpsCounter", "fps_counter"},
    {"clock", "clock"},
    {"sprintStatus", "sprint_status"},
    {"direction", "direction"},
    {"minimap", "minimap"},
    {"worldMap", "world_map"},
    {"zoom", "zoom"},
    {"betterF3", "better_f3"},
    {"appleSkin", "apple_skin"},
    {"dynamicLights", "dynamic_lights"},
}};

// Every switch off unless stored otherwise; indexed as kClientSwitches.
struct KelvoClientSettings {
  std::array<bool, 11> values{};
  bool operator==(const KelvoClientSettings&) const = default;
};

// The object with the eleven camelCase keys in order.
json::Json to_json(const KelvoClientSettings& settings);
// An object holding each key as a boolean (other keys ignored, a repeated key
// refused) or an array of eleven booleans in order.
Result<KelvoClientSettings> read_client_settings(const json::Record& record);
std::span<const std::string_view> client_settings_fields();

// The file's settings: a line "key=value" sets a switch when its trimmed key
// is one of the file keys exactly and counts as on when its trimmed value is
// "true" in any letter case; a later line replaces an earlier one; anything
// else is ignored. CR before LF is tolerated.
KelvoClientSettings parse_client_settings(std::string_view text);
// The 13 lines the launcher writes: a comment, "schema=2", then one line per
// switch, each ended by LF.
std::string format_client_settings(const KelvoClientSettings& settings);

// The commands' bodies. Only "kelvo-1-20-1" (exactly) is accepted; the
// profile folder is resolved (created when missing) with its content
// folders. A missing file reads as every switch off and writes nothing; a
// save replaces the file atomically and needs the `config` folder, which the
// bridge's start makes.
Result<KelvoClientSettings> get_kelvo_client_settings(AppHandle& app, std::string_view instance_id);
Status set_kelvo_client_settings(AppHandle& app, std::string_view instance_id, const KelvoClientSettings& settings);

}  // namespace kelvo::bridge
