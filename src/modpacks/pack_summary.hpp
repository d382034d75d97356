#pragma once
// What a pack install or import answers, and the instance record it leaves.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::modpacks {

// The answer of a pack job and the result of every format installer.
struct InstalledModpackSummary {
  std::string name;
  std::string version;
  std::string gameVersion;
  std::string loader;
  std::optional<std::string> loaderVersion;
  std::uint64_t installedFiles = 0;
};

// {name, version, gameVersion, loader, loaderVersion (null when none),
// installedFiles}, keys in this order.
json::Json to_json(const InstalledModpackSummary& summary);

// The pack source label of an import, which becomes the record's provider.
inline constexpr std::string_view kKelvoPackLabel = "Kelvo";
inline constexpr std::string_view kModrinthPackLabel = "Modrinth";
inline constexpr std::string_view kCurseForgePackLabel = "CurseForge";

// Writes the instance record of a finished pack into `folder` (the staging
// folder): the summary without its file count, and `label` as the provider
// (an install passes its provider argument exactly as sent). Failure: "The
// instance metadata could not be saved."
Status write_pack_instance_record(const std::filesystem::path& folder, const InstalledModpackSummary& summary,
                                  std::string_view label);

}  // namespace kelvo::modpacks
