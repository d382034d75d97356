/*
 * Finds Steam's root folders, their game libraries and one app's installation, reading Steam's
 * text files line by line without following their brace blocks. Candidate roots from the
 * environment are cut down to existing folders, and each root then adds the folders its two
 * library lists name. Both steps drop repeats by real path but keep the spelling met first. An app
 * is found by its manifest's file name in those libraries, and the manifest's text then gives its
 * folder and build. File text comes through read_steam_text, whose failures are an empty string,
 * so the line scans simply find nothing.
 */
#include "steam/libraries.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelvo::steam {
namespace {

namespace stdfs = std::filesystem;

// A variable set to an empty text counts as unset: joined with "Steam" it would give a relative
// path, looked up in the working folder.
std::optional<stdfs::path> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return stdfs::path(value);
}

// The path two spellings of one folder share: the real path where it
// exists, else the path with its dots and repeated separators folded.
stdfs::path identity(const stdfs::path& p) {
  std::error_code ec;
  // The leading part that exists has its links resolved and the remainder is only folded, so a
  // folder that does not exist is no error here. The lexical form serves for failures such as a
  // loop of links.
  auto real = stdfs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return real;
}

// The real paths already listed, looked up by hash: a library list is the
// player's file (or another program's), and its length must not make each
// detection slower by its square.
using SeenFolders = std::unordered_set<std::string>;

// Compares by real path but stores the path as given: when ~/.steam/steam links to
// ~/.local/share/Steam, the first spelling stays and the second is dropped. `seen` has to cover
// everything already in `out`, so the two go together from call to call.
void append_unique(std::vector<stdfs::path>& out, SeenFolders& seen, const stdfs::path& p) {
  if (!seen.insert(identity(p).native()).second) return;
  out.push_back(p);
}

// The order is the priority, since later lookups take the first match: the forced root leads.
// Repeated and missing folders may stand here, because steam_root_folders filters them.
std::vector<stdfs::path> root_candidates() {
  std::vector<stdfs::path> out;
  if (auto forced = env_path("KELVO_STEAM_ROOT")) out.push_back(*forced);
#ifdef _WIN32
  if (auto x86 = env_path("ProgramFiles(x86)")) out.push_back(*x86 / "Steam");
  if (auto pf = env_path("ProgramFiles")) out.push_back(*pf / "Steam");
#else
  auto home = env_path("HOME");
  if (home) {
    out.push_back(*home / ".steam" / "steam");
    out.push_back(*home / ".steam" / "root");
    out.push_back(*home / ".local" / "share" / "Steam");
  }
  if (auto data = env_path("XDG_DATA_HOME")) out.push_back(*data / "Steam");
  if (home) {
    out.push_back(*home / ".steam" / "debian-installation");
    out.push_back(*home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam");
    out.push_back(*home / "snap" / "steam" / "common" / ".local" / "share" / "Steam");
  }
#endif
  return out;
}

// The lines of `text` split at line feeds, a final carriage return dropped,
// each trimmed of Unicode white space.
template <class Fn>
void for_each_trimmed_line(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  // `fn` returns true to stop the scan. The bound includes the size itself, where substr is still
  // valid, so an empty text, or one that ends in a line feed, gives one last empty line.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (fn(text::trim(line))) return;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::vector<stdfs::path> steam_root_folders() {
  std::vector<stdfs::path> out;
  SeenFolders seen;
  for (const auto& candidate : root_candidates()) {
    std::error_code ec;
    // With `ec`, a candidate that cannot be examined answers false instead of throwing, and is
    // passed over like a missing one.
    if (!stdfs::is_directory(candidate, ec)) continue;
    append_unique(out, seen, candidate);
  }
  return out;
}

std::vector<std::string> parse_library_folder_paths(std::string_view text, bool* capped) {
  std::vector<std::string> out;
  if (capped != nullptr) *capped = false;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (!line.starts_with("\"path\"")) return false;
    // Splitting `"path"  "/games"` at the quotation marks gives an empty piece, path, the gap,
    // /games and an empty piece, so the value is at index 3. Fewer than four pieces means the line
    // holds no value.
    auto pieces = text::split(line, "\"");
    if (pieces.size() < 4) return false;
    // Checked before the push and only for a line that has a value: a list of exactly 1000 folders
    // is not capped, while the 1001st sets the flag and ends the scan.
    if (out.size() == kMaxLibraryListEntries) {
      if (capped != nullptr) *capped = true;
      return true;
    }
    out.push_back(text::replace_all(std::string(pieces[3]), "\\\\", "\\"));
    return false;
  });
  return out;
}

