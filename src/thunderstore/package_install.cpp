/*
 * Takes a resolved package from its address to its place in a profile, in three stages that each
 * leave their result on disk for the next: the archive, the extracted folder, the profile tree.
 * Addresses are checked before the request and again on each redirect, and entry names are checked
 * in a full pass over the archive before a second pass writes. A failure returns at once and
 * leaves behind what was already written, so the stages belong in a staging folder. ProfileTree
 * remembers folder contents between calls, so packages placed through one tree agree on the
 * spelling of shared folders.
 */
#include "thunderstore/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/download.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "thunderstore/catalog_download.hpp"
#include "thunderstore/profile_folder.hpp"

namespace kelvo::thunderstore {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kUnsafePath = "A Thunderstore package contains an unsafe path.";
constexpr std::string_view kUnsafeLink = "A Thunderstore package contains an unsafe symbolic link.";
constexpr std::string_view kNotZip = "A Thunderstore package is not a readable ZIP archive.";
constexpr std::string_view kTooManyFiles = "A Thunderstore package contains too many files.";
constexpr std::string_view kTooLarge = "A Thunderstore package is too large after extraction.";

// Compares plain ASCII ranges, so the answer does not depend on the locale and bytes of multi-byte
// characters are refused.
bool is_safe_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && text::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// The host comes from the configured endpoint; the public host stands in when that address does
// not parse.
std::string site_host() {
  auto u = url::parse(endpoints::current().thunderstore);
  return u.has_value() ? u->host : std::string("thunderstore.io");
}

// Looks at the raw text, because a lone '?' or '#' at the end can leave the parsed query empty.
bool has_query_or_fragment_mark(std::string_view text) {
  return text.find('?') != std::string_view::npos || text.find('#') != std::string_view::npos;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The lead byte gives the length and the first payload bits. C0 and C1 could only begin
    // overlong forms and F5 upwards would pass U+10FFFF, so they are refused along with stray
    // continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return false;
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the string.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range, which the byte
    // patterns alone let through. ED A0 80 decodes to 0xD800, a surrogate; E0 80 80 decodes to 0,
    // below the 0x800 that three bytes must reach.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

// An entry name with '\' read as '/', split into its parts; nullopt when it
// is unsafe: empty, absolute, with a drive or UNC prefix, ':' anywhere, or a
// ".." part. "." parts and empty parts (a doubled or trailing slash) drop.
std::optional<std::vector<std::string>> safe_entry_parts(std::string_view raw) {
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/' || name.find(':') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // When no slash is left, the part runs to the end of the name and start becomes size + 1, which
  // ends the loop. For example, BepInEx\plugins/./a.dll gives BepInEx, plugins, a.dll.
  while (start <= name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    std::string part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(std::move(part));
  }
  return parts;
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// Only the ZIP reader is enabled, so other archive formats are not recognised. A null result
// covers both a failed allocation and a file that can't be opened; the file is read in 64 KiB
// blocks.
ArchivePtr open_zip(const stdfs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return nullptr;
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return nullptr;
  return a;
}

// The entry's name as UTF-8: the archive's own UTF-8 name when it has one,
// else the stored bytes, which must then be UTF-8 themselves.
std::optional<std::string> entry_name(archive_entry* entry) {
  if (const char* utf8 = archive_entry_pathname_utf8(entry); utf8 != nullptr) return std::string(utf8);
  const char* raw = archive_entry_pathname(entry);
  if (raw == nullptr) return std::nullopt;
  std::string name(raw);
  if (!valid_utf8(name)) return std::nullopt;
  return name;
}

// Creates the folders of `parts` (all of them when `all`, else all but the
// last) below `folder`, never through a link, counting each folder made.
Status make_folders(const stdfs::path& folder, const std::vector<std::string>& parts, bool all,
                    std::size_t& entries, std::size_t max_entries) {
  stdfs::path at = folder;
  // With `all` unset, `parts` must not be empty, or the subtraction would wrap around. The
  // extraction skips entries without parts before it calls this.
  const std::size_t n = all ? parts.size() : parts.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    at /= parts[i];
    struct stat st {};
    // lstat reports a link as a link, so even one that points to a folder fails the directory test
    // instead of being walked through.
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail(std::string(kUnsafePath));  // a file where a folder goes
    }
    // Folders that already exist are passed over above and cost nothing. For a/b/c.txt in an empty
    // folder this counts two, a and b; the caller counts the file.
    if (++entries > max_entries) return fail(std::string(kTooManyFiles));
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  return ok();
}

}  // namespace

// An empty list passes, so a caller that needs a certain number of ids must check that itself.
bool check_safe_package_ids(std::span<const std::string_view> ids) {
  for (auto id : ids) {
    if (id.empty()) return false;
    for (char c : id)
      if (!is_safe_id_byte(c)) return false;
  }
  return true;
}

bool is_trusted_package_cdn_url(const url::Url& u) {
  if (!is_trusted_thunderstore_cdn_url(u)) return false;
  if (!u.query.empty() || has_query_or_fragment_mark(u.text)) return false;
  return u.path.size() >= 26 && u.path.starts_with("/live/repository/packages/") && u.path.ends_with(".zip");
}

bool is_trusted_package_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u.has_value()) return false;
  // A port value of 0 or 443 passes; user info and schemes other than https do not.
  if (u->scheme != "https" || u->has_userinfo || (u->port != 0 && u->port != 443) || u->host.empty()) return false;
  if (!u->query.empty() || has_query_or_fragment_mark(text)) return false;
  if (u->host == site_host()) {
    std::vector<std::string_view> segments;
    std::string_view path = u->path;
    std::size_t start = 0;
    // Only non-empty segments are kept, so a doubled or trailing slash changes nothing:
    // /package/download/Own/Mod/1.0.0/ still gives five. The first two must be the fixed words and
    // the last three pass the id check.
    while (start <= path.size()) {
      const std::size_t slash = std::min(path.find('/', start), path.size());
      if (slash > start) segments.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    if (segments.size() != 5 || segments[0] != "package" || segments[1] != "download") return false;
    return check_safe_package_ids(std::span<const std::string_view>(segments).subspan(2));
  }
  return is_trusted_package_cdn_url(*u);
}

