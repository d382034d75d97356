/*
 * Decides which paths an update may touch, and fingerprints the files behind them. Text rules on
 * relative paths come first; the file system is then checked for links and for places outside the
 * root. The snapshot walks each tracked folder with one shared map and byte total, so its limits
 * hold for the whole profile, and adds the two metadata files last. Comparisons with canonical
 * paths expect the caller to pass the profile or root in canonical form.
 */
#include "modpack_updates/update_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace kelvo::modpack_updates {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kSnapshotFolders = {"mods",          "config",      "defaultconfigs",
                                                               "resourcepacks", "shaderpacks", "datapacks"};
// "mods/" is missing here because its files must pass the stricter jar test instead.
constexpr std::array<std::string_view, 5> kAddOnlyPrefixes = {"config/", "defaultconfigs/", "resourcepacks/",
                                                              "shaderpacks/", "datapacks/"};

// True for empty text, so the caller checks the length first.
bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), text::is_hex_digit); }

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Dashes at these indexes split the 36 characters into groups of 8, 4, 4, 4 and 12.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !text::is_hex_digit(s[i])) return false;
  }
  return true;
}

// True when `path` lies at or below `root`, comparing whole components.
bool starts_with_components(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    // Whole components are compared, so "/a/bc" is not below "/a/b" although the text begins the
    // same.
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

bool is_link(const struct ::stat& st) { return S_ISLNK(st.st_mode); }

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 36) return is_hyphenated_uuid(text);
  // The 38 characters are two braces around the 36 of the hyphenated form; the 45 below are
  // "urn:uuid:" (9) and the same 36.
  if (text.size() == 38) return text.front() == '{' && text.back() == '}' && is_hyphenated_uuid(text.substr(1, 36));
  if (text.size() == 45) return text::ascii_iequals(text.substr(0, 9), "urn:uuid:") && is_hyphenated_uuid(text.substr(9));
  return false;
}

Result<stdfs::path> update_staging_dir(const stdfs::path& profile, std::string_view plan_id) {
  // The ID becomes part of a folder name. The accepted forms contain no slash, so the result stays
  // a single component beside the profile.
  if (!is_uuid_text(plan_id)) return fail("Invalid update preview ID.");
  // Refuses a bare root such as "/", which has no folder beside it; the parent check below refuses
  // a lone relative name such as "pack".
  if (!profile.has_relative_path()) return fail("Invalid profile root.");
  auto parent = profile.parent_path();
  if (parent.empty()) return fail("Invalid profile root.");
  return parent / (std::string(kUpdateStagingPrefix) + std::string(plan_id));
}

Result<stdfs::path> resolve_update_staging_dir(const stdfs::path& profile, std::string_view plan_id) {
  KELVO_ASSIGN_OR_RETURN(auto built, update_staging_dir(profile, plan_id));
  std::error_code ec;
  const auto canonical = stdfs::canonical(built, ec);
  // Equality fails if any component is a link, not just the last, and also if the profile path was
  // not canonical to begin with. A missing folder sets ec.
  if (ec || canonical != built) return fail("The update staging folder is unavailable or linked.");
  return built;
}

Status remove_update_staging(const stdfs::path& profile, std::string_view plan_id) {
  KELVO_ASSIGN_OR_RETURN(auto built, update_staging_dir(profile, plan_id));
  struct ::stat st {};
  // A missing folder counts as removed, so repeating the call succeeds. This must come before the
  // resolve step, which fails on a missing folder.
  if (::stat(built.c_str(), &st) != 0) return ok();
  KELVO_TRY(resolve_update_staging_dir(profile, plan_id));
  std::error_code ec;
  stdfs::remove_all(built, ec);
  if (ec) return fail("The temporary update files could not be removed.");
  return ok();
}

bool is_update_staging_name(std::string_view name) {
  return name.starts_with(kUpdateStagingPrefix) && is_uuid_text(name.substr(kUpdateStagingPrefix.size()));
}

std::size_t sweep_stale_update_staging(const stdfs::path& instances, std::chrono::seconds min_age) {
  // The name test is handed over as the filter, so instance folders beside the staging folders do
  // not match.
  return fs::sweep_unheld(instances, is_update_staging_name, min_age);
}

