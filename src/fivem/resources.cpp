/*
 * Manages the user's FiveM resources as folders on disk plus a list of enabled names in the
 * settings. The folder decides whether a resource exists, the list whether it is on, so changes
 * have to keep both in step. An import checks and scans the ZIP, unpacks it into a staging folder,
 * scans the result, renames it into the category folder and then adds its name to the list.
 * Switching and removing first refuse while a server process is recorded. Names are checked before
 * they are joined to a path.
 */
#include "fivem/resources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/staging.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "fivem/assets.hpp"
#include "platform/desktop.hpp"
#include "platform/scan.hpp"

namespace kelvo::fivem {

namespace stdfs = std::filesystem;

namespace {

// Lower case and without the dot, because `refused_type` compares the lowered text after the last
// dot.
constexpr std::string_view kRefusedTypes[] = {"exe", "dll", "bat", "cmd", "ps1", "msi", "scr", "lnk", "vbs"};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }
std::string os_failure(const stdfs::path& path, int err) {
  return fmt::format("{}: {}.", path.string(), errno_text(err));
}

// `stat` follows links, so a link to a folder counts as a folder here. `make_parents` uses `lstat`
// instead, where a link must not be followed.
bool is_folder(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool has_manifest(const stdfs::path& folder) {
  return is_file(folder / "fxmanifest.lua") || is_file(folder / "__resource.lua");
}

// Settings registered with the app win over those from the environment.
platform::ScanSettings scan_settings_of(const AppHandle& app) {
  if (auto registered = app.state<platform::ScanSettings>()) return *registered;
  return platform::scan_settings_from_environment();
}

// Refuses a change while a server process is recorded.
Status refuse_while_running(FiveMState& state, std::string_view sentence) {
  // `state.child` is read under its mutex. A lock that cannot be had is reported as a failure and
  // not taken to mean that no server runs.
  auto child = state.child_mutex.lock();
  if (!child) return fail(std::string(kPoisonedLock));
  if (state.child) return fail(std::string(sentence));
  return ok();
}

// Removes each equal entry, so duplicates go too; a name that is not in the list changes nothing.
void drop_name(std::vector<std::string>& list, std::string_view name) {
  std::erase_if(list, [&](const std::string& entry) { return entry == name; });
}

struct ZipClose {
  // `zip_discard` closes the archive without writing anything back.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// The entry name's parts with '\' as a separator; nothing when it begins
// with a root, a drive or a UNC prefix, or its ".." climbs above the top.
std::optional<std::vector<std::string>> safe_zip_parts(std::string_view raw) {
  std::string name(raw);
  // Converting first lets one set of rules cover both separators: "\\host\x" then starts with "/"
  // and is refused by the next test.
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t components = 0;
  for (std::string_view part : text::split(name, "/")) {
    if (part.empty() || part == ".") continue;
    ++components;
    if (part.find(':') != std::string_view::npos) return std::nullopt;
    if (part == "..") {
      // Popping resolves ".." within the tree: "a/../b" gives {b}, while "a/../../b" finds the
      // list empty at its second ".." and is refused.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
  }
  (void)components;
  // The list can be empty, as for "a/.."; the caller has to handle that.
  return parts;
}

// Counts the parts as written, "." and ".." included, so "a/./b/../c" counts five although it
// resolves to two. The depth limit thus applies to the raw name.
std::size_t component_count(std::string_view raw) {
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  std::size_t n = 0;
  for (std::string_view part : text::split(name, "/"))
    if (!part.empty()) ++n;
  return n;
}

// Looks for the dot in the last part alone: "x/run.EXE" gives "exe" and is refused, while the dot
// in "a.b/run" belongs to the folder and does not count.
bool refused_type(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = file.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = text::ascii_lower(file.substr(dot + 1));
  return std::find(std::begin(kRefusedTypes), std::end(kRefusedTypes), ext) != std::end(kRefusedTypes);
}

// Makes every folder above the last part, one level at a time. `lstat` shows a link as a link, so
// a link or a file standing where a folder is needed is refused. An archive with a file "a"
// followed by "a/b" fails this way.
Status make_parents(const stdfs::path& root, const std::vector<std::string>& parts) {
  stdfs::path at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail("ZIP contains an unsafe path.");
    }
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return fail(os_failure(at, errno));
  }
  return ok();
}

// Works in two passes over the archive: the first checks all entries and plans the files, the
// second writes them below `staging`. Nothing reaches `target` before the manifest test and the
// scan have passed, so an earlier failure leaves at most partial files in staging. `name` must
// already be validated, as it goes into the settings unchanged.
Status unpack_fivem_resource_zip(AppHandle& app, FiveMState& state, const stdfs::path& zip_path,
                                 const stdfs::path& staging, const stdfs::path& target, const std::string& name) {
  int error = 0;
  std::unique_ptr<zip_t, ZipClose> za(zip_open(zip_path.c_str(), ZIP_RDONLY, &error));
  if (!za) {
    // A failed open leaves no archive handle to ask, so the message is made from the error code.
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return fail(fmt::format("The ZIP could not be read: {}.", reason));
  }
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return fail("The ZIP could not be read.");
  if (static_cast<std::uint64_t>(count) > kMaxResourceEntries) return fail("ZIP contains too many files.");

  // Every name, link, depth and size is tested before anything is written.
  std::uint64_t declared = 0;
  // Keeping the index lets the second pass open the very entry that was checked; a lookup by name
  // could pick another one when names repeat.
  struct Planned {
    zip_uint64_t index;
    std::vector<std::string> parts;
  };
  std::vector<Planned> files;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME))
      return fail(fmt::format("The ZIP could not be read: {}.", zip_strerror(za.get())));
    const std::string entry = st.name;
    auto parts = safe_zip_parts(entry);
    if (!parts) return fail("ZIP contains an unsafe path.");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // For entries made on Unix the upper 16 bits hold the file mode. With attributes 0xA1FF0000
    // the shift gives 0xA1FF and the mask 0xA000, which is a symbolic link.
    if (zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK)
      return fail("Links are not allowed in resources.");
    if (component_count(entry) > kMaxResourceDepth) return fail("Resource path is too deep.");
    // A size the archive does not state counts as zero here; the count of bytes really written
    // covers that case in the second pass.
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // The sum sticks at the maximum instead of wrapping. With 10 declared so far and a size of
    // 2^64-1, plain addition would give 9 and slip under the limit.
    declared = size > std::numeric_limits<std::uint64_t>::max() - declared ? std::numeric_limits<std::uint64_t>::max()
                                                                            : declared + size;
    if (declared > kMaxResourceUnpackedBytes) return fail("Unpacked resource exceeds 500 MB.");
    // Folder entries have passed the path, link, depth and size checks by now and need no plan,
    // since parents are made from file names. An empty folder in the ZIP is therefore not created.
    if (entry.ends_with('/') || entry.ends_with('\\')) continue;
    if (refused_type(entry)) return fail("Executable files are not accepted in imported resources.");
    // With no parts left, the output path would be the staging folder itself.
    if (parts->empty()) return fail("Invalid resource path");
    files.push_back({static_cast<zip_uint64_t>(i), std::move(*parts)});
  }

  // Runs across all files, so the limit holds for the whole resource and not per file.
  std::uint64_t written_total = 0;
  for (const auto& planned : files) {
    KELVO_TRY(make_parents(staging, planned.parts));
    // The path is built from the cleaned parts, never from the raw entry name.
    stdfs::path out = staging;
    for (const auto& p : planned.parts) out /= p;
    std::unique_ptr<zip_file_t, ZipFileClose> in(zip_fopen_index(za.get(), planned.index, 0));
    if (!in) return fail(fmt::format("The ZIP could not be read: {}.", zip_strerror(za.get())));
    // `O_NOFOLLOW` makes the open fail when the last part is a link. `O_TRUNC` lets a later entry
    // with the same path replace the earlier one. Mode 0644 gives no file an executable bit.
    fs::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return fail(os_failure(out, errno));
    char buffer[64 * 1024];
    for (;;) {
      const zip_int64_t n = zip_fread(in.get(), buffer, sizeof buffer);
      if (n < 0) return fail(fmt::format("The ZIP could not be read: {}.", zip_file_strerror(in.get())));
      if (n == 0) break;
      written_total += static_cast<std::uint64_t>(n);
      // The declared sizes passed; a body longer than declared does not.
      if (written_total > kMaxResourceUnpackedBytes) return fail("Unpacked resource exceeds 500 MB.");
      const char* p = buffer;
      std::size_t left = static_cast<std::size_t>(n);
      // `write` may take fewer bytes than asked, so the rest is sent again from where it stopped;
      // an interrupted call is simply repeated.
      while (left > 0) {
        const ssize_t w = ::write(fd.get(), p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          return fail(os_failure(out, errno));
        }
        p += w;
        left -= static_cast<std::size_t>(w);
      }
    }
  }

  // Two layouts are accepted. A manifest at the top makes the staging folder itself the resource;
  // otherwise a single folder must be there, as with "car/fxmanifest.lua", which gives
  // `staging/car`. A "readme.txt" beside "car" makes two entries and is refused.
  stdfs::path resource = staging;
  if (!has_manifest(staging)) {
    std::vector<stdfs::path> entries;
    std::error_code ec;
    for (stdfs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    if (entries.size() != 1 || !is_folder(entries.front()))
      return fail("ZIP must contain one FiveM resource with fxmanifest.lua.");
    resource = entries.front();
  }
  if (!has_manifest(resource)) return fail("fxmanifest.lua is missing.");
  // Scans the unpacked files while they are still in staging, so a refusal comes before the
  // resource enters the category folder.
  KELVO_TRY(scan_fivem_path(app, resource));

  if (!target.has_parent_path()) return fail("Invalid resource destination");
  std::error_code ec;
  stdfs::create_directories(target.parent_path(), ec);
  if (ec) return fail(fmt::format("{}: {}.", target.parent_path().string(), ec.message()));
  // The import tested for an existing target earlier, but one may have appeared since; this rename
  // fails then instead of replacing it.
  KELVO_TRY(fs::rename_no_replace(resource, target));

  // The name is added last, so that the list does not enable a folder that never arrived. If
  // storing fails, the folder stays in place and the error is returned.
  auto stored = update_fivem_settings(app, state, [&](FiveMSettings& s) {
    s.enabledResources.push_back(name);
    return ok();
  });
  if (!stored.has_value()) return fail(stored.error());
  return ok();
}

}  // namespace

