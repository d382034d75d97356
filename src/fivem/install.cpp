/*
 * Installs FXServer together with its server data. The build page's embedded JSON gives the
 * recommended address, both archives are downloaded and unpacked in a staging folder inside the
 * FiveM folder, and the results are then moved or merged into `server` and `server-data`. Merging
 * keeps what is already there, so a repeated run fills gaps and leaves edited files alone. Files
 * are written under a temporary name and renamed, so a reader does not meet a half-written one.
 */
#include "fivem/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/download.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/staging.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "fivem/state.hpp"

namespace kelvo::fivem {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUnreadable = "Archive could not be read.";
constexpr std::string_view kUnsafePath = "Archive contains an unsafe path.";
constexpr std::string_view kUnsafeLink = "Archive contains a link that leaves its folder.";
constexpr std::string_view kExtractionFailed = "Archive extraction failed.";
constexpr std::string_view kMapManager = "server-data/resources/[managers]/mapmanager/fxmanifest.lua";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }
std::string os_failure(const stdfs::path& path, int err) {
  return fmt::format("{}: {}.", path.string(), errno_text(err));
}

// Uses stat, which follows links: a link to a regular file counts, a missing path or a folder does
// not. The extraction and copy steps use lstat instead, because they must see the link itself.
bool is_file(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Lets every early return in the extraction release the reader.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Accepts any compression filter libarchive knows, but only tar, zip and 7z as formats. Returns
// null when the file can't be opened or recognised. The reader only moves forward, so each pass
// over an archive needs a new one.
ArchivePtr open_archive(const stdfs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return nullptr;
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_zip(a.get());
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return nullptr;
  return a;
}

// Prefers the UTF-8 form and falls back to the raw bytes when the name can't be converted; nothing
// when the entry has no name.
std::optional<std::string> entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry); utf8 != nullptr) return std::string(utf8);
  if (const char* raw = archive_entry_pathname(entry); raw != nullptr) return std::string(raw);
  return std::nullopt;
}

// The name's parts with '\' read as '/', "." and empty parts dropped.
std::vector<std::string> name_parts(std::string_view raw) {
  // "a\.\b//c" gives a, b, c. A ".." part is kept, so the name has to pass
  // is_safe_windows_archive_entry as well.
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::vector<std::string> parts;
  for (std::string_view part : text::split(name, "/"))
    if (!part.empty() && part != ".") parts.emplace_back(part);
  return parts;
}

// True when a link at `parts` (its own name last) pointing at `target`
// resolves, read lexically, to a place inside the tree.
bool link_stays_inside(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.starts_with("/")) return false;
  // A relative target is resolved from the folder holding the link, so the link's own name is
  // dropped; `parts` must not be empty. For a link at a/b/l, "../../c" goes from a/b to a to the
  // top and ends at c, which is inside; one more ".." finds `at` empty and is refused.
  std::vector<std::string> at(parts.begin(), parts.end() - 1);
  for (std::string_view part : text::split(target, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.emplace_back(part);
    }
  }
  return true;
}

// Makes the folders of `parts` below `root` (all, or all but the last),
// refusing to pass through anything that is not a real folder.
Status make_folders(const stdfs::path& root, const std::vector<std::string>& parts, bool all) {
  stdfs::path at = root;
  // With `all` false, `parts` must hold at least one name, or the subtraction wraps around.
  const std::size_t n = all ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    at /= parts[i];
    struct stat st {};
    // lstat keeps a link made by an earlier entry from counting as a folder, so later files are
    // not written through it.
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(std::string(kUnsafePath));
    }
    // EEXIST covers a name that appeared between the lstat and this call, for instance from
    // another run.
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_failure(at, errno));
  }
  return ok();
}

