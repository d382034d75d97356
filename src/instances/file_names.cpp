/*
 * Suffix and extension rules for file names, applied to the raw bytes; the stripping and splitting
 * functions return views into the caller's buffer, so a result must not outlive the string behind
 * `name`.
 */
#include "instances/file_names.hpp"

#include "core/text.hpp"

namespace kelvo::instances {

bool has_disabled_suffix(std::string_view name) { return name.ends_with(kDisabledSuffix); }

std::string_view strip_one_disabled_suffix(std::string_view name) {
  if (has_disabled_suffix(name)) name.remove_suffix(kDisabledSuffix.size());
  return name;
}

std::string_view strip_all_disabled_suffixes(std::string_view name) {
  while (has_disabled_suffix(name)) name.remove_suffix(kDisabledSuffix.size());
  return name;
}

std::optional<std::string_view> file_extension(std::string_view name) {
  auto dot = name.rfind('.');
  // Position 0 is no separator, and file_stem uses the same test, so ".jar" has no extension and
  // its stem is ".jar".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view file_stem(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

}  // namespace kelvo::instances
