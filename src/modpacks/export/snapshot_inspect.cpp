/*
 * Gathers an instance's configuration bytes and content digests into one Gathering shared by the
 * collectors, and ends at the first failure. The root is made canonical before anything else,
 * because each location check compares resolved paths with it piece by piece. Configs are
 * collected before content, since the content pass counts the configs already held against the
 * common file limit. The content list is read in between and supplies provider claims, which are
 * copied into the matching files without being verified here. Paths are inspected by name first,
 * then opened through open_regular, which tests the descriptor it will really read from.
 */
#include "modpacks/export/snapshot_inspect.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "modpacks/pack_paths.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLinked = "Linked files cannot be shared by code. Use a regular local modpack.";
constexpr std::string_view kConfigLimits =
    "Code sharing supports up to 12 MB of configs (4 MB per file). Use Save to PC for this pack.";
// Both readers work in blocks of this size, so a large file is hashed without being held in
// memory.
constexpr std::size_t kBlock = 65'536;

// Opens a regular file for reading without following a link at its name
// and without waiting on a FIFO; anything else is refused.
std::optional<fs::UniqueFd> open_regular(const stdfs::path& path) {
  // O_NOFOLLOW concerns the last piece of the path only. Links in the folders above it are the
  // business of check_shareable_location, which the collectors run before they open anything.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // The type is asked of the open descriptor, not of the path, so the answer holds for the very
  // file that is read even if the name has been given to another one since the caller's lstat.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Regular files never block; reads go on in the ordinary mode.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads up to `max` bytes; nothing on a read failure.
std::optional<std::string> read_up_to(int fd, std::uint64_t max) {
  // Callers ask for their limit plus one byte: with a limit of 4,194,304, a result of 4,194,305
  // bytes shows that the file is too big, while memory use stays bounded however far the file
  // grows.
  std::string out;
  char buffer[kBlock];
  while (out.size() < max) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max - out.size()));
    const ssize_t n = ::read(fd, buffer, want);
    // An interrupted read has transferred nothing and is simply repeated. A short read is no end
    // either; only 0 marks the end of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Compares whole path pieces, not characters: with the root /data/pack, the path /data/pack2/a
// fails at "pack2" against "pack", where a plain text prefix would match. The root itself counts
// as inside.
bool starts_with_folder(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Nothing when `path` is no link and resolves inside `root` (canonical).
Status check_shareable_location(const stdfs::path& root, const stdfs::path& path) {
  // lstat describes the entry itself, so a link is refused even when its target lies inside the
  // instance. The canonical path then also resolves the folders above, which exposes an entry
  // reached through a link that leads out of the root.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("A modpack file cannot be inspected.");
  if (S_ISLNK(st.st_mode)) return fail(std::string(kLinked));
  std::error_code ec;
  const stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) return fail("A modpack file cannot be resolved.");
  if (!starts_with_folder(canonical, root)) return fail(std::string(kLinked));
  return ok();
}

// Every trailing ".disabled" removed, repeats too.
std::string_view without_disabled(std::string_view name) {
  while (name.ends_with(".disabled")) name.remove_suffix(std::string_view(".disabled").size());
  // "a.jar.disabled.disabled" becomes "a.jar", so a switched-off file compares equal to its
  // enabled name.
  return name;
}

// State of one inspection. Both byte counters run over the whole instance, not per folder, and
// count what was really read, not what the file system listed.
struct Gathering {
  stdfs::path root;
  SnapshotInspection result;
  std::uint64_t config_bytes = 0;
  std::uint64_t content_bytes = 0;
};

// The name is kept in its raw form because it may not be UTF-8. Paths for rules and messages are
// made from a lossy copy, while opening uses `path`.
struct Listed {
  std::string name;  // as the system gives it
  stdfs::path path;
};