// Writes a new file through a temporary beside `target` and renames it into
// place; `fill` writes the bytes to the descriptor.
Status write_through_temporary(const stdfs::path& target, mode_t mode, bool replace,
                               const std::function<Status(int fd)>& fill) {
  // The temporary shares the target's folder and so its file system, which rename needs. O_EXCL
  // makes sure the file is new, and 0600 keeps it private until it is complete.
  const stdfs::path temp = fs::unique_sibling(target, "part");
  fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(os_failure(temp, errno));
  auto cleanup = [&] { ::unlink(temp.c_str()); };
  if (auto filled = fill(fd.get()); !filled.has_value()) {
    cleanup();
    return filled;
  }
  // Contents and mode are settled and flushed before the rename, so the final name never shows a
  // partial file. fchmod is also not cut down by the umask, as a mode given to open would be.
  if (::fchmod(fd.get(), mode) != 0 || ::fsync(fd.get()) != 0) {
    // Saved first, because the unlink in cleanup may overwrite errno.
    const int err = errno;
    cleanup();
    return fail(os_failure(target, err));
  }
  fd.reset();
  // rename replaces an existing file in one step; with RENAME_NOREPLACE the call fails with EEXIST
  // instead, so a file that appeared meanwhile is kept.
  const int r = replace ? ::rename(temp.c_str(), target.c_str())
                        : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (r != 0) {
    const int err = errno;
    cleanup();
    // Another run placed the same file first: theirs is whole too.
    if (!replace && err == EEXIST) return ok();
    return fail(os_failure(target, err));
  }
  return ok();
}

// write may take fewer bytes than asked or be interrupted by a signal, so it repeats until all of
// them are written.
Status write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return ok();
}

// 0777 becomes 0755 and 0444 becomes 0644; set-user-ID and similar bits fall outside the mask and
// are dropped.
mode_t file_mode(mode_t archived) {
  // Executable bits stay; nothing is writable by others.
  return (archived & 0755) | 0600;
}

// Makes one entry below `root`. `parts` must not be empty and its name must already have passed
// the entry-name rule.
Status extract_entry(archive* a, archive_entry* entry, const stdfs::path& root, const std::vector<std::string>& parts) {
  stdfs::path target = root;
  for (const auto& p : parts) target /= p;

  // Tested before the file type, since a hard link entry may also report itself as a regular file.
  // Its target is a path from the archive's top, not from the link's own folder.
  if (const char* hard = archive_entry_hardlink(entry); hard != nullptr) {
    const auto from_parts = name_parts(hard);
    if (!is_safe_windows_archive_entry(hard) || from_parts.empty()) return fail(std::string(kUnsafePath));
    KELVO_TRY(make_folders(root, parts, false));
    stdfs::path from = root;
    for (const auto& p : from_parts) from /= p;
    struct stat st {};
    // The linked file must already be unpacked as a regular file, so an entry that comes before
    // its target fails the extraction.
    if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kUnsafeLink));
    ::unlink(target.c_str());
    // link does not replace an existing name, hence the unlink before it.
    if (::link(from.c_str(), target.c_str()) != 0) return fail(os_failure(target, errno));
    return ok();
  }

  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return make_folders(root, parts, true);
    case AE_IFLNK: {
      const char* to = archive_entry_symlink(entry);
      // A link that would leave the unpacked tree (an absolute target, or
      // ".." above its top) points into this computer, not into the build:
      // it is not made at all.
      if (to == nullptr || !link_stays_inside(parts, to)) return ok();
      KELVO_TRY(make_folders(root, parts, false));
      struct stat st {};
      // symlink can't replace a name either: an earlier file or link is removed first, while a
      // folder there stops the extraction.
      if (::lstat(target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(std::string(kUnsafePath));
        ::unlink(target.c_str());
      }
      if (::symlink(to, target.c_str()) != 0) return fail(os_failure(target, errno));
      return ok();
    }
    case AE_IFREG: {
      KELVO_TRY(make_folders(root, parts, false));
      struct stat st {};
      // An entry repeated later in the archive replaces the earlier regular file; a link, folder
      // or other object under that name is an error.
      if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail(std::string(kUnsafePath));
      return write_through_temporary(target, file_mode(archive_entry_perm(entry)), true, [&](int fd) -> Status {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t written = 0;
        for (;;) {
          const int r = archive_read_data_block(a, &block, &size, &offset);
          if (r == ARCHIVE_EOF) return ok();
          // Codes below ARCHIVE_WARN are real failures; a mere warning still delivers its block.
          if (r < ARCHIVE_WARN) return fail(std::string(kExtractionFailed));
          // With 4096 bytes at offset 0 and the next block at 8192, this seeks to 8192, and after
          // that block of 4096 bytes `written` is 12288.
          if (offset > written) {
            // A sparse hole: the bytes between are zero.
            if (::lseek(fd, offset, SEEK_SET) < 0) return fail(errno_text(errno));
            written = offset;
          }
          KELVO_TRY(write_all(fd, block, size));
          written += static_cast<la_int64_t>(size);
          // A seek alone does not lengthen a file. Setting the length here keeps a hole at the
          // end, which arrives as an empty block with a larger offset.
          if (::ftruncate(fd, written) != 0) return fail(errno_text(errno));
        }
      });
    }
    default:
      // FIFOs, devices and sockets have no place in a server build: none is made.
      return ok();
  }
}