bool is_managed_mod_jar(std::string_view path) {
  if (!path.starts_with("mods/")) return false;
  // Searching from 5, just past "mods/", refuses subfolders: "mods/old/a.jar" is not managed. The
  // folder name must match in exact case, while the extension may be "JAR".
  if (path.find('/', 5) != std::string_view::npos) return false;
  const auto lower = text::unicode_lower(path);
  return lower.ends_with(".jar") || lower.ends_with(".jar.disabled");
}

bool check_update_relative_path(std::string_view path) {
  // The limit counts bytes, not characters.
  if (path.empty() || path.size() > 1000) return false;
  std::size_t pos = 0;
  while (pos < path.size()) {
    const auto c = static_cast<unsigned char>(path[pos]);
    if (c == ':' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && pos + 1 < path.size()) {
      // These bytes are refused only after C2, since they are ordinary continuation bytes
      // elsewhere: "À" is C3 80 and passes.
      const auto next = static_cast<unsigned char>(path[pos + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
    ++pos;
  }
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // An empty piece means a leading, doubled or trailing slash, so "/config/a", "config//a" and
    // "config/" all fail, as does "config/../mods/a.jar".
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (is_managed_mod_jar(path)) return true;
  return std::any_of(kAddOnlyPrefixes.begin(), kAddOnlyPrefixes.end(),
                     [&](std::string_view prefix) { return path.starts_with(prefix); });
}

bool check_update_write_path(std::string_view path) {
  return check_update_relative_path(path) || path == kProfileContentFile || path == kProfileInstanceFile;
}

std::string_view strip_disabled_suffix(std::string_view name) {
  constexpr std::string_view suffix = ".disabled";
  // Removes one suffix at most: "a.jar.disabled.disabled" gives "a.jar.disabled".
  if (name.size() >= suffix.size() && text::ascii_iequals(name.substr(name.size() - suffix.size()), suffix))
    return name.substr(0, name.size() - suffix.size());
  return name;
}

Result<std::string> hash_update_file(const stdfs::path& path) {
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK lets a FIFO open at once so the type
  // check can refuse it. That check uses the descriptor, so it applies to the very file that is
  // then read.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return fail("A modpack entry cannot be read.");
    return fail("An update file cannot be read.");
  }
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("An update file cannot be read.");
  if (!S_ISREG(st.st_mode)) return fail("A modpack entry cannot be read.");
  hash::Hasher hasher(hash::Algorithm::sha256);
  std::vector<char> buffer(65'536);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A read interrupted by a signal has consumed nothing, so it is simply tried again.
      if (errno == EINTR) continue;
      return fail("An update file cannot be read.");
    }
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.final_hex();
}

Status walk_update_folder(const stdfs::path& root, std::string_view folder, unsigned depth, ProfileSnapshot& map,
                          std::uint64_t& total) {
  // The starting folder has depth 0, so folders down to depth 16 are read and one at 17 fails the
  // whole walk.
  if (depth > kUpdateMaxDepth || map.size() > kUpdateMaxFiles) return fail("The modpack exceeds the update file limit.");
  const auto here = root / std::string(folder);
  struct ::stat st {};
  if (::lstat(here.c_str(), &st) != 0) {
    // If both calls fail the folder is taken as absent and adds nothing, as a pack need not have
    // every folder. If the second succeeds, the folder changed between the two calls.
    if (::stat(here.c_str(), &st) != 0) return ok();
    return fail("An update folder is unavailable.");
  }
  if (is_link(st)) return fail("Linked modpack folders cannot be updated.");
  std::error_code ec;
  const auto canonical = stdfs::canonical(here, ec);
  if (ec) return fail("An update folder is unavailable.");
  // The link test above sees just the last component; this one catches a link higher up that leads
  // out of the root.
  if (!starts_with_components(canonical, root)) return fail("Linked modpack folders cannot be updated.");
  if (!S_ISDIR(st.st_mode)) return fail("A modpack content folder is not a directory.");

  const int dir_fd = ::open(here.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return fail("The modpack cannot be inspected.");
  // From here the DIR owns the descriptor and closes it on every return. When fdopendir fails it
  // has not taken it over, hence the close by hand.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd), ::closedir);
  if (!dir) {
    ::close(dir_fd);
    return fail("The modpack cannot be inspected.");
  }
  for (;;) {
    // readdir answers null both at the end and on an error, and errno tells them apart only if it
    // was cleared first.
    errno = 0;
    const struct ::dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail("A modpack entry cannot be read.");
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!text::is_valid_utf8(name)) return fail("A filename is not supported.");
    std::string relative = std::string(folder) + "/" + std::string(name);
    struct ::stat entry_st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &entry_st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail("A modpack entry cannot be read.");
    // Comes before the tracked path test, so a link fails the walk even under a name that would
    // otherwise be skipped.
    if (is_link(entry_st)) return fail("Linked modpack content cannot be updated.");
    if (S_ISDIR(entry_st.st_mode)) {
      // Jars count directly in "mods" alone, so its subfolders are not entered.
      if (folder == "mods") continue;
      KELVO_TRY(walk_update_folder(root, relative, depth + 1, map, total));
      continue;
    }
    if (!check_update_relative_path(relative)) continue;
    total += static_cast<std::uint64_t>(entry_st.st_size);
    // With 49,999 files in the map the next one is still accepted; with 50,000 it is refused. The
    // size is added before hashing, so too large a pack fails without that file being read.
    if (total > kUpdateMaxBytes || map.size() >= kUpdateMaxFiles)
      return fail("Updates are limited to 12 GB and 50,000 files.");
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(root / relative));
    map.insert_or_assign(std::move(relative), std::move(digest));
  }
  return ok();
}

Result<ProfileSnapshot> snapshot_profile_files(const stdfs::path& root) {
  ProfileSnapshot map;
  std::uint64_t total = 0;
  for (const auto folder : kSnapshotFolders) KELVO_TRY(walk_update_folder(root, folder, 0, map, total));
  for (const auto name : {kProfileContentFile, kProfileInstanceFile}) {
    // Resolving first makes a linked metadata file an error; a missing one, or one that is not a
    // regular file, is then left out of the map.
    KELVO_ASSIGN_OR_RETURN(auto path, resolve_profile_update_path(root, name));
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<std::uint64_t>(st.st_size) > kUpdateRecordLimit)
      return fail("Profile metadata exceeds the update safety limit.");
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(path));
    map.insert_or_assign(std::string(name), std::move(digest));
  }
  return map;
}

