#pragma once
// The folders and paths of a modpack update: the staging folder a preview
// imports the new pack into (`update-download-<plan id>` beside the instance
// folders), the relative paths an update may ever read or write, and the
// fingerprint of a profile (`snapshot_profile_files`) by which every step
// proves that nothing changed under it.
//
// An update tracks a jar directly in `mods` (enabled or ".disabled") and
// anything below `config/`, `defaultconfigs/`, `resourcepacks/`,
// `shaderpacks/` and `datapacks/`, plus the two metadata files
// `.kelvo-content.json` and `kelvo-instance.json` at the root. Nothing else
// of the profile (worlds, screenshots, logs, options) is looked at.
//
// No link is ever followed below a root: a linked content folder, a linked
// entry in one, or a linked component of a path fails. Tracked files are
// opened without following links and without blocking, and anything but a
// regular file is refused ("A modpack entry cannot be read."), so a FIFO
// planted in a pack never hangs a preview or an undo.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "modpack_updates/update_records.hpp"

namespace kelvo::modpack_updates {

inline constexpr std::string_view kUpdateStagingPrefix = "update-download-";
inline constexpr std::string_view kUpdateBackupsFolder = ".kelvo-update-backups";
inline constexpr std::string_view kProfileContentFile = ".kelvo-content.json";
inline constexpr std::string_view kProfileInstanceFile = "kelvo-instance.json";

inline constexpr std::uint64_t kUpdateMaxFiles = 50'000;
inline constexpr std::uint64_t kUpdateMaxBytes = 12'884'901'888;  // 12 GiB
inline constexpr unsigned kUpdateMaxDepth = 16;

// True for a UUID in the hyphenated (36), simple (32 hex digits), braced
// (38) or URN (45 characters) form, hex digits in either case.
bool is_uuid_text(std::string_view text);

// The staging folder of `plan_id` beside `profile` ("Invalid update preview
// ID.", "Invalid profile root."), the id used in the name as given.
Result<std::filesystem::path> update_staging_dir(const std::filesystem::path& profile, std::string_view plan_id);
// The same once it exists and is its own canonical form ("The update
// staging folder is unavailable or linked.").
Result<std::filesystem::path> resolve_update_staging_dir(const std::filesystem::path& profile,
                                                         std::string_view plan_id);
// Removes the staging folder with everything in it; nothing there is fine.
// "The temporary update files could not be removed."
Status remove_update_staging(const std::filesystem::path& profile, std::string_view plan_id);

// True for `update-download-` followed by a UUID in one of the forms above.
bool is_update_staging_name(std::string_view name);

// A preview's staging folder outlives its plan only when the launcher died
// during the preview or the player never came back to it; one untouched for
// `min_age` (far longer than a plan may wait for its apply) can serve no
// apply and is removed. Answers how many went.
std::size_t sweep_stale_update_staging(const std::filesystem::path& instances, std::chrono::seconds min_age);

bool is_managed_mod_jar(std::string_view path);
bool check_update_relative_path(std::string_view path);
// Also the two metadata files.
bool check_update_write_path(std::string_view path);

// The name without one trailing ".disabled" (any letter case).
std::string_view strip_disabled_suffix(std::string_view name);

// SHA-256 of a regular file, streamed in 64 KiB blocks. "An update file
// cannot be read." when it cannot be opened or read; "A modpack entry cannot
// be read." for a link or anything but a regular file.
Result<std::string> hash_update_file(const std::filesystem::path& path);

// Adds the tracked files below `root`/`folder` to `map` (see the limits
// above), counting their sizes into `total`.
Status walk_update_folder(const std::filesystem::path& root, std::string_view folder, unsigned depth,
                          ProfileSnapshot& map, std::uint64_t& total);

// The fingerprint of a profile or staged pack (a canonical folder).
Result<ProfileSnapshot> snapshot_profile_files(const std::filesystem::path& root);

// `root` joined with `relative` after the path checks, with no existing
// component a link or outside the root ("Unsafe modpack update path.",
// "Linked update paths are not supported.", "An update path is
// unavailable.").
Result<std::filesystem::path> resolve_profile_update_path(const std::filesystem::path& root,
                                                          std::string_view relative);

// Makes `.kelvo-update-backups` in the profile and answers it canonical.
Result<std::filesystem::path> ensure_update_backup_root(const std::filesystem::path& profile);

}  // namespace kelvo::modpack_updates
