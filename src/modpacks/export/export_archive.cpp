/*
 * Exports an instance in two passes: list everything first, then read and zip it. list_tree fills
 * one Walk with the entries in archive order and stops at the limits, so an oversized instance
 * fails before any archive file is created. export_modpack_archive checks the request, takes the
 * repair lease, runs that walk, and feeds the list to a ZipWriter working on a temporary file that
 * is finally renamed onto the target. The sharing export only picks a destination and a stricter
 * audience, then takes the same path.
 */
#include "modpacks/export/export_archive.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/instance_dirs.hpp"
#include "instances/instance_record.hpp"
#include "modpacks/export/export_zip.hpp"
#include "modpacks/pack_manifest.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;

namespace {

// One slot for the whole process, built on first use; the setter below fills it and the export
// runs it when it is not empty.
std::function<void()>& listed_hook() {
  static std::function<void()> hook;
  return hook;
}

constexpr std::string_view kExportedFolders[] = {"mods", "config", "defaultconfigs", "resourcepacks", "shaderpacks"};
constexpr std::string_view kContentList = ".kelvo-content.json";
constexpr std::string_view kBridgeFile = "kelvo-bridge.json";
// The content list is a launcher file of a few kilobytes per hundred mods.
constexpr std::uint64_t kContentListCap = 64u * 1024u * 1024u;

constexpr std::string_view kFolderUnreadable = "An instance folder could not be read for export.";
constexpr std::string_view kFileUnreadable = "An instance file could not be read for export.";
constexpr std::string_view kOverLimit = "The exported modpack exceeds the safety limit.";
constexpr std::string_view kArchiveFailed = "The shareable modpack archive could not be created.";

// Keeps the message to one of the fixed sentences; the varying detail, such as a path or a system
// error, travels as context.
Error sentence(std::string_view text, std::string context) {
  Error e{std::string(text)};
  if (!context.empty()) e.add_context(std::move(context));
  return e;
}

// Lengths are counted in bytes before trimming, so 60 two-byte letters already fill the 120 of a
// name. A name, game version or loader of blanks alone is refused, while the version may be empty.
bool is_valid_metadata(const ExportRequest& r) {
  const auto filled = [](std::string_view s, std::size_t max) {
    return s.size() <= max && !text::trim(s).empty();
  };
  return filled(r.name, 120) && r.version.size() <= 80 && filled(r.gameVersion, 40) && filled(r.loader, 40);
}

// The text after the last '.' of the file name; none when there is no dot
// or the only one comes first (".zip" is a hidden file's name).
std::optional<std::string> extension_of(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// One entry of the archive: a folder, or a file read from the instance.
struct Planned {
  std::string name;
  bool folder = false;
  ListedFile file;
};

// Shared by the recursion and by all exported folders, so both limits hold for the whole export
// and not per folder. `files` counts regular files only; folders add to neither total.
struct Walk {
  ExportAudience audience;
  std::vector<Planned> entries;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

// Asked for folders as well as files, at every depth: a folder with a skipped name is left out
// with everything below it.
bool skipped_name(const Walk& walk, std::string_view name) {
  if (name == kBridgeFile) return true;
  // A launcher temporary (a download cut off, the export's own archive when
  // it is written into the instance) is nobody's content.
  if (fs::is_temporary_name(name)) return true;
  return walk.audience == ExportAudience::others && is_secret_file_name(name);
}

// Lists the folder `relative` below `root` into the walk, depth first, each
// folder's entries in name order. Links and anything that is neither a
// folder nor a regular file are skipped without being opened.
Status list_tree(Walk& walk, const stdfs::path& root, const std::string& relative, const std::string& entry_prefix) {
  auto folder = fs::open_folder_beneath(root, relative, false);
  if (!folder.has_value()) return fail(sentence(kFolderUnreadable, folder.error().detail));
  // closedir closes the descriptor its stream was made from, while `folder` still owns the
  // original, so the stream gets a duplicate. When fdopendir fails it has taken nothing over, and
  // the duplicate is closed by hand.
  const int dup = ::fcntl(folder->get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(sentence(kFolderUnreadable, "cannot duplicate a folder descriptor"));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return fail(sentence(kFolderUnreadable, fmt::format("cannot list {}", (root / relative).string())));
  }
  struct Entry {
    std::string name;
    struct stat st;
  };
  std::vector<Entry> listed;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        ::closedir(dir);
        return fail(sentence(kFolderUnreadable, fmt::format("cannot list {}", (root / relative).string())));
      }
      break;
    }
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    Entry e{std::string(name), {}};
    // Looks the name up in the open folder and describes a link itself, not its target, which is
    // what lets the loop below recognise links and skip them.
    if (::fstatat(::dirfd(dir), d->d_name, &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      ::closedir(dir);
      return fail(sentence(kFileUnreadable, fmt::format("cannot examine {}", (root / relative / name).string())));
    }
    listed.push_back(std::move(e));
  }
  ::closedir(dir);
  // readdir promises no order. Names compare by bytes, so "Zoom.jar" comes before "alpha.jar".
  std::sort(listed.begin(), listed.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

  for (const auto& e : listed) {
    if (S_ISLNK(e.st.st_mode)) continue;
    if (!S_ISDIR(e.st.st_mode) && !S_ISREG(e.st.st_mode)) continue;  // FIFO, socket, device
    if (skipped_name(walk, e.name)) continue;
    // Comes after the skips, so an unreadable name on a link or a skipped file does not fail the
    // export.
    if (!text::is_valid_utf8(e.name))
      return fail(sentence(kFileUnreadable,
                           fmt::format("the name of {} is not UTF-8", text::lossy_utf8((root / relative / e.name).string()))));
    // Two paths grow side by side: `child` is relative to the root and is used for reading,
    // `entry` is the name in the archive. For a.jar in mods/sub they are "sub/a.jar" and
    // "overrides/mods/sub/a.jar".
    const std::string child = relative.empty() ? e.name : relative + "/" + e.name;
    const std::string entry = entry_prefix + "/" + e.name;
    if (S_ISDIR(e.st.st_mode)) {
      // The folder's own entry goes in before its contents, which also keeps an empty folder in
      // the archive.
      walk.entries.push_back(Planned{entry + "/", true, {}});
      KELVO_TRY(list_tree(walk, root, child, entry));
      continue;
    }
    const auto size = static_cast<std::uint64_t>(e.st.st_size);
    walk.bytes += size;
    // The size is added before its check and the file counted after it, hence > for one and >= for
    // the other. With 49,999 files counted the next one passes and makes 50,000; the one after
    // that fails.
    if (walk.bytes > kExportByteLimit || walk.files >= kExportFileLimit) return fail(std::string(kOverLimit));
    // Device, inode, size and modification time as listed go along with the entry, so the later
    // read can be held against the file seen here.
    walk.entries.push_back(Planned{entry, false,
                                   ListedFile{root, child, e.st.st_dev, e.st.st_ino, size, e.st.st_mtim.tv_sec}});
    ++walk.files;
  }
  return ok();
}

}  // namespace

void set_export_listed_hook_for_testing(std::function<void()> hook) { listed_hook() = std::move(hook); }

bool is_secret_file_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  // These must match the whole name, the two endings below only its tail: "ID_RSA" and
  // "Server.PEM" are caught, "id_rsa.pub" is not.
  for (std::string_view exact : {"tokens.json", "accounts.json", "credentials.json", "id_rsa", "id_ed25519"})
    if (lower == exact) return true;
  return lower.ends_with(".key") || lower.ends_with(".pem");
}

