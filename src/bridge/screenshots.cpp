/*
 * Lists a folder's PNG files by last-write time and decides whether one requested name stands for
 * such a file. Both paths share the extension test and turn away symbolic links, so the check
 * holds a name to the rules the listing applied. File system errors land in error codes: they drop
 * an entry, end the listing or refuse the name.
 */
#include "bridge/screenshots.hpp"

#include <algorithm>
#include <system_error>

#include "core/text.hpp"

namespace kelvo::bridge {

namespace stdfs = std::filesystem;

namespace {

bool has_png_extension(std::string_view name) {
  constexpr std::string_view kPng = ".png";
  // The size test comes first: for a name as short as "a" the subtraction would wrap round and
  // substr would throw.
  return name.size() >= kPng.size() && text::ascii_iequals(name.substr(name.size() - kPng.size()), kPng);
}

}  // namespace

std::vector<std::string> list_screenshots(const stdfs::path& folder) {
  struct Shot {
    std::string name;
    stdfs::file_time_type written;
  };
  std::vector<Shot> shots;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    // A code of its own per entry: a file deleted meanwhile is skipped and does not end the loop.
    std::error_code entry_ec;
    // is_regular_file follows links and would accept a link to a PNG, so the entry itself is asked
    // first.
    if (entry.is_symlink(entry_ec) || entry_ec) continue;
    if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
    std::string name = text::lossy_utf8(entry.path().filename().string());
    if (!has_png_extension(name)) continue;
    const auto written = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    shots.push_back({std::move(name), written});
  }
  // Sorted before the cut, so that of 130 files the 30 oldest are dropped, not whichever the
  // folder returned last.
  std::stable_sort(shots.begin(), shots.end(), [](const Shot& a, const Shot& b) { return a.written > b.written; });
  if (shots.size() > kMaxListedScreenshots) shots.resize(kMaxListedScreenshots);
  std::vector<std::string> names;
  names.reserve(shots.size());
  for (auto& shot : shots) names.push_back(std::move(shot.name));
  return names;
}

std::optional<stdfs::path> check_screenshot(const stdfs::path& folder, std::string_view file_name) {
  // A NUL would end the path early in the system call: "x\0.png" passes the extension test but
  // would open "x".
  if (file_name.empty() || file_name.find('/') != std::string_view::npos ||
      file_name.find('\\') != std::string_view::npos || file_name.find('\0') != std::string_view::npos)
    return std::nullopt;
  if (!has_png_extension(file_name)) return std::nullopt;
  const stdfs::path joined = folder / stdfs::path(std::string(file_name));
  std::error_code ec;
  // A link is refused even when it points into the folder: the listing never
  // offers one, and the file sent must be the one named.
  if (stdfs::is_symlink(joined, ec) || ec) return std::nullopt;
  if (!stdfs::is_regular_file(joined, ec) || ec) return std::nullopt;
  const auto file = stdfs::canonical(joined, ec);
  if (ec) return std::nullopt;
  const auto canonical_folder = stdfs::canonical(folder, ec);
  if (ec) return std::nullopt;
  // Both sides are resolved, so a `folder` that is itself reached through a link still compares
  // equal.
  if (file.parent_path() != canonical_folder) return std::nullopt;
  return joined;
}

}  // namespace kelvo::bridge