Result<download::Job> plan_package_download(const ResolvedPackage& package, std::size_t n,
                                            const stdfs::path& packages_dir) {
  const std::string& address = package.version.download_url;
  if (!is_trusted_package_url(address))
    return fail(fmt::format("{} uses an untrusted download URL ({}).", package.version_id(), address));
  download::Job job;
  job.request.url = address;
  const std::string site = site_host();
  // Both the CDN hosts and the site are allowed for the transfer as a whole. The two callbacks
  // below narrow down which of them may redirect and which may deliver.
  job.request.trusted_hosts = endpoints::current().thunderstore_cdn_hosts;
  job.request.trusted_hosts.push_back(site);
  // The site answers with a redirect to the CDN, which is taken like any
  // other hop of the transfer (on its kept connections) but checked here:
  // only the site may redirect, only to itself or to a CDN archive, and
  // only a CDN archive address may answer with a body.
  job.request.redirects.max_hops = kMaxPackageRedirects;
  // The host is captured by value because the job outlives this function.
  job.request.may_redirect = [site](std::string_view from, std::string_view to) {
    auto source = url::parse(from);
    auto target = url::parse(to);
    if (!source.has_value() || !target.has_value() || source->host != site) return false;
    return target->host == site || is_trusted_package_cdn_url(*target);
  };
  job.request.may_answer = [](std::string_view at) {
    auto u = url::parse(at);
    return u.has_value() && is_trusted_package_cdn_url(*u);
  };
  job.request.max_body_bytes = kMaxPackageArchiveBytes;
  job.target = packages_dir / fmt::format("package-{}.zip", n);
  // The file name holds only the package's position, not its identity, so a file already there
  // could belong to another package and must not be reused.
  job.reuse_existing = false;
  job.beneath = packages_dir;
  return job;
}

