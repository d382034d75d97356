/*
 * Chooses a Forge or NeoForge release from Maven metadata text, and installs a release by running
 * the loader's own installer jar. install_loader_profile is the main path: under a lock for the
 * installer's path it looks for a usable profile on disk, and otherwise fetches the checksum, then
 * the jar, runs Java on it and reads the profile the installer wrote. Forge's profile id comes
 * from the caller, while NeoForge's is read from the jar, so its look at the disk comes after the
 * download. The release choice works on text alone and shares no state with the install.
 */
#include "gamefiles/loaders_forge.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <zip.h>

#include "core/fs.hpp"
#include "core/keyed_lock.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace kelvo::gamefiles {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kVersionOpen = "<version>";
constexpr std::string_view kVersionClose = "</version>";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Version values found the way Forge's candidates are read: from each
// "<version>" to the next "</version>", stopping at an unclosed one.
std::vector<std::string_view> version_values_closed(std::string_view metadata) {
  // The values are views into `metadata`, which must outlive the returned vector.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    const auto open = metadata.find(kVersionOpen, pos);
    if (open == std::string_view::npos) break;
    const auto start = open + kVersionOpen.size();
    const auto close = metadata.find(kVersionClose, start);
    if (close == std::string_view::npos) break;
    out.push_back(text::trim(metadata.substr(start, close - start)));
    pos = close + kVersionClose.size();
  }
  return out;
}

// Version values found the way NeoForge's candidates are read: the text is
// cut at every "<version>" and each later piece gives the text before its
// first "</version>"; a piece without one is skipped.
std::vector<std::string_view> version_values_split(std::string_view metadata) {
  std::vector<std::string_view> out;
  auto pieces = text::split(metadata, kVersionOpen);
  // Piece 0 is the text before the first tag and holds no value. For
  // "<version>a<version>b</version>" this way gives "b", where version_values_closed gives
  // "a<version>b".
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const auto close = pieces[i].find(kVersionClose);
    if (close == std::string_view::npos) continue;
    out.push_back(text::trim(pieces[i].substr(0, close)));
  }
  return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Ten digits keep `v` at or below 9999999999, so the 64-bit sum cannot overflow; the check after
  // the loop then refuses values such as 4294967296.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// The numeric parts used for ordering: "21.0.10-beta" gives 21, 0, 10. A piece that parse_u32
// refuses counts as 0 instead of failing, so the comparison has a result for every text.
std::vector<std::uint32_t> sort_numbers(std::string_view v) {
  constexpr std::string_view beta = "-beta";
  while (ends_with(v, beta)) v.remove_suffix(beta.size());
  std::vector<std::uint32_t> out;
  for (auto piece : text::split(v, ".")) out.push_back(parse_u32(piece).value_or(0));
  return out;
}

// The NeoForge numbering of a game version: the prefix every release of it
// starts with and how many numeric parts a release has.
struct NeoForgeScheme {
  // Ends with a dot, so that "20.4." does not match a release such as "20.40.1".
  std::string prefix;
  std::size_t parts = 0;
};
// Maps a game version to its release numbering, or to nothing when it has no scheme. "1.21.1"
// gives "21.1." with 3 parts, "1.21" counts its missing patch as 0 and gives "21.0.", and "26.1"
// gives "26.1.0." with 4 parts. Snapshot names fail because each piece must be a number.
std::optional<NeoForgeScheme> neoforge_scheme(std::string_view game_version) {
  auto pieces = text::split(game_version, ".");
  if (pieces.size() != 2 && pieces.size() != 3) return std::nullopt;
  std::vector<std::uint32_t> n;
  for (auto p : pieces) {
    auto v = parse_u32(p);
    if (!v) return std::nullopt;
    n.push_back(*v);
  }
  const std::uint32_t major = n[0], minor = n[1], patch = n.size() == 3 ? n[2] : 0;
  if (major == 1 && minor >= 20) return NeoForgeScheme{fmt::format("{}.{}.", minor, patch), 3};
  if (major >= 26) return NeoForgeScheme{fmt::format("{}.{}.{}.", major, minor, patch), 4};
  return std::nullopt;
}