// Takes the complete listing before any entry is looked at, so errors of the iteration stay apart
// from errors of a single file. The order is whatever the system gives; sorting happens at the end
// of the inspection.
Result<std::vector<Listed>> list_folder(const stdfs::path& folder, std::string_view folder_failure,
                                        std::string_view entry_failure) {
  std::vector<Listed> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return fail(std::string(folder_failure));
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(std::string(entry_failure));
    out.push_back(Listed{it->path().filename().string(), it->path()});
  }
  // A failed increment turns the iterator into the end value, which stops the loop before its own
  // check can run. Without this test a half-read folder would pass as complete.
  if (ec) return fail(std::string(entry_failure));
  return out;
}

// Walks one configuration tree depth first. `relative` is the '/'-separated path from the root and
// becomes the stored path, so it must not start with a separator.
Status collect_configs(Gathering& g, const std::string& relative, unsigned depth) {
  const stdfs::path folder = g.root / relative;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return ok();  // an instance without it shares none
  // The top folder has depth 0, so folders down to 12 levels below it pass and one at level 13
  // ends the inspection, even when it is empty.
  if (depth > kSnapshotConfigDepthLimit) return fail("Configuration folders are nested too deeply.");
  KELVO_TRY(check_shareable_location(g.root, folder));
  KELVO_ASSIGN_OR_RETURN(const auto entries,
                         list_folder(folder, "A config folder cannot be read.", "A config entry cannot be read."));
  for (const auto& entry : entries) {
    struct stat est {};
    if (::lstat(entry.path.c_str(), &est) != 0) return fail("A config entry cannot be read.");
    const bool utf8 = text::is_valid_utf8(entry.name);
    const std::string path = relative + "/" + text::lossy_utf8(entry.name);
    // Exclusion comes before the link and type checks, so an excluded entry is skipped even if it
    // is a link or a socket. Past this line a refused path is an error, never a silent omission.
    if (is_excluded_path(path)) continue;
    if (!is_snapshot_config_path(path)) return fail("An unsafe config filename cannot be shared.");
    KELVO_TRY(check_shareable_location(g.root, entry.path));
    // A FIFO, socket or device has no bytes to share (a FIFO would block the
    // read), and a name that is not UTF-8 cannot travel unchanged.
    if (S_ISLNK(est.st_mode) || (!S_ISDIR(est.st_mode) && !S_ISREG(est.st_mode)) || !utf8)
      return fail("Unsupported config file type.");
    if (S_ISDIR(est.st_mode)) {
      KELVO_TRY(collect_configs(g, path, depth + 1));
      continue;
    }
    const auto listed_size = static_cast<std::uint64_t>(est.st_size);
    // The listed size is tested before the file is opened, so an oversized config is never loaded.
    // Exact limits pass: three files of 4,194,304 bytes make 12,582,912, and after them only empty
    // files still fit. With 5,000 configs held, another one fails.
    if (listed_size > kSnapshotConfigFileLimit || g.config_bytes + listed_size > kSnapshotConfigLimit ||
        g.result.configs.size() >= kSnapshotFileCountLimit)
      return fail(std::string(kConfigLimits));
    auto fd = open_regular(entry.path);
    if (!fd.has_value()) return fail("A config cannot be opened.");
    auto bytes = read_up_to(fd->get(), kSnapshotConfigFileLimit + 1);
    if (!bytes.has_value()) return fail("A config cannot be read.");
    // The file may have grown since lstat, so the limits are applied again to the bytes received,
    // and the running total uses these.
    g.config_bytes += bytes->size();
    if (bytes->size() > kSnapshotConfigFileLimit || g.config_bytes > kSnapshotConfigLimit)
      return fail("Config changed beyond the sharing limit. Retry or use Save to PC.");
    g.result.configs.push_back(SnapshotConfigFile{path, std::move(*bytes)});
  }
  return ok();
}

