/*
 * Walks an instance's mods, config and defaultconfigs folders and turns what may be deployed into
 * records with size, SHA-256 and a guessed side. collect_deployable_files starts one recursive
 * walk per section, and the three share a Walk, so the size and count limits cover the deployment
 * as a whole. An entry passes the name rule, the link checks and the path rule before it is
 * hashed. A file that breaks a link rule or a limit ends the collection with an error, while a jar
 * whose metadata cannot be used is merely "unknown".
 */
#include "deploy/deployable_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace kelvo::deploy {

namespace {

// Applied twice to fabric.mod.json: to the size the archive states, and again to the bytes that
// really come out while it is unpacked.
constexpr std::uint64_t kMetadataLimit = 512 * 1024;
constexpr std::size_t kBlock = 64 * 1024;

// Works on bytes, not on decoded characters: C2 85 is reported, C2 A0 is not, and a C2 at the very
// end has no second byte to judge.
bool has_control(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8: C2 80 … C2 9F.
    if (c == 0xc2 && pos + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[pos + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
    ++pos;
  }
  return false;
}

}  // namespace

// The type is asked of the open descriptor rather than of the path, so the file that was checked
// is the file that gets read. O_NOFOLLOW concerns only the last part of the path; links in the
// folders above it are found by comparing canonical paths.
int open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Non-blocking mode was needed only for the open itself; reads should behave normally again.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

namespace {

// Holds a reference and a view, so it must not outlive the arguments of collect_deployable_files.
struct Walk {
  const std::filesystem::path& instance;
  std::string_view loader;
  std::vector<DeployFile> files;
  std::uint64_t total = 0;
};

// Expects a name already in lower case. Folders are tested too, so a hidden folder is left out
// with all that lies below it.
bool is_skipped_name(const std::string& lower) {
  static constexpr std::array<std::string_view, 7> kNames = {"id_rsa",           "id_ed25519",    "tokens.json",
                                                             "accounts.json",    "credentials.json",
                                                             "kelvo-bridge.json", "kelvo-client.properties"};
  if (lower.starts_with(".")) return true;
  if (std::find(kNames.begin(), kNames.end(), lower) != kNames.end()) return true;
  for (std::string_view end : {".pem", ".key", ".disabled", ".part"})
    if (lower.ends_with(end)) return true;
  return false;
}

// `relative` begins as a bare section name at depth 0, so folders down to 12 levels below a
// section are walked and a 13th level fails the collection.
Status walk_deployable_folder(Walk& walk, const std::string& relative, int depth) {
  if (depth > kDeployDepthLimit || walk.files.size() > kDeployFileCount)
    return fail("The modpack exceeds deployment limits.");
  const auto folder = walk.instance / relative;
  std::error_code ec;
  (void)std::filesystem::status(folder, ec);
  if (ec) return ok();  // a missing section contributes nothing
  const auto own = std::filesystem::symlink_status(folder, ec);
  if (ec) return fail("A folder cannot be inspected.");
  if (std::filesystem::is_symlink(own)) return fail("Linked modpack folders cannot be deployed.");
  // The link test above sees only the folder itself; the canonical path also shows a link higher
  // up.
  const auto canonical = std::filesystem::canonical(folder, ec);
  if (ec) return fail("A folder is unavailable.");
  if (!fs::is_within(walk.instance, canonical)) return fail("Linked modpack folders cannot be deployed.");

  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail("A modpack folder cannot be read.");
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail("A modpack entry cannot be read.");
    const std::string name = text::lossy_utf8(it->path().filename().string());
    const std::string lower = text::ascii_lower(name);
    // Comes before the link test, so a skipped name that is a link is ignored instead of failing
    // the walk.
    if (is_skipped_name(lower)) continue;
    const std::string rel = relative + "/" + name;
    std::error_code e;
    const auto st = it->symlink_status(e);
    if (e) return fail("A modpack entry cannot be read.");
    if (std::filesystem::is_symlink(st)) return fail("Linked modpack files cannot be deployed.");
    if (std::filesystem::is_directory(st)) {
      if (relative == "mods") continue;  // mods are taken only from the top of the mods folder
      KELVO_TRY(walk_deployable_folder(walk, rel, depth + 1));
      continue;
    }
    // Other files are passed over without an error, such as mods/readme.txt.
    if (!is_deployable_path(rel)) continue;
    const auto file_canonical = std::filesystem::canonical(it->path(), e);
    if (e) return fail("A modpack file is unavailable.");
    if (!fs::is_within(walk.instance, file_canonical)) return fail("A modpack file points outside its profile.");
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_deployable_file(it->path()));
    walk.total += digest.bytes;
    // With 4,999 files held the 5,000th is still accepted; with 5,000 held the next one fails. The
    // total counts bytes actually read.
    if (walk.total > kDeployTotalLimit || walk.files.size() > kDeployFileCount - 1)
      return fail("Deployments are limited to 4 GB and 5,000 files.");
    DeployFile f;
    f.path = rel;
    f.bytes = digest.bytes;
    f.sha256 = std::move(digest.sha256);
    f.action = "add";
    if (relative == "mods") {
      f.side = detect_mod_side(it->path(), walk.loader);
    } else {
      // Only the file name decides: client.toml and jei-client.toml are "client", clientside.toml
      // is "config".
      f.side = lower.starts_with("client.") || lower.find("-client.") != std::string::npos ? "client" : "config";
    }
    walk.files.push_back(std::move(f));
  }
  return ok();
}

}  // namespace

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > 500) return false;
  if (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  if (has_control(path)) return false;
  // An empty part means a leading, trailing or doubled slash; the dot rule refuses "." and ".."
  // along with hidden names.
  for (auto part : text::split(path, "/"))
    if (part.empty() || part.front() == '.') return false;
  return true;
}