bool fits_scheme(std::string_view v, const NeoForgeScheme& scheme) {
  constexpr std::string_view beta = "-beta";
  if (ends_with(v, beta)) v.remove_suffix(beta.size());
  if (v.substr(0, scheme.prefix.size()) != scheme.prefix) return false;
  auto parts = text::split(v, ".");
  if (parts.size() != scheme.parts) return false;
  for (auto p : parts) {
    if (p.empty() || !std::all_of(p.begin(), p.end(), is_ascii_digit)) return false;
  }
  return true;
}

// One lock per installer file.
KeyedLock lock_installer(const stdfs::path& installer) {
  // The table is static so that all calls share it; a local one would lock nothing between
  // threads. The key is normalized as text only: "a/./b" and "a/b" share a lock, but links are not
  // resolved.
  static KeyedMutexes installers;
  return installers.lock(installer.lexically_normal().native());
}

// The profile file read and checked; nothing when it is missing, unreadable,
// does not read or fails the checks (then the installer runs).
std::optional<VersionMetadata> read_checked_profile(const stdfs::path& file,
                                                    std::string_view profile_id,
                                                    std::string_view game_version,
                                                    bool need_main_class) {
  auto bytes = fs::read_capped(file, kMetadataCap);
  if (!bytes.has_value()) return std::nullopt;
  auto profile = read_version_metadata(*bytes);
  if (!profile.has_value()) return std::nullopt;
  // The file's place does not prove its content, so both the id and the game version it builds on
  // must match before the installer is skipped.
  if (profile->id != profile_id) return std::nullopt;
  if (!profile->inherits_from || *profile->inherits_from != game_version) return std::nullopt;
  // Set for NeoForge only; an installed Forge profile is accepted here without a main class.
  if (need_main_class && profile->main_class.empty()) return std::nullopt;
  return std::move(*profile);
}

bool is_neoforge_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '-' ||
         c == '.' || c == '_';
}

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which suits a read-only use and,
  // unlike zip_close, has no failure to handle.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

// ---- Release choice ---------------------------------------------------------

std::vector<std::string> list_game_prefixed_versions(std::string_view metadata,
                                                     std::string_view game_version) {
  // The dash closes the game version: for "1.20" the prefix "1.20-" does not match
  // "1.20.1-47.1.0".
  const std::string prefix = std::string(game_version) + "-";
  std::vector<std::string> out;
  for (auto value : version_values_closed(metadata)) {
    if (value.size() <= prefix.size() || value.substr(0, prefix.size()) != prefix) continue;
    const auto rest = value.substr(prefix.size());
    // Only digits and dots may follow the prefix, so "1.20.1-47.1.0" stays and
    // "1.20.1-47.1.0-beta" is dropped. The values keep the order of the metadata.
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return is_ascii_digit(c) || c == '.'; }))
      continue;
    out.emplace_back(value);
  }
  return out;
}

// Tells whether `a` sorts before `b`. A beta comes before a release whatever the numbers, so
// "21.1.9-beta" is below "21.1.2". Otherwise the parts are compared as numbers, which puts
// "21.1.10" after "21.1.9", where a comparison of text would not.
bool compare_loader_versions(std::string_view a, std::string_view b) {
  const bool a_beta = ends_with(a, "-beta");
  const bool b_beta = ends_with(b, "-beta");
  if (a_beta != b_beta) return a_beta;
  const auto na = sort_numbers(a);
  const auto nb = sort_numbers(b);
  return std::lexicographical_compare(na.begin(), na.end(), nb.begin(), nb.end());
}