Result<KelvoPackManifest> begin_pack_manifest(const ExportRequest& request, const stdfs::path& instance,
                                              std::uint8_t format_version) {
  KelvoPackManifest manifest;
  manifest.formatVersion = format_version;
  manifest.name = request.name;
  manifest.version = request.version;
  manifest.gameVersion = request.gameVersion;
  manifest.loader = request.loader;
  KELVO_ASSIGN_OR_RETURN(manifest.loaderVersion,
                         instances::read_instance_loader_version(instance / "kelvo-instance.json", request.gameVersion,
                                                                 request.loader));
  return manifest;
}

Result<std::string> export_modpack_archive(AppHandle& app, const ExportRequest& request, std::string_view destination,
                                           ExportAudience audience) {
  // The id becomes part of a path further down, so it is checked before any path is built from it.
  KELVO_TRY(instances::validate_instance_folder_name(request.instanceId));
  if (!is_valid_metadata(request)) return fail("The modpack export metadata is invalid.");

  const stdfs::path dest(destination);
  const auto extension = extension_of(dest);
  // Case counts here: "pack.tar.zip" passes, "pack.ZIP" is refused.
  if (!extension.has_value() || *extension != "zip") return fail("Kelvo modpacks must be exported as a .zip file.");
  const stdfs::path parent = dest.parent_path();
  std::error_code ec;
  // A bare "pack.zip" has an empty parent and is refused instead of landing in the working folder.
  if (parent.empty() || !stdfs::is_directory(parent, ec)) return fail("The export destination folder is unavailable.");
  const stdfs::path target = parent / dest.filename();

  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  const stdfs::path instances = *data / instances::kInstancesFolder;
  stdfs::create_directories(instances, ec);
  if (ec || !stdfs::is_directory(instances, ec)) return fail("The instances folder could not be created.");
  const stdfs::path instance = instances / request.instanceId;
  if (!stdfs::is_directory(instance, ec)) return fail("The instance folder is unavailable.");

  // Held until the archive is complete: a repair must not rewrite the mods
  // while they are being read.
  KELVO_ASSIGN_OR_RETURN(const auto lease, diagnostics::ensure_no_repair_running(instance));

  KELVO_ASSIGN_OR_RETURN(KelvoPackManifest manifest, begin_pack_manifest(request, instance, 1));

  Walk walk{audience, {}, 0, 0};
  walk.entries.push_back(Planned{"overrides/", true, {}});
  for (std::string_view folder : kExportedFolders) {
    const stdfs::path source = instance / folder;
    struct stat st {};
    // stat follows links, so a top folder that is itself a link to a folder passes this check,
    // unlike links found inside the tree.
    if (::stat(source.c_str(), &st) != 0) continue;  // an instance without it exports none
    if (!S_ISDIR(st.st_mode)) return fail(sentence(kFolderUnreadable, fmt::format("{} is not a folder", source.string())));
    const std::string prefix = fmt::format("overrides/{}", folder);
    walk.entries.push_back(Planned{prefix + "/", true, {}});
    KELVO_TRY(list_tree(walk, source, "", prefix));
  }

  // Held in memory under its own cap, outside the export's byte and file totals.
  std::optional<std::string> content_list;
  {
    const stdfs::path list = instance / kContentList;
    struct stat st {};
    // lstat keeps a link of this name from being followed; a link or a missing list simply leaves
    // the archive without one.
    if (::lstat(list.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto bytes = fs::read_capped(list, kContentListCap);
      if (!bytes.has_value())
        return fail(sentence("The installed content metadata could not be exported.", fs::describe_read_error(list, bytes.error())));
      content_list = std::move(*bytes);
    }
  }

  if (listed_hook()) listed_hook()();

  // A sibling of the target lies on the same file system, which rename needs to replace the old
  // archive in one step.
  const stdfs::path temporary = fs::unique_sibling(target, "export");
  auto writer = ZipWriter::create(temporary);
  if (!writer.has_value()) return fail(sentence(kArchiveFailed, writer.error().message));
  const auto add = [&](Status st) -> Status {
    if (!st.has_value()) return fail(sentence(kArchiveFailed, st.error().message));
    return ok();
  };
  KELVO_TRY(add(writer->add_bytes(kKelvoPackManifestEntry, write_kelvo_pack_manifest_pretty(manifest),
                                  ZipCompression::deflate)));
  for (auto& entry : walk.entries) {
    if (entry.folder) {
      KELVO_TRY(add(writer->add_folder(entry.name)));
    } else {
      // Deflating data that is already compressed costs time and gains next to nothing, so such
      // files are stored as they are.
      const auto method = is_compressed_file_name(entry.name) ? ZipCompression::store : ZipCompression::deflate;
      KELVO_TRY(add(writer->add_file(entry.name, entry.file, method)));
    }
  }
  if (content_list.has_value())
    KELVO_TRY(add(writer->add_bytes(fmt::format("overrides/{}", kContentList), std::move(*content_list),
                                    ZipCompression::deflate)));
  if (auto done = writer->finish(); !done.has_value()) {
    // A file that changed, vanished or turned into something else while it
    // was read is the instance's failure, not the archive's.
    if (!writer->failed_source().empty()) return fail(sentence(kFileUnreadable, writer->failed_source()));
    return fail(sentence(kArchiveFailed, done.error().message));
  }

  // The old archive stays until the new one is complete; a folder of that
  // name is never replaced.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved at once, because the removal below may overwrite errno.
    const int why = errno;
    stdfs::remove(temporary, ec);
    return fail(sentence("The existing export file could not be replaced.",
                         fmt::format("cannot rename onto {}: {}", target.string(), std::strerror(why))));
  }
  fs::sync_folder(parent);
  // The answer is text for the window: bytes of the path that are not UTF-8 are replaced, so it
  // can differ from the name on disk.
  return text::lossy_utf8(target.string());
}

Result<std::string> export_modpack_for_sharing(AppHandle& app, const ExportRequest& request) {
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher cache folder is unavailable.");
  const stdfs::path cache = *data / kChatModpackFolder;
  std::error_code ec;
  stdfs::create_directories(cache, ec);
  if (ec || !stdfs::is_directory(cache, ec)) return fail("The chat modpack cache could not be created.");
  // A fresh uuid for each export gives each chat archive its own file, so an earlier one is not
  // replaced. The name and the folder made above already meet the .zip and parent checks of the
  // call below.
  const stdfs::path destination = cache / fmt::format("modpack-{}.zip", hash::uuid_v4());
  return export_modpack_archive(app, request, destination.string(), ExportAudience::others);
}

}  // namespace kelvo::modpacks
