#pragma once
// Instance icons and the commands that show a folder in the file manager.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::instances {

inline constexpr std::uint64_t kMaxIconBytes = 5'242'880;  // 5 MiB, inclusive
// The icon is `.kelvo-icon.` followed by its small-letter extension.
inline constexpr std::string_view kIconFilePrefix = ".kelvo-icon.";

// Copies a PNG, JPG or WebP image of at most 5 MiB into the instance as its
// only icon and answers the new file's full path. The new icon is in place
// before older ones are deleted, so a failed copy keeps the old icon.
Result<std::string> set_instance_icon(const AppHandle& app, std::string_view instance_id,
                                      const std::filesystem::path& source_path);

// Creates the instance with its sections when missing, then opens it.
Status open_instance_folder(const AppHandle& app, std::string_view instance_id);
// Creates the instance with its sections when missing, then opens one section.
Status open_instance_content_folder(const AppHandle& app, std::string_view instance_id,
                                    std::string_view section);
// Creates the launcher data folder when missing, then opens it.
Status open_launcher_data_folder(const AppHandle& app);

}  // namespace kelvo::instances