// Gathers the candidates for the game version, then returns the last one, or the requested one if
// it is listed. A game version without a scheme leaves the list empty and ends in one of the two
// failures.
Result<std::string> select_neoforge_version(std::string_view metadata, std::string_view game_version,
                                            const std::optional<std::string>& requested) {
  std::vector<std::string> candidates;
  if (game_version == "1.20.1") {
    // These releases carry the game version as a prefix and are left in metadata order, so the
    // newest is taken to be the one listed last.
    candidates = list_game_prefixed_versions(metadata, game_version);
  } else if (auto scheme = neoforge_scheme(game_version)) {
    for (auto value : version_values_split(metadata)) {
      if (fits_scheme(value, *scheme)) candidates.emplace_back(value);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const std::string& a, const std::string& b) {
                       return compare_loader_versions(a, b);
                     });
  }

  if (!requested) {
    if (candidates.empty())
      return fail(fmt::format("NeoForge does not support Minecraft {}.", game_version));
    // After the sort the last candidate is the highest release, or the highest beta when there are
    // only betas.
    return candidates.back();
  }
  std::string wanted = *requested;
  // A request may leave out the prefix: "47.1.100" and "1.20.1-47.1.100" select the same release.
  // The failure below still quotes the request as it was given.
  if (game_version == "1.20.1" && !wanted.starts_with("1.20.1-")) wanted = "1.20.1-" + wanted;
  for (const auto& c : candidates) {
    if (c == wanted) return c;
  }
  return fail(fmt::format("This pack requires NeoForge {}, which is unavailable for Minecraft {}.",
                          *requested, game_version));
}

MavenLoader forge_maven_loader(const endpoints::Endpoints& endpoints) {
  std::string base = endpoints.forge_maven;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The last field is more than a label: install_loader_profile compares it with "Forge" and
  // "NeoForge" to choose its steps, so the texts must stay in agreement.
  return {base + "/net/minecraftforge/forge", "forge", "Forge"};
}

MavenLoader neoforge_maven_loader(const endpoints::Endpoints& endpoints,
                                  std::string_view game_version) {
  std::string base = endpoints.neoforge_maven;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The same special case as in select_neoforge_version: this version is published under the
  // artifact "forge" with prefixed release names, so both places must change together.
  if (game_version == "1.20.1") return {base + "/releases/net/neoforged/forge", "forge", "NeoForge"};
  return {base + "/releases/net/neoforged/neoforge", "neoforge", "NeoForge"};
}

// ---- Installer --------------------------------------------------------------

Result<std::string> parse_installer_checksum(std::string_view body) {
  constexpr std::string_view kInvalid = "Forge returned an invalid installer checksum.";
  if (!text::is_valid_utf8(body)) return fail(std::string(kInvalid));
  std::size_t pos = 0;
  std::size_t start = body.size();
  while (pos < body.size()) {
    std::size_t at = pos;
    if (!text::is_white_space(text::next_scalar(body, pos))) {
      start = at;
      break;
    }
  }
  std::size_t end = body.size();
  pos = start;
  while (pos < body.size()) {
    std::size_t at = pos;
    if (text::is_white_space(text::next_scalar(body, pos))) {
      end = at;
      break;
    }
  }
  // A blank body leaves `start` at the end, which gives an empty word that the length check
  // refuses.
  const std::string_view word = start < body.size() ? body.substr(start, end - start) : std::string_view{};
  if (word.size() != 40 || !std::all_of(word.begin(), word.end(), text::is_hex_digit))
    return fail(std::string(kInvalid));
  return std::string(word);
}

