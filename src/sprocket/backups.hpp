#pragma once
// Backups of the player's Sprocket data folder, kept by the launcher in
// <launcher data>/sprocket/backups:
//
//   backup-1767225600/                  a full copy of the data folder's tree
//   backup-1767225600.kelvo-size        its total size in bytes (decimal), beside it
//   backup-1767229200-before-restore/   what a restore replaced
//   .partial-<uuid>/                    a copy still being made (never listed)
//
// A backup is copied into a hidden partial folder and renamed to its id only
// when the copy is complete, so a listed backup is always whole; a failed
// copy removes its partial folder. Ids carry the second of creation: a second
// backup within the same second waits for the next second, so no backup is
// ever merged into another. The cached size lives beside the folder, never
// inside it, so a restore copies the backup's tree and nothing else.
//
// Walks never follow links: a link (to a file or a folder) and anything that
// is neither a file nor a folder is left out of a copy, so a link that leads
// back up can never make a copy endless, and a restore never writes through
// a link it finds in the data folder (the link itself is replaced).
//
//   {"id": "backup-1767225600", "createdAt": 1767225600, "sizeBytes": 48213,
//    "path": "/home/ada/.local/share/dev.kelvo.launcher/sprocket/backups/backup-1767225600"}

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::sprocket {

inline constexpr std::string_view kPartialPrefix = ".partial-";
inline constexpr std::string_view kSizeSuffix = ".kelvo-size";
// What a restore's safety copy adds after "backup-<seconds>".
inline constexpr std::string_view kBeforeRestoreSuffix = "-before-restore";

struct SprocketBackup {
  std::string id;
  std::uint64_t createdAt = 0;
  std::uint64_t sizeBytes = 0;
  std::string path;
};
json::Json to_json(const SprocketBackup& backup);

// Errors: "No Sprocket data exists to back up yet.", the backups folder's,
// the copy's system text.
Result<SprocketBackup> create_sprocket_backup(const AppHandle& app);
// Newest first (stable). Errors: the backups folder's, the listing's.
Result<std::vector<SprocketBackup>> list_sprocket_backups(const AppHandle& app);
// Makes a "-before-restore" backup of the data folder when it exists, then
// copies the backup over it (files of the backup replace theirs; files only
// in the data folder stay). Errors: "The file name is not valid.", "The
// selected recovery point no longer exists.", the copies' system texts.
Status restore_sprocket_backup(const AppHandle& app, std::string_view backup_id);

// The seconds an id carries: "backup-" then an optional "+" and decimal
// digits within 64 bits, to the end or followed by "-before-restore" (a
// restore's safety copy); 0 for every other name.
std::uint64_t backup_created_at(std::string_view id);

// Copies the tree of `source` into `target` (created), file by file through
// a sibling temporary renamed into place; links and special entries are left
// out. The first failure answers its system text.
Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);
// The total of the regular files' sizes below `folder`, links not followed;
// an unreadable folder counts 0. Never fails.
std::uint64_t dir_size_bytes(const std::filesystem::path& folder);

}  // namespace kelvo::sprocket
