#pragma once
// The installed-content metadata file `.kelvo-content.json` of an instance:
// where each installed file came from (provider, project, release, display
// name, version, icon, hidden flag), keyed by section and file name with every
// trailing ".disabled" ignored. The content folders stay the truth about which
// files exist; this file only adds what a name cannot carry.
//
// Two writers of one instance (a catalogue install and a repair, say) would
// each write the document from their own reading and lose the other's entry,
// so every load-change-save here runs under a per-instance lock. The window
// and `kelvo-launcher invoke` are separate processes, so the lock is both a
// mutex in the process and an advisory lock (flock) on a lock file outside
// the instance (`<data>/locks/instances/<id>.lock`, so an export of the
// instance never carries it). Callers in other features that change the
// document themselves use `update_content_metadata` or hold a
// `ContentMetadataLock`.
//
// Sample:
//   {
//     "version": 1,
//     "items": [
//       { "section": "mods", "fileName": "sodium.jar", "name": "Sodium",
//         "version": "0.5.3", "source": "Modrinth", "projectId": "AANobbMI",
//         "releaseId": "OihdIimA", "iconUrl": null, "hidden": false }
//     ]
//   }

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::instances {

inline constexpr std::string_view kContentMetadataFile = ".kelvo-content.json";

// One installed file.
struct InstalledContentMetadata {
  std::string section;   // a content section id ("mods", "shaders", …)
  std::string fileName;  // as written into the section folder, maybe with ".disabled"
  std::string name;
  std::string version;
  std::string source;    // "Modrinth", "CurseForge", "Kelvo", …
  std::string projectId;
  std::string releaseId;
  std::optional<std::string> iconUrl{};
  bool hidden = false;   // kept out of the content listing

  bool operator==(const InstalledContentMetadata&) const = default;
};

// The whole file. The empty document (a missing or unreadable file) has
// version 0; a readable file without `version` reads as 1.
struct ContentMetadataDocument {
  std::uint8_t version = 0;
  std::vector<InstalledContentMetadata> items;

  bool operator==(const ContentMetadataDocument&) const = default;
};

// Strict reading of the file's text: exact key names and types, a repeated
// key refuses the document, unknown keys are skipped.
Result<ContentMetadataDocument> read_content_metadata(std::string_view text);
// The written form: two-space indent, keys in the fixed order, all nine entry
// keys, no newline after the closing brace. Fails on text that is not UTF-8.
Result<std::string> write_content_metadata(const ContentMetadataDocument& document);

// True when two entries describe the same file: equal sections and equal
// names once every trailing ".disabled" is removed, byte for byte.
bool same_content_key(std::string_view section_a, std::string_view file_a,
                      std::string_view section_b, std::string_view file_b);

// Takes every entry with the key of (section, file name) out of `document`;
// the others keep their order. Answers how many went.
std::size_t remove_content_by_key(ContentMetadataDocument& document, std::string_view section,
                                  std::string_view file_name);

// Keeps, in order, every entry outside "mods" and the "mods" entries whose
// projectId is exactly "kelvo-client" (the managed profile holds no other mod).
void keep_only_client_mod_entries(std::vector<InstalledContentMetadata>& items);

// Never fails: a missing, unreadable, linked, oversized or malformed file
// gives the empty document. Takes no lock (a reader sees a whole file, old or
// new, because writes are atomic).
ContentMetadataDocument load_content_metadata(const std::filesystem::path& instance_dir);

// Replaces the file atomically with `document` as it is (its version too).
// Fails with "The installed content metadata could not be prepared." (not
// encodable), "… could not be saved." (writing failed) or "… could not be
// finalized." (the name is held by a folder). Takes no lock: hold a
// `ContentMetadataLock` when the document came from a load.
Status save_content_metadata(const std::filesystem::path& instance_dir,
                             const ContentMetadataDocument& document);

// Where the cross-process lock of an instance folder lives: for
// `<data>/instances/<id>` it is `<data>/locks/instances/<id>.lock`.
std::filesystem::path content_metadata_lock_file(const std::filesystem::path& instance_dir);

// Holds the lock of one instance's metadata file (keyed by the canonical
// instance folder): the mutex of this process, then the advisory lock shared
// with other processes of the launcher. Re-entrant on one thread, so a holder
// may call the locked operations below. When the lock file cannot be made
// (a read-only data folder) only the process's mutex is held; the save that
// follows would fail there anyway.
class ContentMetadataLock {
 public:
  explicit ContentMetadataLock(const std::filesystem::path& instance_dir);
  ~ContentMetadataLock();
  ContentMetadataLock(const ContentMetadataLock&) = delete;
  ContentMetadataLock& operator=(const ContentMetadataLock&) = delete;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

// Under the instance's lock: loads the document, lets `change` edit it and
// saves it when `change` answers true.
Status update_content_metadata(const std::filesystem::path& instance_dir,
                               const std::function<bool(ContentMetadataDocument&)>& change);

// Adds `entries` in order, each replacing every earlier entry with its key,
// sets the version to 1 and saves. An empty list touches nothing.
Status record_installed_content(const std::filesystem::path& instance_dir,
                                const std::vector<InstalledContentMetadata>& entries);

}  // namespace kelvo::instances