json::Json to_json(const FiveMResource& r) {
  json::Json out = json::Json::object();
  out["name"] = r.name;
  out["enabled"] = r.enabled;
  return out;
}

// Builds the path without creating it; callers that need the folder have to make it or test for
// it.
Result<stdfs::path> kelvo_category_dir(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto folder, resolve_fivem_folder(app));
  return folder / "server-data" / "resources" / "[kelvo]";
}

std::string resource_name_from_zip_stem(std::string_view stem) {
  std::string out;
  std::size_t pos = 0;
  while (pos < stem.size()) {
    const char c = stem[pos];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(c);
      ++pos;
      continue;
    }
    (void)text::next_scalar(stem, pos);
    out.push_back('-');
  }
  return out;
}

Result<std::vector<FiveMResource>> list_fivem_resources(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto category, kelvo_category_dir(app));
  // A category folder that does not exist yet means an empty list, not an error.
  if (!is_folder(category)) return std::vector<FiveMResource>{};
  KELVO_ASSIGN_OR_RETURN(auto settings, load_fivem_settings(app));
  std::vector<FiveMResource> out;
  DIR* dir = ::opendir(category.c_str());
  if (dir == nullptr) return fail(os_failure(category, errno));
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (!text::is_valid_utf8(name) || !is_user_resource_name(name)) continue;
    if (!is_folder(category / name)) continue;
    // Enabled names are looked up per folder found, so a name in the settings without a folder
    // does not show up.
    const bool enabled = std::find(settings.enabledResources.begin(), settings.enabledResources.end(), name) !=
                         settings.enabledResources.end();
    out.push_back({name, enabled});
  }
  ::closedir(dir);
  // `readdir` gives no fixed order; sorting keeps the list stable between calls.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Tests the file's type and size before the scan, and the derived name before anything is created.
