#pragma once
// The launcher settings file `kelvo-settings.json` in the launcher data
// folder: the ids and keys a build leaves to its installation (no build
// carries them in its source), each also settable from the environment.
//   {"microsoftClientId": "…", "discordApplicationId": "1234567890123456789"}

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::settings {

inline constexpr std::string_view kLauncherSettingsFile = "kelvo-settings.json";
// The file is a few lines; a larger one is not read.
inline constexpr std::uint64_t kMaxLauncherSettingsBytes = 1024u * 1024u;

// The text configured for one setting: the environment variable `env_name`
// when it is set and not empty, else the member `member` of the settings
// file in `data_folder` (the last one of that name) when it is a JSON
// string, else nothing. A missing, unreadable or invalid file, or an empty
// `data_folder`, gives nothing. Callers check the text's form themselves.
std::optional<std::string> configured_text(const char* env_name, const std::filesystem::path& data_folder,
                                           std::string_view member);

// The settings file's part of that: the last member `member` of the file in
// `data_folder` when it is a JSON string, else nothing.
std::optional<std::string> settings_file_text(const std::filesystem::path& data_folder, std::string_view member);

}  // namespace kelvo::settings