// Sorts failures from the outside in: local file errors pass on their own detail, other non-HTTP
// failures get one general sentence, and HTTP failures are told apart by kind. A bad status is
// split by its number: 404 reads as "returned HTTP 404", while 302 reads as a redirect outside the
// CDN.
Error package_download_error(const ResolvedPackage& package, const download::DownloadError& e) {
  const std::string id = package.version_id();
  const auto sentence = [&](std::string text) { return e.to_error(std::move(text)); };
  const auto redirected_outside = [&] { return sentence(fmt::format("{} redirected outside Thunderstore's package CDN.", id)); };
  if (e.kind == download::Failure::io || e.kind == download::Failure::unsafe_path) return Error(e.detail);
  if (e.kind != download::Failure::http) return sentence(fmt::format("{} could not be downloaded.", id));
  const bool redirect_status = e.http.status >= 300 && e.http.status < 400;
  switch (e.http.kind) {
    case http::Failure::bad_status:
      if (redirect_status) return redirected_outside();
      return sentence(fmt::format("{} returned HTTP {}.", id, e.http.status));
    case http::Failure::untrusted: return redirected_outside();
    case http::Failure::too_large: return sentence(fmt::format("{} exceeds the package size limit.", id));
    case http::Failure::invalid_answer:
      // A redirect that leads nowhere usable: without an address it is the
      // site's own answer; past the hop limit it never reached the CDN.
      if (redirect_status) {
        // This matches the end of the HTTP layer's message text, so the two wordings must change
        // together.
        if (e.http.detail.ends_with("redirect without a location"))
          return sentence(fmt::format("{} returned HTTP {}.", id, e.http.status));
        return redirected_outside();
      }
      return sentence(fmt::format("{} download was interrupted.", id));
    case http::Failure::truncated: return sentence(fmt::format("{} download was interrupted.", id));
    default: return sentence(fmt::format("{} could not be downloaded.", id));
  }
}

Result<stdfs::path> download_package(const http::Client& client, const ResolvedPackage& package, std::size_t n,
                                     const stdfs::path& packages_dir, std::uint64_t& total) {
  KELVO_ASSIGN_OR_RETURN(const download::Job job, plan_package_download(package, n, packages_dir));
  auto got = download::fetch_to_file(client, job);
  if (!got.has_value()) return fail(package_download_error(package, got.error()));
  // The size is known only after the transfer, so on a failure here the archive is already on
  // disk.
  KELVO_TRY(add_to_profile_total(total, got->bytes));
  return job.target;
}

Status add_to_profile_total(std::uint64_t& total, std::uint64_t bytes, std::uint64_t cap) {
  // The subtraction tests for overflow without causing it: with 10 left below the maximum, adding
  // 20 sets the total to the maximum rather than wrapping to a small number that would pass the
  // cap. A total equal to the cap is accepted, and `total` stays raised after a failure.
  total = bytes > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + bytes;
  if (total > cap) return fail("The resolved modpack exceeds Kelvo's profile size limit.");
  return ok();
}