// The items of `.kelvo-content.json`; empty without the file or an array.
Result<std::vector<json::Value>> read_content_items(const stdfs::path& root) {
  // An absent list is normal and means no claims. A list that exists but cannot be read or parsed
  // is a failure, whereas valid JSON without an "items" array counts as empty.
  const stdfs::path file = root / ".kelvo-content.json";
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::vector<json::Value>{};
  KELVO_TRY(check_shareable_location(root, file));
  if (::lstat(file.c_str(), &st) != 0) return fail("Content metadata cannot be inspected.");
  if (static_cast<std::uint64_t>(st.st_size) > kSnapshotContentListLimit) return fail("Content metadata is too large.");
  auto fd = open_regular(file);
  if (!fd.has_value()) return fail("Content metadata cannot be read.");
  auto bytes = read_up_to(fd->get(), kSnapshotContentListLimit + 1);
  if (!bytes.has_value()) return fail("Content metadata cannot be read.");
  if (bytes->size() > kSnapshotContentListLimit) return fail("Content metadata is too large.");
  auto doc = json::parse(*bytes, json::Limits{kSnapshotContentListLimit + 1, json::kDefaultMaxDepth});
  if (!doc.has_value()) return fail("Invalid content metadata.");
  const auto items = doc->root().member("items");
  if (!items.has_value() || !items->is_array()) return std::vector<json::Value>{};
  auto list = items->as_array();
  if (!list.has_value()) return std::vector<json::Value>{};
  return std::move(*list);
}

// A missing member, another type and an unreadable string all give an empty text, so a record with
// gaps yields empty claims instead of an error.
std::string text_member(const json::Value& item, std::string_view key) {
  const auto v = item.member(key);
  if (!v.has_value() || !v->is_string()) return {};
  auto s = v->as_string();
  return s.has_value() ? std::move(*s) : std::string();
}

// The first record with the same section and name wins, and without one the file's claims stay as
// they were. Records use "shaders" for the folder shaderpacks, hence the translation. Suffixes are
// stripped on both sides, so "a.jar.disabled" on disk finds a record for "a.jar" and the reverse.
void claim_metadata(SnapshotFile& file, std::string_view section, std::string_view name,
                    const std::vector<json::Value>& items) {
  const std::string_view metadata_section = section == "shaderpacks" ? std::string_view("shaders") : section;
  const std::string_view wanted = without_disabled(name);
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    const auto s = item.member("section");
    const auto f = item.member("fileName");
    if (!s.has_value() || !s->is_string() || !f.has_value() || !f->is_string()) continue;
    if (s->as_string().value_or("") != metadata_section) continue;
    const std::string recorded = f->as_string().value_or("");
    if (without_disabled(recorded) != wanted) continue;
    file.provider = text_member(item, "source");
    file.projectId = text_member(item, "projectId");
    file.releaseId = text_member(item, "releaseId");
    return;
  }
}

// Looks at the direct entries of each section only; a subfolder that is not excluded ends the
// inspection instead of being searched. A missing section is passed over.
Status collect_content(Gathering& g, const std::vector<json::Value>& items, const std::function<void()>& before_hashing) {
  for (std::string_view section : {"mods", "resourcepacks", "shaderpacks", "datapacks"}) {
    const stdfs::path folder = g.root / section;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) continue;
    KELVO_TRY(check_shareable_location(g.root, folder));
    KELVO_ASSIGN_OR_RETURN(const auto entries,
                           list_folder(folder, "A content folder cannot be read.", "A content entry cannot be read."));
    for (const auto& entry : entries) {
      struct stat est {};
      if (::lstat(entry.path.c_str(), &est) != 0) return fail("A content entry cannot be read.");
      const std::string shown = text::lossy_utf8(entry.name);
      const std::string path = fmt::format("{}/{}", section, shown);
      if (is_excluded_path(path)) continue;
      KELVO_TRY(check_shareable_location(g.root, entry.path));
      if (!S_ISREG(est.st_mode) || !text::is_valid_utf8(entry.name) || !is_shareable_content_path(path))
        return fail(fmt::format(
            "'{}' cannot be referenced by code. Use Save to PC for local folders or unsupported files.", path));
      // Configs and content share one limit: 4,800 configs leave room for 200 content files, and
      // the next one fails here before any time is spent on hashing it.
      if (g.result.configs.size() + g.result.files.size() > kSnapshotFileCountLimit - 1)
        return fail("The snapshot has too many files.");
      if (before_hashing) before_hashing();
      KELVO_ASSIGN_OR_RETURN(HashedFile hashed, hash_snapshot_file(entry.path));
      // Each file was already held to its own limit while hashing, so the sum passes the total by
      // one file at most before it is refused and cannot overflow.
      g.content_bytes += hashed.size;
      if (hashed.size == 0 || g.content_bytes > kSnapshotContentLimit)
        return fail("The content exceeds sharing safety limits or contains an empty file.");
      SnapshotFile file;
      file.path = path;
      file.size = hashed.size;
      file.sha512 = std::move(hashed.sha512);
      file.sha1 = std::move(hashed.sha1);
      claim_metadata(file, section, entry.name, items);
      g.result.files.push_back(std::move(file));
    }
  }
  return ok();
}

}  // namespace

