#pragma once
// The instance record: the small JSON file in an instance folder that names
// its game version and loader. The launch reads the loader version it pins;
// modpacks write it when a pack becomes an instance, and deployment and
// presence read the same file. Readers take the keys they need by name and
// ignore the others.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::instances {

inline constexpr std::string_view kInstanceRecordFile = "kelvo-instance.json";

// What a pack install writes, keys in this order; `loaderVersion` is left
// out when there is none.
//   {
//     "name": "Cog",
//     "version": "1.4",
//     "gameVersion": "1.20.1",
//     "loader": "Forge",
//     "loaderVersion": "47.3.0",
//     "provider": "CurseForge"
//   }
struct InstanceRecord {
  std::string name;
  std::string version;  // may be empty
  std::string gameVersion;
  std::string loader;
  std::optional<std::string> loaderVersion;
  std::string provider;  // "Kelvo", "Modrinth", "CurseForge", or an install's provider as sent
};

// The record in its file form: two-space pretty JSON, UTF-8 unescaped, no
// line break after the closing brace.
std::string serialize_instance_record(const InstanceRecord& record);

// Writes `kelvo-instance.json` in `folder`, replacing one already there
// atomically. Failure: "The instance metadata could not be saved."
Status write_instance_record(const std::filesystem::path& folder, const InstanceRecord& record);

// The loader version pinned by the instance record, when the record names
// this game version (byte for byte) and this loader (ASCII case ignored).
// Nothing when the record is missing or names something else. Failures: "The
// profile metadata could not be read.", "The profile metadata is too
// large." (over 16 MiB), "The profile metadata is invalid.", "The profile has
// an invalid loader version." (not 1 to 100 of a-z, 0-9, '.', '-').
//   {"name": "Survival", "gameVersion": "1.21.1", "loader": "neoforge", "loaderVersion": "21.1.77"}
Result<std::optional<std::string>> read_instance_loader_version(const std::filesystem::path& record,
                                                                std::string_view game_version,
                                                                std::string_view loader);

}  // namespace kelvo::instances
