#pragma once
// The instance record: the small JSON file in an instance folder that names
// its game version and loader. The launch reads the loader version it pins;
// modpacks, deployment and presence read the same file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::instances {

inline constexpr std::string_view kInstanceRecordFile = "kelvo-instance.json";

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