Result<stdfs::path> resolve_profile_update_path(const stdfs::path& root, std::string_view relative) {
  if (!check_update_write_path(relative)) return fail("Unsafe modpack update path.");
  stdfs::path at = root;
  for (const auto piece : text::split(relative, "/")) {
    at /= std::string(piece);
    struct ::stat st {};
    // A component that does not exist yet is passed over, because an update may add new files and
    // folders.
    if (::lstat(at.c_str(), &st) != 0) continue;
    if (is_link(st)) return fail("Linked update paths are not supported.");
    std::error_code ec;
    const auto canonical = stdfs::canonical(at, ec);
    if (ec) return fail("An update path is unavailable.");
    if (!starts_with_components(canonical, root)) return fail("Linked update paths are not supported.");
  }
  // Joined from the given root once every existing component has passed, so it also works for a
  // target still to be created.
  return root / std::string(relative);
}

Result<stdfs::path> ensure_update_backup_root(const stdfs::path& profile) {
  const auto folder = profile / std::string(kUpdateBackupsFolder);
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail("The update storage folder cannot be created.");
  const auto canonical = stdfs::canonical(folder, ec);
  if (ec) return fail("The update storage folder is unavailable.");
  // The resolved folder must sit directly in the profile, which refuses a link leading outside. It
  // is checked after creation because canonical needs an existing path.
  if (!canonical.has_relative_path() || canonical.parent_path() != profile)
    return fail("The update folder points outside this profile.");
  return canonical;
}

}  // namespace kelvo::modpack_updates