// The section is case-sensitive and the extension is not: mods/A.JAR passes, Mods/a.jar and
// mods/sub/a.jar do not.
bool is_deployable_path(std::string_view path) {
  if (!is_safe_relative_path(path)) return false;
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  const auto section = path.substr(0, slash);
  if (section == "mods") {
    const auto rest = path.substr(slash + 1);
    return rest.find('/') == std::string_view::npos && text::ascii_lower(rest).ends_with(".jar");
  }
  return section == "config" || section == "defaultconfigs";
}

// "/srv/" and "mods" give "/srv/mods". A base of "/" is stripped to nothing and still gives
// "/mods".
std::string join_remote_path(std::string_view base, std::string_view name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out.push_back('/');
  out.append(name);
  return out;
}

Result<FileDigest> hash_deployable_file(const std::filesystem::path& path) {
  const int fd = open_regular(path);
  if (fd < 0) return fail("A modpack file cannot be opened.");
  hash::Hasher sha(hash::Algorithm::sha256);
  std::vector<char> buffer(kBlock);
  std::uint64_t count = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("A modpack file cannot be read.");
    }
    if (n == 0) break;
    count += static_cast<std::uint64_t>(n);
    // Counts what was read instead of asking for the size beforehand, so a file that grows
    // meanwhile is stopped as well. Exactly 512 MB passes.
    if (count > kDeployFileLimit) {
      ::close(fd);
      return fail("A modpack file exceeds 512 MB.");
    }
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return FileDigest{sha.final_hex(), count};
}

// Failures give "unknown" instead of an error, so one damaged jar does not end the whole
// collection.
std::string detect_mod_side(const std::filesystem::path& jar, std::string_view loader) {
  if (!text::ascii_iequals(loader, "fabric")) return "unknown";
  const int fd = open_regular(jar);
  if (fd < 0) return "unknown";
  int error = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &error);
  if (!z) {
    ::close(fd);  // zip_fdopen leaves the descriptor to us when it fails
    return "unknown";
  }
  std::string side = "unknown";
  zip_stat_t st;
  zip_stat_init(&st);
  // The size field means something only when its valid bit is set.
  if (zip_stat(z, "fabric.mod.json", 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size <= kMetadataLimit) {
    if (zip_file_t* f = zip_fopen(z, "fabric.mod.json", 0)) {
      std::string bytes;
      std::vector<char> buffer(kBlock);
      bool good = true;
      for (;;) {
        const zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
        if (n < 0) {
          good = false;
          break;
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        if (bytes.size() > kMetadataLimit) {
          good = false;
          break;
        }
      }
      zip_fclose(f);
      if (good) {
        if (auto doc = json::parse(bytes, json::Limits{kMetadataLimit + 1, 64}); doc.has_value()) {
          // A missing environment counts as "*", which means both sides and is therefore reported
          // as "server". An unrecognised value leaves "unknown".
          std::string environment = "*";
          if (doc->root().is_object()) {
            if (auto v = doc->root().member("environment"); v && v->is_string()) environment = *v->as_string();
          }
          if (environment == "*" || environment == "server") side = "server";
          else if (environment == "client") side = "client";
        }
      }
    }
  }
  // The archive took over the descriptor when zip_fdopen succeeded, so closing it here as well
  // would close it twice.
  zip_discard(z);
  return side;
}

Result<std::vector<DeployFile>> collect_deployable_files(const std::filesystem::path& instance_folder,
                                                         std::string_view loader) {
  Walk walk{instance_folder, loader, {}, 0};
  for (const char* section : {"mods", "config", "defaultconfigs"}) KELVO_TRY(walk_deployable_folder(walk, section, 0));
  std::stable_sort(walk.files.begin(), walk.files.end(),
                   [](const DeployFile& a, const DeployFile& b) { return a.path < b.path; });
  return std::move(walk.files);
}

}  // namespace kelvo::deploy
