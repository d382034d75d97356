#pragma once
// Path tests shared by the scans of this folder.

#include <filesystem>

namespace kelvo::diagnostics {

// True when `path` is `root` or lies below it, compared component by
// component (so "/a/bc" is not inside "/a/b"). Both should be canonical.
inline bool is_component_prefix(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto c = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (c == path.end() || *r != *c) return false;
    ++c;
  }
  return true;
}

}  // namespace kelvo::diagnostics