namespace {

std::vector<std::string> read_library_list(const stdfs::path& file) {
  bool capped = false;
  auto paths = parse_library_folder_paths(read_steam_text(file), &capped);
  if (capped) {
    // Detection never fails over a library list; the player learns from the
    // log why libraries past the limit are not searched.
    const std::string line =
        fmt::format("kelvo-launcher: The Steam library list {} names more than {} folders; only the first {} are "
                    "searched.\n",
                    file.string(), kMaxLibraryListEntries, kMaxLibraryListEntries);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return paths;
}

}  // namespace

std::optional<std::string> find_acf_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for_each_trimmed_line(text, [&](std::string_view line) {
    auto pieces = text::split(line, "\"");
    // The count is tested first so that the indexes are valid. A line with one quoted token, such
    // as a block's name, has three pieces and is skipped even when that name equals `key`.
    if (pieces.size() < 4 || pieces[1] != key) return false;
    found = std::string(pieces[3]);
    return true;
  });
  return found;
}

std::string read_steam_text(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return {};
  auto size = stdfs::file_size(path, ec);
  // The limit is tested before the buffer is made, so it also bounds the memory taken.
  if (ec || size > kMaxSteamTextBytes) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(size));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Cuts the buffer to what was really read, for a file that shrank meanwhile. This must come
  // before the peek below, which resets gcount.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // A file that grew since its size was taken is read to the cap only.
  if (!in.bad() && in.peek() != std::char_traits<char>::eof()) return {};
  if (!text::is_valid_utf8(bytes)) return {};
  return bytes;
}

std::vector<stdfs::path> list_steam_library_folders() {
  auto roots = steam_root_folders();
  std::vector<stdfs::path> out;
  SeenFolders seen;
  // All roots go in before any list is read, so they keep their place at the front and a list that
  // names a root adds nothing.
  for (const auto& root : roots) append_unique(out, seen, root);
  for (const auto& root : roots) {
    for (const auto& file : {root / "steamapps" / "libraryfolders.vdf", root / "config" / "libraryfolders.vdf"}) {
      for (const auto& value : read_library_list(file)) {
        // An empty path joined with "steamapps" would mean a folder in the working directory.
        if (value.empty()) continue;
        append_unique(out, seen, stdfs::path(value));
      }
    }
  }
  return out;
}

std::optional<stdfs::path> steam_root_of_library(const stdfs::path& library, const std::vector<stdfs::path>& roots) {
  auto wanted = identity(library);
  for (const auto& root : roots) {
    // Real paths are compared, but the root is returned exactly as it stands in `roots`;
    // proton_layer relies on that to find it again by plain equality. When two roots name the same
    // library, the earlier one wins.
    if (identity(root) == wanted) return root;
    for (const auto& file : {root / "steamapps" / "libraryfolders.vdf", root / "config" / "libraryfolders.vdf"})
      for (const auto& value : read_library_list(file))
        if (!value.empty() && identity(stdfs::path(value)) == wanted) return root;
  }
  return std::nullopt;
}

std::optional<AppManifest> find_app_manifest(std::string_view app_id, const std::vector<stdfs::path>& libraries) {
  std::string name = "appmanifest_" + std::string(app_id) + ".acf";
  for (const auto& library : libraries) {
    auto path = library / "steamapps" / name;
    std::error_code ec;
    if (stdfs::exists(path, ec)) return AppManifest{library, path};
  }
  return std::nullopt;
}

stdfs::path app_install_folder(const AppManifest& manifest, std::string_view manifest_text,
                               std::string_view fallback_folder) {
  auto folder = find_acf_value(manifest_text, "installdir");
  return manifest.library / "steamapps" / "common" / (folder ? *folder : std::string(fallback_folder));
}

std::optional<AppInstallation> find_app_installation(std::string_view app_id, const std::vector<stdfs::path>& libraries,
                                                     std::string_view fallback_folder,
                                                     std::string_view executable_name) {
  auto manifest = find_app_manifest(app_id, libraries);
  if (!manifest) return std::nullopt;
  // One reading serves both values, so the folder and the build come from the same state of the
  // manifest.
  const std::string text = read_steam_text(manifest->path);
  AppInstallation out{.manifest = *manifest};
  out.folder = app_install_folder(*manifest, text, fallback_folder);
  out.executable = out.folder / std::string(executable_name);
  out.build_id = find_acf_value(text, "buildid");
  return out;
}

}  // namespace kelvo::steam
