/*
 * Installs a given MelonLoader version under the launcher's data folder and lends it to the game
 * folder for one modded run. ensure_managed_runtime returns a ready folder or builds one in
 * staging: release lookup, download, hash check, scans, unpacking, marker, rename.
 * prepare_modded_launch then stages the mods, copies the bridge files beside the game and returns
 * the activation that cleanup_modded_launch needs to undo it. A record on disk, under a file lock
 * held for the run, lets a later start remove bridge files a dead launcher left. These steps do
 * not take game_operation_lock themselves; the caller holds it around them.
 */
#include "btd6/managed_runtime.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"
#include "core/launcher_settings.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/file_checks.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

namespace {

// Falls back to the standard library's message when stringify_error has no text for the code.
std::string error_text(const std::error_code& ec) { return fs::stringify_error(ec).value_or(ec.message()); }

// Looks at the name itself, not at what a link points to, so a dangling symbolic link counts as
// present and still gets removed or refused by the callers.
bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// Follows links, unlike exists_no_follow: a symbolic link to a regular file counts as one here.
// Errors read as false.
bool is_regular(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

// A name the code host's paths can carry as one segment.
bool is_safe_segment(std::string_view s) {
  // The character test below allows dots, so "." and ".." have to be refused by name; inside a URL
  // path they would change which segment is meant.
  if (s.empty() || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Deletes a folder with everything inside when it goes, ignoring errors.
class RemoveOnExit {
 public:
  // Takes the path by value, so the guard does not depend on the caller's variable staying alive.
  // An empty path turns the destructor into a no-op.
  explicit RemoveOnExit(stdfs::path p) : path_(std::move(p)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    if (!path_.empty()) stdfs::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, and earlier than the owner expects.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  stdfs::path path_;
};

// One asset of a release-by-tag answer.
struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
  // Optional so that a release whose other assets lack a digest can still be read;
  // ensure_managed_runtime refuses the one asset it wants if this is absent.
  std::optional<std::string> digest;
  std::uint64_t size = 0;
};

struct Release {
  std::string tag_name;
  std::vector<ReleaseAsset> assets;
};

// The code host's answer, of which only these members are read:
//   {"tag_name": "v0.7.2", "assets": [{"name": "MelonLoader.x64.zip",
//     "browser_download_url": "https://github.com/LavaGang/MelonLoader/releases/download/v0.7.2/MelonLoader.x64.zip",
//     "digest": "sha256:…", "size": 12345678}, …]}
Result<Release> read_release(const json::Value& root) {
  KELVO_ASSIGN_OR_RETURN(auto record, root.as_record_of({"tag_name", "assets"}));
  Release out;
  KELVO_ASSIGN_OR_RETURN(out.tag_name, record.req_string("tag_name"));
  KELVO_ASSIGN_OR_RETURN(auto assets, record.req_array("assets"));
  for (const auto& value : assets) {
    KELVO_ASSIGN_OR_RETURN(auto a, value.as_record_of({"name", "browser_download_url", "digest", "size"}));
    ReleaseAsset asset;
    // One asset with a missing or mistyped required member fails the whole answer, even if it is
    // not the asset that is wanted.
    KELVO_ASSIGN_OR_RETURN(asset.name, a.req_string("name"));
    KELVO_ASSIGN_OR_RETURN(asset.browser_download_url, a.req_string("browser_download_url"));
    KELVO_ASSIGN_OR_RETURN(asset.digest, a.opt_string("digest"));
    KELVO_ASSIGN_OR_RETURN(asset.size, a.req_u64("size"));
    out.assets.push_back(std::move(asset));
  }
  return out;
}

// Blank parts are dropped and the rest is trimmed and lowercased: " A.example, ,b.example" gives
// "a.example" and "b.example".
std::vector<std::string> split_hosts(std::string_view text) {
  std::vector<std::string> out;
  for (auto part : text::split(text, ",")) {
    auto host = text::ascii_lower(text::trim_ascii(part));
    if (!host.empty()) out.push_back(std::move(host));
  }
  return out;
}

// An address that does not parse gives an empty string. Callers must test for that:
// code_host_settings then leaves the download hosts alone, and ensure_managed_runtime stops with
// an error.
std::string host_of(std::string_view base) {
  auto parsed = url::parse(base);
  return parsed.has_value() ? parsed->host : std::string();
}

// The virus scan of an unpacked folder: every regular file below it.
Status scan_folder(const platform::ScanSettings& settings, const stdfs::path& folder) {
  auto scanner = platform::find_configured_scanner(settings);
  // With no scanner found, the single-file function is called with the empty result, so the folder
  // scan and the archive scan get the same decision on what a missing scanner means.
  if (!scanner) return platform::scan_file_with_scanner(scanner, folder, settings.file_time_limit);
  auto result = platform::run_timed_defender_scan(*scanner, folder, 0, settings.folder_time_limit);
  // Only the exact status "clean" passes. Whatever else the scan reports, a timeout or failure
  // included, blocks the install.
  if (result.status == "clean") return ok();
  return fail("Security scan blocked this file: " + result.message);
}

// Lets ArchivePtr close and free the libarchive handle on each early return. unique_ptr does not
// call it for a null pointer.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Opens the file from its start with only the ZIP format enabled, so another archive type fails to
// read. A libarchive reader moves forward through the entries, which is why the listing and the
// extraction each call this anew.
ArchivePtr open_zip(const stdfs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return nullptr;
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return nullptr;
  return a;
}

// libarchive may have no message for a failure, and building a std::string from a null pointer is
// undefined, hence the fixed text.
std::string archive_error(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? std::string(text) : std::string("the archive is damaged");
}

// Prefers libarchive's UTF-8 form and accepts the raw bytes only if they are valid UTF-8 already.
// An empty result makes both passes of extract_runtime_archive refuse the whole archive rather
// than skip the entry.
std::optional<std::string> entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry); utf8 != nullptr) return std::string(utf8);
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) return std::nullopt;
  std::string name(raw);
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Unsafe by the Windows rules the release is made for: absolute (a leading
// separator or a drive), a ':' anywhere, or a '..' component.
bool is_unsafe_entry(std::string name) {
  // Backslashes are turned first so that "..\x" splits into the same parts as "../x"; on Linux a
  // backslash is otherwise an ordinary character of a name.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/')) return true;
  if (name.find(':') != std::string::npos) return true;
  // Whole parts are compared, so "a/../b" is refused while a name such as "a..b" passes.
  for (auto part : text::split(name, "/"))
    if (part == "..") return true;
  return false;
}

// The entry's path below `root` ('\' read as '/', "." and empty parts dropped).
stdfs::path entry_path(const stdfs::path& root, std::string name) {
  // Expects a name that is_unsafe_entry has already accepted, because a ".." part would be kept
  // here. For example ".\MelonLoader//net6/x.dll" becomes root/MelonLoader/net6/x.dll.
  std::replace(name.begin(), name.end(), '\\', '/');
  stdfs::path out = root;
  for (auto part : text::split(name, "/"))
    if (!part.empty() && part != ".") out /= std::string(part);
  return out;
}

// Depth-first walk that stops at the first violation. The two counters are shared by reference
// through the recursion, so the limits apply to the tree as a whole and not to each folder. The
// root must be canonical already, since canonical entry paths are compared with it.
Status walk_runtime_tree(const stdfs::path& root, const stdfs::path& folder, std::size_t& entries,
                         std::uint64_t& bytes) {
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return fail(error_text(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(error_text(ec));
    const auto& entry = *it;
    // Folders count as entries too. Counting before the test lets exactly kMaxRuntimeEntries pass
    // and refuses the next one.
    if (++entries > kMaxRuntimeEntries) return fail("The runtime contains too many files.");
    const auto st = entry.symlink_status(ec);
    if (ec) return fail(error_text(ec));
    // Tested on the entry's own status before canonical() resolves the path, since that call would
    // follow the link and hide it.
    if (stdfs::is_symlink(st)) return fail("The runtime contains an unsafe symbolic link.");
    const auto canonical = stdfs::canonical(entry.path(), ec);
    if (ec) return fail(error_text(ec));
    // Compares path parts and not characters: a text prefix test would take "/data/run2/x" to be
    // inside "/data/run". The end test comes first so that a shorter path is never read past its
    // last part.
    auto r = root.begin();
    auto c = canonical.begin();
    for (; r != root.end(); ++r, ++c)
      if (c == canonical.end() || *r != *c) return fail("The runtime escaped its private directory.");
    if (stdfs::is_directory(st)) {
      KELVO_TRY(walk_runtime_tree(root, entry.path(), entries, bytes));
      continue;
    }
    // Anything that is not a regular file adds no bytes, though it has been counted as an entry.
    const std::uint64_t size = stdfs::is_regular_file(st) ? entry.file_size(ec) : 0;
    if (ec) return fail(error_text(ec));
    // The sum sticks at the maximum instead of wrapping. With bytes at the maximum minus 5 and a
    // size of 10, plain addition would give 4 and slip under the cap below.
    bytes = size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                       : bytes + size;
    if (bytes > kMaxRuntimeBytes) return fail("The runtime is larger than Kelvo's safety limit.");
  }
  return ok();
}

// Hashes both files; true when they hold the same bytes.
Result<bool> same_content(const stdfs::path& a, const stdfs::path& b) {
  // A file that cannot be hashed gives an error, not false. That lets prepare_modded_launch report
  // the cause, while cleanup_modded_launch leaves such a file where it is.
  KELVO_ASSIGN_OR_RETURN(auto first, platform::hash_file_sha256(a));
  KELVO_ASSIGN_OR_RETURN(auto second, platform::hash_file_sha256(b));
  return first == second;
}

// The entries of `folder` whose names equal `name` ignoring ASCII case.
std::vector<std::string> names_like(const stdfs::path& folder, std::string_view name) {
  // Returns a list because a case-sensitive file system can hold "version.dll" and "Version.dll"
  // side by side. The exact name is included as well, so callers that care about case compare
  // again.
  std::vector<std::string> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    if (text::ascii_iequals(entry, name)) out.push_back(entry);
  }
  return out;
}

// The record's lock, taken without waiting: busy while a run holds it.
std::expected<fs::UniqueFd, int> lock_bridge_record(const stdfs::path& record_folder) {
  // Errors come back as a plain errno number so that the caller can tell EWOULDBLOCK, a lock held
  // elsewhere, from a real failure.
  std::error_code ec;
  stdfs::create_directories(record_folder, ec);
  if (ec) return std::unexpected(ec.value());
  const stdfs::path path = record_folder / std::string(kBridgeRecordLock);
  // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC matters for the lock
  // itself: flock belongs to the open file, so a started program that inherited the descriptor
  // could keep the lock after the launcher has gone.
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(errno);
  // A signal only repeats the attempt. Because flock is tied to the open file, a second attempt
  // from this same process is also refused while the first descriptor is open.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return std::unexpected(errno);
  return fd;
}

// The comparison is exact in letter case, matching the names prepare_modded_launch writes into the
// record.
bool is_bridge_file_name(std::string_view name) {
  return std::find(std::begin(kBridgeFiles), std::end(kBridgeFiles), name) != std::end(kBridgeFiles);
}

// With the record's lock held: removes what it lists, then the record.
void remove_recorded_bridge_files(const stdfs::path& record_folder) {
  const stdfs::path file = record_folder / std::string(kBridgeRecordFile);
  // A record that does not parse removes no game files, yet the record itself is still unlinked at
  // the end.
  if (auto doc = json::parse_file(file); doc.has_value()) {
    auto record = doc->root().as_record();
    // The "-" error is never shown; it only makes a malformed record take the same path as one
    // without a file list. Single bad entries are skipped in the loop so the others are still
    // handled.
    auto files = record.has_value() ? record->req_array("files") : Result<std::vector<json::Value>>(fail("-"));
    for (const auto& value : files.has_value() ? *files : std::vector<json::Value>{}) {
      auto entry = value.as_record();
      if (!entry.has_value()) continue;
      auto path = entry->req_string("path");
      auto sha256 = entry->req_string("sha256");
      if (!path.has_value() || !sha256.has_value()) continue;
      const stdfs::path placed(*path);
      // Only a bridge file's name is ever removed, whatever the record says.
      if (!placed.is_absolute() || !is_bridge_file_name(placed.filename().native())) continue;
      std::error_code ec;
      // Entries are recorded before the copy is made, so a listed file may not exist; that case
      // ends here. A symbolic link now standing at the path is left alone too.
      if (stdfs::symlink_status(placed, ec).type() != stdfs::file_type::regular) continue;
      auto digest = platform::hash_file_sha256(placed);
      // The hash ties the file to what the launcher copied. If the player or a game update has
      // since put another file under that name, the digests differ and the file stays.
      if (digest.has_value() && *digest == *sha256) stdfs::remove(placed, ec);
    }
  }
  ::unlink(file.c_str());
}

// Rewrites the whole list each time, readable and writable by the owner alone. The keys "files",
// "path" and "sha256" are the ones remove_recorded_bridge_files reads back, so both have to change
// together.
Status record_bridge_files(const stdfs::path& record_file, const std::vector<std::pair<stdfs::path, std::string>>& files) {
  json::Json list = json::Json::array();
  for (const auto& [path, sha256] : files) {
    json::Json entry = json::Json::object();
    entry["path"] = path.string();
    entry["sha256"] = sha256;
    list.push_back(std::move(entry));
  }
  json::Json doc = json::Json::object();
  doc["files"] = std::move(list);
  return fs::write_atomic(record_file, json::to_pretty(doc), stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// Rolls back a half-finished prepare_modded_launch. Entries with placed false were in the game
// folder beforehand and are kept. Removal errors are ignored so that the caller can report the
// original failure.
void undo_placed(const std::vector<BridgeFilePlacement>& files, const stdfs::path& staging) {
  std::error_code ec;
  for (const auto& f : files)
    if (f.placed) stdfs::remove(f.game_path, ec);
  stdfs::remove_all(staging, ec);
}

}  // namespace

// Starts from the built-in values and replaces those the player has configured. The download hosts
// come last because their fallback depends on the final site_base.
CodeHostSettings code_host_settings(const stdfs::path& data_folder) {
  CodeHostSettings out;
  out.api_base = trim_slash(endpoints::current().release_api);
  auto set = [&](const char* env, std::string_view member, std::string& target) {
    // Without a configured value the target keeps its default.
    if (auto v = settings::configured_text(env, data_folder, member)) target = trim_slash(*v);
  };
  set("KELVO_CODE_HOST_API", "codeHostApi", out.api_base);
  set("KELVO_CODE_HOST_SITE", "codeHostSite", out.site_base);
  set("KELVO_MELONLOADER_OWNER", "melonLoaderOwner", out.melonloader_owner);
  set("KELVO_MELONLOADER_REPOSITORY", "melonLoaderRepository", out.melonloader_repository);
  set("KELVO_BTD6_MOD_HELPER_OWNER", "btd6ModHelperOwner", out.mod_helper_owner);
  if (auto v = settings::configured_text("KELVO_CODE_HOST_DOWNLOAD_HOSTS", data_folder, "codeHostDownloadHosts")) {
    // An explicit list replaces the default hosts entirely; the site's own host is not added to
    // it.
    out.download_hosts = split_hosts(*v);
  } else if (const auto site = host_of(out.site_base); !site.empty() && site != "github.com") {
    // Another site without a list of its own trusts just its own host for downloads. For
    // github.com the struct's default list stays.
    out.download_hosts = {site};
  }
  return out;
}

// The static table is created once and shared by the whole process, so threads that ask for the
// same ID wait for each other as long as the returned lock lives. launch_btd6 holds it while
// preparing and again while cleaning up, not while the game runs.
KeyedLock game_operation_lock(std::string_view game_id) {
  static KeyedMutexes games;
  return games.lock(game_id);
}

// These keys form the marker file inside an installed runtime. Renaming one here without
// read_runtime_manifest would make existing installs look unready and be fetched again.
json::Json to_json(const ManagedRuntimeManifest& m) {
  json::Json out = json::Json::object();
  out["version"] = m.version;
  out["sourceUrl"] = m.sourceUrl;
  out["archiveSha256"] = m.archiveSha256;
  out["installedAt"] = m.installedAt;
  return out;
}

// All four members are required; if one is missing, is_runtime_ready sees an error and the runtime
// is installed anew.
Result<ManagedRuntimeManifest> read_runtime_manifest(const json::Record& record) {
  ManagedRuntimeManifest out;
  KELVO_ASSIGN_OR_RETURN(out.version, record.req_string("version"));
  KELVO_ASSIGN_OR_RETURN(out.sourceUrl, record.req_string("sourceUrl"));
  KELVO_ASSIGN_OR_RETURN(out.archiveSha256, record.req_string("archiveSha256"));
  KELVO_ASSIGN_OR_RETURN(out.installedAt, record.req_u64("installedAt"));
  return out;
}

// The permitted characters keep the ID to a single folder name: "../x" fails on its first dot. For
// "btd6" and "0.7.2" the result is <data>/managed-runtimes/btd6/melonloader-0.7.2. Nothing is
// created here.
Result<stdfs::path> managed_runtime_dir(const stdfs::path& data_folder, std::string_view game_id,
                                        std::string_view version) {
  for (char c : game_id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return fail("The managed runtime game ID is invalid.");
  return data_folder / "managed-runtimes" / std::string(game_id) / ("melonloader-" + std::string(version));
}

// Tests the ID before resolving the data folder, so a bad ID is reported as such even when the
// folder cannot be resolved.
Result<stdfs::path> managed_runtime_dir(const AppHandle& app, std::string_view game_id, std::string_view version) {
  for (char c : game_id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return fail("The managed runtime game ID is invalid.");
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  return managed_runtime_dir(data, game_id, version);
}

// The least a usable runtime must hold: the proxy DLL and the loader folder. It serves both a
// fresh unpacking and an existing install.
bool is_runtime_bridge_present(const stdfs::path& folder) {
  std::error_code ec;
  return stdfs::is_regular_file(folder / "version.dll", ec) && stdfs::is_directory(folder / "MelonLoader", ec);
}

// The marker is written after the checks and scans have passed, so a matching version in it means
// the install got that far. Each problem, from an unreadable marker to a missing version.dll, just
// gives false, and ensure_managed_runtime then rebuilds the folder.
bool is_runtime_ready(const stdfs::path& runtime_dir, std::string_view version) {
  const auto marker = runtime_dir / std::string(kRuntimeMarker);
  if (!is_regular(marker)) return false;
  auto doc = json::parse_file(marker);
  if (!doc.has_value()) return false;
  auto record = doc->root().as_record();
  if (!record.has_value()) return false;
  auto manifest = read_runtime_manifest(*record);
  return manifest.has_value() && manifest->version == version && is_runtime_bridge_present(runtime_dir);
}

Status check_unpacked_runtime(const stdfs::path& folder) {
  std::error_code ec;
  // The root is resolved before the walk compares paths with it. If the data folder is reached
  // through a symbolic link, the unresolved root would make each entry look as if it had escaped.
  const auto root = stdfs::canonical(folder, ec);
  if (ec) return fail(error_text(ec));
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  return walk_runtime_tree(root, root, entries, bytes);
}

// Reads the archive twice, once for its names and once to write. On an error in the second pass
// the files written so far remain; ensure_managed_runtime's staging guard deletes them.
Status extract_runtime_archive(const stdfs::path& archive_path, const stdfs::path& folder) {
  // The listing first: nothing is written from an archive with one bad name.
  {
    ArchivePtr a = open_zip(archive_path);
    if (!a) return fail("The official runtime archive could not be inspected.");
    std::size_t count = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // A warning still leaves a usable header, so it is accepted; other results end the pass.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail("The official runtime archive could not be inspected.");
      auto name = entry_name(entry);
      if (!name) return fail("The runtime archive contains invalid file names.");
      // Entries with blank names are skipped without being counted, in both passes, so an archive
      // holding nothing else ends at zero and is refused.
      if (text::trim_ascii(*name).empty()) continue;
      if (++count > kMaxRuntimeEntries) return fail("The runtime archive contains an unsafe number of files.");
      if (is_unsafe_entry(std::string(text::trim_ascii(*name)))) return fail("The runtime archive contains an unsafe path.");
    }
    if (count == 0) return fail("The runtime archive contains an unsafe number of files.");
  }

  auto extract_error = [](std::string_view why) { return fail("The runtime archive could not be extracted: " + std::string(why)); };
  ArchivePtr a = open_zip(archive_path);
  if (!a) return extract_error("the archive could not be opened");
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  archive_entry* entry = nullptr;
  std::string buffer;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return extract_error(archive_error(a.get()));
    auto name = entry_name(entry);
    if (!name) return fail("The runtime archive contains invalid file names.");
    // The trimmed name is used for the check and for the target path, so the name that was judged
    // is the name that is written.
    const std::string trimmed(text::trim_ascii(*name));
    if (trimmed.empty()) continue;
    if (is_unsafe_entry(trimmed)) return fail("The runtime archive contains an unsafe path.");
    if (++count > kMaxRuntimeEntries) return fail("The runtime contains too many files.");
    const stdfs::path target = entry_path(folder, trimmed);
    const auto type = archive_entry_filetype(entry);
    // Links are refused before anything is created for the entry. A link on disk could send a
    // later entry, whose name looks harmless, to a place outside the folder.
    if (archive_entry_symlink(entry) != nullptr || archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK)
      return fail("The runtime contains an unsafe symbolic link.");
    std::error_code ec;
    if (type == AE_IFDIR) {
      stdfs::create_directories(target, ec);
      if (ec) return extract_error(error_text(ec));
      continue;
    }
    // Leaves regular files only; devices, pipes and sockets have no place in the runtime.
    if (type != AE_IFREG) return extract_error("the archive holds a special file");
    // A ZIP file need not list a folder before the files in it, or at all.
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) return extract_error(error_text(ec));
    // A name that occurs twice truncates the first file, so the last entry wins. The mode is
    // fixed, and permissions stored in the archive are not applied.
    fs::UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid()) return extract_error(error_text(std::error_code(errno, std::generic_category())));
    for (;;) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      const int d = archive_read_data_block(a.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d != ARCHIVE_OK && d != ARCHIVE_WARN) return extract_error(archive_error(a.get()));
      // The total runs across all entries and is not reset per file.
      bytes += size;
      // Counted while written, so an archive that lies about its sizes stops
      // at the cap before the disk fills.
      if (bytes > kMaxRuntimeBytes) return fail("The runtime is larger than Kelvo's safety limit.");
      const char* p = static_cast<const char*>(block);
      std::size_t left = size;
      while (left > 0) {
        // write may take fewer bytes than offered, so the pointer and the rest advance by what was
        // accepted. An interrupted call is repeated with the same range.
        const ssize_t w = ::write(out.get(), p, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return extract_error(error_text(std::error_code(errno, std::generic_category())));
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }
  return ok();
}

// Each failure returns before the final rename, so runtime_dir never holds a partly installed
// runtime from this call. Callers need to keep other work on the same game out, as two installs
// would remove and rename the same folder.
Result<stdfs::path> ensure_managed_runtime(const stdfs::path& data_folder, std::string_view game_id,
                                           std::string_view version, const RuntimeInstallOptions& options) {
  KELVO_ASSIGN_OR_RETURN(auto runtime_dir, managed_runtime_dir(data_folder, game_id, version));
  // The common case: no network access and no scan when the marker already matches.
  if (is_runtime_ready(runtime_dir, version)) return runtime_dir;

  std::error_code ec;
  // What is here failed the readiness test. It has to go first because a rename cannot replace a
  // folder that has contents.
  if (exists_no_follow(runtime_dir)) {
    stdfs::remove_all(runtime_dir, ec);
    if (ec) return fail(error_text(ec));
  }
  const stdfs::path parent = runtime_dir.parent_path();
  if (parent.empty()) return fail("The runtime directory is invalid.");
  stdfs::create_directories(parent, ec);
  if (ec) return fail(error_text(ec));
  // Staging sits beside the final folder so that the closing rename stays on one file system,
  // where a folder can be moved in one step. The random part keeps it apart from staging folders
  // of interrupted installs.
  const stdfs::path staging = parent / (".staging-" + hash::uuid_v4());
  stdfs::create_directories(staging, ec);
  if (ec) return fail(error_text(ec));
  // Covers the returns below, including the successful one: by then the unpacked folder has been
  // renamed away and just the archive is left to delete.
  RemoveOnExit staging_guard(staging);

  const CodeHostSettings& host = options.host;
  const std::string tag = "v" + std::string(version);
  // Owner and repository go into the URLs as they are, without percent-encoding, so they must be
  // plain single segments.
  if (!is_safe_segment(host.melonloader_owner) || !is_safe_segment(host.melonloader_repository))
    return fail("The Kelvo mod runtime could not be checked: the code host's owner or repository setting is invalid.");
  const std::string api_host = host_of(host.api_base);
  if (api_host.empty()) return fail("The Kelvo mod runtime could not be checked: the code host's API address is invalid.");

  http::ClientConfig config;
  config.user_agent = std::string(kCodeHostUserAgent);
  const http::Client client(config);

  http::Request lookup;
  lookup.url = host.api_base + "/repos/" + host.melonloader_owner + "/" + host.melonloader_repository +
               "/releases/tags/" + url::percent_encode(tag);
  lookup.trusted_hosts = {api_host};
  lookup.headers = {{"accept", "application/vnd.github+json"}};
  lookup.redirects.max_hops = 5;
  lookup.max_body_bytes = 8u * 1024u * 1024u;
  auto release = client.get_json_as(lookup, read_release);
  if (!release.has_value()) {
    const auto& e = release.error();
    switch (e.kind) {
      case http::Failure::bad_status:
        return fail("The official runtime release could not be read: " + e.describe());
      case http::Failure::invalid_answer:
      case http::Failure::too_large:
      case http::Failure::truncated:
        return fail("The official runtime release response was invalid: " + e.describe());
      default:
        return fail("The Kelvo mod runtime could not be checked: " + e.describe());
    }
  }
  // The tag in the answer must equal the one asked for, "v0.7.2" for version "0.7.2"; otherwise
  // another release would be stored under this version's folder name.
  if (release->tag_name != tag)
    return fail("Kelvo expected runtime " + tag + ", but GitHub returned " + release->tag_name + ".");
  const ReleaseAsset* asset = nullptr;
  for (const auto& a : release->assets) {
    if (text::ascii_iequals(a.name, kRuntimeAssetName)) {
      asset = &a;
      break;
    }
  }
  if (asset == nullptr) return fail("The official x64 runtime archive is missing from the release.");
  const std::string allowed = host.site_base + "/" + host.melonloader_owner + "/" + host.melonloader_repository +
                              "/releases/download/" + tag + "/" + std::string(kRuntimeAssetName);
  // The address is rebuilt from the settings and compared exactly, letter case included. The asset
  // name was matched ignoring case, but a URL with different case is still refused here.
  if (asset->browser_download_url != allowed)
    return fail("The official runtime download URL did not match Kelvo's allowlist.");
  if (asset->size < 1 || asset->size > kMaxRuntimeArchiveBytes)
    return fail("The official runtime archive has an unsafe size.");
  if (!asset->digest || !asset->digest->starts_with("sha256:"))
    return fail("The official release does not provide a SHA-256 digest. Kelvo refused the download.");
  // Skips the seven characters of "sha256:" and leaves the hex digits.
  const std::string expected = asset->digest->substr(7);

  http::Request download;
  download.url = asset->browser_download_url;
  // A release download may be redirected to a separate file host, so this uses the download list
  // and not the API host of the lookup.
  download.trusted_hosts = host.download_hosts;
  download.redirects.max_hops = 10;
  // Held in memory once: never more than the release announced.
  download.max_body_bytes = asset->size;
  auto body = client.send(download);
  if (!body.has_value()) {
    const auto& e = body.error();
    switch (e.kind) {
      case http::Failure::bad_status:
        return fail("The official runtime archive returned an error: " + e.describe());
      case http::Failure::too_large:
        return fail("The downloaded runtime archive size did not match the signed release metadata.");
      case http::Failure::truncated:
      case http::Failure::invalid_answer:
      case http::Failure::io:
        return fail("The official runtime archive could not be read: " + e.describe());
      default:
        return fail("The official runtime archive could not be downloaded: " + e.describe());
    }
  }
  const std::string& bytes = body->body;
  // The body cap stops an answer that is too long; this also catches one that is too short.
  if (bytes.size() != asset->size || bytes.size() > kMaxRuntimeArchiveBytes)
    return fail("The downloaded runtime archive size did not match the signed release metadata.");
  const std::string digest = hash::sha256_hex(bytes);
  // Ignores case because hex digits may be written either way. The archive is not put on disk
  // until this has passed.
  if (digest.size() != expected.size() || !text::ascii_iequals(digest, expected))
    return fail("The downloaded runtime failed SHA-256 verification.");

  const stdfs::path archive = staging / "runtime.zip";
  if (auto w = fs::write_atomic(archive, bytes); !w.has_value()) return std::unexpected(w.error());
  // The archive is scanned before libarchive opens it, and its contents are scanned again once
  // unpacked.
  KELVO_TRY(platform::scan_file_with_scanner(platform::find_configured_scanner(options.scan), archive,
                                             options.scan.file_time_limit));
  const stdfs::path unpacked = staging / "runtime";
  stdfs::create_directory(unpacked, ec);
  if (ec) return fail(error_text(ec));
  KELVO_TRY(extract_runtime_archive(archive, unpacked));
  // Measures what is actually on disk, independently of the counts kept while extracting.
  KELVO_TRY(check_unpacked_runtime(unpacked));
  if (!is_runtime_bridge_present(unpacked))
    return fail("The official runtime archive did not contain the expected loader files.");
  KELVO_TRY(scan_folder(options.scan, unpacked));

  ManagedRuntimeManifest manifest{std::string(version), asset->browser_download_url, digest, platform::unix_time_now()};
  // Written inside staging, before the rename, so the runtime appears at its final path with its
  // marker already in it. A crash before the rename leaves a staging folder that the readiness
  // test never looks at.
  if (auto w = fs::write_atomic(unpacked / std::string(kRuntimeMarker), json::to_pretty(to_json(manifest)));
      !w.has_value())
    return std::unexpected(w.error());
  stdfs::rename(unpacked, runtime_dir, ec);
  if (ec) return fail("Could not activate the Kelvo mod runtime: " + error_text(ec));
  return runtime_dir;
}

Result<stdfs::path> ensure_managed_runtime(const AppHandle& app, std::string_view game_id, std::string_view version) {
  // Called for its ID check and data-folder error; the path is worked out again by the overload
  // below.
  KELVO_ASSIGN_OR_RETURN(auto runtime_dir, managed_runtime_dir(app, game_id, version));
  (void)runtime_dir;
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  RuntimeInstallOptions options;
  // Scan settings registered with the app win over those from the environment.
  if (auto registered = app.state<platform::ScanSettings>()) options.scan = *registered;
  else options.scan = platform::scan_settings_from_environment();
  options.host = code_host_settings(data);
  return ensure_managed_runtime(data, game_id, version, options);
}

// Used before a vanilla start. Without a record it returns before a lock file or folder is
// created. The lock variable lives to the end of the function, so no modded run can begin between
// reading the record and removing files.
void recover_bridge_files(const stdfs::path& record_folder) {
  std::error_code ec;
  if (stdfs::symlink_status(record_folder / std::string(kBridgeRecordFile), ec).type() == stdfs::file_type::not_found)
    return;
  auto lock = lock_bridge_record(record_folder);
  if (!lock.has_value()) return;  // a run of some launcher still holds it
  remove_recorded_bridge_files(record_folder);
}

// Works in the order lock, leftovers, mods, bridge files, separate loader. Until the first bridge
// file is copied, a failure needs no rollback in the game folder; after that each one goes through
// undo_placed. An empty record_folder means no lock and no record, so a crash could not be
// recovered from later.
Result<ModdedLaunchActivation> prepare_modded_launch(const stdfs::path& runtime_dir, const stdfs::path& game_dir,
                                                     const stdfs::path& record_folder) {
  ModdedLaunchActivation out;
  if (!record_folder.empty()) {
    auto lock = lock_bridge_record(record_folder);
    if (!lock.has_value()) {
      if (lock.error() == EWOULDBLOCK) return fail("Bloons TD 6 is already running with mods.");
      return fail("Could not activate the Kelvo mod bridge: " + error_text(std::error_code(lock.error(), std::generic_category())));
    }
    // What a launcher that died during a modded game left goes first.
    remove_recorded_bridge_files(record_folder);
    out.record_file = record_folder / std::string(kBridgeRecordFile);
    // Shared ownership keeps the lock for as long as a copy of the activation exists, which is the
    // length of the run. If the launcher dies, the kernel closes the descriptor and frees the
    // lock, and that is how the next start knows the record is stale.
    out.record_lock = std::make_shared<fs::UniqueFd>(std::move(*lock));
  }
  std::vector<std::pair<stdfs::path, std::string>> recorded;
  out.mod_staging_dir = runtime_dir / "Mods";
  std::error_code ec;
  // Emptied for each run; otherwise a mod the player has since disabled would still be staged and
  // loaded. A leftover from a failed attempt is cleared here too.
  if (exists_no_follow(out.mod_staging_dir)) {
    stdfs::remove_all(out.mod_staging_dir, ec);
    if (ec) return fail("Could not reset the private mod staging folder: " + error_text(ec));
  }
  stdfs::create_directories(out.mod_staging_dir, ec);
  if (ec) return fail("Could not create the private mod staging folder: " + error_text(ec));

  const stdfs::path mods = game_dir / "Mods";
  if (exists_no_follow(mods)) {
    stdfs::directory_iterator it(mods, ec), end;
    if (ec) return fail("Could not read the game's mod folder: " + error_text(ec));
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const auto& path = it->path();
      if (!is_regular(path)) continue;
      const std::string name = path.filename().string();
      // The last dot decides: "Foo.DLL" is staged, "Foo.dll.disabled" is not, and a file named
      // just ".dll" is skipped because its dot is at position 0. Subfolders are not searched.
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || !text::ascii_iequals(std::string_view(name).substr(dot + 1), "dll"))
        continue;
      std::error_code copy_ec;
      stdfs::copy_file(path, out.mod_staging_dir / path.filename(), stdfs::copy_options::overwrite_existing, copy_ec);
      if (copy_ec) return fail("Could not stage an enabled mod: " + error_text(copy_ec));
    }
  }

  for (std::string_view name : kBridgeFiles) {
    const stdfs::path source = runtime_dir / std::string(name);
    // A bridge file this runtime does not ship is passed over; the list names candidates, not
    // requirements.
    if (!is_regular(source)) continue;
    // Starts as not placed and changes only after a successful copy, because undo and cleanup
    // delete by this flag.
    BridgeFilePlacement placement{game_dir / std::string(name), source, false};
    auto refuse = [&] {
      // Takes back the bridge files placed in earlier rounds before reporting, so a refusal leaves
      // none of them behind.
      undo_placed(out.bridge_files, out.mod_staging_dir);
      return fail("The game already contains a different " + std::string(name) +
                  ". Kelvo refused to overwrite a file it does not own.");
    };
    // Wine sees names that differ only in letter case as one file: such a
    // file is the game's, and never the runtime's to replace.
    for (const auto& other : names_like(game_dir, name))
      if (other != name) return refuse();
    if (!exists_no_follow(placement.game_path)) {
      if (!out.record_file.empty()) {
        // Recorded before it is copied: a launcher killed from here on
        // leaves a record that the next one acts on.
        Status saved = ok();
        if (auto digest = platform::hash_file_sha256(source); !digest.has_value()) {
          saved = std::unexpected(digest.error());
        } else {
          // The list grows with each file this run is about to copy, and the record is rewritten
          // with all of them. Files already in the game folder are never listed, so recovery
          // cannot delete them.
          recorded.emplace_back(placement.game_path, *digest);
          saved = record_bridge_files(out.record_file, recorded);
        }
        if (!saved.has_value()) {
          undo_placed(out.bridge_files, out.mod_staging_dir);
          return fail("Could not activate the Kelvo mod bridge: " + saved.error().message);
        }
      }
      // With no copy option an existing target is an error, so a file that appears after the check
      // above is not overwritten.
      stdfs::copy_file(source, placement.game_path, stdfs::copy_options::none, ec);
      if (ec) {
        const std::string why = error_text(ec);
        undo_placed(out.bridge_files, out.mod_staging_dir);
        return fail("Could not activate the Kelvo mod bridge: " + why);
      }
      placement.placed = true;
    } else {
      // An identical file already in place is accepted and used, but placed stays false, so it is
      // still there after the run.
      auto same = same_content(placement.game_path, source);
      if (!same.has_value()) {
        undo_placed(out.bridge_files, out.mod_staging_dir);
        return std::unexpected(same.error());
      }
      if (!*same) return refuse();
    }
    out.bridge_files.push_back(std::move(placement));
  }

  // A loader folder of the player's own is moved aside so the game uses the managed one. Folders
  // set aside earlier have longer names and do not match.
  for (const auto& loader : names_like(game_dir, "MelonLoader")) {
    const stdfs::path isolated =
        game_dir / ("MelonLoader.user-disabled-" + std::to_string(platform::unix_time_now()));
    // Refuses to replace an existing folder, so an earlier set-aside copy with the same second in
    // its name is not lost.
    if (auto moved = fs::rename_no_replace(game_dir / loader, isolated); !moved.has_value()) {
      undo_placed(out.bridge_files, out.mod_staging_dir);
      return fail("A separate MelonLoader installation is active and could not be isolated: " +
                  moved.error().message);
    }
    out.isolated_loader_dir = isolated;
    // Keeps the spelling found on disk, such as "melonloader", so cleanup can restore exactly that
    // name.
    out.loader_name = loader;
    break;
  }
  return out;
}

void cleanup_modded_launch(const ModdedLaunchActivation& activation) {
  std::error_code ec;
  for (const auto& f : activation.bridge_files) {
    if (!f.placed) continue;
    // The file is compared with the runtime's copy again: one that was changed during the run, or
    // cannot be read, is left in the game folder.
    auto same = same_content(f.game_path, f.runtime_path);
    if (same.has_value() && *same) stdfs::remove(f.game_path, ec);
  }
  if (activation.isolated_loader_dir) {
    const stdfs::path target = activation.isolated_loader_dir->parent_path() / activation.loader_name;
    // If a folder with the original name has appeared meanwhile, it is kept and the player's
    // loader stays under its set-aside name.
    if (!exists_no_follow(target)) (void)fs::rename_no_replace(*activation.isolated_loader_dir, target);
  }
  // Removes the staged copies only; the player's mods in the game's own folder are untouched.
  stdfs::remove_all(activation.mod_staging_dir, ec);
  // The run is over: its record goes (its lock with the activation).
  if (!activation.record_file.empty()) ::unlink(activation.record_file.c_str());
}

// Without a runtime folder this describes a plain start: no base folder argument and no DLL
// override, just the caller's arguments.
platform::WindowsGame melonloader_game(const stdfs::path& executable, const std::optional<stdfs::path>& runtime_dir,
                                       const std::vector<std::string>& args) {
  platform::WindowsGame game;
  game.executable = executable;
  game.working_folder = executable.parent_path();
  if (runtime_dir) {
    game.args.push_back(platform::GameArgument::prefixed_path("--melonloader.basedir=", *runtime_dir));
    // Wine has a version.dll of its own; the override asks for the one copied beside the game,
    // through which the loader gets into the process.
    game.native_dlls = {"version"};
  }
  for (const auto& a : args) game.args.push_back(platform::GameArgument::plain(a));
  return game;
}

}  // namespace kelvo::btd6