Status extract_thunderstore_package(const stdfs::path& archive_path, const stdfs::path& folder,
                                    const ExtractLimits& limits) {
  // First the names: every one must be safe before anything is written.
  {
    // A libarchive reader only goes forward, so the second pass opens the archive again. This
    // scope closes the first reader before that.
    ArchivePtr a = open_zip(archive_path);
    if (!a) return fail(std::string(kNotZip));
    std::size_t listed = 0;
    archive_entry* entry = nullptr;
    for (;;) {
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // Warnings rank above this limit and let the reading go on; only failed and fatal results
      // end it.
      if (r < ARCHIVE_WARN) return fail(std::string(kNotZip));
      if (++listed > limits.entries) return fail("A Thunderstore package has an unsafe number of files.");
      auto name = entry_name(entry);
      if (!name) return fail("A Thunderstore package contains invalid file names.");
      if (!safe_entry_parts(*name)) return fail(std::string(kUnsafePath));
    }
    // An archive without a single entry is refused as well.
    if (listed == 0) return fail("A Thunderstore package has an unsafe number of files.");
  }

  ArchivePtr a = open_zip(archive_path);
  if (!a) return fail(std::string(kNotZip));
  // Counts what is created on disk, unlike `listed`, which counts entries in the archive. One
  // entry a/b/c.txt is listed once but can create three things, so the limit is applied to both.
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return fail(fmt::format("A Thunderstore package could not be extracted: {}", archive_error_string(a.get())));
    auto name = entry_name(entry);
    if (!name) return fail("A Thunderstore package contains invalid file names.");
    auto parts = safe_entry_parts(*name);
    if (!parts) return fail(std::string(kUnsafePath));
    if (parts->empty()) continue;  // "./" alone names the folder itself
    const auto type = archive_entry_filetype(entry);
    // The link fields are tested besides the type because a hard link entry need not have a file
    // type of its own that gives it away.
    if (archive_entry_symlink(entry) != nullptr || archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK)
      return fail(std::string(kUnsafeLink));
    if (type == AE_IFDIR) {
      KELVO_TRY(make_folders(folder, *parts, true, entries, limits.entries));
      continue;
    }
    if (type != AE_IFREG) return fail(std::string(kUnsafePath));
    // Archives may leave out entries for their folders, so a file's parents are made here when
    // needed.
    KELVO_TRY(make_folders(folder, *parts, false, entries, limits.entries));
    stdfs::path target = folder;
    for (const auto& p : *parts) target /= p;
    struct stat st {};
    // A name that appears twice in the archive overwrites its first file. The second one adds no
    // entry to the count, but its bytes are added again.
    const bool existed = ::lstat(target.c_str(), &st) == 0;
    if (existed && !S_ISREG(st.st_mode)) return fail(std::string(kUnsafePath));
    if (!existed && ++entries > limits.entries) return fail(std::string(kTooManyFiles));
    // O_TRUNC keeps the tail of a longer earlier file from surviving, and O_NOFOLLOW makes the
    // open fail if the last component is a link.
    fs::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(errno_text(errno));
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    // The furthest end reached in this file so far, not the number of bytes passed to pwrite.
    std::uint64_t written = 0;
    for (;;) {
      const int d = archive_read_data_block(a.get(), &block, &size, &offset);
      if (d == ARCHIVE_EOF) break;
      if (d < ARCHIVE_WARN)
        return fail(fmt::format("A Thunderstore package could not be extracted: {}", archive_error_string(a.get())));
      // Holes of a sparse entry are written as zeros: the cap counts what
      // the file will occupy.
      const std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
      // With 4096 bytes at offset 0 and the next 4096 at offset 12288, `end` is 16384 and 12288 is
      // added: the gap of 8192 and the block. The cap is tested before the block is written.
      if (end > written) {
        bytes += end - written;
        if (bytes > limits.bytes) return fail(std::string(kTooLarge));
      }
      const char* p = static_cast<const char*>(block);
      std::size_t left = size;
      off_t at = offset;
      while (left > 0) {
        // Writing at an explicit offset leaves gaps to the file system, which reads them as zeros.
        // A call may take fewer bytes than asked, hence the loop, and an interrupted one is simply
        // repeated.
        const ssize_t w = ::pwrite(fd.get(), p, left, at);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(errno_text(errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
        at += w;
      }
      // The maximum keeps the mark from falling back if a block lies before an earlier one.
      written = std::max(written, end);
    }
  }
  return ok();
}

// Appends to `out` without clearing it, and paths found before a failure stay in it. `folder` must
// be `root` or lie below it, since the relative paths are worked out from the text alone.
Status list_staged_files(const stdfs::path& root, const stdfs::path& folder, std::vector<stdfs::path>& out) {
  std::error_code ec;
  std::vector<stdfs::directory_entry> entries;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return fail(ec.message());
  // Directory order depends on the file system. Sorting makes the placement order repeatable, and
  // with it which file wins when two land on the same destination.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // The status of the link itself is taken, so a link to a folder is listed as an entry and not
    // descended into.
    const auto status = e.symlink_status(ec);
    if (ec) return fail(ec.message());
    if (status.type() == stdfs::file_type::directory) {
      KELVO_TRY(list_staged_files(root, e.path(), out));
      continue;
    }
    auto relative = e.path().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return fail("A staged package path is invalid.");
    out.push_back(std::move(relative));
  }
  return ok();
}

