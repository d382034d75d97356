/*
 * Brings a Java runtime published by Mojang onto disk and returns its executable once a probe
 * accepts it. A runtime already in place is probed first; otherwise the index leads to a manifest,
 * which is checked against the index's hash and size before it is parsed. One pass over the
 * manifest creates folders at once and collects files, executables and links in separate lists.
 * The lists are then worked off in that order, and a last probe decides the result. A failed step
 * returns early without removing what earlier steps wrote.
 */
#include "gamefiles/java_runtime.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/progress.hpp"
#include "gamefiles/java_runtime_records.hpp"
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kUnsafePath = "A game file path is unsafe.";

// Splits at '/' and drops empty and "." parts, so "a//./b" gives "a" and "b". A ".." is kept for
// the caller to judge. The parts are views into `path`, whose text must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `start` may equal the size, as after a trailing '/'. That round yields an empty part, which is
  // dropped, and then `end + 1` passes the size and ends the loop.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::string unsupported_major(std::uint32_t major) {
  return fmt::format("Minecraft requires Java {}, but Mojang does not provide that runtime.", major);
}

// A link held back until the files are in place. `path` is its full location below the runtime
// folder, `target` the text to store in it, already accepted by runtime_link_stays_inside.
struct PlannedLink {
  stdfs::path path;
  std::string target;
};

// Creates (or keeps) one link of the runtime.
Status place_link(const stdfs::path& runtime, const PlannedLink& link) {
  constexpr std::string_view kLinkFailed = "A Java runtime link could not be created.";
  // Links are placed one after another, so an earlier one may by now be a parent of this path, and
  // create_directories would follow it.
  if (fs::has_link_below(runtime, link.path.parent_path())) return fail(std::string(kUnsafePath));
  std::error_code ec;
  stdfs::create_directories(link.path.parent_path(), ec);
  if (ec) return fail("A Java runtime folder could not be created.");
  // symlink_status looks at the entry itself and not at what it points to, so a dangling link is
  // still recognised as a link and can be replaced.
  const auto status = stdfs::symlink_status(link.path, ec);
  if (stdfs::is_symlink(status)) {
    // Only the stored text is compared, so a repeated install keeps a matching link even if its
    // target is missing.
    if (stdfs::read_symlink(link.path, ec) == stdfs::path(link.target) && !ec) return ok();
    stdfs::remove(link.path, ec);
  } else if (stdfs::is_directory(status)) {
    // A real folder is refused rather than deleted, while a plain file in the way is replaced.
    return fail(std::string(kLinkFailed));
  } else if (stdfs::exists(status)) {
    stdfs::remove(link.path, ec);
  }
  // An error from reading or removing the old entry is dropped here. If that entry is still there,
  // create_symlink fails and reports it.
  ec.clear();
  stdfs::create_symlink(stdfs::path(link.target), link.path, ec);
  if (ec) return fail(std::string(kLinkFailed));
  return ok();
}

}  // namespace

// Both install functions refuse a major version that has no case here. The names are string
// literals, so the returned views never dangle.
std::optional<std::string_view> java_runtime_component(std::uint32_t major_version) {
  switch (major_version) {
    case 8:
      return "jre-legacy";
    case 16:
      return "java-runtime-alpha";
    case 17:
      return "java-runtime-gamma";
    case 21:
      return "java-runtime-delta";
    case 25:
      return "java-runtime-epsilon";
    default:
      return std::nullopt;
  }
}

bool runtime_link_stays_inside(std::string_view link_path, std::string_view target) {
  // Absolute targets are refused, as are backslashes, which Windows takes as separators, and NUL
  // bytes, which would cut the text short in a system call.
  if (target.empty() || target.front() == '/' || target.find('\\') != std::string_view::npos ||
      target.find('\0') != std::string_view::npos) {
    return false;
  }
  if (target.size() >= 2 && target[1] == ':') return false;  // a drive
  const auto link_parts = components(link_path);
  if (link_parts.empty()) return false;
  // The link's own name is no folder to climb out of. For "lib/server/x" the depth is 2, so
  // "../../y" passes and "../../../y" does not. `link_path` must hold no ".." itself, since that
  // would be counted as a folder.
  const std::size_t parent_depth = link_parts.size() - 1;

  std::size_t up = 0;
  std::size_t names = 0;
  for (auto part : components(target)) {
    if (part == "..") {
      // A ".." after a name could climb out of wherever that name leads
      // (another link), so only leading ones are allowed.
      if (names > 0) return false;
      ++up;
    } else {
      ++names;
    }
  }
  // Requiring a name refuses targets such as "." or "..", which lead to a folder on the link's own
  // path and not to something below one.
  return names > 0 && up <= parent_depth;
}

