#pragma once
// The server's resources in the category folder `server-data/resources/[kelvo]`:
// the user's own (imported from ZIP files, switched on and off through the
// settings' enabled list, moved to the trash) and the launcher's two, which
// are written afresh at every start and never listed, switched or removed.
// Imports and switching on pass the platform's virus scanner; a missing
// scanner refuses them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "fivem/state.hpp"

namespace kelvo::fivem {

inline constexpr std::uint64_t kMaxResourceZipBytes = 200'000'000;
inline constexpr std::size_t kMaxResourceEntries = 5000;
inline constexpr std::size_t kMaxResourceDepth = 14;
inline constexpr std::uint64_t kMaxResourceUnpackedBytes = 500'000'000;

struct FiveMResource {
  std::string name;
  bool enabled = false;
};
json::Json to_json(const FiveMResource& resource);

Result<std::filesystem::path> kelvo_category_dir(AppHandle& app);

// The ZIP name's stem with every byte outside A-Z a-z 0-9 - _ as one "-"
// (a multi-byte character as one "-").
std::string resource_name_from_zip_stem(std::string_view stem);

Result<std::vector<FiveMResource>> list_fivem_resources(AppHandle& app);
Result<FiveMResource> import_fivem_resource_zip(AppHandle& app, FiveMState& state, const std::filesystem::path& zip);
Status set_fivem_resource_enabled(AppHandle& app, FiveMState& state, std::string_view name, bool enabled);
Status remove_fivem_resource(AppHandle& app, FiveMState& state, std::string_view name);
Status open_fivem_resource_folder(AppHandle& app);

// Scans one file, or every regular file of a folder, with the platform's
// scanner; its sentence when it refuses or is missing.
Status scan_fivem_path(AppHandle& app, const std::filesystem::path& path);

// Writes the launcher's two resources into the category folder, each file
// replaced whole; other files there (the freeplay profiles) stay.
Status install_builtin_fivem_resources(AppHandle& app);

}  // namespace kelvo::fivem
