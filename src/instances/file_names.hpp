#pragma once
// Name rules shared by every instance feature: the ".disabled" suffix, file
// extensions as the content sections see them, and paths as text for the
// window. (UTF-8 checks and ASCII folding are in core/text.)

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::instances {

// The suffix that marks disabled content (exactly these nine lower-case
// characters).
inline constexpr std::string_view kDisabledSuffix = ".disabled";

// True when `name` ends with ".disabled" (case-sensitive).
bool has_disabled_suffix(std::string_view name);
// `name` without one trailing ".disabled" (unchanged when it has none).
std::string_view strip_one_disabled_suffix(std::string_view name);
// `name` without every trailing repetition of ".disabled".
std::string_view strip_all_disabled_suffixes(std::string_view name);

// The text after the last dot, when the name holds a dot that is not its
// first character ("sodium.jar" → "jar", ".jar" → none, "pack." → "").
std::optional<std::string_view> file_extension(std::string_view name);
// The text before the last dot under the same rule (the whole name when there
// is no extension).
std::string_view file_stem(std::string_view name);

// A path as text for the window: its native bytes, made valid UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace kelvo::instances