// The first piece is compared whole, so "config/a.toml" qualifies while "configs/a.toml" and
// "config.toml" do not.
bool is_snapshot_config_path(std::string_view path) {
  if (!is_safe_snapshot_path(path) || is_excluded_path(path)) return false;
  const std::string_view first = path.substr(0, path.find('/'));
  return first == "config" || first == "defaultconfigs";
}

// Both digests are fed the same blocks and the size is summed from them, so the three values
// describe the same bytes even if the file changes on disk in the meantime.
Result<HashedFile> hash_snapshot_file(const stdfs::path& path) {
  auto fd = open_regular(path);
  if (!fd.has_value()) return fail("A content file cannot be read.");
  hash::Hasher sha512(hash::Algorithm::sha512);
  hash::Hasher sha1(hash::Algorithm::sha1);
  std::uint64_t size = 0;
  std::string buffer(kBlock, '\0');
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("A content file cannot be read.");
    if (n == 0) break;
    size += static_cast<std::uint64_t>(n);
    // Tested on each block, so a file that is too large or still growing is abandoned early
    // instead of being read to its end.
    if (size > kSnapshotContentFileLimit) return fail("A content file exceeds the 512 MB sharing limit. Use Save to PC.");
    const std::string_view block(buffer.data(), static_cast<std::size_t>(n));
    sha512.update(block);
    sha1.update(block);
  }
  return HashedFile{size, sha512.final_hex(), sha1.final_hex()};
}

Result<SnapshotInspection> inspect_snapshot_instance(const stdfs::path& instance_dir,
                                                     const std::function<void()>& before_hashing) {
  Gathering g;
  std::error_code ec;
  // Resolving the root first lets the instance folder itself be reached through a link; the ban on
  // links applies to what lies below it.
  g.root = stdfs::canonical(instance_dir, ec);
  if (ec) return fail("The modpack folder is unavailable.");
  KELVO_TRY(collect_configs(g, "config", 0));
  KELVO_TRY(collect_configs(g, "defaultconfigs", 0));
  KELVO_ASSIGN_OR_RETURN(const auto items, read_content_items(g.root));
  KELVO_TRY(collect_content(g, items, before_hashing));
  // Folder listings come in no fixed order, so sorting is what gives the same instance the same
  // lists each time.
  std::stable_sort(g.result.files.begin(), g.result.files.end(),
                   [](const SnapshotFile& a, const SnapshotFile& b) { return a.path < b.path; });
  std::stable_sort(g.result.configs.begin(), g.result.configs.end(),
                   [](const SnapshotConfigFile& a, const SnapshotConfigFile& b) { return a.path < b.path; });
  // `result` is a member and not a local variable, so without the move the return would copy all
  // the config bytes.
  return std::move(g.result);
}

}  // namespace kelvo::modpacks
