#pragma once
// Changing what an instance holds: importing a picked file into a section,
// removing a file or world folder, and switching an item on or off by adding
// or removing ".disabled". The managed client profile's own mod is refused by
// all three, and the import refuses every mod for that profile.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::instances {

inline constexpr std::uint64_t kMaxImportBytes = 536'870'912;  // 512 MiB, inclusive

// True when the metadata holds a hidden item with the key of (section, name).
bool is_hidden_content_entry(const std::filesystem::path& instance_dir, std::string_view section,
                             std::string_view file_name);

// Removes every metadata item with the key of (section, name), saving only
// when one went.
Status forget_content_entry(const std::filesystem::path& instance_dir, std::string_view section,
                            std::string_view file_name);

// Copies `source_path` into the section folder under its own name; never
// replaces anything already there. The metadata is not touched.
Status import_instance_content(const AppHandle& app, std::string_view instance_id,
                               std::string_view section, const std::filesystem::path& source_path);

// Deletes a file, or a folder with everything inside (links inside are removed
// as links), then forgets its metadata item.
Status remove_instance_content(const AppHandle& app, std::string_view instance_id,
                               std::string_view section, std::string_view file_name);

// Renames a file to or from its ".disabled" name. Refuses when the other name
// is already taken, so neither copy is ever replaced.
Status set_instance_content_enabled(const AppHandle& app, std::string_view instance_id,
                                    std::string_view section, std::string_view file_name,
                                    bool enabled);

}  // namespace kelvo::instances