Result<stdfs::path> install_mojang_java_runtime(const GameDownloadClient& client,
                                                const stdfs::path& launcher_data,
                                                events::EventSink& events,
                                                std::string_view progress_id,
                                                std::uint32_t required_major,
                                                const JavaRuntimeInstallOptions& options,
                                                const platform::HostDescriptor& host) {
  const auto component = java_runtime_component(required_major);
  if (!component) return fail(unsupported_major(required_major));

  const stdfs::path runtime = launcher_data / "minecraft" / "runtime" / std::string(*component);
  const stdfs::path java = runtime / stdfs::path(host.java_executable);
  // Serves both before and after the install. The file check avoids starting a process for a
  // missing Java, and one that fails the probe or reports another major version counts as not
  // installed.
  auto verified = [&] {
    std::error_code ec;
    if (!stdfs::is_regular_file(java, ec)) return false;
    auto major = probe_java_major_version(java, options.probe_timeout, host);
    return major && *major == required_major;
  };
  if (verified()) return java;

  progress::emit_download_progress(events, progress_id, 88,
                                   fmt::format("Downloading Mojang Java {} runtime", required_major));

  const std::string index_url = options.runtime_index_url.empty()
                                    ? endpoints::current().java_runtime_index
                                    : options.runtime_index_url;
  KELVO_ASSIGN_OR_RETURN(auto index_bytes, fetch_game_download(client, index_url, kMetadataCap));
  auto index = read_java_runtime_index(index_bytes);
  if (!index.has_value()) {
    return fail(refused_as("Minecraft returned invalid metadata.", index.error()));
  }
  // `entry` points into `index`, so `index` has to stay alive and unchanged while the manifest's
  // URL, hash and size are used.
  const JavaRuntimeEntry* entry =
      find_java_runtime(*index, host.java_runtime_platform, *component);
  if (entry == nullptr) {
    return fail(fmt::format("Mojang does not provide Java {} for this PC.", required_major));
  }

  KELVO_ASSIGN_OR_RETURN(auto manifest_bytes,
                         fetch_game_download(client, entry->manifest.url, kMetadataCap));
  // Checked before parsing, so no path or URL is taken from a manifest that differs from what the
  // index announced.
  if (!matches_expected_sha1(manifest_bytes, entry->manifest.sha1, entry->manifest.size)) {
    return fail("The Mojang Java runtime manifest failed its integrity check.");
  }
  auto manifest = read_java_runtime_manifest(manifest_bytes);
  if (!manifest.has_value()) {
    return fail(
        refused_as("Mojang returned an invalid Java runtime manifest.", manifest.error()));
  }

  KELVO_TRY(ensure_game_folder(launcher_data, runtime, "A Java runtime folder could not be created."));
  std::vector<GameFileDownload> files;
  std::vector<stdfs::path> executables;
  std::vector<PlannedLink> links;
  // `files` is sorted by path, so each folder is created before what it holds.
  for (const auto& [key, file] : manifest->files) {
    // The key is cleaned before it is joined to the runtime folder, and the link check below
    // measures its depth on the same cleaned form.
    KELVO_ASSIGN_OR_RETURN(auto relative, sanitize_game_relative_path(key));
    const stdfs::path target = runtime / stdfs::path(relative);
    if (file.type == "file") {
      if (!file.downloads) return fail("A Java runtime file has no download.");
      // A link left in a parent folder by an earlier install would otherwise redirect the
      // download.
      if (fs::has_link_below(runtime, target.parent_path())) return fail(std::string(kUnsafePath));
      GameFileDownload job;
      job.url = file.downloads->raw.url;
      job.path = target;
      job.sha1 = file.downloads->raw.sha1;
      job.size = file.downloads->raw.size;
      job.root = runtime;
      files.push_back(std::move(job));
      if (file.executable.value_or(false)) executables.push_back(target);
    } else if (file.type == "directory") {
      // Here the target itself is checked too, because create_directories accepts an existing link
      // to a folder in its place.
      if (fs::has_link_below(runtime, target)) return fail(std::string(kUnsafePath));
      std::error_code ec;
      stdfs::create_directories(target, ec);
      if (ec || !stdfs::is_directory(target, ec)) {
        return fail("A Java runtime folder could not be created.");
      }
    } else if (file.type == "link") {
      if (!file.target || !runtime_link_stays_inside(relative, *file.target)) {
        return fail("The Mojang Java runtime contains a link that leaves its folder.");
      }
      links.push_back({target, *file.target});
    } else {
      return fail("The Mojang Java runtime contains an unsupported entry.");
    }
  }

  // At least 1, because the percentage below divides by it.
  const std::size_t total = std::max<std::size_t>(files.size(), 1);
  std::size_t done = 0;
  KELVO_TRY(download_verified_game_files(client, files, kParallelGameDownloads, [&](std::size_t) {
    ++done;
    // Reports every twentieth file and the last one. With 50 files that is 20, 40 and 50, giving
    // 88 + 180 / 50 = 91, then 95, then 97.
    if (done % 20 == 0 || done == total) {
      const auto percent = static_cast<std::uint8_t>(std::min<std::size_t>(88 + done * 9 / total, 97));
      progress::emit_download_progress(
          events, progress_id, percent,
          fmt::format("Installing Java {}: {} of {} files", required_major, done, total));
    }
  }));

  // Runs after the downloads because the files must exist by now. `add` leaves their other
  // permission bits as they are.
  for (const auto& path : executables) {
    std::error_code ec;
    stdfs::permissions(path,
                       stdfs::perms::owner_exec | stdfs::perms::group_exec |
                           stdfs::perms::others_exec,
                       stdfs::perm_options::add, ec);
    if (ec) return fail("A Java runtime file could not be made executable.");
  }
  // Links last: nothing of the manifest is ever written through one.
  for (const auto& link : links) KELVO_TRY(place_link(runtime, link));

  // Matching hashes do not show that this Java starts on this machine, so the opening probe is
  // repeated before success is reported.
  if (verified()) return java;
  return fail(fmt::format("The downloaded Mojang Java {} runtime could not be verified.",
                          required_major));
}

Result<stdfs::path> install_mojang_java_runtime(AppHandle& app, std::string_view progress_id,
                                                const GameDownloadClient& client,
                                                std::uint32_t required_major) {
  // Checked before the folder lookup, so an unsupported version gets its own message even when the
  // data folder is unavailable.
  if (!java_runtime_component(required_major)) return fail(unsupported_major(required_major));
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  return install_mojang_java_runtime(client, *data, app.events(), progress_id, required_major);
}

}  // namespace kelvo::gamefiles