// The ZIP is scanned as a file here and its contents again after unpacking. Different ZIP names
// can give the same resource name, "my car.zip" and "my-car.zip" for one; the second is then
// refused as installed.
Result<FiveMResource> import_fivem_resource_zip(AppHandle& app, FiveMState& state, const stdfs::path& zip) {
  const std::string extension = zip.extension().string();
  if (!is_file(zip) || !text::ascii_iequals(extension, ".zip")) return fail("Choose a FiveM resource ZIP.");
  std::error_code ec;
  const auto size = stdfs::file_size(zip, ec);
  if (ec) return fail(fmt::format("{}: {}.", zip.string(), ec.message()));
  if (size > kMaxResourceZipBytes) return fail("ZIP is too large (200 MB maximum).");
  KELVO_TRY(scan_fivem_path(app, zip));
  const std::string stem = zip.stem().string();
  if (stem.empty() || !text::is_valid_utf8(stem)) return fail("Invalid ZIP name");
  const std::string name = resource_name_from_zip_stem(stem);
  if (!is_valid_resource_name(name)) return fail("Invalid resource name.");
  if (!is_user_resource_name(name)) return fail("This name is reserved for Kelvo.");
  KELVO_ASSIGN_OR_RETURN(auto category, kelvo_category_dir(app));
  const stdfs::path target = category / name;
  // `symlink_status` does not follow links, so even a link that leads nowhere counts as taken.
  if (stdfs::exists(stdfs::symlink_status(target, ec))) return fail("This resource is already installed.");
  KELVO_ASSIGN_OR_RETURN(auto folder, resolve_fivem_folder(app));
  stdfs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("{}: {}.", folder.string(), ec.message()));
  // The lambda bounds the life of the staging holder, which must last until unpacking and the
  // rename are done. It also lets the macros return a `Status` inside a function whose own result
  // type differs.
  auto result = [&]() -> Status {
    KELVO_ASSIGN_OR_RETURN(auto staging, fs::HeldFolder::create(folder, "resource"));
    return unpack_fivem_resource_zip(app, state, zip, staging.path(), target, name);
  }();
  if (!result.has_value()) return std::unexpected(result.error());
  return FiveMResource{name, true};
}