Status copy_file_contents(const stdfs::path& from, int out) {
  // The caller saw a regular file here; O_NOFOLLOW makes the open fail if a link has taken its
  // place since.
  fs::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail(os_failure(from, errno));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_failure(from, errno));
    }
    if (n == 0) return ok();
    KELVO_TRY(write_all(out, buffer, static_cast<std::size_t>(n)));
  }
}

// A JSON pointer's value in `root`; nothing when a step is missing.
std::optional<json::Value> at_pointer(const json::Value& root, std::string_view pointer) {
  // An empty pointer names the whole document; any other must begin with "/".
  if (pointer.empty()) return root;
  if (!pointer.starts_with("/")) return std::nullopt;
  json::Value at = root;
  for (std::string_view raw : text::split(pointer.substr(1), "/")) {
    // The order matters: "~01" has to become "~1". Replacing "~0" first would produce "~1" and
    // then wrongly "/".
    std::string token = text::replace_all(text::replace_all(std::string(raw), "~1", "/"), "~0", "~");
    if (at.is_object()) {
      auto next = at.member(token);
      if (!next) return std::nullopt;
      at = *next;
    } else if (at.is_array()) {
      auto index = text::parse_ascii_u64(token);
      auto items = at.as_array();
      // Array steps must be plain indexes within range: "0" is accepted, "01" is not.
      if (!index || !items.has_value() || *index >= items->size() || (token.size() > 1 && token[0] == '0'))
        return std::nullopt;
      at = (*items)[*index];
    } else {
      return std::nullopt;
    }
  }
  return at;
}

// The page and both archives share these limits of five redirects and 900 seconds in all; only the
// host and the byte limit differ.
http::Request fivem_request(std::string_view address, std::string_view host, std::uint64_t limit) {
  http::Request r;
  r.url = std::string(address);
  r.trusted_hosts = {std::string(host)};
  r.redirects.max_hops = 5;
  r.max_body_bytes = limit;
  r.total_timeout = 900s;
  r.stall_timeout = 120s;
  return r;
}

// An address that does not parse gives an empty host, not an error.
std::string host_of(std::string_view address) {
  auto u = url::parse(address);
  return u.has_value() ? u->host : std::string();
}

// The emit result is dropped on purpose: a progress message that fails to arrive must not stop the
// installation.
void progress(AppHandle& app, std::string_view step) { (void)app.emit_event(kInstallProgressEvent, json::Json(step)); }