// Reads a folder from disk the first time it is asked for and answers from memory afterwards. A
// folder that can't be read, such as one not made yet, gives an empty set that resolve then fills.
// The returned reference stays valid when more folders are added, as unordered_map does not move
// its elements.
ProfileTree::Names& ProfileTree::entries_of(const std::string& folder_key, const stdfs::path& folder) {
  auto it = folders_.find(folder_key);
  if (it != folders_.end()) return it->second;
  Names names;
  std::error_code ec;
  std::vector<std::string> found;
  for (stdfs::directory_iterator d(folder, ec), end; !ec && d != end; d.increment(ec))
    found.push_back(d->path().filename().string());
  // Several entries that differ only by case: the first in byte order is
  // the one every later path goes into.
  std::sort(found.begin(), found.end());
  // try_emplace keeps the first spelling: Plugins sorts before plugins, because capitals come
  // first in byte order, and so it wins.
  for (auto& name : found) names.try_emplace(text::ascii_lower(name), std::move(name));
  return folders_.emplace(folder_key, std::move(names)).first->second;
}

// With BepInEx/Plugins on disk, bepinex/plugins/X/a.dll is looked up under the keys "",
// "/bepinex", "/bepinex/plugins" and "/bepinex/plugins/x", and comes out as
// BepInEx/Plugins/X/a.dll.
stdfs::path ProfileTree::resolve(const stdfs::path& relative) {
  stdfs::path at = root_;
  std::string key;  // the lower-cased relative folder so far
  for (const auto& part : relative) {
    const std::string name = part.string();
    Names& names = entries_of(key, at);
    const std::string lower = text::ascii_lower(name);
    auto found = names.find(lower);
    // A new name is recorded at once, before anything exists on disk, so a later path with another
    // spelling follows the first one.
    const std::string& actual = found != names.end() ? found->second : names.emplace(lower, name).first->second;
    at /= actual;
    key += '/';
    key += lower;
  }
  return at;
}

Status ProfileTree::copy_file(const stdfs::path& source, const stdfs::path& relative, std::uint64_t& counter) {
  const stdfs::path destination = resolve(relative);
  // An empty relative path would resolve to the root itself, which is no place for a file.
  if (!destination.has_parent_path() || relative.empty()) return fail("A package destination path is invalid.");
  std::error_code ec;
  stdfs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(ec.message());
  // A link never stands where a file is replaced (the staged profile holds
  // none, but the copy must not follow one if it did).
  if (stdfs::symlink_status(destination, ec).type() == stdfs::file_type::symlink) stdfs::remove(destination, ec);
  stdfs::copy_file(source, destination, stdfs::copy_options::overwrite_existing, ec);
  if (ec) return fail(fmt::format("Could not install {}: {}", destination.string(), ec.message()));
  // Counts placements, so a file that replaces another one adds to the counter too.
  ++counter;
  return ok();
}

Status ProfileTree::move_file(const stdfs::path& source, const stdfs::path& relative, std::uint64_t& counter) {
  const stdfs::path destination = resolve(relative);
  if (!destination.has_parent_path() || relative.empty()) return fail("A package destination path is invalid.");
  std::error_code ec;
  // Only a regular file is moved; anything else takes the copy's way.
  if (stdfs::symlink_status(source, ec).type() != stdfs::file_type::regular) return copy_file(source, relative, counter);
  stdfs::create_directories(destination.parent_path(), ec);
  if (ec) return fail(ec.message());
  if (stdfs::symlink_status(destination, ec).type() == stdfs::file_type::symlink) stdfs::remove(destination, ec);
  // A rename replaces a file there in one step and never follows a link.
  if (::rename(source.c_str(), destination.c_str()) == 0) {
    ++counter;
    return ok();
  }
  // Reached when the rename is refused, for instance between two file systems. The counter has not
  // been raised yet, copy_file does that, and the source stays where it was.
  return copy_file(source, relative, counter);
}

