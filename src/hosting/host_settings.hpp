#pragma once
// The server settings of each hosted world: a small JSON file per world in
// `.kelvo-host/settings` of the instance, and the `server.properties` the
// Minecraft server reads, written whole from a fixed template.
//
// Settings file (`settings/<world>.json`), pretty-printed, keys in order:
//   {
//     "motd": "Kelvo Host",
//     "gameMode": "survival",
//     ...
//     "spawnProtection": 0
//   }
// Every file is replaced atomically, so a failed save leaves the earlier
// settings whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "hosting/host_state.hpp"

namespace kelvo::hosting {

inline constexpr std::string_view kHostFolder = ".kelvo-host";
inline constexpr std::string_view kSettingsFolder = "settings";
inline constexpr std::string_view kServerProperties = "server.properties";

struct HostServerSettings {
  std::string motd = "Kelvo Host";
  std::string gameMode = "survival";
  std::string difficulty = "normal";
  std::uint8_t maxPlayers = 8;
  std::uint16_t port = 25565;
  std::uint8_t memoryGb = 4;
  bool pvp = true;
  bool allowFlight = true;
  bool whitelist = false;
  std::uint8_t viewDistance = 10;
  std::uint8_t simulationDistance = 8;
  std::uint8_t spawnProtection = 0;

  bool operator==(const HostServerSettings&) const = default;
};

HostServerSettings default_host_server_settings();

// Reads the record from an object (all twelve keys required, exact types and
// widths, other keys ignored) or from an array of the twelve values in order.
Result<HostServerSettings> read_host_server_settings(const json::Value& value);
Result<HostServerSettings> read_host_server_settings(const json::Record& record);
json::Json to_json(const HostServerSettings& settings);

// "Choose a valid local world." unless the name is 1..128 bytes, not blank,
// holds no "/", "\" or control character (NUL included), is not "." or ".."
// and does not start with a drive prefix.
Status validate_world_folder_name(std::string_view world_name);

// The cleaned settings (motd on one line, at most 80 characters, "Kelvo
// Host" when empty) or the first failed check's sentence.
Result<HostServerSettings> validate_host_server_settings(HostServerSettings settings);

// <launcher data>/instances/<id>/.kelvo-host; the id must have been checked.
Result<std::filesystem::path> resolve_host_folder(const AppHandle& app, std::string_view instance_id);

// The world's saved settings, validated, or the defaults when no regular
// file is saved.
Result<HostServerSettings> load_host_server_settings(const std::filesystem::path& host_folder,
                                                     std::string_view world_name);
Status write_host_settings_file(const std::filesystem::path& host_folder, std::string_view world_name,
                                const HostServerSettings& settings);
// The settings file's text.
std::string encode_host_settings_file(const HostServerSettings& settings);
// The twenty lines of `server.properties`.
std::string server_properties_text(const HostServerSettings& settings);
Status write_server_properties(const std::filesystem::path& folder, const HostServerSettings& settings);

// The two commands.
Result<HostServerSettings> get_host_server_settings(const AppHandle& app, std::string_view instance_id,
                                                    std::string_view world_name);
// {"settings": {...}, "restartRequired": false}
Result<json::Json> save_host_server_settings(const AppHandle& app, HostState& state,
                                             std::string_view instance_id, std::string_view world_name,
                                             const HostServerSettings& settings);

}  // namespace kelvo::hosting