Status install_fxserver_files(AppHandle& app, const stdfs::path& staging, const http::Client& client,
                              const FxServerBuild& build, const std::string& build_url,
                              const stdfs::path& fivem_folder) {
  const auto& ends = endpoints::current();
  progress(app, "Downloading FXServer");
  const stdfs::path archive = staging / build.archive_name;
  KELVO_TRY(download_fivem_file(client, build_url, ends.fivem_build_host, archive, kMaxBuildArchiveBytes));

  progress(app, "Extracting FXServer");
  KELVO_TRY(extract_fivem_archive(archive, staging / "server"));
  // Unpacking can succeed on an archive with other contents, so the program is looked for before
  // anything is placed.
  if (!is_file(staging / "server" / build.program)) return fail(build.missing_program_sentence());
  std::error_code ec;
  // Frees the space before the next download. A failed delete is ignored, since nothing later
  // depends on it.
  stdfs::remove(archive, ec);

  progress(app, "Downloading server data");
  const stdfs::path data_archive = staging / "server-data.zip";
  KELVO_TRY(download_fivem_file(client, ends.fivem_server_data_archive, host_of(ends.fivem_server_data_archive),
                                data_archive, kMaxServerDataBytes));
  KELVO_TRY(extract_fivem_archive(data_archive, staging / "data-extracted"));
  // The archive wraps its contents in this folder; the folder itself becomes `server-data`, so the
  // wrapper name disappears.
  const stdfs::path data_top = staging / "data-extracted" / "cfx-server-data-master";
  struct stat st {};
  if (::lstat((data_top / "resources").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail("Official server resources are missing.");

  // Placing starts only when both archives are unpacked and checked, so a failed second download
  // leaves the installed folders untouched.
  KELVO_TRY(place_folder(staging / "server", fivem_folder / "server"));
  KELVO_TRY(place_folder(data_top, fivem_folder / "server-data"));
  return ok();
}

}  // namespace

// Every listed file must exist: one on Windows, both run.sh and FXServer on Linux.
bool fxserver_installed(const FxServerBuild& build, const stdfs::path& fivem_folder) {
  for (const auto& file : build.installed_files)
    if (!is_file(fivem_folder / "server" / file)) return false;
  return true;
}

// One resource's manifest stands for the whole of the server data.
bool fivem_server_data_installed(const stdfs::path& fivem_folder) { return is_file(fivem_folder / kMapManager); }

Result<std::string> recommended_build_url(std::string_view page, const FxServerBuild& build,
                                          std::string_view build_host) {
  const auto open = page.find(kNextDataOpen);
  if (open == std::string_view::npos) return fail("Cfx build metadata is unavailable.");
  const auto start = open + kNextDataOpen.size();
  // Searched from `start`, so the end of an earlier script on the page is not taken for the end of
  // the data.
  const auto close = page.find("</script>", start);
  if (close == std::string_view::npos) return fail("Cfx build metadata is unavailable.");
  auto doc = json::parse(page.substr(start, close - start));
  if (!doc.has_value()) return fail(fmt::format("Cfx build metadata is not valid JSON: {}", doc.error().message));
  // With the Windows pointer this walks props, pageProps, legacy, recommended, windows, takes item
  // 0 and reads its downloadURL. A missing step and a value that is not a string both mean no
  // build was found.
  auto value = at_pointer(doc->root(), build.data_pointer);
  if (!value || !value->is_string()) return fail("No recommended FXServer build was found.");
  KELVO_ASSIGN_OR_RETURN(auto text, value->as_string());
  auto u = url::parse(text);
  if (!u.has_value()) return fail(fmt::format("The recommended FXServer address is not valid: {}", u.error().message));
  // The slash makes the archive name a whole path component: an address ending in "/server.7z"
  // passes, one ending in "/oldserver.7z" does not.
  if (u->scheme != "https" || u->host != build_host || !u->path.ends_with("/" + build.archive_name))
    return fail("Cfx build URL was not trusted.");
  // Returns the parser's text and not the page's string, so the address that was checked is the
  // one downloaded.
  return u->text;
}

Status download_fivem_file(const http::Client& client, std::string_view address, std::string_view host,
                           const stdfs::path& target, std::uint64_t limit) {
  download::Job job;
  job.request = fivem_request(address, host, limit);
  job.target = target;
  // A file left at the target is not reused; each call downloads anew.
  job.reuse_existing = false;
  job.create_parent = true;
  auto got = download::fetch_to_file(client, job);
  if (got.has_value()) return ok();
  const auto& e = got.error();
  if (e.kind == download::Failure::http && e.http.kind == http::Failure::too_large)
    return fail("Download exceeds the size limit.");
  if (e.kind == download::Failure::size_mismatch) return fail("Download exceeds the size limit.");
  if (e.kind == download::Failure::http && e.http.kind == http::Failure::bad_status)
    return fail(fmt::format("The download from {} answered HTTP {}.", host, e.http.status));
  return fail(fmt::format("The download from {} failed: {}", host, e.describe()));
}

// Reads the archive twice. The first pass checks every entry name and writes nothing, so a refused
// name near the end leaves no partly unpacked tree behind; the second pass extracts.
Status extract_fivem_archive(const stdfs::path& archive_path, const stdfs::path& destination) {
  {
    ArchivePtr a = open_archive(archive_path);
    if (!a) return fail(std::string(kUnreadable));
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return fail(std::string(kUnreadable));
      auto name = entry_name(entry);
      if (!name || name->find('\0') != std::string::npos) return fail(std::string(kUnsafePath));
      if (!is_safe_windows_archive_entry(*name)) return fail(std::string(kUnsafePath));
    }
  }
  std::error_code ec;
  stdfs::create_directories(destination, ec);
  if (ec) return fail(fmt::format("{}: {}.", destination.string(), ec.message()));

  ArchivePtr a = open_archive(archive_path);
  if (!a) return fail(std::string(kUnreadable));
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return ok();
    if (r < ARCHIVE_WARN) return fail(std::string(kExtractionFailed));
    auto name = entry_name(entry);
    if (!name) return fail(std::string(kUnsafePath));
    const auto parts = name_parts(*name);
    // An entry such as "./" is the destination itself, which already exists. Skipping it also
    // keeps the promise that extract_entry gets at least one part.
    if (parts.empty()) continue;
    KELVO_TRY(extract_entry(a.get(), entry, destination, parts));
  }
}

