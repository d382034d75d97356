#pragma once
// What an instance holds, for the content pages of the window: every mod,
// resource pack, shader pack, data pack, world and screenshot found in the
// section folders, described by the metadata file when the launcher installed
// it and from its file name otherwise. The folder listing is the truth; the
// metadata never adds an entry, and hidden items are left out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::instances {

struct InstanceContentEntry {
  std::string id;        // section id, ':' and the name on disk
  std::string kind;      // the section id
  std::string name;
  std::string fileName;  // the name on disk, ".disabled" included
  std::string version;
  std::string source;
  std::optional<std::string> projectId;
  std::optional<std::string> releaseId;
  std::optional<std::string> iconUrl;
  bool enabled = true;
  std::string size;      // "Folder", "512 B", "2 KB", "1.0 MB"
};
json::Json to_json(const InstanceContentEntry& entry);

// "512 B" below 1 KiB, whole "KB" below 1 MiB, "MB" with one decimal above;
// ties go to the even neighbour.
std::string format_content_size(std::uint64_t bytes);

// The display name of an item without metadata: one ".disabled" removed, the
// extension dropped, `-` and `_` turned into spaces.
std::string display_name_from_file_name(std::string_view file_name);

// Lists an instance folder (already resolved) after creating its sections.
Result<std::vector<InstanceContentEntry>> list_content_of(const std::filesystem::path& instance_dir);

// The command body: resolves the id, creates the sections and lists them.
Result<std::vector<InstanceContentEntry>> list_instance_content(const AppHandle& app,
                                                                std::string_view instance_id);

}  // namespace kelvo::instances