Status install_package_into_profile(const stdfs::path& extracted, ProfileTree& target, const ResolvedPackage& package,
                                    const ThunderstoreGame& game, std::uint64_t& counter, PlaceFiles place) {
  const auto put = [&](const stdfs::path& source, const stdfs::path& relative) {
    return place == PlaceFiles::move ? target.move_file(source, relative, counter)
                                     : target.copy_file(source, relative, counter);
  };
  std::error_code ec;
  const stdfs::path loader = extracted / std::string(game.loader_folder);
  // Both conditions are needed: a loader package without its loader folder is placed like any
  // other package. When they hold, only files below that folder are placed, by their path inside
  // it, and the rest of the package is left out.
  if (text::ascii_iequals(package.full_name, game.loader_package) &&
      stdfs::symlink_status(loader, ec).type() == stdfs::file_type::directory) {
    std::vector<stdfs::path> files;
    KELVO_TRY(list_staged_files(loader, loader, files));
    for (const auto& f : files) KELVO_TRY(put(loader / f, f));
    return ok();
  }

  // The folder name has no version in it, so another version of the same package maps to the same
  // folder.
  const std::string folder = sanitize_package_folder_name(package.owner + "-" + package.name);
  std::vector<stdfs::path> files;
  KELVO_TRY(list_staged_files(extracted, extracted, files));
  for (const auto& f : files) {
    std::vector<std::string> parts;
    for (const auto& p : f) parts.push_back(p.string());
    // Only the package's own top-level description files are skipped; plugins/readme.md is still
    // placed.
    if (parts.size() == 1 &&
        (text::ascii_iequals(parts[0], "icon.png") || text::ascii_iequals(parts[0], "readme.md") ||
         text::ascii_iequals(parts[0], "changelog.md") || text::ascii_iequals(parts[0], "manifest.json")))
      continue;
    // Packages come with or without a leading BepInEx folder, and dropping it lets the rules below
    // see one form. The size test leaves at least one part for front and back.
    if (parts.size() >= 2 && text::ascii_iequals(parts[0], "BepInEx")) parts.erase(parts.begin());
    const std::string& first = parts.front();
    const std::string& name = parts.back();
    stdfs::path destination = "BepInEx";
    // Config files keep their path without a package folder: config/x.cfg goes to
    // BepInEx/config/x.cfg.
    if (parts.size() >= 2 && text::ascii_iequals(first, "config")) {
      destination /= "config";
      for (std::size_t i = 1; i < parts.size(); ++i) destination /= parts[i];
    } else if (parts.size() >= 2 &&
               (text::ascii_iequals(first, "core") || text::ascii_iequals(first, "plugins") ||
                text::ascii_iequals(first, "monomod") || text::ascii_iequals(first, "patchers"))) {
      // The package folder goes in after the first part and the rest of the path is kept. With
      // Own-Mod as the folder, plugins/Sub/a.dll becomes BepInEx/plugins/Own-Mod/Sub/a.dll. The
      // spelling of the first part can stay as it is, since the tree folds case.
      destination /= first;
      destination /= folder;
      for (std::size_t i = 1; i < parts.size(); ++i) destination /= parts[i];
    } else if (iends_with(name, ".mm.dll")) {
      // Tested after the known folders, so plugins/x.mm.dll stays under plugins, while a loose
      // x.mm.dll goes to monomod.
      destination = destination / "monomod" / folder / name;
    } else {
      // Only the file name is kept here: Extra/Data/a.dll becomes BepInEx/plugins/Own-Mod/a.dll.
      destination = destination / "plugins" / folder / name;
    }
    KELVO_TRY(put(extracted / f, destination));
  }
  return ok();
}

}  // namespace kelvo::thunderstore