// Copies a tree without changing anything the target already holds, descending into folders
// present on both sides.
Status copy_missing_files(const stdfs::path& source, const stdfs::path& target) {
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (ec) return fail(fmt::format("{}: {}.", target.string(), ec.message()));
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return fail(os_failure(source, errno));
  // Names are collected and the handle closed before descending, so deep trees don't hold one open
  // folder for each level.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes repeated runs copy, and fail, in the same
  // sequence.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const stdfs::path from = source / name;
    const stdfs::path to = target / name;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return fail(os_failure(from, errno));
    if (S_ISDIR(st.st_mode)) {
      struct stat there {};
      // When the target has a file or link under a source folder's name, that whole subtree is
      // skipped.
      if (::lstat(to.c_str(), &there) == 0 && !S_ISDIR(there.st_mode)) continue;
      KELVO_TRY(copy_missing_files(from, to));
      continue;
    }
    struct stat there {};
    // lstat also counts a link whose target is missing as present, so it is left alone.
    if (::lstat(to.c_str(), &there) == 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // readlink adds no terminator and returns the length, so the buffer is cut to `n`
      // afterwards.
      std::string link(static_cast<std::size_t>(st.st_size) + 1, '\0');
      const ssize_t n = ::readlink(from.c_str(), link.data(), link.size());
      if (n < 0) return fail(os_failure(from, errno));
      link.resize(static_cast<std::size_t>(n));
      if (::symlink(link.c_str(), to.c_str()) != 0 && errno != EEXIST) return fail(os_failure(to, errno));
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    // `replace` is false, so a file that appears during the copy is kept and counts as success.
    KELVO_TRY(write_through_temporary(to, st.st_mode & 07777, false,
                                      [&](int fd) { return copy_file_contents(from, fd); }));
  }
  return ok();
}

// A missing target is filled by one rename, which moves the whole folder at once. An existing one
// is merged by copying, which leaves `from` in place.
Status place_folder(const stdfs::path& from, const stdfs::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) != 0) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      fs::sync_folder(to.parent_path());
      return ok();
    }
    // Another run placed it first: merge into theirs.
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(os_failure(to, errno));
  }
  return copy_missing_files(from, to);
}

// Runs the whole installation, not only the lookup.
Status find_recommended_fxserver_build(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  KELVO_ASSIGN_OR_RETURN(auto fivem_folder, resolve_fivem_folder(app));
  const FxServerBuild build = current_fxserver_build(data);
  // Needs no network when both parts are present; if either is missing, both are downloaded again
  // and merged.
  if (fxserver_installed(build, fivem_folder) && fivem_server_data_installed(fivem_folder)) return ok();

  const auto& ends = endpoints::current();
  http::Client client;
  const std::string page_url = "https://" + ends.fivem_build_host + build.page_path;
  auto page = client.send(fivem_request(page_url, ends.fivem_build_host, 32u * 1024u * 1024u));
  if (!page.has_value()) return fail(fmt::format("The FXServer build page could not be read: {}", page.error().describe()));
  // Worked out before any folder is made, so an unreadable page fails without touching the disk.
  KELVO_ASSIGN_OR_RETURN(auto build_url, recommended_build_url(page->body, build, ends.fivem_build_host));

  std::error_code ec;
  // The staging folder is created inside this one, which also puts it on the same file system, as
  // the renames in place_folder usually need.
  stdfs::create_directories(fivem_folder, ec);
  if (ec) return fail(fmt::format("{}: {}.", fivem_folder.string(), ec.message()));
  // Held while the run lasts, so a start-up sweep of another launcher
  // process leaves it be, and swept at the next start if this one is killed.
  KELVO_ASSIGN_OR_RETURN(auto staging, fs::HeldFolder::create(fivem_folder, "install"));
  return install_fxserver_files(app, staging.path(), client, build, build_url, fivem_folder);
}

}  // namespace kelvo::fivem