Result<VersionMetadata> read_neoforge_installer_profile(const stdfs::path& installer,
                                                        std::string_view game_version) {
  std::error_code ec;
  if (!stdfs::is_regular_file(installer, ec)) return fail("The NeoForge installer is unavailable.");
  int zip_error = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(installer.c_str(), ZIP_RDONLY, &zip_error));
  if (!archive) {
    // These codes mean the file could not be opened or read; the others are reported as damage to
    // the archive itself.
    if (zip_error == ZIP_ER_OPEN || zip_error == ZIP_ER_READ || zip_error == ZIP_ER_MEMORY)
      return fail("The NeoForge installer is unavailable.");
    return fail("The NeoForge installer is not a valid archive.");
  }
  // The name is compared in full and as raw bytes, so a version.json inside a folder of the jar
  // does not match.
  const zip_int64_t index = zip_name_locate(archive.get(), "version.json", ZIP_FL_ENC_RAW);
  if (index < 0) return fail("The NeoForge installer has no launch profile.");
  zip_stat_t st;
  zip_stat_init(&st);
  // `st.size` holds a value only when the ZIP_STAT_SIZE bit is set, so the bit is tested before
  // the size is used.
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 ||
      (st.valid & ZIP_STAT_SIZE) == 0)
    return fail("The NeoForge installer has no launch profile.");
  // Checked before the buffer is allocated, because the size is the one the archive declares.
  if (st.size > kMetadataCap) return fail("The NeoForge launch profile is too large.");
  // Declared after `archive`, so it is destroyed first; an entry must be closed while its archive
  // is still open.
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(
      zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!entry) return fail("The NeoForge installer has no launch profile.");

  std::string bytes;
  bytes.resize(static_cast<std::size_t>(st.size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    // One call may return fewer bytes than asked for, so reading goes on until the buffer is full
    // or the entry ends.
    const zip_int64_t n = zip_fread(entry.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) return fail("The NeoForge launch profile could not be read.");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A damaged entry shows as a short read or a CRC error at its end.
  char extra = 0;
  // The read of one more byte must return 0: a positive result means more data than declared, and
  // a negative one an error at the end.
  if (got != bytes.size() || zip_fread(entry.get(), &extra, 1) != 0)
    return fail("The NeoForge launch profile could not be read.");

  auto profile = read_version_metadata(bytes);
  if (!profile.has_value()) return fail("The NeoForge launch profile is invalid.");
  const bool id_ok = !profile->id.empty() &&
                     std::all_of(profile->id.begin(), profile->id.end(), is_neoforge_id_char) &&
                     // The id names a folder under `versions`: "." and ".." never may.
                     fs::is_portable_file_name(profile->id);
  if (!profile->inherits_from || *profile->inherits_from != game_version ||
      profile->main_class.empty() || !id_ok)
    return fail("NeoForge supplied an incompatible launch profile.");
  return std::move(*profile);
}

std::string installer_failure_detail(std::string_view out, std::string_view err) {
  // Standard error is put last and the lines are searched backwards, so its last line with text
  // wins and standard output is used only when standard error is blank. `joined` must stay alive
  // during the search, since the lines are views into it.
  const std::string joined = text::lossy_utf8(out) + "\n" + text::lossy_utf8(err);
  auto lines = text::split(joined, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto trimmed = text::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "No installer details were returned.";
}

stdfs::path installer_java(const stdfs::path& java, const platform::HostDescriptor& host) {
  // Only the file name of the host's console executable is used, looked up beside the given Java,
  // so the runtime stays the same. When no such file exists, `java` itself is run.
  const stdfs::path console = java.parent_path() / stdfs::path(host.java_console_executable).filename();
  std::error_code ec;
  if (stdfs::is_regular_file(console, ec)) return console;
  return java;
}

Result<InstallerRun> run_loader_installer(const stdfs::path& java, const stdfs::path& installer,
                                          const stdfs::path& game_root) {
  platform::ProcessOptions options;
  options.program = java;
  options.args = {"-jar", installer.string(), "--installClient", game_root.string()};
  options.cwd = game_root;
  options.new_session = true;
  options.stdout_mode = platform::Output::pipe;
  options.stderr_mode = platform::Output::pipe;
  // The installer has no time limit of its own: a slow mirror may keep it
  // busy for long. The output is bounded; only its last line is ever used.
  constexpr auto kNoLimit = std::chrono::hours(24 * 365);
  constexpr std::size_t kOutputCap = 16u * 1024u * 1024u;
  auto captured = platform::run_captured(options, kNoLimit, kOutputCap);
  if (!captured.has_value()) {
    Error e("The Forge installer could not be started.");
    e.add_context(captured.error().message);
    return fail(std::move(e));
  }
  // A run ended by a signal passes this check and is reported through reported_code; only one with
  // neither code nor signal, or one that timed out, fails here.
  if (captured->timed_out || (!captured->status.code && !captured->status.signal))
    return fail("The Forge installer stopped unexpectedly.");
  return InstallerRun{captured->status.reported_code(), std::move(captured->out),
                      std::move(captured->err)};
}

Result<VersionMetadata> install_loader_profile(const GameDownloadClient& client,
                                               events::EventSink& events,
                                               const LoaderProfileRequest& request) {
  const auto& loader = request.loader;
  const bool is_forge = loader.display_name == "Forge";
  const bool is_neoforge = loader.display_name == "NeoForge";

  const std::string installer_name =
      fmt::format("{}-{}-installer.jar", loader.artifact_name, request.maven_version);
  const std::string installer_url =
      fmt::format("{}/{}/{}", loader.maven_base, request.maven_version, installer_name);
  const stdfs::path installer_path = request.game_root / "installers" /
                                     text::ascii_lower(loader.display_name) / request.maven_version /
                                     installer_name;
  // Both names become parts of paths, so they are checked before the lock or the disk sees a path
  // built from them.
  if (!fs::is_portable_file_name(request.maven_version) || !fs::is_portable_file_name(request.profile_id))
    return fail("Forge created an incompatible launch profile.");

  // Held until the function returns, through download and installer run. A second call for the
  // same installer waits, and can then find the profile the first one left.
  const KeyedLock hold = lock_installer(installer_path);

  std::string profile_id = request.profile_id;
  // Captures `profile_id` by reference, so once NeoForge's own id is assigned below, the same call
  // gives the new folder and file.
  auto profile_file = [&] { return request.versions_dir / profile_id / (profile_id + ".json"); };

  if (is_forge) {
    // Done before the first request, so an installed Forge needs no network.
    if (auto installed = read_checked_profile(profile_file(), profile_id, request.game_version, false))
      return std::move(*installed);
  }

  progress::emit_download_progress(
      events, request.progress_id, 20,
      fmt::format("Downloading {} {}", loader.display_name, request.maven_version));
  KELVO_ASSIGN_OR_RETURN(auto checksum_body,
                         fetch_game_download(client, installer_url + ".sha1", kInstallerSha1Cap));
  // The checksum has to come first, because the jar's download job carries it as the SHA-1 to
  // verify.
  KELVO_ASSIGN_OR_RETURN(auto checksum, parse_installer_checksum(checksum_body));
  KELVO_TRY(download_verified_game_file(
      client, GameFileDownload{installer_url, installer_path, checksum, std::nullopt, request.game_root}));

  if (is_neoforge) {
    KELVO_ASSIGN_OR_RETURN(auto own, read_neoforge_installer_profile(installer_path, request.game_version));
    profile_id = own.id;
    if (auto installed = read_checked_profile(profile_file(), profile_id, request.game_version, true))
      return std::move(*installed);
  }

  const stdfs::path launcher_profiles = request.game_root / "launcher_profiles.json";
  std::error_code ec;
  // symlink_status does not follow links, so a link in this place counts as missing. An existing
  // regular file is left as it is, and the stub is there because the installer expects a launcher
  // profile file in the game folder.
  if (!stdfs::is_regular_file(stdfs::symlink_status(launcher_profiles, ec))) {
    if (!fs::write_atomic(launcher_profiles, kLauncherProfilesStub).has_value())
      return fail("The Forge launcher profile file could not be created.");
  }

  progress::emit_download_progress(
      events, request.progress_id, 23,
      fmt::format("Installing {} {}", loader.display_name, request.maven_version));
  KELVO_ASSIGN_OR_RETURN(auto run, run_loader_installer(installer_java(request.java), installer_path,
                                                        request.game_root));
  if (run.exit_code != 0) {
    return fail(fmt::format("{} installation failed: {}", loader.display_name,
                            installer_failure_detail(run.out, run.err)));
  }

  // An exit code of 0 does not prove that a profile was written, so the file is read and checked
  // again. Here a main class is required of Forge as well, and each kind of failure has its own
  // sentence instead of a fallback.
  auto bytes = fs::read_capped(profile_file(), kMetadataCap);
  if (!bytes.has_value()) return fail("Forge installed without creating a launch profile.");
  auto profile = read_version_metadata(*bytes);
  if (!profile.has_value()) return fail("Forge created an invalid launch profile.");
  if (profile->id != profile_id || !profile->inherits_from ||
      *profile->inherits_from != request.game_version || profile->main_class.empty())
    return fail("Forge created an incompatible launch profile.");
  return std::move(*profile);
}

}  // namespace kelvo::gamefiles
