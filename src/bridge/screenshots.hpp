#pragma once
// The managed profile's screenshots as the client mod sees them: the newest
// PNG files of its `screenshots` folder, and the check that one named file
// is such a screenshot before it goes anywhere.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::bridge {

inline constexpr std::size_t kMaxListedScreenshots = 100;

// The names of the regular files (links followed) of `folder` that end in
// ".png" in any letter case and are not links themselves, newest last-write
// time first (equal times keep the listing's order), at most 100. A folder
// that cannot be read lists nothing.
std::vector<std::string> list_screenshots(const std::filesystem::path& folder);

// `folder` joined with `file_name` when that names a screenshot: a bare name
// (no "/" or "\") ending in ".png" in any case, of an existing regular file
// that is not a link and whose canonical path lies directly in the canonical
// folder. The joined path, not the canonical one, is answered.
std::optional<std::filesystem::path> check_screenshot(const std::filesystem::path& folder,
                                                      std::string_view file_name);

}  // namespace kelvo::bridge