Status set_fivem_resource_enabled(AppHandle& app, FiveMState& state, std::string_view name, bool enabled) {
  KELVO_TRY(refuse_while_running(state, "Stop the server before changing resources."));
  KELVO_ASSIGN_OR_RETURN(auto category, kelvo_category_dir(app));
  // The name is tested first, so an invalid one is not joined to the path.
  if (!is_user_resource_name(name) || !is_folder(category / std::string(name))) return fail("Resource not found.");
  auto stored = update_fivem_settings(app, state, [&](FiveMSettings& s) -> Status {
    // Dropping before adding keeps the name in the list once, however often it is switched on.
    drop_name(s.enabledResources, name);
    if (enabled) {
      // Switching on scans the folder again, as its files may have changed since the import; a
      // refusal fails the update before the name is added. Switching off needs no scan.
      KELVO_TRY(scan_fivem_path(app, category / std::string(name)));
      s.enabledResources.emplace_back(name);
    }
    return ok();
  });
  if (!stored.has_value()) return fail(stored.error());
  return ok();
}

Status remove_fivem_resource(AppHandle& app, FiveMState& state, std::string_view name) {
  KELVO_TRY(refuse_while_running(state, "Stop the server before removing resources."));
  if (!is_user_resource_name(name)) return fail("Invalid resource name.");
  KELVO_ASSIGN_OR_RETURN(auto category, kelvo_category_dir(app));
  const stdfs::path folder = category / std::string(name);
  if (!is_folder(folder)) return fail("Resource not found.");
  // The folder goes first: when the move to the trash fails, the settings are left as they were.
  KELVO_TRY(platform::move_to_trash(folder));
  auto stored = update_fivem_settings(app, state, [&](FiveMSettings& s) {
    drop_name(s.enabledResources, name);
    return ok();
  });
  if (!stored.has_value()) return fail(stored.error());
  return ok();
}

Status open_fivem_resource_folder(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto category, kelvo_category_dir(app));
  std::error_code ec;
  stdfs::create_directories(category, ec);
  if (ec) return fail(fmt::format("{}: {}.", category.string(), ec.message()));
  return platform::open_path(category);
}

Status scan_fivem_path(AppHandle& app, const stdfs::path& path) {
  const auto settings = scan_settings_of(app);
  auto scanner = platform::find_configured_scanner(settings);
  // A single file and a missing scanner both take this branch, so the scanner is certain to be
  // present when it is dereferenced below. Folders use their own, separate time limit.
  if (!scanner || !is_folder(path)) return platform::scan_file_with_scanner(scanner, path, settings.file_time_limit);
  auto result = platform::run_timed_defender_scan(*scanner, path, 0, settings.folder_time_limit);
  // Any status other than "clean" refuses the resource, so an unfamiliar one blocks as well.
  if (result.status == "clean") return ok();
  return fail("Security scan blocked this resource: " + result.message);
}

// Stops at the first failure; files written before it stay, and a repeated call writes all of them
// again.
Status install_builtin_fivem_resources(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto category, kelvo_category_dir(app));
  for (const auto& asset : builtin_fivem_assets()) {
    const stdfs::path file = category / std::string(asset.path);
    std::error_code ec;
    stdfs::create_directories(file.parent_path(), ec);
    if (ec) return fail(fmt::format("{}: {}.", file.parent_path().string(), ec.message()));
    KELVO_TRY(fs::write_atomic(file, asset.bytes));
  }
  return ok();
}

}  // namespace kelvo::fivem
